// What the operator's tools share: their command lines, and reading and writing whole files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tools {

// A tool's command line, its usage text and its exits. "--help" anywhere among the arguments
// asks for the usage: helpRequested() is then true.
class CommandLine {
 public:
  CommandLine(int argc, char** argv, std::string usage);

  bool helpRequested() const;
  // Writes the usage to standard output and returns 0: the answer to --help.
  int help() const;
  // Writes "TOOL: PROBLEM" and the usage to standard error and returns 2.
  int usageError(const std::string& problem) const;
  // Writes "TOOL: PROBLEM" to standard error and returns 1.
  int failure(const std::string& problem) const;

  const std::vector<std::string>& arguments() const { return m_arguments; }
  const std::string& tool() const { return m_tool; }

 private:
  std::string m_tool;
  std::string m_usage;
  std::vector<std::string> m_arguments;
};

// The most an operator's input file (a manifest, a server list, a key, a signature) may hold.
inline constexpr std::size_t MAX_INPUT_BYTES = std::size_t{512} << 20;

// The whole content of a regular file, at most MAX_INPUT_BYTES. Throws std::runtime_error naming
// it when it cannot be opened (a folder, a FIFO or a device included), is larger, or cannot be
// read.
std::string readWholeFile(const std::string& name);

}  // namespace tools
