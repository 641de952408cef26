// The release line of a manifest: "#brannix serial=N expires=YYYY-MM-DDTHH:MM:SSZ" (expires
// optional). A manifest line without a comma is skipped by every launcher, so the release's own
// data rides in one such line; signed launchers read it (see release.h). The refusals of a
// manifest, of its release line and of its other lines are here too.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "updater/pass/update_error.h"

namespace updater {

// Why a manifest, or a line of it, was refused.
enum class ReleaseProblem {
  MissingSignature,
  MalformedSignature,
  WrongSignature,
  NoSerial,              // no release line, or one without a serial
  MalformedReleaseLine,  // a bad field, a repeated one, or a second release line
  Rollback,              // a lower serial than the stored manifest's
  SerialReused,          // the stored manifest's serial over other bytes
  Expired,
  NoExpiry,             // with mirrors: no expiry at all
  ExpiresTooLate,       // with mirrors: an expiry further ahead than a mirrored release may have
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

// The release's own data, from its release line.
struct ReleaseInfo {
  std::uint64_t serial = 0;
  std::optional<std::chrono::sys_seconds> expires;  // no expiry when absent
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

// What an operator should hear about a serial before publishing it, or nothing: a serial not in
// the manifest tool's form, a UTC time as YYYYMMDDHHMMSS, or one that lies more than a year past
// `now`. Launchers refuse every later release with a lower serial, so a mistyped large serial
// blocks them until it is passed.
std::optional<std::string> serialWarning(std::uint64_t serial, std::chrono::sys_seconds now);

}  // namespace updater
