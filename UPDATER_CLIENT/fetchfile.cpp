#include "UPDATER_CLIENT/fetchfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <system_error>

#include "UPDATER_CLIENT/digest_pipe.h"
#include "UPDATER_CLIENT/update_error.h"
#include "pullkit/pullkit.h"

namespace updater {

namespace {

namespace fs = std::filesystem;

struct CloseFile {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, CloseFile>;

// One per thread, reused for every download: fresh pieces per file would be mapped and faulted
// in anew each time, and a fresh digest thread started.
DigestPipe& downloadDigest() {
  thread_local DigestPipe pipe;
  return pipe;
}

[[noreturn]] void failWrite(const std::string& target, const std::string& what) {
  throw UpdateError(target, "cannot write " + target + ": " + what);
}

// A file created beside the target under a name of its own; removed unless committed.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& target) : m_target(target) {
    if (target.find('\0') != std::string::npos) failWrite(target, "a name with a NUL byte");
    static const std::string tag = std::to_string(std::random_device{}() & 0xffffff);
    static unsigned serial = 0;
    for (int tries = 0; !m_file; ++tries) {
      m_name = target + ".brannix-" + tag + "-" + std::to_string(serial++);
      m_file.reset(std::fopen(m_name.c_str(), "wbx"));
      if (!m_file && (errno != EEXIST || tries > 100)) failWrite(target, std::strerror(errno));
    }
    // Pieces arrive large enough to go to the file as they are; a stream buffer would only copy.
    std::setvbuf(m_file.get(), nullptr, _IONBF, 0);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!m_committed) {
      m_file.reset();
      std::error_code ignored;
      fs::remove(m_name, ignored);
    }
  }

  void write(const char* data, std::size_t size) {
    if (std::fwrite(data, 1, size, m_file.get()) != size) failWrite(m_target, std::strerror(errno));
  }

  // Closes the file and renames it over the target.
  void commit() {
    int error = std::fflush(m_file.get()) == 0 ? 0 : errno;
    if (std::fclose(m_file.release()) != 0 && error == 0) error = errno;
    if (error != 0) failWrite(m_target, std::strerror(error));
    std::error_code ec;
    const fs::file_status old = fs::status(m_target, ec);
    if (!ec && fs::is_regular_file(old)) fs::permissions(m_name, old.permissions(), ec);
    fs::rename(m_name, m_target, ec);
    if (ec) failWrite(m_target, ec.message());
    m_committed = true;
  }

 private:
  std::string m_target;
  std::string m_name;
  FileHandle m_file;
  bool m_committed = false;
};

}  // namespace

bool isErrorStatus(const std::optional<long>& status) {
  return status && *status != 200 && *status != 301 && *status != 302;
}

FetchedFile fetchFile(const std::string& url, const std::string& target, const std::string& agent,
                      OnErrorStatus onError) {
  const std::unique_ptr<pullkit::SourceStream> stream =
      pullkit::pullKit(url, std::nullopt, std::nullopt, agent);
  FetchedFile result;
  result.status = stream->status();
  if (isErrorStatus(result.status) && onError == OnErrorStatus::Discard) return result;

  TemporaryFile file(target);
  DigestPipe& digest = downloadDigest();
  digest.restart();
  for (char* piece = digest.piece();
       const std::size_t got = stream->read(piece, DigestPipe::PIECE_SIZE);
       piece = digest.piece()) {
    digest.feed(got);  // digested while it is written and the next piece arrives
    file.write(piece, got);
  }
  stream->close();
  file.commit();
  result.stored = true;
  result.digest = digest.finish();
  return result;
}

}  // namespace updater
