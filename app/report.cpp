#include "app/report.h"

#include <wx/msgdlg.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/reading.h"

namespace app {

namespace {

// The last `maxBytes` bytes of the regular file `file`, and whether there were more; none when it
// cannot be opened or read. Only those bytes are read, however long the file: they are taken from
// its mapping.
std::optional<std::pair<std::string, bool>> endOf(const std::string& file, std::size_t maxBytes) {
  std::optional<platform::FileReader> reader = platform::FileReader::open(file);
  if (!reader) return std::nullopt;
  try {
    const platform::MappedFile mapped(*reader);
    const std::uint64_t size = mapped.size();
    const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(size, maxBytes));
    struct Copy {
      const unsigned char* from;
      char* to;
      std::size_t bytes;
    };
    std::string kept(taken, '\0');
    Copy copy{mapped.data() + (size - taken), kept.data(), taken};
    const auto work = [](void* context) {
      const Copy& c = *static_cast<const Copy*>(context);
      if (c.bytes > 0) std::memcpy(c.to, c.from, c.bytes);
    };
    if (!platform::runMapped(work, &copy)) return std::nullopt;  // the file shrank meanwhile
    return std::pair{std::move(kept), size > taken};
  } catch (const platform::ReadError&) {
    return std::nullopt;
  }
}

// The code point of the UTF-8 sequence that begins `bytes` and its length; none when no
// well-formed one begins there (an overlong form, a surrogate, past U+10FFFF, cut short).
std::optional<std::pair<wxUint32, std::size_t>> utf8At(std::string_view bytes) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return std::pair{wxUint32{lead}, std::size_t{1}};
  const std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
  if (length == 0 || lead > 0xf4 || bytes.size() < length) return std::nullopt;
  wxUint32 code = lead & (0x7fu >> length);
  for (std::size_t at = 1; at < length; ++at) {
    if ((byte(at) & 0xc0) != 0x80) return std::nullopt;
    code = code << 6 | (byte(at) & 0x3f);
  }
  static constexpr wxUint32 LEAST[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < LEAST[length] || code > 0x10ffff || (code >= 0xd800 && code < 0xe000)) {
    return std::nullopt;
  }
  return std::pair{code, length};
}

wxString shown(std::string_view bytes) {
  wxString clean;
  clean.reserve(bytes.size());
  while (!bytes.empty()) {
    // A byte that begins no UTF-8 sequence is taken as Latin-1.
    const std::optional<std::pair<wxUint32, std::size_t>> decoded = utf8At(bytes);
    const wxUint32 code = decoded ? decoded->first : static_cast<unsigned char>(bytes[0]);
    bytes.remove_prefix(decoded ? decoded->second : 1);
    const bool control = code < 0x20 || (code >= 0x7f && code < 0xa0);
    clean += control && code != '\n' && code != '\t' ? wxUniChar(0xfffd) : wxUniChar(code);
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
    if (lineEnd != std::string::npos && lineEnd + 1 < bytes.size()) {
      bytes.erase(0, lineEnd + 1);
    } else {  // else with a whole character: the cut may fall inside one
      std::size_t inside = 0;
      while (inside < 3 && inside < bytes.size() &&
             (static_cast<unsigned char>(bytes[inside]) & 0xc0) == 0x80) {
        ++inside;
      }
      bytes.erase(0, inside);
    }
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
