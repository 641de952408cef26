// The runner of long work: the work on a worker thread, its output shown by the GUI thread in
// order, its result or failure handed back, and close requests held until it ends.
#include "toolkit/work_runner.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/weakref.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/desktop.h"

namespace {

// Where the runner shows the work's output: records the text and the threads that wrote it.
class Shown : public std::streambuf {
 public:
  std::string text() const {
    std::lock_guard lock(m_mutex);
    return m_text;
  }
  std::vector<std::thread::id> writers() const {
    std::lock_guard lock(m_mutex);
    return m_writers;
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(m_mutex);
    m_text.append(s, static_cast<std::size_t>(n));
    m_writers.push_back(std::this_thread::get_id());
    return n;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }

 private:
  mutable std::mutex m_mutex;
  std::string m_text;
  std::vector<std::thread::id> m_writers;
};

class WorkRunnerTest : public ::testing::Test {
 protected:
  Shown shown;
  std::ostream shownOn{&shown};
};

TEST_F(WorkRunnerTest, OutputIsShownInOrderOnTheGuiThreadWhileTheWorkRuns) {
  bool firstShownMeanwhile = false;
  std::thread::id worker;
  {
    toolkit::WorkRunner runner(shownOn);
    runner.run([&](std::stop_token) {
      worker = std::this_thread::get_id();
      runner.out() << "first line\n";  // neither flushed nor ended
      firstShownMeanwhile = testsupport::waitUntil([&] { return shown.text() == "first line\n"; });
      runner.out() << "second" << ' ' << 2 << std::flush;
      runner.out() << " and the rest, never flushed";
    });
    EXPECT_EQ(shown.text(), "first line\nsecond 2 and the rest, never flushed");
  }
  EXPECT_TRUE(firstShownMeanwhile) << "the output waited for the end of the work";
  EXPECT_NE(worker, std::this_thread::get_id()) << "the work ran on the GUI thread";
  for (const std::thread::id writer : shown.writers())
    EXPECT_EQ(writer, std::this_thread::get_id());
}

TEST_F(WorkRunnerTest, CallsTheRoundOnTheGuiThreadWhileTheWorkRuns) {
  std::mutex mutex;
  std::vector<std::thread::id> callers;  // guarded by mutex
  const auto rounds = [&] {
    std::lock_guard lock(mutex);
    return callers.size();
  };
  bool roundsMeanwhile = false;
  toolkit::WorkRunner runner(shownOn);
  runner.onRound([&] {
    std::lock_guard lock(mutex);
    callers.push_back(std::this_thread::get_id());
  });
  runner.run([&](std::stop_token) {
    const std::size_t before = rounds();
    // Without output the GUI thread still comes round, at least every ROUND.
    roundsMeanwhile = testsupport::waitUntil([&] { return rounds() >= before + 3; });
  });
  EXPECT_TRUE(roundsMeanwhile) << "no rounds while the work ran";
  for (const std::thread::id caller : callers) EXPECT_EQ(caller, std::this_thread::get_id());
}

TEST_F(WorkRunnerTest, HandsBackTheWorksResult) {
  toolkit::WorkRunner runner(shownOn);
  EXPECT_EQ(runner.run([](std::stop_token) { return 42; }), 42);
  // A result that can only be moved, from a second run of the same runner.
  const std::unique_ptr<std::string> moved =
      runner.run([](std::stop_token) { return std::make_unique<std::string>("moved"); });
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(*moved, "moved");
}

TEST_F(WorkRunnerTest, ThrowsWhatTheWorkThrewOnTheGuiThreadAfterItsOutput) {
  toolkit::WorkRunner runner(shownOn);
  std::thread::id caught;
  try {
    runner.run([&](std::stop_token) -> int {
      runner.out() << "before the failure\n";
      throw std::runtime_error("the work failed");
    });
    ADD_FAILURE() << "nothing was thrown";
  } catch (const std::runtime_error& failure) {
    caught = std::this_thread::get_id();
    EXPECT_STREQ(failure.what(), "the work failed");
    EXPECT_EQ(shown.text(), "before the failure\n");
  }
  EXPECT_EQ(caught, std::this_thread::get_id());
}

// A close request for the named frame, before the work too, stops it; any close request waits
// for the runner's end.
struct CloseCase {
  const char* label;
  bool named;  // the frame asked to close is the one named with stopOnClose()
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.label; }

class WorkRunnerClose : public WorkRunnerTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(WorkRunnerClose, StopsForTheNamedFrameAndClosesOnlyAtTheEnd) {
  auto* named = new wxFrame(nullptr, wxID_ANY, "named");
  auto* other = new wxFrame(nullptr, wxID_ANY, "other");
  const wxWeakRef<wxFrame> closing(GetParam().named ? named : other);
  const wxWeakRef<wxFrame> left(GetParam().named ? other : named);
  bool stoppedInTheWork = false;
  {
    toolkit::WorkRunner runner(shownOn);
    EXPECT_FALSE(closing->Close()) << "the close request was not held";
    runner.stopOnClose(*named);
    EXPECT_EQ(runner.stopRequested(), GetParam().named);
    runner.run([&](std::stop_token stop) { stoppedInTheWork = stop.stop_requested(); });
    wxTheApp->ProcessIdle();
    EXPECT_NE(closing.get(), nullptr) << "the frame was closed before the runner ended";
  }
  EXPECT_EQ(stoppedInTheWork, GetParam().named);
  for (int round = 0; round < 100 && closing; ++round) wxTheApp->ProcessIdle();
  EXPECT_EQ(closing.get(), nullptr) << "the held close was not carried out";
  ASSERT_NE(left.get(), nullptr);
  left->Destroy();
  wxTheApp->ProcessIdle();
}

INSTANTIATE_TEST_SUITE_P(Frames, WorkRunnerClose,
                         ::testing::Values(CloseCase{"TheNamedOne", true},
                                           CloseCase{"AnotherOne", false}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
