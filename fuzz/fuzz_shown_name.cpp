// A name from the manifest as the status text shows it, alone and in every form of the status text
// of a snapshot made from the input: the text is UTF-8, holds no control character and no
// bidirectional control but the isolate around a whole name, and a name of printable ASCII is
// shown as it is.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/checks.h"
#include "updater/progress/progress_text.h"

namespace {

constexpr char32_t FSI = 0x2068, PDI = 0x2069;

// The code points of `text`, none when it is not UTF-8: read apart from the launcher, from the
// form of a sequence first and its value after (no overlong form, no surrogate, none past
// U+10FFFF).
std::optional<std::vector<char32_t>> decode(std::string_view text) {
  std::vector<char32_t> points;
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    char32_t point = 0;
    if ((lead & 0x80) == 0) {
      length = 1, point = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, point = lead & 0x07;
    } else {
      return std::nullopt;
    }
    if (text.size() - at < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      point = (point << 6) | (next & 0x3F);
    }
    constexpr char32_t LEAST[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < LEAST[length] || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) {
      return std::nullopt;
    }
    points.push_back(point);
    at += length;
  }
  return points;
}

// C0, DEL, C1, the line and paragraph separators, and every bidirectional control: the marks
// (U+061C, U+200E, U+200F), the embeddings and overrides (U+202A to U+202E) and the isolates
// (U+2066 to U+2069).
bool mustNotShow(char32_t c) {
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return true;
  if (c == 0x061C || c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029) return true;
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// A status text: UTF-8, nothing that must not show but isolates, which come in pairs, each
// closed before the next opens.
void checkText(std::string_view text) {
  const std::optional<std::vector<char32_t>> points = decode(text);
  FUZZ_CHECK(points.has_value());
  bool open = false;
  for (const char32_t c : *points) {
    if (c == FSI) {
      FUZZ_CHECK(!open);
      open = true;
    } else if (c == PDI) {
      FUZZ_CHECK(open);
      open = false;
    } else {
      FUZZ_CHECK(!mustNotShow(c));
    }
  }
  FUZZ_CHECK(!open);
}

void checkShownName(std::string_view name) {
  const std::string shown = updater::shownName(name);
  checkText(shown);
  // At most "\xFF" for a byte, and the isolate's six bytes.
  FUZZ_CHECK(shown.size() <= 4 * name.size() + 6);
  const bool isolated = shown.starts_with("\u2068") && shown.ends_with("\u2069");
  const std::string_view inside =
      isolated ? std::string_view(shown).substr(3, shown.size() - 6) : std::string_view(shown);
  // The isolate is around the whole name alone.
  FUZZ_CHECK(inside.find("\u2068") == std::string_view::npos);
  FUZZ_CHECK(inside.find("\u2069") == std::string_view::npos);
  bool plain = true;
  for (const char c : name) plain = plain && c >= 0x20 && c <= 0x7E;
  if (plain) FUZZ_CHECK(shown == name);
  // Nothing to escape: the name as it is, isolated or not.
  const std::optional<std::vector<char32_t>> points = decode(name);
  bool clean = points.has_value();
  for (std::size_t i = 0; clean && i < points->size(); ++i) clean = !mustNotShow((*points)[i]);
  if (clean) FUZZ_CHECK(inside == name);
  // What is shown, shown again, stays as it is, but for its isolate.
  if (!isolated) FUZZ_CHECK(updater::shownName(shown) == shown);
}

// Reads the snapshot's numbers and flags from the input's first bytes.
struct Bytes {
  std::string_view rest;
  std::uint64_t take(std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count && !rest.empty(); ++i) {
      value = value << 8 | static_cast<unsigned char>(rest.front());
      rest.remove_prefix(1);
    }
    return value;
  }
};

updater::ProgressSnapshot snapshotOf(std::string_view input) {
  using Phase = updater::ProgressSnapshot::Phase;
  Bytes bytes{input};
  const std::uint64_t flags = bytes.take(2);
  updater::ProgressSnapshot s;
  s.phase = static_cast<Phase>(flags % 5);
  s.again = (flags & 0x08) != 0;
  s.reconnecting = (flags & 0x10) != 0;
  s.fault = static_cast<updater::event::Fault>((flags >> 5) % 3);
  s.files = bytes.take(2);
  s.checked = bytes.take(2);
  s.others = bytes.take(1);
  s.bytes = bytes.take(5);
  if ((flags & 0x100) != 0) s.total = bytes.take(5);
  if ((flags & 0x200) != 0) s.bytesPerSecond = static_cast<double>(bytes.take(4));
  if ((flags & 0x400) != 0) s.left = std::chrono::seconds(bytes.take(3));
  s.readBytes = bytes.take(5);
  s.readSize = bytes.take(5);
  s.givenUp = bytes.take(1);
  // The rest is the name; the name read, when the flags say so, is its second half.
  s.name = std::string(bytes.rest);
  if ((flags & 0x800) != 0) s.readName = std::string(bytes.rest.substr(bytes.rest.size() / 2));
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkShownName(input);
  for (const std::string& text : updater::statusTexts(snapshotOf(input))) checkText(text);
  return 0;
}
