// Digests: MD5 (RFC 1321) and SHA-256 as lower-case hexadecimal digits, of files and of bytes
// fed in pieces (OpenSSL stays inside digest.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/reading.h"
#include "updater/pass/update_error.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX
struct evp_md_st;      // OpenSSL's EVP_MD

namespace updater {

// A digest computation that OpenSSL could not start, feed or finish.
class DigestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bytes per piece fed to a digest when a file is digested.
inline constexpr std::size_t READ_SIZE = 8096;
// Bytes per read of the file behind those pieces (see digestBytes()).
inline constexpr std::size_t STREAM_BUFFER = std::size_t{256} << 10;

// What md5sum() gives for a file it cannot open; never equal to a digest.
inline constexpr std::string_view OPEN_FAILED = "Failed to open file";

class Md5;
class Sha256;

// How far a read has come, for another thread to look at while it runs.
struct ReadProgress {
  std::atomic<std::uint64_t> bytes{0};  // read so far
  std::atomic<std::uint64_t> size{0};   // of the file, once it is open
};

// Where digestBytes() reads from: fills at most `size` bytes of `buffer` and gives how many it
// filled, 0 only at the end.
using ReadInto = std::function<std::size_t(unsigned char* buffer, std::size_t size)>;

// What digestBytes() read.
struct DigestedBytes {
  std::uint64_t bytes = 0;  // fed to the digests
  bool stopped = false;     // given up on request before the end
};

// The one loop that reads bytes for their digests. Reads from `read` into a stream buffer of
// STREAM_BUFFER bytes (one call fills it: a 4 KiB stdio buffer would cost two system calls per
// piece) and feeds `md5`, and `sha256` when given, READ_SIZE bytes at a time, until the end or
// `most` bytes (never reading past them). Gives up once `stop` is requested (checked after each
// piece). `progress`, when given, learns the bytes read as they come. The buffer is taken from
// a pool and given back, so a read costs no fresh memory. Throws what `read` throws, DigestError
// when OpenSSL fails.
DigestedBytes digestBytes(const ReadInto& read, Md5& md5, Sha256* sha256,
                          const std::stop_token& stop = {}, ReadProgress* progress = nullptr,
                          std::uint64_t most = UINT64_MAX);

// digestBytes() of `file` from where its reading stands. Throws platform::ReadError when a read
// fails, DigestError.
DigestedBytes digestBytes(platform::FileReader& file, Md5& md5, Sha256* sha256,
                          const std::stop_token& stop = {}, ReadProgress* progress = nullptr,
                          std::uint64_t most = UINT64_MAX);

// Reads `stream` from its current position to its end by digestBytes(), in pieces of READ_SIZE
// bytes, into one MD5 computation and returns the digest; none when `stop` is requested before
// the end. Does not close the stream.
// Throws UpdateError (with an empty file name) when a read fails, DigestError when OpenSSL
// fails.
std::optional<std::string> sumfile(std::FILE* stream, const std::stop_token& stop = {});

// The digest of the file `name`, or OPEN_FAILED when it cannot be opened for reading bytes
// (missing, no access, a directory, a name the file system refuses).
// Throws UpdateError naming the file when it opens but cannot be read to its end, DigestError
// when OpenSSL fails.
std::string md5sum(const std::string& name);

// What digestFile() found out about a file.
struct FileDigest {
  std::string digest;                        // what md5sum() gives: the digest or OPEN_FAILED
  std::optional<platform::FileStamp> stamp;  // the file as it was opened; none when it was not
  bool stopped = false;  // given up on request before the end; `digest` is empty then
  bool steady = false;   // read to its end, and its stamp was the same after the read
};

// md5sum() that also tells which file it read, and that gives up between two reads once `stop`
// is requested (FileDigest::stopped). Reads as digestBytes() does, into an MD5 computation taken
// from a pool like its buffer, so nothing is allocated per file. `opened`, when given, learns the
// file's size before the first read, and `progress`, when given, how far the read is as it goes.
// The file's stamp is looked at again on the open file after the last read (`steady`). Throws
// UpdateError naming the file when it opens but cannot be read to its end, DigestError when OpenSSL
// fails.
FileDigest digestFile(const std::string& name, const std::stop_token& stop = {},
                      const std::function<void(std::uint64_t size)>& opened = {},
                      ReadProgress* progress = nullptr);

// What the manifest tool writes for a file.
struct FileDigests {
  std::uint64_t size = 0;
  std::string md5;
  std::string sha256;
};

// The size, MD5 and SHA-256 of the file `name`, read once by digestBytes().
// Throws UpdateError naming the file when it cannot be opened (a directory included) or read,
// DigestError when OpenSSL fails.
FileDigests fileDigests(const std::string& name);

// Lower-case hexadecimal digits of `bytes`.
std::string toHex(const unsigned char* bytes, std::size_t size);

// One digest computation (an OpenSSL message digest) fed in pieces; for digesting bytes while
// they are written. Md5 and Sha256 are its kinds. Every member throws DigestError when OpenSSL
// fails.
class Digest {
 public:
  // Forgets everything fed so far and starts again; also after finish().
  void restart();
  void update(const void* data, std::size_t size);
  // The digest of everything fed so far, in lower-case hexadecimal digits; the computation
  // cannot be fed afterwards.
  std::string finish();

 protected:
  // `algorithm` is OpenSSL's name ("MD5", "SHA256"); the algorithm is fetched once per name.
  // Throws DigestError when OpenSSL does not offer it.
  explicit Digest(const char* algorithm);

 private:
  struct FreeContext {
    void operator()(evp_md_ctx_st* context) const noexcept;
  };
  std::unique_ptr<evp_md_ctx_st, FreeContext> m_context;
  const evp_md_st* m_algorithm;
  const char* m_name;
};

// MD5 (RFC 1321), 32 hexadecimal digits.
class Md5 : public Digest {
 public:
  Md5() : Digest("MD5") {}
};

// SHA-256, 64 hexadecimal digits.
class Sha256 : public Digest {
 public:
  Sha256() : Digest("SHA256") {}
};

}  // namespace updater
