// The text a person reads for a snapshot of the update pass's progress: the whole text, and
// shorter forms of it, the essentials first, for a narrow field.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/progress/progress_view.h"

namespace updater {

// "512 bytes", "1.5 KiB", "312 MiB", "1.0 GiB": one decimal below 100 of a unit.
std::string sizeText(std::uint64_t bytes);
// "12,345".
std::string countText(std::uint64_t count);
// "less than a minute left", "about 1 minute left", "about 12 minutes left", "about 2 hours left".
std::string timeLeftText(std::chrono::seconds left);
// The same, short: "10 s left", "50 s left" (up by tens of seconds), "1 min left", "12 min left",
// "1 h left", "2 h left".
std::string briefTimeLeftText(std::chrono::seconds left);

// A name from the manifest as a status text may show it: the rest of the text reads as written
// whatever the name holds. Bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E,
// U+2066 to U+2069), the line and paragraph separators, control characters (C0, DEL, C1) and
// bytes that are no UTF-8 are written as escapes ("\u202E", "\x1B", "\xFF"); a name holding
// right-to-left letters is isolated between U+2068 and U+2069, so that its direction stays
// inside it. Anything else is kept as it is.
std::string shownName(std::string_view name);

// The status text of a snapshot, every name in it shown with shownName; empty when Idle.
std::string statusText(const ProgressSnapshot& snapshot);
// The status text and its shorter forms, longest first: each later one leaves out more, the
// bytes of the total and the time left last (the speed and the names go first); a download's
// shortest is the bytes received alone. One text alone
// when it has no shorter form; none when Idle.
std::vector<std::string> statusTexts(const ProgressSnapshot& snapshot);
// How far the pass is, from 0 to 1, for a gauge: the bytes of the update's total, or the files
// checked of those listed; none when neither is known.
std::optional<double> progressFraction(const ProgressSnapshot& snapshot);

}  // namespace updater
