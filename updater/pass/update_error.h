// The failures of the update pass that it does not handle itself.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform/files.h"

namespace updater {

// A local file that could not be read to its end, or written. Carries the file's name.
class UpdateError : public std::runtime_error {
 public:
  UpdateError(std::string file, const std::string& what)
      : std::runtime_error(what), m_file(std::move(file)) {}
  // The file error `error` as the pass's own: its file and its text, with `more` after it.
  explicit UpdateError(const platform::FileError& error, std::string_view more = {})
      : UpdateError(error.file(), error.what() + std::string(more)) {}
  const std::string& file() const noexcept { return m_file; }

 private:
  std::string m_file;
};

// Runs `work` and gives what it returns; a platform::FileError it throws is thrown on as an
// UpdateError, with `more` after its text.
template <class Work>
decltype(auto) asUpdateError(Work&& work, std::string_view more = {}) {
  try {
    return std::forward<Work>(work)();
  } catch (const platform::FileError& error) {
    throw UpdateError(error, more);
  }
}

}  // namespace updater
