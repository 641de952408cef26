// The pass's model of a manifest: every line parsed once, when the manifest is taken in, into a
// file task that travels through the pass; and the queue of those tasks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/patch_field.h"

namespace updater {

// One manifest line as the pass works with it. Every view points into the manifest's bytes.
struct FileTask {
  std::string_view line;  // the whole line, line end included
  std::string_view name;  // field 1, byte for byte
  // Field 2 without white space at its ends, the digest the file must have; none when the line
  // has no comma (the pass then skips it).
  std::optional<std::string_view> md5;
  std::optional<std::uint64_t> size;       // a well-formed "size=N"
  std::optional<std::string_view> sha256;  // a well-formed "sha256=HEX"
  std::vector<PatchField> patches;         // well-formed "patch=" fields, in the line's order
  bool usableName = false;  // the name passes nameProblem(): the pass may read and write it

  // Whether a download can be checked beyond its MD5: the line gives a size or a SHA-256.
  bool checked() const noexcept { return size || sha256; }
  // The patch that makes this file from the content of MD5 `local`, when the line says enough
  // to check what it makes (a well-formed MD5, its size and SHA-256) and both contents are
  // small enough for a patch; none otherwise.
  std::optional<PatchField> patchFrom(std::string_view local) const;
};

// Parses one manifest line. Malformed fields after the MD5 count as absent (see parseLine).
FileTask readTask(std::string_view line);

// What a download or a rebuilt file holds, to be judged against its line.
struct Content {
  std::string_view md5;
  std::string_view sha256;  // empty when it was not computed
  std::uint64_t size = 0;
};

// Whether `content` is what the line lists: its MD5, and its size and SHA-256 where the line
// gives them. The one rule for placing a checked download.
bool matchesLine(const FileTask& task, const Content& content);

// The pass's queue: first the manifest's lines in order, cut after every line feed (each keeps
// its line end; a last line without one is a line too), then the tasks put back, in the order
// they were put back. The tasks live as long as the queue, at fixed addresses.
class TaskQueue {
 public:
  explicit TaskQueue(std::string bytes);
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  bool empty() const noexcept { return m_taken == m_tasks.size() + m_back.size(); }
  // Takes the task at the front. Only when not empty.
  const FileTask& pop();
  // Puts a task taken from this queue back at the end.
  void pushBack(const FileTask& task);

  // A place in the queue's order, for looking ahead without taking: it starts at the front and
  // stays behind the front as tasks are taken.
  struct Position {
    std::size_t at = 0;
    bool before(const Position& other) const noexcept { return at < other.at; }
  };
  // The task at `at`, moving `at` past it; none when `at` has reached the end of the queue.
  const FileTask* peek(Position& at) const;
  // Every line the manifest has, in its order, taken or not.
  const std::vector<FileTask>& lines() const noexcept { return m_tasks; }
  // The manifest's bytes.
  std::string_view bytes() const noexcept { return m_bytes; }

 private:
  const FileTask& at(std::size_t place) const;

  std::string m_bytes;
  std::vector<FileTask> m_tasks;
  std::vector<std::size_t> m_back;  // indices into m_tasks, in the order they were put back
  std::size_t m_taken = 0;          // places taken from the front
};

}  // namespace updater
