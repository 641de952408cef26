#include "updater/pass/helper_threads.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace updater {

struct HelperThreads::State {
  std::function<void(std::stop_token)> job;
  std::stop_source stop;
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::exception_ptr failure;
};

HelperThreads::Job& HelperThreads::Job::operator=(Job&& other) noexcept {
  if (this != &other) {
    end();
    m_state = std::move(other.m_state);
  }
  return *this;
}

HelperThreads::Job::~Job() { end(); }

void HelperThreads::Job::requestStop() noexcept {
  if (m_state) m_state->stop.request_stop();
}

void HelperThreads::Job::wait() {
  if (!m_state) return;
  std::unique_lock lock(m_state->mutex);
  m_state->ended.wait(lock, [this] { return m_state->done; });
  if (m_state->failure) std::rethrow_exception(std::exchange(m_state->failure, nullptr));
}

void HelperThreads::Job::end() noexcept {
  if (!m_state) return;
  requestStop();
  {
    std::unique_lock lock(m_state->mutex);
    m_state->ended.wait(lock, [this] { return m_state->done; });
  }
  m_state.reset();  // after the lock: this may be the last owner of its mutex
}

HelperThreads::~HelperThreads() {
  {
    std::lock_guard lock(m_mutex);
    for (const std::shared_ptr<State>& waiting : m_queue) waiting->stop.request_stop();
  }
  for (std::jthread& thread : m_threads) thread.request_stop();
  m_threads.clear();  // joins them, once each has run what was queued
}

HelperThreads::Job HelperThreads::run(std::function<void(std::stop_token)> job) {
  auto state = std::make_shared<State>();
  state->job = std::move(job);
  std::lock_guard lock(m_mutex);
  if (m_idle == 0) {
    m_threads.emplace_back([this](std::stop_token stop) { serve(stop); });
    ++m_idle;
  }
  --m_idle;
  m_queue.push_back(state);
  m_work.notify_one();
  return Job(std::move(state));
}

void HelperThreads::serve(std::stop_token stop) {
  for (;;) {
    std::shared_ptr<State> state;
    {
      std::unique_lock lock(m_mutex);
      m_work.wait(lock, stop, [this] { return !m_queue.empty(); });
      if (m_queue.empty()) return;  // stopping, with nothing left to run
      state = std::move(m_queue.front());
      m_queue.pop_front();
    }
    std::exception_ptr failure;
    try {
      state->job(state->stop.get_token());
    } catch (...) {
      failure = std::current_exception();
    }
    state->job = nullptr;
    {
      // Idle again before the job is seen to end, so that a job run after it finds this thread.
      std::lock_guard lock(m_mutex);
      ++m_idle;
    }
    {
      std::lock_guard ended(state->mutex);
      state->done = true;
      state->failure = failure;
    }
    state->ended.notify_all();
  }
}

void HelperThreads::runAll(std::size_t count, std::size_t threads,
                           const std::function<void(std::size_t)>& job) {
  threads = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(count, 1));
  const std::size_t share = (count + threads - 1) / threads;
  const auto range = [&job, count, share](std::size_t part) {
    for (std::size_t i = part * share; i < std::min(count, (part + 1) * share); ++i) job(i);
  };
  std::vector<Job> helpers;
  std::size_t part = 1;
  for (; part < threads; ++part) {
    try {
      helpers.push_back(run([&range, part](std::stop_token) { range(part); }));
    } catch (const std::system_error&) {  // no thread to be had: the rest here
      break;
    }
  }
  for (std::size_t rest = part; rest < threads; ++rest) range(rest);
  range(0);
  for (Job& helper : helpers) helper.wait();
}

}  // namespace updater
