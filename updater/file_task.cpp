/*
 * Turns a manifest's bytes into parsed tasks and serves them as one numbered run of places. The
 * constructor cuts and parses m_bytes up front, and the tasks' views point into that member.
 * Places below m_tasks.size() are the manifest's lines, and later places go through the indices in
 * m_back. pop() and peek() both resolve a place through at(), so they agree on the order.
 */
#include "updater/file_task.h"

#include <algorithm>

#include "conf/text.h"
#include "updater/manifest.h"

namespace updater {

std::optional<PatchField> FileTask::patchFrom(std::string_view local) const {
  if (local.empty() || !md5 || !conf::isLowerHex(*md5, 32) || !size || !sha256 ||
      *size > MAX_PATCHED_BYTES) {
    return std::nullopt;
  }
  const auto found = std::find_if(patches.begin(), patches.end(),
                                  [local](const PatchField& patch) { return patch.from == local; });
  if (found == patches.end()) return std::nullopt;
  return *found;
}

FileTask readTask(std::string_view line) {
  const ManifestLine fields = parseLine(line);
  FileTask task;
  task.line = line;
  task.name = fields.name;
  if (fields.md5) task.md5 = conf::stripWhiteSpace(*fields.md5);
  task.size = fields.size;
  task.sha256 = fields.sha256;
  if (fields.md5) task.patches = patchFields(line);
  task.usableName = !nameProblem(fields.name);
  return task;
}

bool matchesLine(const FileTask& task, const Content& content) {
  return task.md5 && content.md5 == *task.md5 && (!task.size || content.size == *task.size) &&
         (!task.sha256 || content.sha256 == *task.sha256);
}

TaskQueue::TaskQueue(std::string bytes) : m_bytes(std::move(bytes)) {
  std::string_view rest = m_bytes;
  while (!rest.empty()) m_tasks.push_back(readTask(conf::takeLine(rest)));
}

const FileTask& TaskQueue::at(std::size_t place) const {
  // With 3 lines and m_back holding {1}, place 3 is m_back[0], so it gives the second line again.
  return place < m_tasks.size() ? m_tasks[place] : m_tasks[m_back[place - m_tasks.size()]];
}

const FileTask& TaskQueue::pop() { return at(m_taken++); }

void TaskQueue::pushBack(const FileTask& task) {
  // The index comes from the address, so `task` must be the element of m_tasks itself, as pop()
  // returns it, not a copy.
  m_back.push_back(static_cast<std::size_t>(&task - m_tasks.data()));
}

const FileTask* TaskQueue::peek(Position& place) const {
  place.at = std::max(place.at, m_taken);
  if (place.at >= m_tasks.size() + m_back.size()) return nullptr;
  return &at(place.at++);
}

}  // namespace updater
