#include "app/report.h"

#include <wx/msgdlg.h>

#include <array>
#include <optional>
#include <string_view>

#include "platform/reading.h"

namespace app {

namespace {

// The last `maxBytes` bytes of the regular file `file`, and whether there were more; none when it
// cannot be opened or read.
std::optional<std::pair<std::string, bool>> endOf(const std::string& file, std::size_t maxBytes) {
  std::optional<platform::FileReader> reader = platform::FileReader::open(file);
  if (!reader) return std::nullopt;
  std::string kept;
  bool cut = false;
  std::array<char, 8192> piece{};
  try {
    while (const std::size_t got = reader->read(piece.data(), piece.size())) {
      kept.append(piece.data(), got);
      if (kept.size() > 2 * maxBytes + piece.size()) {
        kept.erase(0, kept.size() - maxBytes);
        cut = true;
      }
    }
  } catch (const platform::ReadError&) {
    return std::nullopt;
  }
  if (kept.size() > maxBytes) {
    kept.erase(0, kept.size() - maxBytes);
    cut = true;
  }
  return std::pair{std::move(kept), cut};
}

wxString shown(std::string_view bytes) {
  wxString text = wxString::FromUTF8(bytes.data(), bytes.size());
  if (text.empty() && !bytes.empty()) text = wxString(bytes.data(), wxConvISO8859_1, bytes.size());
  wxString clean;
  clean.reserve(text.length());
  for (wxUniChar c : text) {
    const wxUint32 code = c.GetValue();
    const bool control = code < 0x20 || (code >= 0x7f && code < 0xa0);
    clean += control && code != '\n' && code != '\t' ? wxUniChar(0xfffd) : c;
  }
  clean.Trim(true).Trim(false);
  return clean;
}

}  // namespace

wxString reportText(const std::string& file, std::size_t maxBytes) {
  const wxString name = wxString::FromUTF8(file);
  std::optional<std::pair<std::string, bool>> end = endOf(file, maxBytes);
  if (!end) return "The launcher ended with a failure; its report " + name + " cannot be read.";
  auto& [bytes, cut] = *end;
  if (cut) {
    // Begin with a whole line where one begins in what is kept.
    const std::size_t lineEnd = bytes.find('\n');
    if (lineEnd != std::string::npos && lineEnd + 1 < bytes.size()) bytes.erase(0, lineEnd + 1);
  }
  wxString text = shown(bytes);
  if (text.empty()) return "The launcher ended with a failure and wrote no report to " + name + ".";
  return cut ? wxString::FromUTF8("…\n") + text : text;
}

void showReport(const std::string& file, std::size_t maxBytes) {
  // Without wxDIALOG_NO_PARENT the toolkit would make the active window its parent.
  wxMessageDialog dialog(nullptr, reportText(file, maxBytes), wxEmptyString,
                         wxOK | wxCENTRE | wxICON_ERROR | wxDIALOG_NO_PARENT);
  dialog.ShowModal();
}

}  // namespace app
