// The session's answers to a request for the rest of a file: whether the range asked for is what
// came.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pullkit/session.h"
#include "pullkit/session_transfer.h"

namespace pullkit {

namespace {

// The first byte a "Content-Range: bytes FIRST-LAST/LENGTH" names; nullopt when the header is
// absent or not of that form.
std::optional<std::uint64_t> rangeStart(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::string_view text = *header;
  constexpr std::string_view UNIT = "bytes ";
  if (!text.starts_with(UNIT)) return std::nullopt;
  text.remove_prefix(UNIT.size());
  std::uint64_t first = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), first);
  if (error != std::errc() || end == text.data() + text.size() || *end != '-') return std::nullopt;
  return first;
}

// The length a "Content-Range: bytes */LENGTH" (the form of a 416) names; nullopt otherwise.
std::optional<std::uint64_t> unsatisfiedLength(const std::optional<std::string>& header) {
  constexpr std::string_view FORM = "bytes */";
  if (!header || !header->starts_with(FORM)) return std::nullopt;
  const std::string_view text = std::string_view(*header).substr(FORM.size());
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return length;
}

}  // namespace

std::optional<std::uint64_t> Session::rangeGranted(Transfer& transfer, const http::Answer& answer) {
  const long code = answer.code();
  if (transfer.asked == 0 || (code != 206 && code != 416)) return 0;
  const std::optional<std::string> range = answer.header("Content-Range");
  if (code == 206) {
    if (rangeStart(range) == transfer.asked) return transfer.asked;
  } else {
    // Only a server that names the very length held says the rest is empty; otherwise what is
    // held may not belong to the file, and it is fetched whole, once.
    if (unsatisfiedLength(range) == transfer.asked) return transfer.asked;
    if (transfer.startedOver) {
      throw FetchError(FetchFailure::MalformedAnswer, transfer.url,
                       "the server refused to continue the download and gave no whole answer");
    }
    transfer.startedOver = true;
  }
  open(transfer, 0);  // not the range asked for: start over
  return std::nullopt;
}

}  // namespace pullkit
