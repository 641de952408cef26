/*
 * Reads and writes the release data in a manifest and decides whether a fetched manifest may be
 * taken. checkManifest ties the parts together: it has the signature verified over the raw bytes
 * before anything is parsed, then reads the release line through findRelease and the file lines
 * through parseFileFields, and last compares the expiry and the serial. A refusal goes through
 * refuse, which throws a ReleaseError naming the manifest, so a normal return means that the
 * checks passed. Lines and fields are views into the caller's text, while the results handed back
 * hold their own copies.
 */
#include "updater/release.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "updater/manifest.h"
#include "updater/digest.h"
#include "conf/conf.h"
#include "platform/reading.h"

namespace updater {

namespace {

namespace chrono = std::chrono;

constexpr std::string_view RELEASE_TAG = "#brannix";
constexpr std::string_view BLANKS = " \t";
constexpr std::size_t SHA256_DIGITS = 64;

const std::string MANIFEST{conf::MANIFEST_FILE};

// Never returns, so code after a call can count on the condition tested, as parseReleaseLine does
// when it reads *serial at its end.
[[noreturn]] void refuse(ReleaseProblem problem, const std::string& reason) {
  throw ReleaseError(problem, MANIFEST, reason);
}

// A decimal number of digits alone, not above `max`.
std::optional<std::uint64_t> parseNumber(std::string_view text, std::uint64_t max) {
  // from_chars alone would read "12x" as 12 and report success, and would leave the rest unread.
  // Leading zeros are allowed, which parseUtc needs for parts such as "08".
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return {};
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for 64 bits comes back with an error code, so it is refused and not cut
  // down.
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return {};
  return value;
}

// The fields of a line after field 2, each stripped of white space.
std::vector<std::string_view> fieldsAfterDigest(std::string_view line) {
  std::vector<std::string_view> fields;
  for (int skip = 0; skip < 2; ++skip) {
    const std::size_t comma = line.find(',');
    // With fewer than two commas there is nothing after the digest, and the list is empty.
    if (comma == std::string_view::npos) return fields;
    line.remove_prefix(comma + 1);
  }
  for (;;) {
    const std::size_t comma = line.find(',');
    // For the last field comma is npos, and substr then takes all that is left. A comma at the end
    // of the line gives an empty last field.
    fields.push_back(stripWhiteSpace(line.substr(0, comma)));
    if (comma == std::string_view::npos) return fields;
    line.remove_prefix(comma + 1);
  }
}

std::string inQuotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Calls `visit` with every line of `bytes` in order, each with its line end; a last line without
// one is a line too.
template <typename Visit>
void forEachLine(std::string_view bytes, Visit visit) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::size_t length = end == std::string_view::npos ? bytes.size() : end + 1;
    visit(bytes.substr(0, length));
    bytes.remove_prefix(length);
  }
}

}  // namespace

bool isReleaseLine(std::string_view line) {
  if (!line.starts_with(RELEASE_TAG) || line.find(',') != std::string_view::npos) return false;
  line.remove_prefix(RELEASE_TAG.size());
  // The character after the tag must end the word, so that "#brannix2 serial=5" is not taken for a
  // release line.
  return line.empty() || line.front() == ' ' || line.front() == '\t' || line.front() == '\r' ||
         line.front() == '\n';
}

ReleaseInfo parseReleaseLine(std::string_view line) {
  line = stripWhiteSpace(line);
  // Cuts the tag off without looking at it: the caller is to have asked isReleaseLine first, as
  // findRelease does. The min is needed because remove_prefix past the end is undefined.
  line.remove_prefix(std::min(line.size(), RELEASE_TAG.size()));
  std::optional<std::uint64_t> serial;
  std::optional<chrono::sys_seconds> expires;
  bool expiresSeen = false;
  while (true) {
    const std::size_t begin = line.find_first_not_of(BLANKS);
    if (begin == std::string_view::npos) break;
    line.remove_prefix(begin);
    const std::string_view item = line.substr(0, line.find_first_of(BLANKS));
    line.remove_prefix(item.size());
    // Splits at the first "=", so "note=a=b" has the key note and the value a=b. An empty value,
    // as in "serial=", gets as far as the parser for its key and is refused there.
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos) {
      refuse(ReleaseProblem::MalformedReleaseLine,
             "the release line holds " + inQuotes(item) + ", which is no key=value item");
    }
    const std::string_view key = item.substr(0, equals);
    const std::string_view value = item.substr(equals + 1);
    if (key == "serial") {
      if (serial) refuse(ReleaseProblem::MalformedReleaseLine, "the release line repeats serial");
      serial = parseNumber(value, UINT64_MAX);
      if (!serial) {
        refuse(ReleaseProblem::MalformedReleaseLine,
               "the serial " + inQuotes(value) + " is not a decimal number");
      }
    } else if (key == "expires") {
      if (expiresSeen) {
        refuse(ReleaseProblem::MalformedReleaseLine, "the release line repeats expires");
      }
      expiresSeen = true;
      expires = parseUtc(value);
      if (!expires) {
        refuse(ReleaseProblem::MalformedReleaseLine,
               "the expiry " + inQuotes(value) + " is not a time as YYYY-MM-DDTHH:MM:SSZ");
      }
    }
  }
  if (!serial) refuse(ReleaseProblem::NoSerial, "its release line has no serial");
  return {*serial, expires};
}

