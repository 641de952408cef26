// Row text of a field's bytes: never blank where the field has bytes.
#include <gtest/gtest.h>

#include "registry/main_window.h"

namespace {

TEST(RowText, DecodesUtf8AndFallsBackForOtherBytes) {
  struct Case {
    std::string bytes;
    std::wstring text;
  } const cases[] = {
      {"", L""},
      {" Corvin Hollow ", L" Corvin Hollow "},
      {"Caf\xc3\xa9 \xe2\x82\xac", L"Caf\u00e9 \u20ac"},
      // Not UTF-8, and not text in the C locale either: read byte by byte.
      {"Caf\xe9", L"Caf\u00e9"},
      {"\xff\xfe", L"\u00ff\u00fe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(registry::rowText(c.bytes).ToStdWstring(), c.text);
  }
}

}  // namespace
