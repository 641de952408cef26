// brannix-manifest [--serial N] [--expires DAYS] DIR: writes the version manifest of a release
// directory to standard output: the release line "#brannix serial=N expires=..." and one
// "name,md5,size=N,sha256=HEX" line per regular file under DIR (the manifest "version.dat" and
// its signature at its top excepted), names relative to DIR with "/" separators, sorted by
// their bytes. It refuses names the launcher would skip or could not fetch, so a release never
// ships a file nobody gets.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "UPDATER_CLIENT/manifest.h"
#include "UPDATER_CLIENT/release.h"
#include "tools/tool_support.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* USAGE =
    "usage: brannix-manifest [--serial N] [--expires DAYS] DIR > manifest.tmp\n"
    "Writes the manifest of the release directory DIR (version.dat) to standard output: a\n"
    "release line and one name,md5,size=N,sha256=HEX line per file.\n"
    "  --serial N      the release's serial number (default: the UTC time as YYYYMMDDHHMMSS);\n"
    "                  signed launchers refuse a release with a lower serial than their last\n"
    "  --expires DAYS  signed launchers refuse the manifest DAYS days from now (default: never)\n";

// Longest expiry --expires takes, in days.
constexpr std::uint64_t MAX_EXPIRY_DAYS = 36'600;

std::uint64_t timeSerial(std::chrono::sys_seconds now) {
  std::string digits;
  for (const char c : updater::formatUtc(now)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return std::stoull(digits);
}

std::optional<std::uint64_t> number(const std::string& text, std::uint64_t max) {
  if (text.empty() || text.size() > 19 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const std::uint64_t value = std::stoull(text);
  return value <= max ? std::optional(value) : std::nullopt;
}

// Why the launcher could not handle this manifest name, or empty when it can.
std::string problemWith(const std::string& name) {
  if (name.find(',') != std::string::npos) return "a comma ends the name field of the manifest";
  if (name.find('\\') != std::string::npos) return "the launcher reads \"\\\" as a separator";
  if (const auto problem = updater::nameProblem(name)) return std::string(*problem);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const tools::CommandLine command(argc, argv, USAGE);
  if (command.helpRequested()) return command.help();
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  updater::ReleaseInfo release{timeSerial(now), std::nullopt};
  std::optional<fs::path> dir;
  const std::vector<std::string>& args = command.arguments();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--serial" || arg == "--expires") {
      if (i + 1 == args.size()) return command.usageError(arg + " wants a value");
      const std::string& value = args[++i];
      if (arg == "--serial") {
        const std::optional<std::uint64_t> serial = number(value, UINT64_MAX);
        if (!serial) return command.usageError("--serial wants a decimal number, not " + value);
        release.serial = *serial;
      } else {
        const std::optional<std::uint64_t> days = number(value, MAX_EXPIRY_DAYS);
        if (!days || *days == 0) {
          return command.usageError("--expires wants a number of days from 1 to " +
                                    std::to_string(MAX_EXPIRY_DAYS) + ", not " + value);
        }
        release.expires = now + std::chrono::days(*days);
      }
    } else if (arg.starts_with("-")) {
      return command.usageError("unknown option " + arg);
    } else if (dir) {
      return command.usageError("more than one directory");
    } else {
      dir = arg;
    }
  }
  if (!dir) return command.usageError("no release directory");
  const fs::path root = *dir;
  std::error_code error;
  if (!fs::is_directory(root, error)) {
    return command.usageError(root.string() + " is not a directory");
  }

  std::vector<std::string> names;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::end(it);
       it.increment(error)) {
    if (!it->is_regular_file()) continue;
    std::string name = it->path().lexically_relative(root).generic_string();
    if (name != "version.dat" && name != "version.dat.sig") names.push_back(std::move(name));
  }
  if (error) {
    std::cerr << "brannix-manifest: cannot list " << root.string() << ": " << error.message()
              << "\n";
    return 1;
  }
  std::sort(names.begin(), names.end());

  bool refused = false;
  for (const std::string& name : names) {
    if (std::string problem = problemWith(name); !problem.empty()) {
      std::cerr << "brannix-manifest: cannot list \"" << name << "\": " << problem << "\n";
      refused = true;
    }
  }
  if (refused) return 1;

  std::string manifest = updater::formatReleaseLine(release);
  try {
    for (const std::string& name : names) {
      manifest += updater::formatFileLine(name, updater::fileDigests((root / name).string()));
    }
  } catch (const std::exception& e) {
    std::cerr << "brannix-manifest: " << e.what() << "\n";
    return 1;
  }
  std::cout << manifest << std::flush;
  return std::cout ? 0 : 1;
}
