#include "app/pass_display.h"

#include <optional>
#include <string>
#include <vector>

#include "updater/progress/progress_text.h"

namespace app {

namespace {

// The texts of a snapshot for the bar.
std::vector<wxString> shownTexts(const updater::ProgressSnapshot& snapshot) {
  std::vector<wxString> texts;
  for (const std::string& text : updater::statusTexts(snapshot)) {
    texts.push_back(wxString::FromUTF8(text));
  }
  return texts;
}

// Shows the view's snapshots in the status bar, and leaves it at rest when it ends: with the
// pass's outcome when every line was handled.
class PassDisplay {
 public:
  PassDisplay(registry::StatusProgress& bar, const updater::ProgressView& view)
      : m_bar(bar), m_view(view) {}
  ~PassDisplay() {
    const updater::ProgressSnapshot snapshot = m_view.snapshot();
    if (snapshot.phase == updater::ProgressSnapshot::Phase::Ended) {
      m_bar.setRest(shownTexts(snapshot));
    }
    m_bar.clear();
  }
  PassDisplay(const PassDisplay&) = delete;
  PassDisplay& operator=(const PassDisplay&) = delete;

  void round() {
    const auto now = std::chrono::steady_clock::now();
    if (m_last && now - *m_last < DISPLAY_INTERVAL) return;
    m_last = now;
    const updater::ProgressSnapshot snapshot = m_view.snapshot();
    if (snapshot.phase == updater::ProgressSnapshot::Phase::Idle ||
        snapshot.phase == updater::ProgressSnapshot::Phase::Ended) {
      m_bar.clear();
      return;
    }
    m_bar.show(shownTexts(snapshot), updater::progressFraction(snapshot));
  }

 private:
  registry::StatusProgress& m_bar;
  const updater::ProgressView& m_view;
  std::optional<std::chrono::steady_clock::time_point> m_last;
};

}  // namespace

updater::PassEnd runShownPass(toolkit::WorkRunner& runner, registry::MainWindow& window,
                              const settings::Settings& settings,
                              const updater::PassOptions& options,
                              const std::function<void()>& afterRound) {
  updater::ProgressLines lines(runner.out());
  updater::ProgressView view;
  updater::BothObservers observers(lines, view);
  PassDisplay display(window.progress(), view);
  runner.onRound([&display, &afterRound] {
    display.round();
    if (afterRound) afterRound();
  });
  struct RoundsEnd {
    toolkit::WorkRunner& runner;
    ~RoundsEnd() { runner.onRound({}); }
  } roundsEnd{runner};
  return runner.run([&](std::stop_token stop) {
    return updater::updatefiles(settings, observers, options, std::move(stop));
  });
}

}  // namespace app
