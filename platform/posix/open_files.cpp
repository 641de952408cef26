// The POSIX half of platform/open_files.h: getrlimit() and setrlimit(), and a poll() over the
// descriptors below the limit to count those open.
#include "platform/open_files.h"

#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <vector>

namespace platform {

namespace {

// A limit past this is not counted against: no pass holds that many.
constexpr rlim_t COUNTED = 65'536;

// The soft limit before raiseOpenFileLimit() raised it; 0 while it has not.
std::atomic<rlim_t> startingLimit{0};

}  // namespace

void raiseOpenFileLimit() noexcept {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  rlim_t wanted = limit.rlim_max;
#ifdef OPEN_MAX
  // macOS refuses a soft limit past OPEN_MAX, an unlimited one too.
  if (wanted == RLIM_INFINITY || wanted > OPEN_MAX) wanted = OPEN_MAX;
#endif
  if (wanted <= limit.rlim_cur) return;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = wanted;
  if (setrlimit(RLIMIT_NOFILE, &limit) == 0) startingLimit = before;
}

ChildFileLimit::ChildFileLimit() noexcept {
  const rlim_t starting = startingLimit;
  rlimit limit{};
  if (starting == 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur <= starting) return;
  const rlim_t raised = limit.rlim_cur;
  limit.rlim_cur = starting;
  if (setrlimit(RLIMIT_NOFILE, &limit) == 0) m_raised = raised;
}

ChildFileLimit::~ChildFileLimit() {
  rlimit limit{};
  if (m_raised == 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = static_cast<rlim_t>(m_raised);
  setrlimit(RLIMIT_NOFILE, &limit);
}

std::optional<std::size_t> openFilesLeft() noexcept {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > COUNTED) {
    return std::nullopt;
  }
  // One call tells which descriptors are open: poll() marks the others POLLNVAL.
  try {
    std::vector<pollfd> all(static_cast<std::size_t>(limit.rlim_cur));
    for (std::size_t fd = 0; fd < all.size(); ++fd) all[fd] = {static_cast<int>(fd), 0, 0};
    if (poll(all.data(), static_cast<nfds_t>(all.size()), 0) < 0) return std::nullopt;
    std::size_t open = 0;
    for (const pollfd& entry : all) open += (entry.revents & POLLNVAL) == 0 ? 1 : 0;
    return all.size() - open;
  } catch (...) {  // no memory for the count
    return std::nullopt;
  }
}

bool outOfOpenFiles(int code) noexcept { return code == EMFILE || code == ENFILE; }

}  // namespace platform
