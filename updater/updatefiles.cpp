#include "updater/updatefiles.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "updater/digest.h"
#include "updater/digest_ahead.h"
#include "updater/fetchfile.h"
#include "updater/manifest.h"
#include "updater/release.h"
#include "conf/conf.h"
#include "conf/text.h"
#include "platform/files.h"
#include "pullkit/pullkit.h"
#include "signing/fetch_signature.h"
#include "signing/signing.h"

namespace updater {

namespace {

const std::string AGENT{conf::VERSION};

void say(std::ostream& out, std::string_view line) { out << line << '\n' << std::flush; }

platform::FileKind kindOf(std::string_view name) {
  return name == conf::CLIENT_FILE || name == conf::PATCH_BIN_FILE ? platform::FileKind::Program
                                                                    : platform::FileKind::Data;
}

// The stored manifest, read whole; bounded like the download it came from. Only a regular file
// is read. Throws UpdateError when it cannot be read or is too large.
std::string readManifest(std::size_t maxBytes) {
  const std::string name{conf::MANIFEST_FILE};
  try {
    std::optional<std::string> bytes = platform::readWholeFile(name, maxBytes);
    if (!bytes) {
      throw UpdateError(name, "cannot read " + name + ": it is no regular file that can be opened");
    }
    return std::move(*bytes);
  } catch (const platform::ReadError& error) {
    throw UpdateError(name, "cannot read " + name + ": " + error.what());
  }
}

// One run of the pass: the queue and what it has learnt about names so far.
class Pass {
 public:
  Pass(const settings::Settings& settings, std::ostream& out, const PassOptions& options)
      : m_settings(settings),
        m_limits(settings.limits),
        m_reserve{m_limits.diskReserveBytes, m_limits.diskReservePercent},
        m_out(out),
        m_ahead(options.digestWorkers, options.digestWindow) {}

  PassEnd run() {
    say(m_out, "Currently checking to verify that your client is up to date..." + AGENT);
    say(m_out, " ");
    const std::string manifest{conf::MANIFEST_FILE};
    std::string bytes;
    if (m_settings.signedMode()) {
      bytes = fetchSignedManifest();
      sweepFolderOf(manifest);
      checkRoom(manifest, bytes.size(), m_reserve);
      try {
        platform::writeWholeFile(manifest, bytes, platform::FileKind::Data,
                                 platform::Durability::Flushed);
      } catch (const platform::FileError& error) {
        throw UpdateError(error.file(), error.what());
      }
    } else {
      Download fetched = download(m_settings.remoteFile(conf::MANIFEST_FILE), manifest, AGENT,
                                  Store::AnyAnswer, platform::FileKind::Data,
                                  m_settings.downloadBounds(m_limits.manifestBytes), {}, m_reserve);
      sweepFolderOf(manifest);
      fetched.place(platform::Durability::Flushed);
      bytes = readManifest(m_limits.manifestBytes);
    }

    LineQueue queue(std::move(bytes));
    LineQueue::Position told;  // the lines from the front up to here are told to m_ahead
    while (!queue.empty()) {
      lookAhead(queue, told);
      const std::string_view line = queue.pop();
      const Step result = step(line);
      if (result == Step::HandedOff) return PassEnd::HandedOff;
      if (result == Step::Again) queue.pushBack(line);
    }
    say(m_out, "All Done!");
    return PassEnd::Done;
  }

 private:
  // Signed mode: the manifest and its signature, checked before anything is written or used.
  // Throws ReleaseError when the manifest is refused.
  std::string fetchSignedManifest() {
    const std::string name{conf::MANIFEST_FILE};
    const std::string url = m_settings.remoteFile(conf::MANIFEST_FILE);
    pullkit::FetchResult answer =
        pullkit::fetch(url, std::nullopt, std::nullopt, AGENT,
                       m_settings.downloadBounds(m_limits.manifestBytes));
    const std::optional<std::string> signature = signing::fetchSignature(
        url, AGENT, m_settings.bounds(m_limits.signatureBytes, m_limits.smallFileDeadline));
    // A stored manifest that cannot be read (missing, too large, no regular file) sets no floor;
    // the fresh one replaces it.
    std::optional<std::string> stored;
    try {
      stored = readManifest(m_limits.manifestBytes);
    } catch (const UpdateError&) {
    }
    checkManifest(answer.data, signature, stored, m_settings.releaseKeys,
                  std::chrono::system_clock::now());
    m_patchLine = findFileLine(answer.data, conf::PATCH_BAT_FILE);
    return std::move(answer.data);
  }

