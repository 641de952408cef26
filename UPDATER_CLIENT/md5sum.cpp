/*
 * Computes MD5 digests as hexadecimal text, of bytes handed in piece by piece or of whole files.
 * md5sum() opens a file and gives it the thread's stream buffer, sumfile() reads it through an
 * Md5, and toHex() spells the result. A file that cannot be opened yields OPEN_FAILED, while a
 * failing read throws UpdateError.
 */
#include "UPDATER_CLIENT/md5sum.h"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "pullkit/pullkit.h"

namespace updater {

namespace {

// A larger stream buffer than stdio's 4 KiB, so that each READ_SIZE read is served from memory
// instead of costing two system calls. One per thread, reused for every file.
constexpr std::size_t STREAM_BUFFER_SIZE = std::size_t{1} << 20;

struct CloseFile {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, CloseFile>;

struct FreeMd {
  void operator()(EVP_MD* md) const noexcept { EVP_MD_free(md); }
};

// Fetched once: an implicit fetch on every initialisation costs a lookup per file.
const EVP_MD* md5Algorithm() {
  // A failed fetch is kept as well: the static stays null and every later call throws.
  static const std::unique_ptr<EVP_MD, FreeMd> md(EVP_MD_fetch(nullptr, "MD5", nullptr));
  if (!md) throw UpdateError({}, "MD5 is not available from OpenSSL");
  return md.get();
}

char* streamBuffer() {
  thread_local const auto buffer = std::make_unique_for_overwrite<char[]>(STREAM_BUFFER_SIZE);
  return buffer.get();
}

}  // namespace

void Md5::FreeContext::operator()(evp_md_ctx_st* context) const noexcept {
  EVP_MD_CTX_free(context);
}

Md5::Md5() : m_context(EVP_MD_CTX_new()) {
  if (!m_context || EVP_DigestInit_ex2(m_context.get(), md5Algorithm(), nullptr) != 1) {
    throw UpdateError({}, "cannot start an MD5 computation");
  }
}

void Md5::update(const void* data, std::size_t size) {
  if (EVP_DigestUpdate(m_context.get(), data, size) != 1) {
    throw UpdateError({}, "MD5 computation failed");
  }
}

// Ends the computation; the context takes no further update() afterwards. MD5 sets size to 16, so
// the text has 32 digits.
std::string Md5::finish() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(m_context.get(), digest.data(), &size) != 1) {
    throw UpdateError({}, "MD5 computation failed");
  }
  return toHex(digest.data(), size);
}

std::string toHex(const unsigned char* bytes, std::size_t size) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex(2 * size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // 0x3f splits into 3 and 15, hence "3f".
    hex[2 * i] = DIGITS[bytes[i] >> 4];
    hex[2 * i + 1] = DIGITS[bytes[i] & 0x0f];
  }
  return hex;
}

std::string sumfile(std::FILE* stream) {
  Md5 md5;
  std::array<unsigned char, READ_SIZE> piece;
  for (;;) {
    pullkit::busy();
    const std::size_t got = std::fread(piece.data(), 1, piece.size(), stream);
    if (got > 0) md5.update(piece.data(), got);
    // A short count means end of file or an error, and ferror() tells them apart. A file of
    // exactly READ_SIZE bytes takes a second round that reads 0.
    if (got < piece.size()) {
      if (std::ferror(stream)) {
        throw UpdateError({}, std::string("read failed: ") + std::strerror(errno));
      }
      break;
    }
  }
  return md5.finish();
}

std::string md5sum(const std::string& name) {
  // c_str() would end at the NUL and name a different file.
  if (name.find('\0') != std::string::npos) return std::string(OPEN_FAILED);
  FileHandle file(std::fopen(name.c_str(), "rb"));
  if (!file) return std::string(OPEN_FAILED);
  std::error_code ignored;
  // On POSIX systems fopen() can succeed on a directory, where only the reading fails.
  if (std::filesystem::is_directory(name, ignored)) return std::string(OPEN_FAILED);
  // Must precede the first read. The buffer belongs to the thread, so two streams must not use it
  // at once.
  std::setvbuf(file.get(), streamBuffer(), _IOFBF, STREAM_BUFFER_SIZE);
  try {
    return sumfile(file.get());
  } catch (const UpdateError& error) {
    // sumfile() knows no file name, so it is added here.
    throw UpdateError(name, "cannot read " + name + ": " + error.what());
  }
}

}  // namespace updater
