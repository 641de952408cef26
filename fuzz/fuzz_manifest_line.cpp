// The manifest as the update pass reads it: the task queue over the whole input, with lines put
// back as the pass does for files it retries, each line's fields, and the names in them.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/check_name.h"
#include "fuzz/checks.h"
#include "text/text.h"
#include "updater/file_task.h"
#include "updater/manifest.h"

namespace {

bool isBlank(char c) { return fuzzcheck::stripSixBlanks(std::string_view(&c, 1)).empty(); }

// text::stripWhiteSpace() gives the part of `text` between the blanks at both ends.
void checkStrip(std::string_view text) {
  const std::string_view stripped = text::stripWhiteSpace(text);
  FUZZ_CHECK(stripped == fuzzcheck::stripSixBlanks(text));
  if (!stripped.empty()) {
    FUZZ_CHECK(stripped.data() >= text.data());
    FUZZ_CHECK(stripped.data() + stripped.size() <= text.data() + text.size());
  }
}

// The fields after the MD5: well-formed values that lie in the line after field 2, or none at
// all once one of them cannot be taken.
void checkFields(std::string_view line, const updater::ManifestLine& fields) {
  if (!fields.md5) FUZZ_CHECK(!fields.size && !fields.sha256 && !fields.problem);
  if (fields.problem) FUZZ_CHECK(!fields.size && !fields.sha256);
  if (fields.size) FUZZ_CHECK(*fields.size <= updater::MAX_LISTED_SIZE);
  if (fields.sha256) {
    FUZZ_CHECK(fields.sha256->size() == 64);
    FUZZ_CHECK(fields.sha256->find_first_not_of("0123456789abcdefABCDEF") ==
               std::string_view::npos);
    const std::size_t at = static_cast<std::size_t>(fields.sha256->data() - line.data());
    FUZZ_CHECK(at > fields.name.size() + 1 + fields.md5->size());
    FUZZ_CHECK(at + fields.sha256->size() <= line.size());
  }
}

void checkLine(std::string_view line) {
  const updater::ManifestLine fields = updater::parseLine(line);
  FUZZ_CHECK(fields.name.data() == line.data());
  FUZZ_CHECK(fields.name.find(',') == std::string_view::npos);
  if (!fields.md5) {
    FUZZ_CHECK(fields.name.size() == line.size());
  } else {
    const std::size_t at = fields.name.size() + 1;
    FUZZ_CHECK(at <= line.size());
    FUZZ_CHECK(line[at - 1] == ',');
    FUZZ_CHECK(fields.md5->data() == line.data() + at);
    FUZZ_CHECK(fields.md5->size() <= line.size() - at);
    FUZZ_CHECK(fields.md5->find(',') == std::string_view::npos);
    const std::size_t end = at + fields.md5->size();
    FUZZ_CHECK(end == line.size() || line[end] == ',');
    checkStrip(*fields.md5);
  }
  checkFields(line, fields);
  checkStrip(line);
  fuzzcheck::checkName(fields.name);
  // The pass's task holds the same fields, the digest stripped, and patches that name an MD5.
  const updater::FileTask task = updater::readTask(line);
  FUZZ_CHECK(task.line() == line && task.name() == fields.name);
  FUZZ_CHECK(task.md5().has_value() == fields.md5.has_value());
  if (task.md5()) FUZZ_CHECK(*task.md5() == text::stripWhiteSpace(*fields.md5));
  FUZZ_CHECK(task.size() == fields.size && task.sha256() == fields.sha256);
  // A check that cannot be read is never dropped: such a line is not worked on.
  FUZZ_CHECK(task.unreadableCheck() == fields.problem.has_value());
  if (fields.problem) FUZZ_CHECK(!task.usable());
  FUZZ_CHECK(task.usable() == (task.usableName() && !fields.problem));
  FUZZ_CHECK(task.offersPatches() == !updater::patchFields(line).empty());
}

// The lines of `bytes` cut after every line feed, from the input's own description.
std::deque<std::string_view> expectedLines(std::string_view bytes) {
  std::deque<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n') {
      lines.push_back(bytes.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < bytes.size()) lines.push_back(bytes.substr(start));
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  updater::TaskQueue queue(input);
  FUZZ_CHECK(queue.empty() == input.empty());

  // The queue runs against a model: the expected lines, then those put back in their order.
  // A line whose first byte is blank, or a digit, is put back, at most twice.
  std::deque<std::string_view> model = expectedLines(input);
  const std::size_t ownLines = model.size();
  std::map<std::size_t, int> putBack;
  std::string firstRound;
  const char* buffer = nullptr;
  for (std::size_t popped = 0; !model.empty(); ++popped) {
    FUZZ_CHECK(!queue.empty());
    const updater::FileTask& task = queue.pop();
    const std::string_view line = task.line();
    const std::string_view expected = model.front();
    model.pop_front();
    FUZZ_CHECK(line == expected);
    FUZZ_CHECK(!line.empty());
    if (buffer == nullptr) buffer = line.data();
    const auto offset = static_cast<std::size_t>(line.data() - buffer);
    FUZZ_CHECK(offset == static_cast<std::size_t>(expected.data() - input.data()));
    const std::size_t lineFeed = line.find('\n');
    FUZZ_CHECK(lineFeed == std::string_view::npos || lineFeed == line.size() - 1);
    if (popped < ownLines) {
      FUZZ_CHECK(lineFeed != std::string_view::npos || popped + 1 == ownLines);
      firstRound += line;
      checkLine(line);
    }
    if ((isBlank(line[0]) || (line[0] >= '0' && line[0] <= '9')) && putBack[offset]++ < 2) {
      queue.pushBack(task);
      model.push_back(expected);
    }
  }
  FUZZ_CHECK(queue.empty());
  FUZZ_CHECK(firstRound == input);
  return 0;
}
