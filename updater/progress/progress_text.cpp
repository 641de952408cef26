/*
 * Turns a snapshot of the update pass into the words and the gauge value a progress display shows.
 * allForms picks the texts by phase, the whole one first and shorter ones after it; statusTexts
 * drops neighbouring repeats from that list, and statusText takes its front. Sizes, counts and
 * times are formatted by small functions that the phases share, and manifest names pass through
 * shownName before they are joined to other words. Nothing is kept between calls: each result
 * depends on the arguments alone.
 */
#include "updater/progress/progress_text.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace updater {

namespace {

using Phase = ProgressSnapshot::Phase;
using namespace std::chrono_literals;

// One decimal below 100 of the unit, none above.
std::string inUnit(double value, const char* unit) {
  char text[32];
  // The limit is 99.95 and not 100 because one decimal would round 99.96 up to "100.0"; it shows
  // as "100" instead.
  std::snprintf(text, sizeof text, value < 99.95 ? "%.1f %s" : "%.0f %s", value, unit);
  return text;
}

std::string escaped(const char* prefix, unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%s%0*X", prefix, digits, value);
  return text;
}

// The code point of the UTF-8 sequence at `at` and its length; length 0 when the bytes there are
// no well-formed sequence (overlong, a surrogate, past U+10FFFF, cut short).
std::pair<char32_t, std::size_t> decodeAt(std::string_view text, std::size_t at) {
  // Reads without a bounds check, so `at` must lie inside the text, and the bytes after the first
  // may be read only once the length was compared with the text's size.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned first = byte(0);
  if (first < 0x80) return {first, 1};
  std::size_t length = 0;
  unsigned low = 0x80, high = 0xBF;  // the bounds of the second byte
  // 0xC0 and 0xC1 could only start overlong forms, and 0x80 to 0xBF only continue a sequence, so
  // these end in the last branch along with 0xF5 and above.
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    // The second byte alone decides the remaining bad cases: after 0xE0 or 0xF0 a low one means
    // overlong, after 0xED a high one means a surrogate, and after 0xF4 a high one lies past
    // U+10FFFF.
    if (first == 0xE0) low = 0xA0;
    if (first == 0xED) high = 0x9F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    if (first == 0xF0) low = 0x90;
    if (first == 0xF4) high = 0x8F;
  } else {
    return {0, 0};
  }
  if (at + length > text.size()) return {0, 0};
  // The mask leaves the payload bits of the first byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  // For C3 A9 that is 3, then (3 << 6) | 0x29 gives U+00E9.
  char32_t point = first & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned next = byte(i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return {0, 0};
    point = (point << 6) | (next & 0x3F);
  }
  return {point, length};
}

// Characters that would change how the rest of a text reads, or break it into lines.
bool isControl(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Letters written from right to left (Hebrew, Arabic and the scripts near them).
bool isRightToLeft(char32_t c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) ||
         (c >= 0xFE70 && c <= 0xFEFE) || (c >= 0x10800 && c <= 0x10FFF) ||
         (c >= 0x1E800 && c <= 0x1EFFF);
}

std::string speedText(double bytesPerSecond) {
  return sizeText(static_cast<std::uint64_t>(bytesPerSecond)) + "/s";
}

std::string faultText(event::Fault fault) {
  switch (fault) {
    case event::Fault::Mismatch:
      return "the download was not right";
    case event::Fault::TooLong:
      return "the download was too long";
    case event::Fault::Refused:
      return "the server refused it";
  }
  return {};
}

std::string briefFaultText(event::Fault fault) {
  switch (fault) {
    case event::Fault::Mismatch:
      return "not right";
    case event::Fault::TooLong:
      return "too long";
    case event::Fault::Refused:
      return "refused";
  }
  return {};
}

std::string filesText(const ProgressSnapshot& s) {
  const std::string name = shownName(s.name);
  return s.others == 0 ? name : name + " and " + countText(s.others) + " more";
}

std::string bytesText(const ProgressSnapshot& s) {
  std::string text = sizeText(s.bytes);
  if (s.total) text += " of " + sizeText(*s.total);
  return text;
}