std::optional<ReleaseInfo> findRelease(std::string_view manifest) {
  std::optional<ReleaseInfo> found;
  forEachLine(manifest, [&](std::string_view line) {
    if (!isReleaseLine(line)) return;
    // The scan goes on to the last line after a hit, because with two release lines it would be
    // open which serial counts.
    if (found) refuse(ReleaseProblem::MalformedReleaseLine, "it has more than one release line");
    found = parseReleaseLine(line);
  });
  return found;
}

std::string formatReleaseLine(const ReleaseInfo& release) {
  std::string line = std::string(RELEASE_TAG) + " serial=" + std::to_string(release.serial);
  if (release.expires) line += " expires=" + formatUtc(*release.expires);
  return line + "\n";
}

std::string formatUtc(chrono::sys_seconds time) {
  // floor rounds down before 1970 too, so the time of day is never negative: one second before the
  // epoch gives 1969-12-31 and 23:59:59.
  const chrono::sys_days day = chrono::floor<chrono::days>(time);
  const chrono::year_month_day date(day);
  const chrono::hh_mm_ss clock(time - day);
  std::array<char, 64> text{};
  std::snprintf(text.data(), text.size(), "%04d-%02u-%02uT%02d:%02d:%02dZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
                int(clock.minutes().count()), int(clock.seconds().count()));
  return text.data();
}

std::optional<chrono::sys_seconds> parseUtc(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SSZ
  static constexpr std::string_view SHAPE = "dddd-dd-ddTdd:dd:ddZ";
  // The length is checked first, so the loop can index text by the positions of SHAPE.
  if (text.size() != SHAPE.size()) return {};
  for (std::size_t i = 0; i < SHAPE.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (SHAPE[i] == 'd' ? !digit : text[i] != SHAPE[i]) return {};
  }
  auto number = [&](std::size_t at, std::size_t length) {
    // The result is read without a test: the loop above has let only digits through at these
    // places, and four of them cannot exceed 9999.
    return static_cast<unsigned>(*parseNumber(text.substr(at, length), 9999));
  };
  const chrono::year_month_day date{chrono::year(static_cast<int>(number(0, 4))),
                                    chrono::month(number(5, 2)), chrono::day(number(8, 2))};
  const unsigned hours = number(11, 2), minutes = number(14, 2), seconds = number(17, 2);
  // Without ok(), the conversion to sys_days would turn 2023-02-30 into 2 March. A leap second,
  // written as 60, is refused as well.
  if (!date.ok() || hours > 23 || minutes > 59 || seconds > 59) return {};
  return chrono::sys_days(date) + chrono::hours(hours) + chrono::minutes(minutes) +
         chrono::seconds(seconds);
}

FileFields parseFileFields(std::string_view line) {
  FileFields fields;
  // Wanted only for the messages below.
  const std::string name{parseLine(line).name};
  for (const std::string_view field : fieldsAfterDigest(line)) {
    if (field.starts_with("size=")) {
      if (fields.size) {
        refuse(ReleaseProblem::MalformedFileFields,
               "the line of " + inQuotes(name) + " repeats size=");
      }
      // 5 is the length of "size=", as 7 below is that of "sha256=".
      fields.size = parseNumber(field.substr(5), MAX_LISTED_SIZE);
      if (!fields.size) {
        refuse(ReleaseProblem::MalformedFileFields,
               "the line of " + inQuotes(name) + " has a bad size " + inQuotes(field.substr(5)));
      }
    } else if (field.starts_with("sha256=")) {
      if (fields.sha256) {
        refuse(ReleaseProblem::MalformedFileFields,
               "the line of " + inQuotes(name) + " repeats sha256=");
      }
      const std::string_view hex = field.substr(7);
      // Upper-case digits are refused too, so a digest has only one spelling here.
      if (hex.size() != SHA256_DIGITS ||
          hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
        refuse(ReleaseProblem::MalformedFileFields,
               "the line of " + inQuotes(name) + " has a bad SHA-256 " + inQuotes(hex) +
                   " (64 lower-case hexadecimal digits wanted)");
      }
      fields.sha256 = std::string(hex);
    }
  }
  return fields;
}

