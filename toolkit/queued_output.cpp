/*
 * Collects stream writes in one mutex-guarded string, which take() swaps for an empty one, so each
 * piece of text is handed out once.
 */
#include "toolkit/queued_output.h"

#include <utility>

namespace toolkit {

QueuedOutput::QueuedOutput(std::function<void()> wake) : m_queue(std::move(wake)) {}

std::string QueuedOutput::take() { return m_queue.take(); }

std::string QueuedOutput::Queue::take() {
  std::lock_guard lock(m_mutex);
  return std::exchange(m_text, std::string());
}

void QueuedOutput::Queue::append(const char* s, std::size_t n) {
  {
    std::lock_guard lock(m_mutex);
    m_text.append(s, n);
  }
  // The inner block has released m_mutex by now, so the callback may lock its own mutex or call
  // take() without deadlocking.
  if (m_wake) m_wake();
}

std::streamsize QueuedOutput::Queue::xsputn(const char* s, std::streamsize n) {
  if (n > 0) append(s, static_cast<std::size_t>(n));
  return n;
}

QueuedOutput::Queue::int_type QueuedOutput::Queue::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  append(&ch, 1);
  return c;
}

}  // namespace toolkit
