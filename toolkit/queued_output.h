// Text written on one thread and shown by another, in the order it was written.
#pragma once

#include <functional>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

namespace toolkit {

// An output stream whose text is queued instead of written anywhere: the thread that writes to
// stream() never touches a window or a standard stream, and another thread takes the text with
// take(), in order. Each write (every insertion, not only a flush) is queued at once and then
// calls `wake` on the writing thread, outside the queue's lock, so that the taker can show it
// without waiting for a flush.
class QueuedOutput {
 public:
  explicit QueuedOutput(std::function<void()> wake = {});
  QueuedOutput(const QueuedOutput&) = delete;
  QueuedOutput& operator=(const QueuedOutput&) = delete;

  // The stream to write to, from one thread at a time.
  std::ostream& stream() noexcept { return m_stream; }
  // Everything written since the last take(), in order; empty when nothing was. Any thread.
  std::string take();

 private:
  // Unbuffered: every write reaches the queue as it is made.
  class Queue : public std::streambuf {
   public:
    explicit Queue(std::function<void()> wake) : m_wake(std::move(wake)) {}
    std::string take();

   protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int_type overflow(int_type c) override;

   private:
    void append(const char* s, std::size_t n);

    const std::function<void()> m_wake;
    std::mutex m_mutex;
    std::string m_text;  // guarded by m_mutex
  };

  Queue m_queue;
  std::ostream m_stream{&m_queue};
};

}  // namespace toolkit
