// The manifest as the update pass reads it: the task queue over the whole input, with lines put
// back as the pass does for files it retries, each line's fields, and the names in them.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check_name.h"
#include "fuzz/checks.h"
#include "text/text.h"
#include "updater/manifest/listed_file.h"
#include "updater/manifest/manifest.h"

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

// The checks the fields after the MD5 declare, read apart from the launcher: a field whose text,
// blanks stripped, begins with "size=" or "sha256=" declares that check, whatever its value.
struct Declared {
  bool unreadable = false;  // a declared value that cannot be read, or a check declared twice
  std::optional<std::uint64_t> size;
  std::optional<std::string_view> sha256;
  bool any = false;  // a size= or sha256= field, readable or not
};

// Whether `digits` is a decimal number of at most 2^62 (4611686018427387904).
std::optional<std::uint64_t> sizeValue(std::string_view digits) {
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  constexpr std::string_view MOST = "4611686018427387904";
  if (digits.size() > MOST.size() || (digits.size() == MOST.size() && digits > MOST)) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value;
}

Declared declaredChecks(std::string_view line) {
  Declared declared;
  std::size_t comma = line.find(',');
  if (comma != std::string_view::npos) comma = line.find(',', comma + 1);
  while (comma != std::string_view::npos) {
    const std::size_t next = line.find(',', comma + 1);
    const std::string_view field =
        fuzzcheck::stripSixBlanks(line.substr(comma + 1, next - std::min(next, comma + 1)));
    comma = next;
    if (field.starts_with("size=")) {
      declared.any = true;
      const std::optional<std::uint64_t> value = sizeValue(field.substr(5));
      declared.unreadable = declared.unreadable || declared.size || !value;
      declared.size = value;
    } else if (field.starts_with("sha256=")) {
      declared.any = true;
      const std::string_view value = field.substr(7);
      const bool hex = value.size() == 64 &&
                       value.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
      declared.unreadable = declared.unreadable || declared.sha256 || !hex;
      declared.sha256 = value;
    }
  }
  return declared;
}

std::string lowerCase(std::string_view hex) {
  std::string lower(hex);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// A line that declares a check which cannot be read is never worked on, and no content matches
// it; a usable line checked by its MD5 alone declares no other check; a usable line is matched by
// exactly the content it declares, its SHA-256 in either case.
void checkDeclared(std::string_view line, const updater::ManifestLine& fields,
                   const updater::ListedFile& task) {
  const Declared declared = declaredChecks(line);
  FUZZ_CHECK(fields.problem.has_value() == declared.unreadable);
  if (declared.unreadable) {
    FUZZ_CHECK(!task.usable() && task.unreadableCheck());
    // The line standard error names for it.
    FUZZ_CHECK(updater::describeProblem(fields).starts_with("the line of \"" +
                                                            std::string(fields.name) + "\" "));
  } else {
    FUZZ_CHECK(fields.size == declared.size);
    FUZZ_CHECK(fields.sha256 == declared.sha256);
  }
  if (task.usable() && !task.checked()) FUZZ_CHECK(!declared.any);
  if (!task.md5()) return;
  const std::string sha256 = declared.sha256 ? lowerCase(*declared.sha256) : std::string(64, '0');
  const std::uint64_t size = declared.size.value_or(line.size());
  const updater::Content declaredContent{*task.md5(), sha256, size};
  FUZZ_CHECK(updater::matchesLine(task, declaredContent) == !declared.unreadable);
  if (declared.unreadable) return;
  if (declared.size) {
    FUZZ_CHECK(!updater::matchesLine(task, {*task.md5(), sha256, size + 1}));
    FUZZ_CHECK(!updater::matchesLine(task, {*task.md5(), sha256, size - 1}));
  }
  if (declared.sha256) {
    std::string other = sha256;
    other[line.size() % 64] = other[line.size() % 64] == '0' ? '1' : '0';
    FUZZ_CHECK(!updater::matchesLine(task, {*task.md5(), other, size}));
    // A download whose SHA-256 was not computed never passes for one that declares it.
    FUZZ_CHECK(!updater::matchesLine(task, {*task.md5(), {}, size}));
    FUZZ_CHECK(updater::matchesLine(task, {*task.md5(), std::string(*declared.sha256), size}));
  }
  const std::string otherMd5 = std::string(*task.md5()) + "0";
  FUZZ_CHECK(!updater::matchesLine(task, {otherMd5, sha256, size}));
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
  const updater::ListedFile task = updater::readListedFile(line);
  FUZZ_CHECK(task.line() == line && task.name() == fields.name);
  FUZZ_CHECK(task.md5().has_value() == fields.md5.has_value());
  if (task.md5()) FUZZ_CHECK(*task.md5() == text::stripWhiteSpace(*fields.md5));
  FUZZ_CHECK(task.size() == fields.size && task.sha256() == fields.sha256);
  // A check that cannot be read is never dropped: such a line is not worked on.
  FUZZ_CHECK(task.unreadableCheck() == fields.problem.has_value());
  if (fields.problem) FUZZ_CHECK(!task.usable());
  FUZZ_CHECK(task.usable() == (task.usableName() && !fields.problem));
  FUZZ_CHECK(task.offersPatches() == !updater::patchFields(line).empty());
  checkDeclared(line, fields, task);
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
  updater::FileQueue queue(input);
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
    const updater::ListedFile& task = queue.pop();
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
