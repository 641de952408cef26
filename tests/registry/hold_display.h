#pragma once

namespace registrytest {

// Opens a connection to the X display and keeps it for the life of the process, retrying for a
// few seconds. A virtual display resets whenever its last client leaves and refuses connections
// while it does, which made the toolkit's start fail now and then when test processes follow
// one another; with this connection held the display cannot reset under the running tests.
// Does nothing without a DISPLAY or without X11.
void holdDisplay();

}  // namespace registrytest
