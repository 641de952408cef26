#include "UPDATER_CLIENT/updatefiles.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "UPDATER_CLIENT/fetchfile.h"
#include "UPDATER_CLIENT/manifest.h"
#include "UPDATER_CLIENT/md5sum.h"
#include "conf/conf.h"
#include "platform/files.h"
#include "pullkit/pullkit.h"

namespace updater {

namespace {

namespace fs = std::filesystem;

const std::string AGENT{conf::VERSION};

void say(std::ostream& out, std::string_view line) { out << line << '\n' << std::flush; }

platform::FileKind kindOf(std::string_view name) {
  return name == conf::CLIENT_FILE || name == conf::PATCH_BIN_FILE ? platform::FileKind::Program
                                                                    : platform::FileKind::Data;
}

// The stored manifest, read whole; bounded like the download it came from.
std::string readManifest() {
  const std::string name{conf::MANIFEST_FILE};
  const std::size_t bound = pullkit::limits().manifestBytes;
  struct CloseFile {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
  };
  const std::unique_ptr<std::FILE, CloseFile> file(std::fopen(name.c_str(), "rb"));
  if (!file) throw UpdateError(name, "cannot read " + name + ": " + std::strerror(errno));
  std::string bytes(bound + 1, '\0');
  const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), file.get());
  if (std::ferror(file.get())) {
    throw UpdateError(name, "cannot read " + name + ": " + std::strerror(errno));
  }
  if (got > bound) {
    throw UpdateError(name, name + " is larger than " + std::to_string(bound) + " bytes");
  }
  bytes.resize(got);
  bytes.shrink_to_fit();
  return bytes;
}

// One run of the pass: the queue and what it has learnt about names so far.
class Pass {
 public:
  explicit Pass(std::ostream& out) : m_out(out) {}

  void run() {
    say(m_out, "Currently checking to verify that your client is up to date..." + AGENT);
    say(m_out, " ");
    const std::string manifest{conf::MANIFEST_FILE};
    Download fetched = download(conf::remoteFile(conf::MANIFEST_FILE), manifest, AGENT,
                                Store::AnyAnswer, platform::FileKind::Data,
                                {pullkit::limits().manifestBytes, pullkit::limits().smallFileDeadline});
    sweepFolderOf(manifest);
    fetched.place();

    LineQueue queue(readManifest());
    while (!queue.empty()) {
      const std::string_view line = queue.pop();
      if (step(line)) queue.pushBack(line);
    }
    say(m_out, "All Done!");
  }

 private:
  // Handles one queued line; returns whether it goes back into the queue.
  bool step(std::string_view line) {
    const ManifestLine fields = parseLine(line);
    if (nameProblem(fields.name)) return false;
    const std::string name{fields.name};
    if (attemptsOf(name) >= MAX_ATTEMPTS) return false;
    std::error_code ignored;
    if (fs::is_directory(name, ignored)) return false;
    const std::string local = md5sum(name);
    if (!fields.digest) return false;
    const std::string_view wanted = stripWhiteSpace(*fields.digest);
    if (local == wanted) return false;
    if (name == conf::LAUNCHER_FILE) handOff();
    return update(name, wanted);
  }

  int attemptsOf(const std::string& name) const {
    const auto found = m_attempts.find(name);
    return found == m_attempts.end() ? 0 : found->second;
  }

  // Removes what killed runs left in the folder `name` is written to, once per folder and pass.
  void sweepFolderOf(const std::string& name) {
    const std::string folder = fs::path(name).parent_path().string();
    if (m_swept.insert(folder).second) platform::sweepLeftovers(folder);
  }

  // Downloads the file of one stale line and reports; returns whether the line goes back into
  // the queue.
  bool update(const std::string& name, std::string_view wanted) {
    say(m_out, "Updating file: " + name);
    const int attempts = ++m_attempts[name];
    sweepFolderOf(name);
    Download fetched = download(conf::remoteFile(encodeForUrl(name)), name, AGENT,
                                Store::SuccessOnly, kindOf(name));
    fetched.place();
    if (fetched.stored && fetched.digest == wanted) {
      say(m_out, "OK!");
      return false;
    }
    const bool again = attempts < MAX_ATTEMPTS;
    const std::string givingUp =
        "Giving up on " + name + " after " + std::to_string(attempts) + " attempts.";
    if (fetched.stored) {
      say(m_out, again ? "Error found; re-doing!" : givingUp);
      say(m_out, "MD5 Got: " + md5sum(name) + " ; Wanted:  " + std::string(wanted));
    } else {
      say(m_out, "The server answered " + std::to_string(fetched.finalCode) + " for " + name +
                     "; the local file is kept.");
      if (!again) say(m_out, givingUp);
    }
    return again;
  }

  // Fetches the new launcher and the patch script, puts both in place only when both answers
  // are successes, and ends the process with status 1.
  [[noreturn]] void handOff() {
    say(m_out, "This updater is out of date. Please redownload it from the website at " +
                   std::string(conf::build::WEBSITE));
    say(m_out, " ");
    const pullkit::Bounds bounds{pullkit::limits().handOffBytes, std::nullopt};
    auto fetch = [&](std::string_view remote, std::string_view local) {
      Download fetched = download(conf::remoteFile(remote), std::string(local), AGENT,
                                  Store::SuccessOnly, kindOf(local), bounds);
      if (!fetched.stored) {
        throw UpdateError(std::string(local),
                          "the server answered " + std::to_string(fetched.finalCode) + " for " +
                              std::string(remote) + "; neither " + std::string(conf::PATCH_BIN_FILE) +
                              " nor " + std::string(conf::PATCH_BAT_FILE) + " was written");
      }
      return fetched;
    };
    Download launcher = fetch(conf::LAUNCHER_FILE, conf::PATCH_BIN_FILE);
    Download script = fetch(conf::PATCH_BAT_FILE, conf::PATCH_BAT_FILE);
    launcher.place();
    script.place();
    m_out.flush();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(1);
  }

  std::ostream& m_out;
  std::map<std::string, int> m_attempts;  // downloads per name in this pass
  std::set<std::string> m_swept;          // folders swept of leftovers in this pass
};

}  // namespace

void updatefiles() { updatefiles(std::cout); }

void updatefiles(std::ostream& out) { Pass(out).run(); }

}  // namespace updater
