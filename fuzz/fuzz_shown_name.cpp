// A name from the manifest in the status texts: every form is well-formed UTF-8 and holds no
// control or bidirectional control but the isolate around a name, which is always closed; a name
// that needs nothing escaped is shown as it is.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/checks.h"
#include "updater/progress_text.h"

namespace {

// The code points of `text`, or none when it is no well-formed UTF-8 (RFC 3629), read apart from
// the launcher's decoder.
std::optional<std::vector<char32_t>> codePoints(std::string_view text) {
  std::vector<char32_t> points;
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead >> 5 == 6 ? 2 : lead >> 4 == 14 ? 3
                                                                : lead >> 3 == 30 ? 4
                                                                                  : 0;
    if (length == 0 || at + length > text.size()) return std::nullopt;
    char32_t point = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      if (next >> 6 != 2) return std::nullopt;
      point = point << 6 | (next & 0x3F);
    }
    static constexpr char32_t LEAST[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < LEAST[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return std::nullopt;
    }
    points.push_back(point);
    at += length;
  }
  return points;
}

constexpr char32_t ISOLATE = 0x2068, POP = 0x2069;

bool unsafe(char32_t c) {
  static constexpr char32_t BIDI[] = {0x061C, 0x200E, 0x200F, 0x202A, 0x202B, 0x202C, 0x202D,
                                      0x202E, 0x2066, 0x2067, 0x2068, 0x2069, 0x2028, 0x2029};
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  for (const char32_t b : BIDI) {
    if (c == b) return true;
  }
  return false;
}

// Every isolate in `text` is closed before the next opens and by its end; nothing else unsafe.
void checkShown(const std::string& text) {
  const std::optional<std::vector<char32_t>> points = codePoints(text);
  FUZZ_CHECK(points.has_value());
  bool open = false;
  for (const char32_t c : *points) {
    if (c == ISOLATE) {
      FUZZ_CHECK(!open);
      open = true;
    } else if (c == POP) {
      FUZZ_CHECK(open);
      open = false;
    } else {
      FUZZ_CHECK(!unsafe(c));
    }
  }
  FUZZ_CHECK(!open);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  const std::string shown = updater::shownName(name);
  checkShown(shown);
  const std::optional<std::vector<char32_t>> points = codePoints(name);
  bool plain = points.has_value();
  for (std::size_t i = 0; plain && i < points->size(); ++i) plain = !unsafe((*points)[i]);
  if (plain) {
    FUZZ_CHECK(shown == name || shown == "\u2068" + name + "\u2069");
  } else {
    FUZZ_CHECK(shown != name);
  }
  // Every form of every text that shows a name.
  using Phase = updater::ProgressSnapshot::Phase;
  updater::ProgressSnapshot s;
  s.name = name;
  s.readName = name;
  s.others = size % 3;
  s.bytes = size;
  s.total = size * 2 + 1;
  s.files = 9;
  s.checked = 3;
  s.readBytes = 1;
  s.readSize = 2;
  for (const Phase phase : {Phase::Checking, Phase::Downloading, Phase::Retrying}) {
    s.phase = phase;
    for (const bool again : {false, true}) {
      s.again = again;
      s.reconnecting = !again && size % 2 == 1;
      for (const std::string& text : updater::statusTexts(s)) checkShown(text);
    }
  }
  return 0;
}
