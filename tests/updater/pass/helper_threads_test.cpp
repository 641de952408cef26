// The pass's pool of helper threads: jobs, their stop and their failures, batches spread over it.
#include "updater/pass/helper_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// An exception can't cross threads by itself: the one thrown on the helper thread has to be kept
// with its job and thrown again in the thread that calls wait().
TEST(HelperThreads, AJobRunsElsewhereAndItsFailureComesOutOfWait) {
  updater::HelperThreads threads;
  std::thread::id ranOn;
  updater::HelperThreads::Job ok =
      threads.run([&](std::stop_token) { ranOn = std::this_thread::get_id(); });
  // ranOn is a plain variable written on the other thread, so it may be read only after this wait.
  ok.wait();
  EXPECT_NE(ranOn, std::this_thread::get_id());
  updater::HelperThreads::Job failing =
      threads.run([](std::stop_token) { throw std::runtime_error("broken"); });
  EXPECT_THROW(failing.wait(), std::runtime_error);
}

TEST(HelperThreads, DroppingAJobStopsItAndWaitsForItsEnd) {
  updater::HelperThreads threads;
  std::atomic<bool> ended = false;
  {
    // This job ends only when its token is stopped. Nothing here requests that or calls wait(), so
    // leaving the block has to do both; without the stop the test would hang.
    updater::HelperThreads::Job endless = threads.run([&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      ended = true;
    });
  }
  EXPECT_TRUE(ended);
}

TEST(HelperThreads, AThreadThatEndedAJobTakesTheNext) {
  updater::HelperThreads threads;
  std::set<std::thread::id> used;
  for (int i = 0; i < 20; ++i) {
    // The wait inside the loop keeps jobs from overlapping: one thread is enough for all 20, and
    // the set needs no lock.
    threads.run([&](std::stop_token) { used.insert(std::this_thread::get_id()); }).wait();
  }
  EXPECT_EQ(used.size(), 1u);
}

TEST(HelperThreads, JobsThatWaitForEachOtherEachGetAThread) {
  updater::HelperThreads threads;
  std::atomic<int> arrived = 0;
  std::vector<updater::HelperThreads::Job> jobs;
  for (int i = 0; i < 4; ++i) {
    // No job ends before all four have started, so a pool that queued one behind the others would
    // hang here.
    jobs.push_back(threads.run([&](std::stop_token stop) {
      ++arrived;
      while (arrived < 4 && !stop.stop_requested()) std::this_thread::sleep_for(1ms);
    }));
  }
  for (updater::HelperThreads::Job& job : jobs) job.wait();
  EXPECT_EQ(arrived, 4);
}

TEST(HelperThreads, RunAllRunsEveryIndexOnceWhateverTheThreads) {
  updater::HelperThreads threads;
  for (const std::size_t count : {0u, 1u, 7u, 1000u}) {
    for (const std::size_t parts : {1u, 3u, 16u}) {
      std::vector<std::atomic<int>> runs(count);
      // There is no job to wait for, so runAll() must return only after its last call has ended:
      // the counts are read at once. The pairs include no work at all and fewer indices than
      // parts, such as 7 over 16.
      threads.runAll(count, parts, [&](std::size_t i) { ++runs[i]; });
      for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(runs[i], 1) << "index " << i << " of " << count << " over " << parts;
      }
    }
  }
}

}  // namespace
