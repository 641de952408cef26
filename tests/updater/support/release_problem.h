// A ReleaseProblem in the updater tests: how GoogleTest prints one, and the one an action is
// refused with.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "updater/manifest/release_line.h"

namespace updater {

inline void PrintTo(ReleaseProblem problem, std::ostream* os) {
  static constexpr const char* NAMES[] = {"MissingSignature",
                                          "MalformedSignature",
                                          "WrongSignature",
                                          "NoSerial",
                                          "MalformedReleaseLine",
                                          "Rollback",
                                          "SerialReused",
                                          "Expired",
                                          "NoExpiry",
                                          "ExpiresTooLate",
                                          "MissingFileFields",
                                          "MalformedFileFields"};
  *os << NAMES[static_cast<int>(problem)];
}

}  // namespace updater

namespace updatertest {

// The problem `action` is refused with, or none when it is taken. A refusal names version.dat.
template <typename Action>
std::optional<updater::ReleaseProblem> refusal(Action action) {
  try {
    action();
    return std::nullopt;
  } catch (const updater::ReleaseError& error) {
    EXPECT_EQ(error.file(), "version.dat");
    EXPECT_TRUE(std::string(error.what()).starts_with("version.dat is refused: ")) << error.what();
    return error.problem();
  }
}

}  // namespace updatertest
