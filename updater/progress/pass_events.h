// What the update pass tells about its work, as events: the progress lines are one observer of
// them (ProgressLines), a progress display can be another. Views in an event live only for the
// call that reports it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace updater {

namespace event {

// The pass begins; `agent` is the version text its requests carry.
struct Checking {
  std::string_view agent;
};
// The manifest was taken in: `files` lines name a file to check (they have an MD5 field).
struct ManifestTaken {
  std::size_t files = 0;
};
// A listed file was checked: `stale` when it is to be updated now, otherwise there is nothing to
// do for it (current, a folder, or a name given up). Together with Skipped, one for each line
// with an MD5 field at each of its steps, in the queue's order: a line put back after a failed
// attempt is checked again.
struct Checked {
  std::string_view name;
  bool stale = false;
};
// A line with an MD5 field whose name the pass must not use (it could leave the game directory,
// or holds bytes no file name may hold): nothing is done for it. Its name is not told.
struct Skipped {};
// The download of a stale file (or of its patch) begins at its step.
struct Updating {
  std::string_view name;
};
// Bytes of the download the pass waits for, of the file or of its patch: `bytes` of `total` (none
// when its line gives no size) have arrived. A download that starts over counts from 0 again.
// `setbacks` counts the connections it lost so far (each followed by another try).
struct Received {
  std::string_view name;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> total;
  int setbacks = 0;
};
// A listed file found stale ahead of its step: it is to be updated (unless the pass finds
// otherwise at its step); `size` is what its download will bring when known, the listed size or
// its patch's. A name may be told again.
struct Found {
  std::string_view name;
  std::optional<std::uint64_t> size;
};
// The downloads under way ahead of their steps: how many, and the bytes they have received.
struct Ahead {
  std::size_t downloads = 0;
  std::uint64_t bytes = 0;
};
// The step waits for the digest of a large file: `bytes` of its `total` are read.
struct Reading {
  std::string_view name;
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
};
// The downloaded (or rebuilt) file matches its line and is in place.
struct Placed {
  std::string_view name;
};

// How a failed attempt at a file went wrong.
enum class Fault {
  Mismatch,  // the download's digests are not the line's
  TooLong,   // the body ran past the listed size, or past the bound of an unsized line
  Refused,   // the answer was no success
};
// An attempt at a file failed; the line goes back into the queue when `again`, otherwise the
// pass gives up on the name after `attempts` attempts.
struct AttemptFailed {
  std::string_view name;
  Fault fault = Fault::Mismatch;
  bool again = false;
  int attempts = 0;
  // Mismatch: what was received and what the line wants. `checked`: the line has a size or a
  // SHA-256, so the local file was kept; otherwise what arrived is in place and `md5Got` is the
  // digest of the file as it stands. A report tells each of the three that differs.
  bool checked = false;
  std::string md5Got;
  std::string_view md5Wanted;
  std::optional<std::string> sha256Got;  // when the line has a SHA-256
  std::string_view sha256Wanted;
  std::uint64_t size = 0;                   // bytes received
  std::optional<std::uint64_t> sizeWanted;  // when the line has a size
  // TooLong: the bound it ran past, and whether that is the line's own size.
  std::uint64_t limit = 0;
  bool listedLimit = false;
  // Refused: the code of the answer that ended the redirect chain.
  long code = 0;
};
// The launcher's own file is stale: the hand-off begins; `website` is where players get a new one.
struct OutOfDate {
  std::string_view website;
};
// Every line was handled.
struct Done {};

}  // namespace event

using PassEvent =
    std::variant<event::Checking, event::ManifestTaken, event::Checked, event::Skipped,
                 event::Updating, event::Received, event::Found, event::Ahead, event::Reading,
                 event::Placed, event::AttemptFailed, event::OutOfDate, event::Done>;

// Handlers of the kinds of event, as one visitor: std::visit(Overloaded{[](const event::Done&) {
// ...}, ...}, event).
template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

// Told every event of a pass, on the pass's thread, in the order they happen.
class PassObserver {
 public:
  virtual ~PassObserver() = default;
  virtual void onEvent(const PassEvent& event) = 0;
};

// The progress lines a player reads: each line written to `out` with its line feed and flushed.
class ProgressLines : public PassObserver {
 public:
  explicit ProgressLines(std::ostream& out) : m_out(out) {}
  void onEvent(const PassEvent& event) override;

 private:
  void say(std::string_view line);
  void failed(const event::AttemptFailed& failure);
  void mismatch(const event::AttemptFailed& failure);
  std::ostream& m_out;
};

}  // namespace updater
