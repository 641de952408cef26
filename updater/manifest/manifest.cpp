#include "updater/manifest/manifest.h"

#include <algorithm>
#include <iterator>

#include "platform/names.h"
#include "text/text.h"
#include "updater/digests/digest.h"

namespace updater {

namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool staysInUrl(char c) {
  static constexpr std::string_view OTHERS = "-._~!$&'()*+,;=:@/";
  return isAsciiLetter(c) || (c >= '0' && c <= '9') || OTHERS.find(c) != std::string_view::npos;
}

std::string inQuotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

constexpr std::size_t SHA256_DIGITS = 64;

// Whether `text` is `digits` hexadecimal digits, of either case.
bool isHex(std::string_view text, std::size_t digits) {
  return text.size() == digits && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// How a known field is read and named in a reason. To read another field: a value of
// ManifestField, a member of ManifestLine and a row of FIELD_RULES, in the order of the values.
struct FieldRule {
  ManifestField field;
  std::string_view key;
  std::string_view what;  // "... has a bad WHAT \"VALUE\"WANTED"
  std::string_view wanted;
  // Reads a value into its member of `line`; false when the value is malformed.
  bool (*read)(std::string_view value, ManifestLine& line);
};

constexpr FieldRule FIELD_RULES[] = {
    {ManifestField::Size, "size", "size", "",
     [](std::string_view value, ManifestLine& line) {
       line.size = text::parseDecimal(value, MAX_LISTED_SIZE);
       return line.size.has_value();
     }},
    {ManifestField::Sha256, "sha256", "SHA-256", " (64 hexadecimal digits wanted)",
     [](std::string_view value, ManifestLine& line) {
       if (!isHex(value, SHA256_DIGITS)) return false;
       line.sha256 = value;
       return true;
     }},
};

constexpr bool rowsInFieldOrder() {
  for (std::size_t i = 0; i < std::size(FIELD_RULES); ++i) {
    if (static_cast<std::size_t>(FIELD_RULES[i].field) != i) return false;
  }
  return true;
}
static_assert(rowsInFieldOrder(), "the rows of FIELD_RULES follow the values of ManifestField");

const FieldRule& ruleOf(ManifestField field) {
  return FIELD_RULES[static_cast<std::size_t>(field)];
}

// Reads one field after field 2, stripped of white space, into `line`; `seen` has a bit for
// every known field read before. Returns why the field cannot be taken, if it cannot.
std::optional<FieldProblem> readField(std::string_view field, ManifestLine& line, unsigned& seen) {
  for (const FieldRule& rule : FIELD_RULES) {
    if (!field.starts_with(rule.key) || field.size() == rule.key.size() ||
        field[rule.key.size()] != '=') {
      continue;
    }
    const unsigned bit = 1u << static_cast<unsigned>(rule.field);
    if ((seen & bit) != 0) return FieldProblem{rule.field, true, {}};
    seen |= bit;
    const std::string_view value = field.substr(rule.key.size() + 1);
    if (!rule.read(value, line)) return FieldProblem{rule.field, false, value};
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

ManifestLine parseLine(std::string_view line) {
  ManifestLine parsed;
  const std::size_t first = line.find(',');
  parsed.name = line.substr(0, first);
  if (first == std::string_view::npos) return parsed;
  std::string_view rest = line.substr(first + 1);
  const std::size_t second = rest.find(',');
  parsed.md5 = rest.substr(0, second);
  if (second == std::string_view::npos) return parsed;
  rest.remove_prefix(second + 1);
  unsigned seen = 0;
  for (;;) {
    const std::size_t comma = rest.find(',');
    if (std::optional<FieldProblem> problem =
            readField(text::stripWhiteSpace(rest.substr(0, comma)), parsed, seen)) {
      ManifestLine refused;
      refused.name = parsed.name;
      refused.md5 = parsed.md5;
      refused.problem = problem;
      return refused;
    }
    if (comma == std::string_view::npos) return parsed;
    rest.remove_prefix(comma + 1);
  }
}

std::string describeProblem(const ManifestLine& line) {
  const FieldProblem& problem = *line.problem;
  const FieldRule& rule = ruleOf(problem.field);
  const std::string start = "the line of " + inQuotes(line.name);
  if (problem.repeated) return start + " repeats " + std::string(rule.key) + "=";
  return start + " has a bad " + std::string(rule.what) + " " + inQuotes(problem.value) +
         std::string(rule.wanted);
}

std::string formatFileLine(std::string_view name, const FileDigests& digests) {
  return std::string(name) + "," + digests.md5 + ",size=" + std::to_string(digests.size) +
         ",sha256=" + digests.sha256 + "\n";
}

bool isUnsafeName(std::string_view name) {
  if (name.empty()) return false;
  if (name[0] == '/' || name[0] == '\\') return true;
  if (name.size() >= 2 && isAsciiLetter(name[0]) && name[1] == ':') return true;
  while (true) {
    const std::size_t separator = name.find_first_of("/\\");
    if (name.substr(0, separator) == "..") return true;
    if (separator == std::string_view::npos) return false;
    name.remove_prefix(separator + 1);
  }
}

std::optional<std::string_view> nameProblem(std::string_view name) {
  if (name.empty()) return "the name is empty";
  if (name.size() > MAX_NAME_BYTES) return "the name is longer than 4096 bytes";
  if (std::any_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
      })) {
    return "the name holds a control character";
  }
  if (isUnsafeName(name)) return "the name reaches outside the game directory";
  // Field 1 of a manifest line ends at its first comma: only a name the tool is asked about can
  // hold one.
  if (name.find(',') != std::string_view::npos)
    return "a comma ends the name field of the manifest";
  // "a\b" is a file in a folder on Windows and a file of its own elsewhere: releases name their
  // folders with "/" alone, and the pass never asks for such a name.
  if (name.find('\\') != std::string_view::npos) {
    return "\"\\\" separates folders on some systems and not on others";
  }
  std::string_view rest = name;
  for (;;) {
    const std::size_t separator = rest.find_first_of("/\\");
    const std::string_view component = rest.substr(0, separator);
    if (component.size() > MAX_COMPONENT_BYTES) {
      return "a part of the name is longer than 255 bytes";
    }
    if (separator == std::string_view::npos) {
      if (component.empty() || component == "." || component == "..") {
        return "the name does not name a file";
      }
      break;
    }
    rest.remove_prefix(separator + 1);
  }
  if (!platform::isNameUsableHere(name)) return "this system cannot hold a file of that name";
  return std::nullopt;
}

std::string encodeForUrl(std::string_view name) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(name.size());
  for (const char c : name) {
    if (staysInUrl(c)) {
      encoded += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      encoded += '%';
      encoded += DIGITS[byte >> 4];
      encoded += DIGITS[byte & 0x0f];
    }
  }
  return encoded;
}

}  // namespace updater
