/*
 * Fetches a small companion file into memory and ends the transfer once enough of it is held.
 * fetchSignature hands a FirstBytes to a session, which passes it the status and then the body
 * piece by piece. After the wait, the kept text is moved out as the result.
 */
#include "signing/fetch_signature.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "names/names.h"
#include "pullkit/session.h"

namespace signing {

namespace {

// Keeps the first `most` bytes of a success's body, and ends the transfer there.
class FirstBytes final : public pullkit::Receiver {
 public:
  explicit FirstBytes(std::size_t most) : m_most(most) {}

  bool begin(long finalCode, std::uint64_t /*from*/) override {
    m_success = pullkit::isSuccess(finalCode);
    m_text.clear();
    return m_success && m_most > 0;  // a missing signature's page is not read
  }
  bool write(std::string_view bytes) override {
    // The subtraction cannot wrap, as the text never outgrows m_most: with 4096 allowed and 4000
    // held, a piece of 200 adds 96 and ends the transfer.
    m_text.append(bytes.substr(0, m_most - m_text.size()));
    return m_text.size() < m_most;
  }
  std::optional<std::string> text() && {
    if (!m_success) return std::nullopt;
    return std::move(m_text);
  }

 private:
  const std::size_t m_most;
  bool m_success = false;
  std::string m_text;
};

}  // namespace

std::optional<std::string> fetchSignature(const std::string& fileUrl, const std::string& agent,
                                          const pullkit::Bounds& bounds) {
  const std::size_t most = bounds.maxBytes.value_or(0);
  pullkit::Bounds past = bounds;
  // One byte of slack, so that a longer body is cut by FirstBytes rather than failing at the
  // bound.
  past.maxBytes = most + 1;
  // FirstBytes ignores the offset and begins empty, so a resumed body would lose its start.
  past.resume = false;
  FirstBytes kept(most);
  pullkit::Session session(agent);
  session.wait(session.start(fileUrl + std::string(names::SIGNATURE_SUFFIX), past, kept));
  return std::move(kept).text();
}

}  // namespace signing
