// Signed releases: the release line and the size and SHA-256 fields of a manifest, and the
// checks a signed manifest passes before the launcher stores or uses it.
//
// A manifest line without a comma is skipped by every launcher, so the release's own data rides
// in one such line, "#brannix serial=N expires=YYYY-MM-DDTHH:MM:SSZ" (expires optional), and a
// file line may carry "size=N" and "sha256=HEX" after its digest, which older launchers ignore:
// "name,md5,size=N,sha256=HEX".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/digest.h"
#include "updater/update_error.h"
#include "signing/signing.h"

namespace updater {

// The largest size a file line may give.
inline constexpr std::uint64_t MAX_LISTED_SIZE = std::uint64_t{1} << 62;

// The release's own data, from its release line.
struct ReleaseInfo {
  std::uint64_t serial = 0;
  std::optional<std::chrono::sys_seconds> expires;  // no expiry when absent
};

// The size and SHA-256 fields of a file line; either can be absent.
struct FileFields {
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;  // 64 lower-case hexadecimal digits
};

// Why a manifest, or a line of it, was refused.
enum class ReleaseProblem {
  MissingSignature,
  MalformedSignature,
  WrongSignature,
  NoSerial,              // no release line, or one without a serial
  MalformedReleaseLine,  // a bad field, a repeated one, or a second release line
  Rollback,              // a lower serial than the stored manifest's
  Expired,
  MissingFileFields,    // a file line without size= or sha256=
  MalformedFileFields,  // a bad or repeated size= or sha256=
};

// A manifest, or a line of it, that cannot be taken. Names the file (the manifest) and the
// reason; what() reads "FILE is refused: REASON".
class ReleaseError : public UpdateError {
 public:
  ReleaseError(ReleaseProblem problem, const std::string& file, const std::string& reason)
      : UpdateError(file, file + " is refused: " + reason), m_problem(problem) {}
  ReleaseProblem problem() const noexcept { return m_problem; }

 private:
  ReleaseProblem m_problem;
};

// Whether a manifest line is a release line: no comma, and "#brannix" followed by a blank, a
// line end or nothing.
bool isReleaseLine(std::string_view line);

// The data of a release line: blank-separated "key=value" items after "#brannix", the line end
// ignored. "serial" is a decimal number, "expires" a UTC time as YYYY-MM-DDTHH:MM:SSZ; other
// keys are ignored, so that later releases can add their own.
// Throws ReleaseError naming the manifest: NoSerial without a serial, MalformedReleaseLine for
// an item without "=", a bad value or a repeated key.
ReleaseInfo parseReleaseLine(std::string_view line);

// The release line's data of a manifest; none when it has no release line.
// Throws ReleaseError as parseReleaseLine does, and MalformedReleaseLine for a second one.
std::optional<ReleaseInfo> findRelease(std::string_view manifest);

// "#brannix serial=N", " expires=..." when it has one, and a line feed.
std::string formatReleaseLine(const ReleaseInfo& release);

// A UTC time as YYYY-MM-DDTHH:MM:SSZ, and back. The parser takes exactly that form, with a
// valid date and time, and returns none for anything else.
std::string formatUtc(std::chrono::sys_seconds time);
std::optional<std::chrono::sys_seconds> parseUtc(std::string_view text);

// The size and SHA-256 fields among the fields after the digest of a manifest line, each
// stripped of white space; other fields are ignored.
// Throws ReleaseError (MalformedFileFields) naming the manifest when a size is not a decimal
// number up to MAX_LISTED_SIZE, a SHA-256 is not 64 lower-case hexadecimal digits, or either
// field is given twice.
FileFields parseFileFields(std::string_view line);

// The first line of `manifest` that lists `name` (with a digest field), line end included.
std::optional<std::string> findFileLine(std::string_view manifest, std::string_view name);

// A manifest line as the manifest tool writes it: "name,md5,size=N,sha256=HEX" and a line feed.
std::string formatFileLine(std::string_view name, const FileDigests& digests);

// Checks a manifest fetched in signed mode, before it is stored or used, and returns its
// release data. In order: `signature` (the text of version.dat.sig; absent when it could not be
// had) is one of `keys` over the name version.dat and the exact bytes of `manifest`
// (signing::verifySignature); the manifest has one well-formed release line; every line with a
// comma carries a well-formed size and SHA-256; the release has not expired at `now` (it expires
// at the instant it gives; compared in whole seconds, so any year up to 9999 works); its serial
// is not lower than that of `stored`, the manifest stored before (which was checked the same way
// before it was stored; a stored manifest without a readable release line sets no floor).
// Throws ReleaseError naming version.dat and the reason.
ReleaseInfo checkManifest(std::string_view manifest, const std::optional<std::string>& signature,
                          const std::optional<std::string>& stored,
                          const std::vector<signing::PublicKey>& keys,
                          std::chrono::system_clock::time_point now);

}  // namespace updater
