#include "updater/digests/digest.h"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace updater {

namespace {

struct FreeMd {
  void operator()(EVP_MD* md) const noexcept { EVP_MD_free(md); }
};
using FetchedMd = std::unique_ptr<EVP_MD, FreeMd>;

// Fetched once: an implicit fetch on every initialisation costs a lookup per file.
const EVP_MD* fetchedAlgorithm(const char* name) {
  static const FetchedMd md5(EVP_MD_fetch(nullptr, "MD5", nullptr));
  static const FetchedMd sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  const std::string_view wanted = name;
  const EVP_MD* md = wanted == "MD5" ? md5.get() : wanted == "SHA256" ? sha256.get() : nullptr;
  if (md == nullptr) throw DigestError(std::string(name) + " is not available from OpenSSL");
  return md;
}

}  // namespace

void Digest::FreeContext::operator()(evp_md_ctx_st* context) const noexcept {
  EVP_MD_CTX_free(context);
}

Digest::Digest(const char* algorithm)
    : m_context(EVP_MD_CTX_new()), m_algorithm(fetchedAlgorithm(algorithm)), m_name(algorithm) {
  if (!m_context) throw DigestError(std::string("cannot start a computation of ") + m_name);
  restart();
}

void Digest::restart() {
  if (EVP_DigestInit_ex2(m_context.get(), m_algorithm, nullptr) != 1) {
    throw DigestError(std::string("cannot start a computation of ") + m_name);
  }
}

void Digest::update(const void* data, std::size_t size) {
  if (EVP_DigestUpdate(m_context.get(), data, size) != 1) {
    throw DigestError(std::string(m_name) + " computation failed");
  }
}

std::string Digest::finish() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(m_context.get(), digest.data(), &size) != 1) {
    throw DigestError(std::string(m_name) + " computation failed");
  }
  return toHex(digest.data(), size);
}

std::string toHex(const unsigned char* bytes, std::size_t size) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex(2 * size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    hex[2 * i] = DIGITS[bytes[i] >> 4];
    hex[2 * i + 1] = DIGITS[bytes[i] & 0x0f];
  }
  return hex;
}

std::optional<std::string> sumfile(std::FILE* stream, const std::stop_token& stop) {
  Md5 md5;
  std::array<unsigned char, READ_SIZE> piece;
  for (;;) {
    if (stop.stop_requested()) return std::nullopt;
    const std::size_t got = std::fread(piece.data(), 1, piece.size(), stream);
    if (got > 0) md5.update(piece.data(), got);
    if (got < piece.size()) {
      if (std::ferror(stream)) {
        throw UpdateError({}, std::string("read failed: ") + std::strerror(errno));
      }
      break;
    }
  }
  return md5.finish();
}

std::string md5sum(const std::string& name) { return digestFile(name).digest; }

namespace {

// What reading a file for its digest needs besides the file: a stream buffer and an MD5
// computation, taken from a pool and given back, so that a file costs no fresh memory. Not
// thread_local: the Windows toolchain emulates thread-local storage, and may free an object's
// memory before its destructor runs at the end of the thread.
struct Scratch {
  std::unique_ptr<unsigned char[]> buffer{new unsigned char[STREAM_BUFFER]};
  Md5 md5;
};

class ScratchLease {
 public:
  ScratchLease() {
    Pool& pool = thePool();
    std::lock_guard lock(pool.mutex);
    if (!pool.free.empty()) {
      m_scratch = std::move(pool.free.back());
      pool.free.pop_back();
    }
  }
  ~ScratchLease() {
    if (!m_scratch) return;
    Pool& pool = thePool();
    std::lock_guard lock(pool.mutex);
    try {
      pool.free.push_back(std::move(m_scratch));
    } catch (const std::bad_alloc&) {  // the scratch is freed instead
    }
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  // Made at the first use by a lease that found the pool empty.
  Scratch& get() {
    if (!m_scratch) m_scratch = std::make_unique<Scratch>();
    return *m_scratch;
  }

 private:
  struct Pool {
    std::mutex mutex;
    std::vector<std::unique_ptr<Scratch>> free;  // as many as files were read at once
  };
  // Never destroyed: a thread still reading at the program's end keeps its lease.
  static Pool& thePool() {
    static Pool* pool = new Pool;
    return *pool;
  }

  std::unique_ptr<Scratch> m_scratch;
};

}  // namespace

FileDigest digestFile(const std::string& name, const std::stop_token& stop,
                      const std::function<void(std::uint64_t size)>& opened,
                      ReadProgress* progress) {
  std::optional<platform::FileReader> file = platform::FileReader::open(name);
  if (!file) return {std::string(OPEN_FAILED), std::nullopt};
  if (opened) opened(file->stamp().size);
  std::uint64_t read = 0;
  if (progress != nullptr) {
    progress->bytes.store(0, std::memory_order_relaxed);
    progress->size.store(file->stamp().size, std::memory_order_relaxed);
  }
  ScratchLease lease;
  Scratch& scratch = lease.get();
  Md5& md5 = scratch.md5;
  md5.restart();
  platform::BufferedReader stream(*file, scratch.buffer.get(), STREAM_BUFFER);
  try {
    for (;;) {
      const auto [piece, got] = stream.next(READ_SIZE);
      if (got == 0) break;
      md5.update(piece, got);
      read += got;
      if (progress != nullptr) progress->bytes.store(read, std::memory_order_relaxed);
      if (stop.stop_requested()) return {{}, file->stamp(), true};
    }
  } catch (const platform::ReadError& error) {
    throw UpdateError(name, "cannot read " + name + ": read failed: " + error.what());
  }
  return {md5.finish(), file->stamp(), false, file->stampNow() == file->stamp()};
}

FileDigests fileDigests(const std::string& name) {
  std::optional<platform::FileReader> file = platform::FileReader::open(name);
  if (!file) throw UpdateError(name, "cannot open " + name);
  FileDigests digests;
  ScratchLease lease;
  Scratch& scratch = lease.get();
  Md5& md5 = scratch.md5;
  md5.restart();
  Sha256 sha256;
  platform::BufferedReader stream(*file, scratch.buffer.get(), STREAM_BUFFER);
  try {
    for (;;) {
      const auto [piece, got] = stream.next(READ_SIZE);
      if (got == 0) break;
      md5.update(piece, got);
      sha256.update(piece, got);
      digests.size += got;
    }
  } catch (const platform::ReadError& error) {
    throw UpdateError(name, "cannot read " + name + ": " + error.what());
  }
  digests.md5 = md5.finish();
  digests.sha256 = sha256.finish();
  return digests;
}

}  // namespace updater
