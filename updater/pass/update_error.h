// The failures of the update pass that it does not handle itself.
#pragma once

#include <stdexcept>
#include <string>

namespace updater {

// A local file that could not be read to its end, or written. Carries the file's name.
class UpdateError : public std::runtime_error {
 public:
  UpdateError(std::string file, const std::string& what)
      : std::runtime_error(what), m_file(std::move(file)) {}
  const std::string& file() const noexcept { return m_file; }

 private:
  std::string m_file;
};

}  // namespace updater
