// How GoogleTest prints a ReleaseProblem in the updater tests.
#pragma once

#include <ostream>

#include "updater/release.h"

namespace updater {

inline void PrintTo(ReleaseProblem problem, std::ostream* os) {
  static constexpr const char* NAMES[] = {
      "MissingSignature", "MalformedSignature",   "WrongSignature",
      "NoSerial",         "MalformedReleaseLine", "Rollback",
      "Expired",          "MissingFileFields",    "MalformedFileFields"};
  *os << NAMES[static_cast<int>(problem)];
}

}  // namespace updater
