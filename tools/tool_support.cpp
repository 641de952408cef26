/*
 * Gives command-line tools their argument handling, exit statuses and whole-file input and output.
 * A command line is copied into strings once, at construction; the reporting methods then only
 * write a message and hand back the status for main to return. The two file functions throw
 * instead, with the file's name in the message, so that a tool can catch the exception and pass
 * its text to failure().
 */
#include "tools/tool_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include "platform/reading.h"

namespace tools {

CommandLine::CommandLine(int argc, char** argv, std::string usage) : m_usage(std::move(usage)) {
  // Messages carry the bare program name: "/usr/bin/tool" becomes "tool". An argc of 0 is
  // possible, and argv[0] is then null.
  m_tool = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "brannix-tool";
  for (int i = 1; i < argc; ++i) m_arguments.emplace_back(argv[i]);
}

bool CommandLine::helpRequested() const {
  return std::find(m_arguments.begin(), m_arguments.end(), "--help") != m_arguments.end();
}

int CommandLine::help() const {
  std::cout << m_usage << std::flush;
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
    if (!bytes) throw std::runtime_error("cannot open " + name + " as a regular file");
    // Dereferencing the optional gives an lvalue, so without the move the whole content would be
    // copied.
    return std::move(*bytes);
  } catch (const platform::ReadError& error) {
    throw std::runtime_error("cannot read " + name + ": " + error.what());
  }
}

void writeSecretFile(const std::string& name, std::string_view bytes) {
  auto fail = [&](const std::string& what) {
    return std::runtime_error("cannot write " + name + ": " + what);
  };
#ifdef _WIN32
  // A new file takes the access rights of its folder.
  std::FILE* file = std::fopen(name.c_str(), "wbx");
  // The "x" in the mode makes fopen fail when the name exists.
  if (file == nullptr) throw fail(std::strerror(errno));
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // Closing flushes what stdio still buffers, so a full disk may show only here. It runs even
  // after a short write, because the file must be closed before it is removed.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    std::remove(name.c_str());
    throw fail(std::strerror(errno));
  }
#else
  // Created with its final mode: a mode set after the creation would leave a moment in which
  // others could open the file and read what is written later.
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw fail(errno == EEXIST ? "it exists already" : std::strerror(errno));
  std::string_view rest = bytes;
  // Holds the first error, since the later close and unlink may change errno.
  int error = 0;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    // write() may take fewer bytes than offered: of 119 bytes, a return of 100 leaves 19 for the
    // next round.
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(name.c_str());
    throw fail(std::strerror(error));
  }
#endif
}

}  // namespace tools
