// What the update pass has done so far, which several of its steps go by.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace updater {

struct PassRecord {
  std::map<std::string, int, std::less<>> attempts;  // downloads per name in this pass
  std::set<std::string> placed;                      // plain names placed in this pass
  std::uint64_t writes = 0;                          // files the pass has written
  // By plain name: the source (with mirrors) whose download of the file failed its line's check
  // last; the next attempt tries it last.
  std::map<std::string, std::size_t> failedFrom;

  int attemptsOf(std::string_view name) const {
    const auto found = attempts.find(name);
    return found == attempts.end() ? 0 : found->second;
  }
};

// The name with "." components and repeated separators taken out: "./a//b" is "a/b".
std::string plainName(std::string_view name);

}  // namespace updater
