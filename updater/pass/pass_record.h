// What the update pass has done so far, which several of its steps go by.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

struct PassRecord {
  std::map<std::string, int, std::less<>> attempts;  // downloads per name in this pass
  std::set<std::string> placed;                      // plain names placed in this pass
  std::uint64_t writes = 0;                          // files the pass has written
  // By plain name: the sources (with mirrors) whose downloads of the file failed its line's
  // check, the latest failure last (pullkit::putLast); the next attempt tries them last, in
  // that order, so that it goes to a source not known to be wrong first.
  std::map<std::string, std::vector<std::size_t>> failedFrom;

  int attemptsOf(std::string_view name) const {
    const auto found = attempts.find(name);
    return found == attempts.end() ? 0 : found->second;
  }
};

// The name with "." components and repeated separators taken out: "./a//b" is "a/b".
std::string plainName(std::string_view name);

}  // namespace updater
