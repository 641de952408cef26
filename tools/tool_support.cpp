/*
 * Holds a tool's arguments and usage text for its messages and exit statuses, and reports an
 * unopened file or a ReadError as a std::runtime_error naming the file.
 */
#include "tools/tool_support.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include "platform/reading.h"

namespace tools {

CommandLine::CommandLine(int argc, char** argv, std::string usage) : m_usage(std::move(usage)) {
  // With argc 0, argv[0] is null and must not become a path.
  m_tool = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "brannix-tool";
  for (int i = 1; i < argc; ++i) m_arguments.emplace_back(argv[i]);
}

bool CommandLine::helpRequested() const {
  return std::find(m_arguments.begin(), m_arguments.end(), "--help") != m_arguments.end();
}

int CommandLine::help() const {
  std::cout << m_usage << std::flush;
  // The flush above comes first, so a failed write shows in the stream's state here.
  return std::cout ? 0 : 1;
}

int CommandLine::usageError(const std::string& problem) const {
  std::cerr << m_tool << ": " << problem << "\n" << m_usage << std::flush;
  return 2;
}

int CommandLine::failure(const std::string& problem) const {
  std::cerr << m_tool << ": " << problem << std::endl;
  return 1;
}

std::string readWholeFile(const std::string& name) {
  try {
    std::optional<std::string> bytes = platform::readWholeFile(name, MAX_INPUT_BYTES);
    // Not caught below, where only a ReadError is taken, so its text stays unwrapped.
    if (!bytes) throw std::runtime_error("cannot open " + name + " as a regular file");
    // Moved out, since returning *bytes would copy up to 512 MiB.
    return std::move(*bytes);
  } catch (const platform::ReadError& error) {
    throw std::runtime_error("cannot read " + name + ": " + error.what());
  }
}

}  // namespace tools
