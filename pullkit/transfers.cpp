#include "pullkit/transfers.h"

namespace pullkit {

bool Transfers::wait(Id id, std::stop_token stop, const std::function<void()>& meanwhile) {
  for (;;) {
    if (waitFor(id, stop, MEANWHILE)) return true;
    if (stop.stop_requested()) return false;
    if (meanwhile) meanwhile();
  }
}

}  // namespace pullkit
