/*
 * Moves the process into a newly made directory for the length of a test and back again, and
 * copies whole files to and from strings in binary mode.
 */
#include "tests/support/temp_files.h"

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace testsupport {

namespace fs = std::filesystem;

void InTempDir::SetUp() {
  m_previous = fs::current_path();
  std::random_device random;
  for (int tries = 0;; ++tries) {
    dir = fs::temp_directory_path() / ("brannix-test-" + std::to_string(random()));
    // create_directory returns false when the name is already there, so a clash only costs another
    // random number.
    if (fs::create_directory(dir)) break;
    if (tries > 100) throw std::runtime_error("cannot make a temporary directory");
  }
  fs::current_path(dir);
}

void InTempDir::TearDown() {
  // Leaves the directory first, since some systems refuse to remove a working directory in use.
  fs::current_path(m_previous);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace testsupport
