#include "fuzz/check_name.h"

#include <curl/curl.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/checks.h"
#include "platform/names.h"
#include "updater/digests/digest.h"
#include "updater/manifest/listed_file.h"
#include "updater/manifest/manifest.h"

namespace fuzzcheck {

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}
bool isUrlPathByte(char c) {
  return isAsciiLetter(c) || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
}
int upperHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The parts of a name between "/" and "\" separators, empty ones included.
std::vector<std::string_view> componentsOf(std::string_view name) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t separator = name.find_first_of("/\\");
    parts.push_back(name.substr(0, separator));
    if (separator == std::string_view::npos) return parts;
    name.remove_prefix(separator + 1);
  }
}

// The name rules, read from their description rather than from the launcher's check: a name is
// refused when empty, longer than 4096 bytes, holding a control byte, a comma or a "\", starting
// with a separator or a drive letter and a colon, with a ".." component or one longer than 255
// bytes, or when its last component is empty (it ends in a separator) or ".".
bool takenByTheRules(std::string_view name) {
  if (name.empty() || name.size() > 4096) return false;
  for (const char c : name) {
    if (isControl(c) || c == ',' || c == '\\') return false;
  }
  if (isSeparator(name[0])) return false;
  if (name.size() >= 2 && isAsciiLetter(name[0]) && name[1] == ':') return false;
  const std::vector<std::string_view> parts = componentsOf(name);
  for (const std::string_view part : parts) {
    if (part == ".." || part.size() > 255) return false;
  }
  return !parts.back().empty() && parts.back() != ".";
}

void checkStaysInside(std::string_view name) {
  FUZZ_CHECK(!name.empty());
  FUZZ_CHECK(name.size() <= 4096);
  for (const char c : name) FUZZ_CHECK(!isControl(c) && c != ',' && c != '\\');
  FUZZ_CHECK(!isSeparator(name[0]));
  FUZZ_CHECK(!(name.size() >= 2 && isAsciiLetter(name[0]) && name[1] == ':'));
  FUZZ_CHECK(!updater::isUnsafeName(name));

  // Walking the components from the game directory never climbs above it and ends below it.
  long depth = 0;
  for (const std::string_view part : componentsOf(name)) {
    FUZZ_CHECK(part.size() <= 255);
    FUZZ_CHECK(part != "..");
    if (part.empty() || part == ".") continue;
    ++depth;
  }
  FUZZ_CHECK(depth >= 1);

  // The same through the standard library's lexical resolution.
  std::string slashed(name);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  const std::filesystem::path root = "/game";
  const std::filesystem::path resolved = (root / slashed).lexically_normal();
  const std::filesystem::path inside = resolved.lexically_relative(root);
  FUZZ_CHECK(!inside.empty());
  FUZZ_CHECK(inside != ".");
  FUZZ_CHECK(*inside.begin() != "..");
  FUZZ_CHECK(resolved.has_filename());
}

void checkEncoding(std::string_view name, const std::string& encoded) {
  FUZZ_CHECK(encoded.find_first_of("?#") == std::string::npos);
  std::string decoded;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      FUZZ_CHECK(isUrlPathByte(encoded[i]));
      decoded += encoded[i];
      continue;
    }
    FUZZ_CHECK(i + 2 < encoded.size());
    const int high = upperHexValue(encoded[i + 1]);
    const int low = upperHexValue(encoded[i + 2]);
    FUZZ_CHECK(high >= 0 && low >= 0);
    const char byte = static_cast<char>(high * 16 + low);
    // Only bytes that cannot stand in a path are encoded.
    FUZZ_CHECK(!isUrlPathByte(byte));
    decoded += byte;
    i += 2;
  }
  FUZZ_CHECK(decoded == name);
}

struct CurlUrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

// One part of a parsed address; nothing when libcurl reports the part missing.
std::optional<std::string> partOf(const CurlUrl& url, CURLUPart what) {
  char* text = nullptr;
  if (curl_url_get(url.get(), what, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string part(text);
  curl_free(text);
  return part;
}

CurlUrl parsed(const std::string& address) {
  CurlUrl url(curl_url());
  FUZZ_CHECK(url != nullptr);
  FUZZ_CHECK(curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) == CURLUE_OK);
  return url;
}

// The default base address and one with a longer path over https.
const std::vector<std::string>& bases() {
  static const std::vector<std::string> all = {
      "http://127.0.0.1:8780/downloads/", "https://updates.example.org:8443/talvori/downloads/"};
  return all;
}

void checkUnderBase(const std::string& encoded) {
  for (const std::string& base : bases()) {
    const CurlUrl expected = parsed(base);
    const CurlUrl joined = parsed(base + encoded);  // as the settings join a remote file's address
    FUZZ_CHECK(partOf(joined, CURLUPART_SCHEME) == partOf(expected, CURLUPART_SCHEME));
    FUZZ_CHECK(partOf(joined, CURLUPART_HOST) == partOf(expected, CURLUPART_HOST));
    FUZZ_CHECK(partOf(joined, CURLUPART_PORT) == partOf(expected, CURLUPART_PORT));
    FUZZ_CHECK(!partOf(joined, CURLUPART_USER) && !partOf(joined, CURLUPART_PASSWORD));
    FUZZ_CHECK(!partOf(joined, CURLUPART_QUERY));
    FUZZ_CHECK(!partOf(joined, CURLUPART_FRAGMENT));
    const std::optional<std::string> basePath = partOf(expected, CURLUPART_PATH);
    const std::optional<std::string> path = partOf(joined, CURLUPART_PATH);
    FUZZ_CHECK(basePath && path);
    FUZZ_CHECK(path->size() > basePath->size());
    FUZZ_CHECK(path->compare(0, basePath->size(), *basePath) == 0);
  }
}

// The line the manifest tool writes for a name it lists is, in the pass, a task it works on,
// with that name and the checks written.
void checkToolLine(std::string_view name) {
  updater::FileDigests digests;
  digests.size = name.size() * 977;
  digests.md5 = std::string(32, 'a');
  digests.sha256 = std::string(64, 'b');
  const std::string line = updater::formatFileLine(name, digests);
  const updater::ListedFile task = updater::readListedFile(line);
  FUZZ_CHECK(task.usable());
  FUZZ_CHECK(task.name() == name);
  FUZZ_CHECK(task.md5() == digests.md5);
  FUZZ_CHECK(task.size() == digests.size);
  FUZZ_CHECK(task.sha256() == digests.sha256);
}

}  // namespace

void checkName(std::string_view name) {
  const std::optional<std::string_view> problem = updater::nameProblem(name);
  if (problem) {
    FUZZ_CHECK(!problem->empty());
    // Nothing is refused that the rules take, unless this system cannot hold it.
    FUZZ_CHECK(!takenByTheRules(name) || !platform::isNameUsableHere(name));
  } else {
    FUZZ_CHECK(takenByTheRules(name));
    checkStaysInside(name);
    checkToolLine(name);
  }
  const std::string encoded = updater::encodeForUrl(name);
  checkEncoding(name, encoded);
  if (!problem) checkUnderBase(encoded);
}

}  // namespace fuzzcheck