// "145 of 383 MiB": the unit once when both are in the same one; otherwise both units, or with
// `oneUnit`, the bytes in the total's unit ("0.3 of 1.5 GiB"), or alone while that would be 0.0.
std::string briefBytesText(std::uint64_t bytes, std::optional<std::uint64_t> total,
                           bool oneUnit = false) {
  const std::string got = sizeText(bytes);
  if (!total) return got;
  const std::string all = sizeText(*total);
  if (*total < 1024) return std::to_string(bytes).append(" of ").append(all);  // not "1 byte of"
  // The position of the space before the unit, so the suffixes compared below are like " MiB" and
  // the number in front of them can be taken alone.
  const std::size_t unit = got.rfind(' ');
  const std::string_view allUnit = std::string_view(all).substr(all.rfind(' '));
  if (got.substr(unit) == allUnit) return got.substr(0, unit) + " of " + all;
  if (!oneUnit || *total < 1024) return got + " of " + all;
  double value = static_cast<double>(bytes);
  for (std::uint64_t scale = *total; scale >= 1024; scale /= 1024) value /= 1024;
  if (value < 0.05) return got;  // "0.0 of" would say that nothing came yet
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  // "1.0 of 1.0 GiB" would say that all came.
  if (all.starts_with(std::string(text) + " ")) std::snprintf(text, sizeof text, "%.2f", value);
  return text + (" of " + all);
}
std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) {
    // An unknown speed or time left comes as an empty part; skipping it leaves no stray comma.
    if (part.empty()) continue;
    if (!text.empty()) text += ", ";
    text += part;
  }
  return text;
}

std::string downloadText(const ProgressSnapshot& s) {
  std::string text =
      s.again ? "Trying " + shownName(s.name) + " again: " : "Updating " + filesText(s) + ": ";
  // Speed and time left are left out here, since they say little while no connection delivers
  // bytes.
  if (s.reconnecting) return text + "the connection was lost, trying again; " + bytesText(s);
  text += bytesText(s);
  if (s.bytesPerSecond) text += ", " + speedText(*s.bytesPerSecond);
  if (s.total && s.left) text += ", " + timeLeftText(*s.left);
  return text;
}

// The bytes of the total and the time left first, then the speed and the names where room is.
std::vector<std::string> briefDownloadTexts(const ProgressSnapshot& s) {
  const std::string bytes = briefBytesText(s.bytes, s.total);
  const std::string oneUnit = briefBytesText(s.bytes, s.total, true);
  if (s.reconnecting) {
    const std::string lost = "Connection lost, trying again: " + bytes;
    return {lost + ", " + shownName(s.name), lost, bytes + ", reconnecting",
            oneUnit + ", reconnecting", sizeText(s.bytes)};
  }
  const std::string left = s.total && s.left ? briefTimeLeftText(*s.left) : "";
  const std::string speed = s.bytesPerSecond ? speedText(*s.bytesPerSecond) : "";
  const std::string files = s.again ? "trying " + shownName(s.name) + " again" : filesText(s);
  // With no speed known these two forms are equal; statusTexts drops the second.
  std::vector<std::string> texts = {joined({bytes, left, speed, files}),
                                    joined({bytes, left, files})};
  // Without the name, the words "Trying again" still tell that this is another attempt.
  if (s.again) texts.push_back("Trying again: " + joined({bytes, left}));
  texts.push_back(joined({bytes, left, speed}));
  texts.push_back(joined({bytes, left}));
  // Shorter than the form before it only when the bytes and the total show in different units;
  // otherwise it is a repeat and is dropped later.
  texts.push_back(joined({oneUnit, left}));
  // Last, what came so far alone: short whatever the manifest lists and the time left is.
  texts.push_back(sizeText(s.bytes));
  return texts;
}
std::vector<std::string> checkingTexts(const ProgressSnapshot& s) {
  if (s.files == 0) return {"Checking for updates"};
  // A line put back after a failed attempt is counted again when it is checked again, so `checked`
  // can pass `files`: 101 checks of 100 files show as "100 of 100".
  const std::string count = countText(std::min(s.checked, s.files)) + " of " + countText(s.files);
  const std::string text = "Checking game files: " + count;
  if (s.readName.empty()) return {text, "Checking " + count, "Checked " + count};
  const std::string name = shownName(s.readName);
  const std::string read = briefBytesText(s.readBytes, s.readSize);
  return {text + ", reading " + name + ": " + sizeText(s.readBytes) + " of " + sizeText(s.readSize),
          "Checking " + count + ", reading " + read + " of " + name,
          "Checking " + count + ", reading " + read, "Checking " + count, "Checked " + count};
}

std::vector<std::string> endedTexts(const ProgressSnapshot& s) {
  if (s.givenUp == 0) return {"Game files are up to date"};
  const std::string files = countText(s.givenUp) + (s.givenUp == 1 ? " file" : " files");
  // The last form has no count, so its length is fixed however many names were given up.
  return {countText(s.givenUp) + (s.givenUp == 1 ? " game file" : " game files") +
              " could not be updated",
          files + " not updated", "Not all files updated"};
}
// Every form of the text, the whole first; a form may repeat the one before it.
std::vector<std::string> allForms(const ProgressSnapshot& s) {
  switch (s.phase) {
    case Phase::Idle:
      return {};
    case Phase::Checking:
      return checkingTexts(s);
    case Phase::Downloading: {
      std::vector<std::string> texts = briefDownloadTexts(s);
      // The whole text goes in front of the brief ones, because statusText takes the first entry.
      texts.insert(texts.begin(), downloadText(s));
      return texts;
    }
    case Phase::Retrying:
      return {"Trying " + shownName(s.name) + " again: " + faultText(s.fault),
              "Trying " + shownName(s.name) + " again: " + briefFaultText(s.fault),
              "Trying again: " + briefFaultText(s.fault), "Trying again"};
    case Phase::Ended:
      return endedTexts(s);
  }
  return {};
}

}  // namespace

