// The settings a test starts from.
#pragma once

#include "settings/settings.h"

namespace testsupport {

// Settings as a build with the default cache values has them, whatever this build's own: no
// update base address (the test sets its server's), unsigned, the web site
// "www.talvori.example", the default server "127.0.0.1", output not routed, the launcher's
// limits.
settings::Settings testSettings();

}  // namespace testsupport