  // Whether `name` leads to something whose size is not `size`; such a file is stale without
  // being read.
  static bool sizeDiffers(const std::string& name, std::uint64_t size) {
    const std::optional<platform::FileStamp> stamp = platform::stampOf(name);
    return stamp && stamp->size != size;
  }

  // Tells the digest workers the names the queue reaches next, as far as their window reaches;
  // names that must not be read are left out, and so are files whose size already marks them
  // stale (their step does not read them either).
  void lookAhead(const LineQueue& queue, LineQueue::Position& told) {
    while (m_ahead.wantsMore()) {
      const std::optional<std::string_view> line = queue.peek(told);
      if (!line) return;
      const ManifestLine fields = parseLine(*line);
      if (nameProblem(fields.name)) continue;
      if (fields.size && sizeDiffers(std::string(fields.name), *fields.size)) continue;
      m_ahead.expect(fields.name);
    }
  }

  // What became of one queued line.
  enum class Step { Done, Again, HandedOff };

  // Handles one queued line. In signed mode every line was checked with the manifest; otherwise
  // a line whose size or SHA-256 field is malformed is taken as one without them.
  Step step(std::string_view line) {
    const ManifestLine fields = parseLine(line);
    if (nameProblem(fields.name)) return Step::Done;
    const std::string name{fields.name};
    if (attemptsOf(name) >= m_limits.attemptsPerName) return Step::Done;
    const bool wrongSize = fields.size && sizeDiffers(name, *fields.size);
    const std::string local = wrongSize ? std::string() : m_ahead.take(name);
    if (!fields.md5) return Step::Done;
    const std::string_view wanted = conf::stripWhiteSpace(*fields.md5);
    if (!wrongSize && local == wanted) return Step::Done;
    // A folder is never opened for its digest (it counts as one that cannot be opened); looked
    // for only here, so a current file costs no extra look-up.
    if (platform::isFolder(name)) return Step::Done;
    if (name == conf::LAUNCHER_FILE) {
      handOff(wanted, fields);
      return Step::HandedOff;
    }
    const bool again = update(name, wanted, fields);
    m_ahead.written(name);
    return again ? Step::Again : Step::Done;
  }

  int attemptsOf(const std::string& name) const {
    const auto found = m_attempts.find(name);
    return found == m_attempts.end() ? 0 : found->second;
  }

  // Removes what killed runs left in the folder `name` is written to, once per folder and pass.
  void sweepFolderOf(const std::string& name) {
    const std::string folder = platform::folderOf(name);
    if (m_swept.insert(folder).second) platform::sweepLeftovers(folder);
  }

  // Downloads the file of one stale line and reports; returns whether the line goes back into
  // the queue. A line with size or SHA-256 fields replaces the file only with a download that
  // matches all of its line; a line without them replaces it with whatever arrived.
  bool update(const std::string& name, std::string_view wanted, const ManifestLine& extra) {
    say(m_out, "Updating file: " + name);
    const int attempts = ++m_attempts[name];
    sweepFolderOf(name);
    const bool checked = extra.size || extra.sha256;
    Download fetched = download(m_settings.remoteFile(encodeForUrl(name)), name, AGENT,
                                Store::SuccessOnly, kindOf(name), m_settings.downloadBounds(),
                                {extra.size, extra.sha256.has_value(), m_limits.unsizedFileBytes},
                                m_reserve);
    const bool matches = fetched.stored && fetched.digest == wanted &&
                         (!extra.size || fetched.size == *extra.size) &&
                         (!extra.sha256 || fetched.sha256 == *extra.sha256);
    if (matches || !checked) fetched.place();
    if (matches) {
      say(m_out, "OK!");
      return false;
    }
    const bool again = attempts < m_limits.attemptsPerName;
    const std::string givingUp =
        "Giving up on " + name + " after " + std::to_string(attempts) + " attempts.";
    if (fetched.tooLong) {
      say(m_out, "The download of " + name + " is longer than " +
                     (extra.size ? "its listed " + std::to_string(*extra.size) + " bytes"
                                 : "the " + std::to_string(m_limits.unsizedFileBytes) +
                                       " bytes a file without a listed size may have") +
                     "; the local file is kept.");
      if (!again) say(m_out, givingUp);
    } else if (fetched.stored && checked) {
      say(m_out, again ? "Error found; re-doing!" : givingUp);
      say(m_out, "MD5 Got: " + fetched.digest + " ; Wanted:  " + std::string(wanted));
      if (extra.sha256) {
        say(m_out, "SHA-256 Got: " + fetched.sha256 + " ; Wanted:  " + std::string(*extra.sha256));
      }
      say(m_out, "The download of " + name + " (" + std::to_string(fetched.size) +
                     " bytes) does not match its line; the local file is kept.");
    } else if (fetched.stored) {
      say(m_out, again ? "Error found; re-doing!" : givingUp);
      say(m_out, "MD5 Got: " + md5sum(name) + " ; Wanted:  " + std::string(wanted));
    } else {
      say(m_out, "The server answered " + std::to_string(fetched.finalCode) + " for " + name +
                     "; the local file is kept.");
      if (!again) say(m_out, givingUp);
    }
    return again;
  }