std::string sizeText(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static constexpr const char* UNITS[] = {"KiB", "MiB", "GiB"};
  // Sizes below 1024 have returned already, so one division is always due and index 0 is KiB: 1536
  // bytes give 1.5. GiB is the last unit, so 2048 GiB stays in GiB.
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // A value that would show as 1024 of a unit shows as 1.0 of the next.
  while (unit + 1 < std::size(UNITS) && value >= 1023.5) {
    value /= 1024;
    ++unit;
  }
  return inUnit(value, UNITS[unit]);
}

std::string countText(std::uint64_t count) {
  const std::string digits = std::to_string(count);
  std::string text;
  for (std::size_t at = 0; at < digits.size(); ++at) {
    // A comma goes where the digits still to come form whole groups of three: in "12345" at index
    // 2, with three left. The test of `at` keeps one from leading "123".
    if (at > 0 && (digits.size() - at) % 3 == 0) text += ',';
    text += digits[at];
  }
  return text;
}

std::string timeLeftText(std::chrono::seconds left) {
  if (left < 60s) return "less than a minute left";
  // Rounds to the nearest minute: 89 s gives 1 and 90 s gives 2. From 3570 s on this reaches 60,
  // so the hours take over and "60 minutes" is never shown; the hours then round to at least 1.
  const auto minutes = (left.count() + 30) / 60;
  if (minutes == 1) return "about 1 minute left";
  if (minutes < 60) return "about " + std::to_string(minutes) + " minutes left";
  const auto hours = (left.count() + 1800) / 3600;
  return hours == 1 ? "about 1 hour left" : "about " + std::to_string(hours) + " hours left";
}

std::string briefTimeLeftText(std::chrono::seconds left) {
  // Rounds up to tens, with 10 as the least: 0 s shows as 10 and 41 s as 50. From 51 s on the
  // result is 60 or more and the minutes are used, where 51 s rounds to 1.
  const std::int64_t tens = std::max<std::int64_t>(10, (left.count() + 9) / 10 * 10);
  if (tens < 60) return std::to_string(tens) + " s left";
  const auto minutes = std::max<std::int64_t>(1, (left.count() + 30) / 60);
  if (minutes < 60) return std::to_string(minutes) + " min left";
  return std::to_string((left.count() + 1800) / 3600) + " h left";
}
std::string shownName(std::string_view name) {
  std::string shown;
  bool rightToLeft = false;
  for (std::size_t at = 0; at < name.size();) {
    const auto [point, length] = decodeAt(name, at);
    if (length == 0) {
      shown += escaped("\\x", static_cast<unsigned char>(name[at]), 2);
      // Only one byte is passed over, so the next is tried as a start of its own and a good
      // character right after a broken sequence is kept.
      ++at;
      continue;
    }
    if (isControl(point)) {
      shown += point < 0x80 ? escaped("\\x", point, 2) : escaped("\\u", point, 4);
    } else {
      // Isolate characters in the name itself were escaped in the other branch, so the name cannot
      // close the pair put around it at the end.
      rightToLeft = rightToLeft || isRightToLeft(point);
      shown.append(name.substr(at, length));
    }
    at += length;
  }
  // FIRST STRONG ISOLATE ... POP DIRECTIONAL ISOLATE.
  return rightToLeft ? "\u2068" + shown + "\u2069" : shown;
}

std::string statusText(const ProgressSnapshot& s) {
  const std::vector<std::string> texts = statusTexts(s);
  return texts.empty() ? std::string() : texts.front();
}

std::vector<std::string> statusTexts(const ProgressSnapshot& s) {
  std::vector<std::string> texts = allForms(s);
  // std::unique removes only neighbouring repeats, which is enough for forms that came out equal
  // to the one before, and it keeps the order from longest to shortest.
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

std::optional<double> progressFraction(const ProgressSnapshot& s) {
  if (s.phase == Phase::Downloading) {
    // A total of 0 would divide by zero, and without a total there is no share to tell; both give
    // no value.
    if (!s.total || *s.total == 0) return std::nullopt;
    return std::min(1.0, static_cast<double>(s.bytes) / static_cast<double>(*s.total));
  }
  if (s.phase == Phase::Checking && s.files > 0) {
    // Capped like the count in the text, so files checked again cannot push the gauge past 1.
    return static_cast<double>(std::min(s.checked, s.files)) / static_cast<double>(s.files);
  }
  return std::nullopt;
}

}  // namespace updater