std::optional<std::string> findFileLine(std::string_view manifest, std::string_view name) {
  std::optional<std::string> found;
  forEachLine(manifest, [&](std::string_view line) {
    const ManifestLine fields = parseLine(line);
    // Asking for a digest passes over lines that carry none. Of several lines with the name the
    // first is kept; the scan still runs to the end, as forEachLine has no early stop.
    if (!found && fields.digest && fields.name == name) found = std::string(line);
  });
  return found;
}

// The name must hold no comma: the readers split at commas, and the part after it would land in
// the digest's place.
std::string formatFileLine(std::string_view name, const FileDigests& digests) {
  return std::string(name) + "," + digests.md5 + ",size=" + std::to_string(digests.size) +
         ",sha256=" + digests.sha256 + "\n";
}

ReleaseInfo checkManifest(std::string_view manifest, const std::optional<std::string>& signature,
                          const std::optional<std::string>& stored,
                          const std::vector<signing::PublicKey>& keys,
                          chrono::system_clock::time_point now) {
  try {
    // Comes before any parsing and covers the bytes exactly as fetched; even a changed line end
    // would make the signature fail.
    signing::verifySignature(MANIFEST, manifest, signature, keys);
  } catch (const signing::SignatureError& error) {
    switch (error.problem()) {
      case signing::SignatureProblem::Missing:
        refuse(ReleaseProblem::MissingSignature,
               "there is no signature " + MANIFEST + std::string(conf::SIGNATURE_SUFFIX));
      case signing::SignatureProblem::Malformed:
        refuse(ReleaseProblem::MalformedSignature, error.what());
      case signing::SignatureProblem::Wrong:
        // Leaves the switch but not the handler: the refusal after it also takes a problem that no
        // case names, so no way out of the handler leads on to the checks below.
        break;
    }
    refuse(ReleaseProblem::WrongSignature, "its signature is not one of a release key");
  }

  // A malformed or second release line throws inside findRelease; what is left to refuse here is a
  // manifest without any.
  const std::optional<ReleaseInfo> release = findRelease(manifest);
  if (!release) refuse(ReleaseProblem::NoSerial, "it has no \"#brannix serial=N\" release line");

  forEachLine(manifest, [](std::string_view line) {
    const ManifestLine fields = parseLine(line);
    // Lines without a digest, the release line among them, need no fields. For the others both are
    // required, and the message names just what is missing.
    if (!fields.digest) return;
    const FileFields extra = parseFileFields(line);
    if (!extra.size || !extra.sha256) {
      refuse(ReleaseProblem::MissingFileFields,
             "the line of " + inQuotes(fields.name) + " has no " +
                 (!extra.size && !extra.sha256 ? "size= and sha256="
                  : !extra.size                ? "size="
                                               : "sha256="));
    }
  });

  // In seconds: a time after 2262 overflows the clock's nanoseconds.
  if (release->expires && chrono::floor<chrono::seconds>(now) >= *release->expires) {
    // The fraction of a second is dropped from now: with an expiry of 12:00:00, 11:59:59.9 still
    // passes and 12:00:00.0 does not.
    refuse(ReleaseProblem::Expired, "it expired at " + formatUtc(*release->expires));
  }

  // With no stored manifest, as on a first fetch, there is no serial to compare with and whatever
  // serial was read is accepted.
  if (stored) {
    std::optional<ReleaseInfo> before;
    try {
      before = findRelease(*stored);
    } catch (const ReleaseError&) {
      // Stored before signed mode: it sets no floor.
    }
    // An equal serial passes, so the release already stored can be fetched again: with 7 stored, 7
    // and 8 are taken and 6 is refused.
    if (before && release->serial < before->serial) {
      refuse(ReleaseProblem::Rollback, "its serial " + std::to_string(release->serial) +
                                           " is lower than the serial " +
                                           std::to_string(before->serial) + " of the stored " +
                                           MANIFEST + ": it is an older release");
    }
  }
  return *release;
}

}  // namespace updater
