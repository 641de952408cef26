// An MD5 digest computed in one call, independent of the code under test's piecewise reading.
#pragma once

#include <string>
#include <string_view>

#include "tests/support/test_keys.h"

namespace updatertest {

inline std::string md5Of(std::string_view bytes) {
  return testsupport::referenceDigest("MD5", bytes);
}

}  // namespace updatertest
