// The session's transfers under its sources: where each starts, and how it moves to the next.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pullkit/http.h"
#include "pullkit/session.h"
#include "pullkit/session_transfer.h"

namespace pullkit {

void Session::placeUnderSources(Transfer& transfer) {
  if (!m_sources) return;
  std::optional<std::pair<std::size_t, std::string>> under = m_sources->split(transfer.url);
  if (!under) return;
  transfer.source = under->first;
  const Bounds& bounds = transfer.bounds;
  if (!bounds.otherSources || m_sources->size() < 2) return;
  std::vector<std::size_t> plan = m_sources->plan(bounds.continueElsewhere, bounds.lastSources,
                                                  Sources::Clock::now(), bounds.notFrom);
  if (plan.empty()) return;  // every source left out: it keeps to the one its address names
  transfer.path = std::move(under->second);
  transfer.plan = std::move(plan);
  // Taking turns, a source put last has had its first turn already: it earns no other.
  transfer.firstTurns = transfer.plan.size();
  if (bounds.eachSourceInTurn) {
    transfer.firstTurns = static_cast<std::size_t>(
        std::count_if(transfer.plan.begin(), transfer.plan.end(), [&](std::size_t source) {
          return std::find(bounds.lastSources.begin(), bounds.lastSources.end(), source) ==
                 bounds.lastSources.end();
        }));
  }
  transfer.counted = true;
  transfer.onSourceSince = Clock::now();
  transfer.source = transfer.plan.front();
  transfer.url = m_sources->base(*transfer.source) + *transfer.path;
}

void Session::leaveSource(Transfer& transfer) noexcept {
  if (!transfer.counted) return;
  transfer.counted = false;
  m_sources->ended(*transfer.source);
}

bool Session::moveOn(Transfer& transfer, bool failed, bool setback) {
  if (!transfer.path || transfer.planAt + 1 >= transfer.plan.size()) return false;
  if (failed) m_sources->failed(*transfer.source);
  const auto ahead = transfer.plan.begin() + static_cast<std::ptrdiff_t>(transfer.planAt) + 1;
  transfer.receiver->leftSource(
      *transfer.source,
      std::find(ahead, transfer.plan.end(), *transfer.source) != transfer.plan.end());
  leaveSource(transfer);
  // The time the bytes of the answer it leaves were granted stays granted, as for a resume.
  const Bounds& bounds = transfer.bounds;
  if (transfer.answer && transfer.deadline && bounds.deadlineGrows &&
      bounds.transport.minRate > 0) {
    *transfer.deadline += std::chrono::seconds(
        transfer.answer->bodyBytes() / static_cast<std::uint64_t>(bounds.transport.minRate));
  }
  // Taking the sources in turns, each has the whole deadline.
  if (bounds.eachSourceInTurn && bounds.deadline)
    transfer.deadline = Clock::now() + *bounds.deadline;
  transfer.source = transfer.plan[++transfer.planAt];
  m_sources->moved(*transfer.source);
  transfer.counted = true;
  transfer.onSourceSince = Clock::now();
  transfer.url = m_sources->base(*transfer.source) + *transfer.path;
  // What the last source said of its file says nothing of this one's.
  transfer.redirected.reset();
  transfer.startedOver = false;
  transfer.validator.clear();
  transfer.http1 = false;
  transfer.resumes = 0;
  if (setback) ++transfer.setbacks;
  transfer.begun = false;
  // What is held, from this try or from before it, continues only where the whole is checked.
  if (!transfer.bounds.continueElsewhere) transfer.position = 0;
  try {
    open(transfer, transfer.position);  // fails at once when the deadline has passed
  } catch (...) {
    finish(transfer, std::current_exception());
  }
  return true;
}

bool Session::mendable(const Transfer& transfer, const FetchError& error) noexcept {
  // Taking the sources in turns, a source that crawls past its deadline leaves it to the next.
  return otherSourceMayMend(error) ||
         (transfer.bounds.eachSourceInTurn && error.failure() == FetchFailure::TimedOut);
}

void Session::takeTurns(Transfer& transfer, const FetchError& error) {
  if (!transfer.bounds.eachSourceInTurn || !transfer.path || !error.stalled()) return;
  // Only a first turn earns another.
  if (transfer.planAt < transfer.firstTurns) transfer.plan.push_back(*transfer.source);
}

void Session::leaveIfSlow(Transfer& transfer, Clock::time_point now) {
  const Bounds& bounds = transfer.bounds;
  const std::chrono::milliseconds after = bounds.transport.slowSourceAfter;
  if (!transfer.counted || after.count() <= 0 || now - transfer.onSourceSince < after ||
      transfer.planAt + 1 >= transfer.plan.size()) {
    return;
  }
  // Nothing held is thrown away for it, unless the transfer starts over elsewhere by its bounds.
  if (transfer.position > 0 && !bounds.continueElsewhere && !bounds.startOverElsewhere) return;
  // Only on to a source it has not been on: it never goes back for slowness.
  const auto tried = transfer.plan.begin() + static_cast<std::ptrdiff_t>(transfer.planAt) + 1;
  if (std::find(transfer.plan.begin(), tried, *tried) != tried) return;
  const std::size_t source = *transfer.source;
  if (!m_sources->farSlower(source, now) &&
      !(bounds.startOverElsewhere && m_sources->fellAway(source, now))) {
    return;
  }
  // The source it leaves only crawls: it comes again should every one after it fail.
  transfer.plan.push_back(source);
  // Not a setback the player hears of: the transfer goes on, faster.
  moveOn(transfer, false, false);
}

}  // namespace pullkit
