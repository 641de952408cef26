#include "updater/manifest/release_line.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "names/names.h"
#include "text/text.h"

namespace updater {

namespace {

namespace chrono = std::chrono;

constexpr std::string_view RELEASE_TAG = "#brannix";
// What separates the items of a release line.
constexpr std::string_view BLANKS = " \t";

[[noreturn]] void refuse(ReleaseProblem problem, const std::string& reason) {
  throw ReleaseError(problem, std::string(names::MANIFEST_FILE), reason);
}

std::string inQuotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

bool isReleaseLine(std::string_view line) {
  if (!line.starts_with(RELEASE_TAG) || line.find(',') != std::string_view::npos) return false;
  line.remove_prefix(RELEASE_TAG.size());
  return line.empty() || line.front() == ' ' || line.front() == '\t' || line.front() == '\r' ||
         line.front() == '\n';
}

ReleaseInfo parseReleaseLine(std::string_view line) {
  line = text::stripWhiteSpace(line);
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
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos) {
      refuse(ReleaseProblem::MalformedReleaseLine,
             "the release line holds " + inQuotes(item) + ", which is no key=value item");
    }
    const std::string_view key = item.substr(0, equals);
    const std::string_view value = item.substr(equals + 1);
    if (key == "serial") {
      if (serial) refuse(ReleaseProblem::MalformedReleaseLine, "the release line repeats serial");
      serial = text::parseDecimal(value);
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
  for (std::string_view rest = manifest; !rest.empty();) {
    const std::string_view line = text::takeLine(rest);
    if (!isReleaseLine(line)) continue;
    if (found) refuse(ReleaseProblem::MalformedReleaseLine, "it has more than one release line");
    found = parseReleaseLine(line);
  }
  return found;
}

std::string formatReleaseLine(const ReleaseInfo& release) {
  std::string line = std::string(RELEASE_TAG) + " serial=" + std::to_string(release.serial);
  if (release.expires) line += " expires=" + formatUtc(*release.expires);
  return line + "\n";
}

std::string formatUtc(chrono::sys_seconds time) {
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
  if (text.size() != SHAPE.size()) return {};
  for (std::size_t i = 0; i < SHAPE.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (SHAPE[i] == 'd' ? !digit : text[i] != SHAPE[i]) return {};
  }
  auto number = [&](std::size_t at, std::size_t length) {
    return static_cast<unsigned>(*text::parseDecimal(text.substr(at, length)));
  };
  const chrono::year_month_day date{chrono::year(static_cast<int>(number(0, 4))),
                                    chrono::month(number(5, 2)), chrono::day(number(8, 2))};
  const unsigned hours = number(11, 2), minutes = number(14, 2), seconds = number(17, 2);
  if (!date.ok() || hours > 23 || minutes > 59 || seconds > 59) return {};
  return chrono::sys_days(date) + chrono::hours(hours) + chrono::minutes(minutes) +
         chrono::seconds(seconds);
}

std::optional<std::string> serialWarning(std::uint64_t serial, chrono::sys_seconds now) {
  const std::string digits = std::to_string(serial);
  std::optional<chrono::sys_seconds> time;
  if (digits.size() == 14) {
    time = parseUtc(digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" + digits.substr(6, 2) +
                    "T" + digits.substr(8, 2) + ":" + digits.substr(10, 2) + ":" +
                    digits.substr(12, 2) + "Z");
  }
  const std::string consequence =
      ": launchers that take it refuse every later release with a lower serial";
  if (!time) {
    return "serial " + digits + " is not a UTC time as YYYYMMDDHHMMSS" + consequence;
  }
  if (*time - now > chrono::duration_cast<chrono::seconds>(chrono::years(1))) {
    return "serial " + digits + " lies more than a year past the current time (" + formatUtc(now) +
           ")" + consequence;
  }
  return std::nullopt;
}

}  // namespace updater
