/*
 * Tests the output window as a stream buffer: text written through a std::ostream opens a frame on
 * demand and lands in its text area. The tests share a fixture that owns one sink and closes its
 * window afterwards. They follow the window from the first write through closing and reopening,
 * then check that it shows without the event loop and copes with bytes outside UTF-8.
 */
#include "app/output_window.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/textctrl.h>

#include <ostream>

#include "tests/support/desktop.h"
#include "tests/support/wx_events.h"

namespace {

using app::OnDemandOutputWindow;
using testsupport::settle;

class OutputWindow : public ::testing::Test {
 protected:
  void TearDown() override {
    // The frame is null if the test wrote nothing or closed the window itself. The forced close
    // cannot be vetoed, and settling lets the toolkit finish it while `sink` still exists.
    if (wxFrame* frame = sink.frame()) frame->Close(true);
    settle();
  }
  OnDemandOutputWindow sink;
};

TEST_F(OutputWindow, OpensOnTheFirstWriteAndAppendsLaterOnes) {
  EXPECT_EQ(sink.frame(), nullptr);
  // Two streams on one buffer, so their texts must meet in one window in the order written.
  std::ostream out(&sink);
  std::ostream err(&sink);
  out << "Currently checking" << ' ' << 42 << '\n';
  wxFrame* frame = sink.frame();
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(frame->IsShown());
  EXPECT_EQ(frame->GetParent(), nullptr);
  EXPECT_EQ(frame->GetSize(), wxSize(450, 300));
  EXPECT_EQ(frame->GetTitle(), app::OUTPUT_WINDOW_TITLE);
  EXPECT_EQ(sink.textArea()->GetValue(), "Currently checking 42\n");
  EXPECT_FALSE(sink.textArea()->IsEditable());
  EXPECT_TRUE(sink.textArea()->IsMultiLine());

  err << "Error: boom\n";
  out << "All Done!" << std::endl;
  EXPECT_EQ(sink.frame(), frame);
  EXPECT_EQ(sink.textArea()->GetValue(), "Currently checking 42\nError: boom\nAll Done!\n");
}

TEST_F(OutputWindow, AfterTheUserClosesItTheNextWriteOpensAFreshOne) {
  std::ostream out(&sink);
  out << "first window\n";
  wxFrame* first = sink.frame();
  ASSERT_NE(first, nullptr);
  first->Close();  // as the close box does
  // The sink must forget the window at once, though the toolkit may destroy it later; hence the
  // settling before the next check.
  EXPECT_EQ(sink.frame(), nullptr);
  EXPECT_EQ(sink.textArea(), nullptr);
  settle();
  // `first` may dangle by now: it serves as an address to search for and is not dereferenced.
  EXPECT_EQ(wxTopLevelWindows.Find(first), nullptr) << "the closed window still exists";

  out << "second window\n";
  ASSERT_NE(sink.frame(), nullptr);
  EXPECT_EQ(sink.textArea()->GetValue(), "second window\n");
}

TEST_F(OutputWindow, ReachesTheScreenWhileTheThreadIsBusyElsewhere) {
  std::ostream out(&sink);
  out << "Updating file: maps/hollow.map\n";
  // Nothing returns to the event loop here, as during the update pass; the window must still
  // be on the screen for another program to find.
  EXPECT_EQ(testsupport::windowsTitled(getpid(), app::OUTPUT_WINDOW_TITLE).size(), 1u)
      << "the output window is not on the screen yet";
}

TEST_F(OutputWindow, ShowsBytesThatAreNotUtf8) {
  std::ostream out(&sink);
  // A lone \xe9 before a dot is not valid UTF-8. It must appear as the Latin-1 letter, which is
  // \xc3\xa9 in UTF-8, rather than vanish or empty the line.
  out << "Updating file: caf\xe9.pak\n";
  ASSERT_NE(sink.textArea(), nullptr);
  EXPECT_EQ(sink.textArea()->GetValue(), wxString::FromUTF8("Updating file: caf\xc3\xa9.pak\n"));
}

}  // namespace
