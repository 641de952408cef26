// The peak anonymous memory of a benchmark's own process, sampled on a thread of its own (Linux:
// /proc/self/status).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stop_token>
#include <thread>

namespace bench {

// RssAnon of this process in KiB, read without allocating (the sampler must not add what it
// measures); 0 when it cannot be read.
inline std::uint64_t rssAnonKib() {
  char text[8192];
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return 0;
  text[got] = '\0';
  const char* at = std::strstr(text, "RssAnon:");
  return at ? std::strtoull(at + std::strlen("RssAnon:"), nullptr, 10) : 0;
}

// Samples rssAnonKib() every 2 ms on a thread of its own from its construction until stop(),
// which returns the largest sample, one taken at either end included.
class AnonPeak {
 public:
  AnonPeak() : m_peak(rssAnonKib()), m_sampler([this](std::stop_token stop) { sample(stop); }) {}
  std::uint64_t stop() {
    m_sampler.request_stop();
    if (m_sampler.joinable()) m_sampler.join();
    note(rssAnonKib());
    return m_peak.load();
  }

 private:
  void sample(std::stop_token stop) {
    while (!stop.stop_requested()) {
      note(rssAnonKib());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  void note(std::uint64_t kib) {
    std::uint64_t seen = m_peak.load();
    while (kib > seen && !m_peak.compare_exchange_weak(seen, kib)) {
    }
  }
  std::atomic<std::uint64_t> m_peak;
  std::jthread m_sampler;
};

}  // namespace bench
