// A temporary working directory for each test and whole-file reads and writes: what every
// suite shares, the operating-system layer's too, on every system (nothing here needs more than
// the standard library and GoogleTest).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace testsupport {

// Runs each test in a fresh temporary directory, made the working directory for the test and
// removed afterwards. SetUp throws std::runtime_error when no directory can be made.
class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path dir;

 private:
  std::filesystem::path m_previous;
};

// Writes bytes to a file, replacing it; throws std::runtime_error when it cannot.
void writeFile(const std::filesystem::path& path, const std::string& bytes);
// The whole content of a file; fails the test (and returns nothing) when it cannot be read.
std::string readFile(const std::filesystem::path& path);

}  // namespace testsupport
