// The report of a failed run shown to the player: "brannix.exe --report FILE", which the start
// script runs with the standard error it kept of a run that ended in a failure.
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <string>

namespace app {

// The text a report file shows: its last `maxBytes` bytes (cut after a line end when it is longer,
// else before a whole character; "…" before it), UTF-8 sequences taken as such and any other
// byte as Latin-1, each on its own, control characters other than line ends and tabs shown as
// U+FFFD, white space at both ends taken off. A file that cannot be read as a regular file, or
// holds nothing, gives a text that says so and names it.
wxString reportText(const std::string& file, std::size_t maxBytes);

// Shows reportText(file, maxBytes) in a message box: an empty caption, one OK button, centred,
// no parent; returns when the player has dismissed it. On the GUI thread, the toolkit started.
void showReport(const std::string& file, std::size_t maxBytes);

}  // namespace app
