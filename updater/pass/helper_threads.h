// The helper threads of the update pass, in one owner: the digest workers, the writers behind the
// downloads, the look-ahead's batches and a patch's digest all run as jobs of one pool.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace updater {

class HelperThreads {
 public:
  // One job: what it runs, whether it was asked to stop and whether it has ended.
  struct State;

  // A job that runs on a thread of the pool. Destroying the handle asks the job to stop and
  // waits for its end; so does wait(), which then rethrows what the job threw.
  class Job {
   public:
    Job() = default;
    explicit Job(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    Job(Job&&) noexcept = default;
    Job& operator=(Job&& other) noexcept;
    ~Job();

    // Asks the job to stop: its stop token is requested.
    void requestStop() noexcept;
    // Waits for the job to end (not asking it to stop); rethrows what it threw.
    void wait();

   private:
    void end() noexcept;
    std::shared_ptr<State> m_state;
  };

  HelperThreads() = default;
  // Asks every job still running to stop and waits for every thread.
  ~HelperThreads();
  HelperThreads(const HelperThreads&) = delete;
  HelperThreads& operator=(const HelperThreads&) = delete;

  // Runs `job` on a thread of the pool that is idle, or on a new one. Throws std::system_error
  // when no thread can be had.
  Job run(std::function<void(std::stop_token)> job);

  // Runs `job(i)` for i from 0 to `count` - 1, spread over at most `threads` threads (this one
  // among them), and waits for all of them. What no thread can be had for runs here.
  void runAll(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& job);

 private:
  void serve(std::stop_token stop);

  std::mutex m_mutex;
  std::condition_variable_any m_work;
  std::deque<std::shared_ptr<State>> m_queue;
  std::size_t m_idle = 0;
  std::vector<std::jthread> m_threads;
};

}  // namespace updater
