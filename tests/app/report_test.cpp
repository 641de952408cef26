// The report of a failed run as the player sees it: "brannix.exe --report FILE".
#include "app/report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

// The macros of wx/testing.h take their hook class from this name and otherwise fall back on
// wxTestingModalHook, so it has to be defined before that header is included.
#define wxTEST_DIALOG_HOOK_CLASS ReportModalHook
#include <wx/msgdlg.h>
#include <wx/testing.h>

#include <filesystem>
#include <string>

#include "tests/support/test_support.h"

// Reports an unmet or unexpected dialog as a failure of the running test.
class ReportModalHook : public wxTestingModalHook {
 public:
  ReportModalHook(const char* file = nullptr, int line = 0, const char* func = nullptr)
      : wxTestingModalHook(file, line, func), m_file(file ? file : "?"), m_line(line) {}

 protected:
  // ADD_FAILURE_AT is not fatal: the test is marked as failed at the place of its wxTEST_DIALOG
  // and goes on.
  void ReportFailure(const wxString& message) override {
    ADD_FAILURE_AT(m_file, m_line) << message.utf8_string();
  }

 private:
  const char* m_file;
  int m_line;
};

namespace {

using testsupport::writeFile;

class Report : public testsupport::InTempDir {};

TEST_F(Report, ShowsTheEndOfTheFileAsText) {
  std::filesystem::create_directory("folder");
  // Nobody opens this fifo for writing, so a plain blocking open for reading would hang the test.
  mkfifo("fifo", 0600);
  std::string lines;
  for (int i = 1; i <= 100; ++i) lines += "line " + std::to_string(i) + "\n";
  // One line of 40 two-byte characters: its last 64 bytes begin inside one of them.
  std::string longLine = "x", longLineEnd;
  for (int i = 0; i < 40; ++i) longLine += "\xc3\xa9";
  // The last 64 bytes are the newline, 31 whole characters (62 bytes) and the second byte of one
  // more, which must not be shown.
  for (int i = 0; i < 31; ++i) longLineEnd += "\xc3\xa9";
  longLine += "\n";
  const struct {
    const char* label;
    std::string content;  // none: the file is not written
    std::string file;
    std::string shown;
  } cases[] = {
      {"Report", "Error: cannot write data/music.pak: No such file or directory\n", "log",
       "Error: cannot write data/music.pak: No such file or directory"},
      {"LongKeepsItsEndFromALineStart", lines, "log",
       "…\nline 94\nline 95\nline 96\nline 97\nline 98\nline 99\nline 100"},
      {"ControlCharactersShownAsSuch", "a\x1b[2Jb\rc\td\n", "log",
       "a\xef\xbf\xbd[2Jb\xef\xbf\xbd"
       "c\td"},
      {"NotUtf8", "caf\xe9\n", "log", "caf\xc3\xa9"},
      {"Utf8AndLatin1Mixed", "f\xc3\xbcr caf\xe9\n", "log", "f\xc3\xbcr caf\xc3\xa9"},
      {"LongLineCutInsideACharacter", longLine, "log", "…\n" + longLineEnd},
      {"Empty", "", "log", "The launcher ended with a failure and wrote no report to log."},
      {"Missing",
       {},
       "missing.log",
       "The launcher ended with a failure; its report missing.log cannot be read."},
      {"Folder",
       {},
       "folder",
       "The launcher ended with a failure; its report folder cannot be read."},
      {"FifoNotWaitedFor",
       {},
       "fifo",
       "The launcher ended with a failure; its report fifo cannot be read."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The other names stand for what was made above or is missing on purpose, so nothing is
    // written for them.
    if (c.file == "log") writeFile("log", c.content);
    EXPECT_EQ(app::reportText(c.file, 64).utf8_string(), c.shown);
  }
}

// A message box as every notice of the launcher: the text alone, an empty caption, one OK
// button, centred, no parent.
class ExpectReport : public wxExpectModalBase<wxMessageDialog, ExpectReport> {
 public:
  explicit ExpectReport(std::string message) : m_message(std::move(message)) {}

 protected:
  // The hook calls this instead of showing the dialog, and the value returned becomes the result
  // of ShowModal(), so no user is needed.
  int OnInvoked(wxMessageDialog* dialog) const override {
    EXPECT_EQ(dialog->GetMessage().utf8_string(), m_message);
    EXPECT_EQ(dialog->GetCaption().utf8_string(), "");
    // The mask leaves other style bits, such as an icon's, out of the comparison, while an added
    // Cancel, Yes or No button fails it.
    EXPECT_EQ(dialog->GetMessageDialogStyle() & (wxOK | wxCANCEL | wxYES_NO | wxCENTRE),
              wxOK | wxCENTRE);
    EXPECT_EQ(dialog->GetParent(), nullptr);
    return wxID_OK;
  }
  wxString GetDefaultDescription() const override { return "the report's message box"; }

 private:
  std::string m_message;
};

TEST_F(Report, IsShownInAMessageBox) {
  writeFile("log", "Error: the update server answered 503 for version.dat\n");
  // Fails as well if showReport() returns without having opened a message box.
  wxTEST_DIALOG(app::showReport("log", 8192),
                ExpectReport("Error: the update server answered 503 for version.dat"));
}

}  // namespace
