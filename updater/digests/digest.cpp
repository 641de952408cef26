/*
 * Computes MD5 and SHA-256 with OpenSSL over files, streams and other sources of bytes. Reading
 * goes through one digestBytes() loop, which fills a large buffer and feeds it on in small pieces,
 * so that stop requests and progress are handled in one place. The functions built on it open the
 * source, turn read failures into UpdateError and collect the digits. Stream buffers and the MD5
 * computations for files come from pools behind a mutex, so a pooled Md5 must be restarted before
 * it is fed.
 */
#include "updater/digests/digest.h"

#include <openssl/evp.h>

#include <algorithm>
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
  // A failed fetch leaves null here for the rest of the run, so each later request for that
  // algorithm throws below.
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

// Only the pointer to the name is kept, so `algorithm` must outlive the object, as the string
// literals of Md5 and Sha256 do.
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
  // Room for the longest digest; `size` comes back as 16 for MD5 or 32 for SHA-256, giving 32 or
  // 64 digits.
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

namespace {

// Something that reading a file for its digests needs besides the file (a stream buffer, an MD5
// computation), taken from a pool of its kind and given back, so that a file costs no fresh
// memory. Not thread_local: the Windows toolchain emulates thread-local storage, and may free an
// object's memory before its destructor runs at the end of the thread.
template <class T>
class Lease {
 public:
  // With an empty pool m_thing stays null, and get() makes the object later, outside the lock.
  Lease() {
    Pool& pool = thePool();
    std::lock_guard lock(pool.mutex);
    if (!pool.free.empty()) {
      m_thing = std::move(pool.free.back());
      pool.free.pop_back();
    }
  }
  ~Lease() {
    if (!m_thing) return;
    Pool& pool = thePool();
    std::lock_guard lock(pool.mutex);
    try {
      // A push_back that cannot grow throws before it moves from m_thing, which then still owns
      // the object and frees it.
      pool.free.push_back(std::move(m_thing));
    } catch (const std::bad_alloc&) {  // it is freed instead
    }
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Made at the first use by a lease that found the pool empty.
  T& get() {
    if (!m_thing) m_thing = std::make_unique<T>();
    return *m_thing;
  }

 private:
  struct Pool {
    std::mutex mutex;
    std::vector<std::unique_ptr<T>> free;  // as many as files were read at once
  };
  // Never destroyed: a thread still reading at the program's end keeps its lease.
  static Pool& thePool() {
    static Pool* pool = new Pool;
    return *pool;
  }

  std::unique_ptr<T> m_thing;
};

struct StreamBuffer {
  std::unique_ptr<unsigned char[]> bytes{new unsigned char[STREAM_BUFFER]};
};

}  // namespace

DigestedBytes digestBytes(const ReadInto& read, Md5& md5, Sha256* sha256,
                          const std::stop_token& stop, ReadProgress* progress, std::uint64_t most) {
  Lease<StreamBuffer> lease;
  unsigned char* const buffer = lease.get().bytes.get();
  DigestedBytes fed;
  while (fed.bytes < most) {
    // With `most` at 300000, the first call asks for 262144 bytes and, if it got them all, the
    // second for 37856.
    const std::size_t filled = read(
        buffer, static_cast<std::size_t>(std::min<std::uint64_t>(STREAM_BUFFER, most - fed.bytes)));
    if (filled == 0) break;
    // A full buffer of 262144 bytes makes 32 pieces of 8096 and a last one of 3072.
    for (std::size_t at = 0; at < filled;) {
      const std::size_t piece = std::min(READ_SIZE, filled - at);
      md5.update(buffer + at, piece);
      if (sha256 != nullptr) sha256->update(buffer + at, piece);
      at += piece;
      fed.bytes += piece;
      // Relaxed order is enough: the number stands alone and announces no other data to the thread
      // that looks.
      if (progress != nullptr) progress->bytes.store(fed.bytes, std::memory_order_relaxed);
      // Checked after the piece is counted, so a stop during the last piece reports `stopped`
      // though all bytes were fed, and an empty source never does.
      if (stop.stop_requested()) {
        fed.stopped = true;
        return fed;
      }
    }
  }
  return fed;
}

DigestedBytes digestBytes(platform::FileReader& file, Md5& md5, Sha256* sha256,
                          const std::stop_token& stop, ReadProgress* progress, std::uint64_t most) {
  return digestBytes(
      [&file](unsigned char* buffer, std::size_t size) { return file.read(buffer, size); }, md5,
      sha256, stop, progress, most);
}

std::optional<std::string> sumfile(std::FILE* stream, const std::stop_token& stop) {
  // digestBytes() would not notice the request on an empty stream.
  if (stop.stop_requested()) return std::nullopt;
  const auto read = [stream](unsigned char* buffer, std::size_t size) {
    const std::size_t got = std::fread(buffer, 1, size, stream);
    if (got < size && std::ferror(stream)) {
      throw UpdateError({}, std::string("read failed: ") + std::strerror(errno));
    }
    return got;
  };
  Md5 md5;
  if (digestBytes(read, md5, nullptr, stop).stopped) return std::nullopt;
  return md5.finish();
}

std::string md5sum(const std::string& name) { return digestFile(name).digest; }

FileDigest digestFile(const std::string& name, const std::stop_token& stop,
                      const std::function<void(std::uint64_t size)>& opened,
                      ReadProgress* progress) {
  std::optional<platform::FileReader> file = platform::FileReader::open(name);
  if (!file) return {std::string(OPEN_FAILED), std::nullopt};
  if (opened) opened(file->stamp().size);
  if (progress != nullptr) {
    progress->bytes.store(0, std::memory_order_relaxed);
    progress->size.store(file->stamp().size, std::memory_order_relaxed);
  }
  Lease<Md5> lease;
  Md5& md5 = lease.get();
  // The pooled computation may be finished or broken off midway, and feeding it as it is would
  // fail or mix two files.
  md5.restart();
  try {
    if (digestBytes(*file, md5, nullptr, stop, progress).stopped) {
      return {{}, file->stamp(), true};
    }
  } catch (const platform::ReadError& error) {
    throw UpdateError(name, "cannot read " + name + ": read failed: " + error.what());
  }
  // The stamp is compared after the last read, so a file seen to change meanwhile still gives its
  // digest, but with `steady` false.
  return {md5.finish(), file->stamp(), false, file->stampNow() == file->stamp()};
}

FileDigests fileDigests(const std::string& name) {
  std::optional<platform::FileReader> file = platform::FileReader::open(name);
  if (!file) throw UpdateError(name, "cannot open " + name);
  FileDigests digests;
  Lease<Md5> lease;
  Md5& md5 = lease.get();
  md5.restart();
  Sha256 sha256;
  try {
    // The size is the count of bytes fed, not the stamp's, so it describes the same bytes as both
    // digests.
    digests.size = digestBytes(*file, md5, &sha256).bytes;
  } catch (const platform::ReadError& error) {
    throw UpdateError(name, "cannot read " + name + ": " + error.what());
  }
  digests.md5 = md5.finish();
  digests.sha256 = sha256.finish();
  return digests;
}

}  // namespace updater