  // What a manifest line wants of a file: its MD5 and its size and SHA-256 fields.
  struct Listed {
    std::string_view md5;
    ManifestLine fields;
  };

  // Fetches the new launcher and the patch script, and puts both in place only when both answers
  // are successes and, in signed mode, both match their lines in the manifest (`wanted` and
  // `extra` are the launcher's).
  void handOff(std::string_view wanted, const ManifestLine& extra) {
    say(m_out, "This updater is out of date. Please redownload it from the website at " +
                   std::string(conf::build::WEBSITE));
    say(m_out, " ");
    const std::string neither = "; neither " + std::string(conf::PATCH_BIN_FILE) + " nor " +
                                std::string(conf::PATCH_BAT_FILE) + " was written";
    std::optional<Listed> launcherLine, scriptLine;
    if (m_settings.signedMode()) {
      if (!m_patchLine) {
        throw UpdateError(
            std::string(conf::PATCH_BAT_FILE),
            "the manifest does not list " + std::string(conf::PATCH_BAT_FILE) + neither);
      }
      const ManifestLine script = parseLine(*m_patchLine);
      launcherLine = Listed{wanted, extra};
      scriptLine = Listed{conf::stripWhiteSpace(*script.md5), script};
    }
    const pullkit::Bounds bounds = m_settings.downloadBounds(m_limits.handOffBytes);
    auto fetch = [&](std::string_view remote, std::string_view local,
                     const std::optional<Listed>& listed) {
      const Expected expected = listed ? Expected{listed->fields.size, true} : Expected{};
      Download fetched = download(m_settings.remoteFile(remote), std::string(local), AGENT,
                                  Store::SuccessOnly, kindOf(local), bounds, expected, m_reserve);
      if (fetched.tooLong) {
        throw UpdateError(std::string(local), "the download of " + std::string(remote) +
                                                  " is longer than its listed size" + neither);
      }
      if (!fetched.stored) {
        throw UpdateError(std::string(local), "the server answered " +
                                                  std::to_string(fetched.finalCode) + " for " +
                                                  std::string(remote) + neither);
      }
      if (listed && (fetched.digest != listed->md5 || fetched.size != listed->fields.size ||
                     fetched.sha256 != listed->fields.sha256)) {
        throw UpdateError(std::string(local), "the download of " + std::string(remote) +
                                                  " does not match its line in the manifest" +
                                                  neither);
      }
      return fetched;
    };
    Download launcher = fetch(conf::LAUNCHER_FILE, conf::PATCH_BIN_FILE, launcherLine);
    Download script = fetch(conf::PATCH_BAT_FILE, conf::PATCH_BAT_FILE, scriptLine);
    try {
      platform::commitTogether(*launcher.file, *script.file, platform::Durability::Flushed);
    } catch (const platform::FileError& error) {
      throw UpdateError(error.file(), error.what() + neither);
    }
    m_out.flush();
  }

  const settings::Settings& m_settings;
  const settings::Limits& m_limits;
  const Reserve m_reserve;
  std::ostream& m_out;
  DigestAhead m_ahead;
  std::optional<std::string> m_patchLine;  // signed mode: the manifest's line for patch.bat
  std::map<std::string, int> m_attempts;   // downloads per name in this pass
  std::set<std::string> m_swept;           // folders swept of leftovers in this pass
};

}  // namespace

PassEnd updatefiles(const settings::Settings& settings, std::ostream& out,
                    const PassOptions& options) {
  return Pass(settings, out, options).run();
}

}  // namespace updater
