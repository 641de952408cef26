#include "updater/pass/line_step.h"

#include <iostream>
#include <optional>
#include <string>

#include "names/names.h"
#include "platform/reading.h"
#include "updater/manifest/manifest.h"
#include "updater/pass/pass_stop.h"

namespace updater {

StepEnd LineStep::run(const ListedFile& task) {
  // Most lines of most passes: found current ahead, and no download ahead waits for the name.
  if (!m_parts.ahead.any() && m_parts.look.knownCurrent(task)) {
    m_parts.look.take(task);
    m_parts.observer.onEvent(event::Checked{task.name(), false});
    return StepEnd::Done;
  }
  if (!task.usable()) {
    if (task.md5()) m_parts.observer.onEvent(event::Skipped{});
    // A check the line declares and that cannot be made: the file stays as it is, and that is
    // told (a name that must not be used is not).
    if (task.usableName()) {
      std::cerr << names::MANIFEST_FILE << ": " << describeProblem(parseLine(task.line()))
                << "; the file is left as it is\n";
    }
    return StepEnd::Done;
  }
  const std::string name{task.name()};
  // No download ahead for this file while the step waits: whatever it finds, the step's word on
  // the file comes first.
  m_parts.ahead.stepping(name);
  const struct Stepped {
    DownloadsAhead& ahead;
    ~Stepped() { ahead.stepDone(); }
  } stepped{m_parts.ahead};
  StepDownload claimed{m_parts.downloads, m_parts.ahead.take(task)};
  const std::optional<KnownFile> looked = m_parts.look.take(task);
  if (m_parts.record.attemptsOf(name) >= m_parts.limits.attemptsPerName) {
    m_parts.observer.onEvent(event::Checked{task.name(), false});  // given up: nothing more to do
    return StepEnd::Done;
  }
  const bool known = looked && looked->md5;
  // Found missing, or of another size than listed: stale without a read.
  const bool staleUnread = !known && (LookAhead::wrongSize(looked ? &*looked : nullptr, task) ||
                                      (looked && !looked->stamp && task.md5()));
  const std::string local = known ? *looked->md5 : staleUnread ? std::string() : digestOf(name);
  if (!task.md5()) return StepEnd::Done;
  if (!staleUnread && local == *task.md5()) {
    m_parts.observer.onEvent(event::Checked{task.name(), false});
    return StepEnd::Done;
  }
  // A folder is never opened for its digest (it counts as one that cannot be opened); looked for
  // only here, so a current file costs no extra look-up.
  if (platform::isFolder(name)) {
    m_parts.observer.onEvent(event::Checked{task.name(), false});
    return StepEnd::Done;
  }
  m_parts.observer.onEvent(event::Checked{task.name(), true});
  return stale(task, local, claimed);
}

// The digest of the line's file, telling how far its read is while the step waits for it.
std::string LineStep::digestOf(const std::string& name) {
  const std::function<void()> waiting = [&] {
    m_parts.meanwhile();
    if (const std::optional<DigestAhead::Progress> read = m_parts.digests.progress(name)) {
      m_parts.observer.onEvent(event::Reading{name, read->bytes, read->size});
    }
  };
  std::optional<std::string> digest = m_parts.digests.take(name, m_parts.stop, waiting);
  if (!digest) throw PassStopped{};
  return std::move(*digest);
}

StepEnd LineStep::stale(const ListedFile& task, const std::string& local, StepDownload& claimed) {
  const std::string name{task.name()};
  if (name == names::LAUNCHER_FILE) {
    handOff(m_parts.handOff, task, local, m_parts.script, m_parts.checked);
    return StepEnd::HandedOff;
  }
  const bool again = m_parts.update.update(task, local, claimed);
  m_parts.digests.written(name);
  ++m_parts.record.writes;
  return again ? StepEnd::Again : StepEnd::Done;
}

}  // namespace updater
