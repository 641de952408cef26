// brannix-manifest [--serial N] [--expires DAYS] [--previous OLD_DIR]... DIR: writes the version
// manifest of a release directory to standard output: the release line "#brannix serial=N
// expires=..." and one "name,md5,size=N,sha256=HEX" line per regular file under DIR (the manifest
// "version.dat", the server list "servers.dat", their signatures, the patch folder and the block
// folder at its top excepted), names relative to DIR with "/" separators, sorted by their bytes.
// A file of at least 1 MiB gets a block index in the block folder, named by its SHA-256, and a
// "blocks=" field on its line (see updater/manifest/block_index.h). With --previous, a
// file whose content differs from the file of the same name in an earlier release gets a patch
// from that content into the patch folder, and a "patch=" field on its line, when the patch is
// worth it; each patch made is named on standard error with its size. It refuses names the
// launcher would skip or could not fetch, so a release never ships a file nobody gets, and links
// that lead out of DIR, so it never ships what lies outside. Entries that are neither files nor
// folders are skipped and named on standard error; none of them is ever opened. A serial not in
// the default's form, or more than a year ahead, is warned about on standard error, and so is a
// release without an expiry or expiring more than 60 days ahead (30 days unless --expires says).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "names/names.h"
#include "platform/files.h"
#include "platform/names.h"
#include "platform/reading.h"
#include "settings/limits.h"
#include "text/text.h"
#include "tools/block_files.h"
#include "tools/tool_support.h"
#include "updater/digests/digest.h"
#include "updater/manifest/block_index.h"
#include "updater/manifest/manifest.h"
#include "updater/manifest/release.h"
#include "updater/manifest/release_line.h"
#include "updater/pass/patch.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* USAGE =
    "usage: brannix-manifest [--serial N] [--expires DAYS] [--previous OLD_DIR]... DIR\n"
    "                        > manifest.tmp\n"
    "Writes the manifest of the release directory DIR (version.dat) to standard output: a\n"
    "release line and one name,md5,size=N,sha256=HEX line per file; a file of at least 1 MiB\n"
    "gets a block index in DIR/brannix-blocks/ and a blocks=SIZE:SHA256 field on its line.\n"
    "  --serial N      the release's serial number (default: the UTC time as YYYYMMDDHHMMSS);\n"
    "                  signed launchers refuse a release with a lower serial than their last,\n"
    "                  and another release with the same serial; a warning on standard error\n"
    "                  when N is not of that form or lies more than a year ahead\n"
    "  --expires DAYS  signed launchers refuse the manifest DAYS days from now (default: 30;\n"
    "                  \"never\" for none); launchers that have mirrors refuse a release\n"
    "                  without an expiry or expiring more than 60 days ahead (a warning on\n"
    "                  standard error), so that a mirror that stops updating cannot hold them\n"
    "                  on an old release\n"
    "  --previous OLD_DIR\n"
    "                  an earlier release (the option repeats, one per release): each file\n"
    "                  whose content there differs gets a patch from it in DIR/brannix-patches/\n"
    "                  and a patch=FROM_MD5:SIZE:SHA256 field on its line, when the patch is\n"
    "                  under half the file's size (files under 2 GiB only)\n";

// Longest expiry --expires takes, in days, and the expiry without it.
constexpr std::uint64_t MAX_EXPIRY_DAYS = 36'600;
constexpr std::chrono::days DEFAULT_EXPIRY{30};

std::uint64_t timeSerial(std::chrono::sys_seconds now) {
  std::string digits;
  for (const char c : updater::formatUtc(now)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return *text::parseDecimal(digits);
}

// `name` in double quotes, control bytes shown as \xNN so that a report cannot steer the
// operator's terminal.
std::string inQuotes(std::string_view name) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text = "\"";
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      text += "\\x";
      text += DIGITS[byte >> 4];
      text += DIGITS[byte & 0xf];
    } else {
      text += c;
    }
  }
  return text + "\"";
}

// What the walk says about an entry it does not list. A refusal stops the manifest; a skip is
// only told.
struct Report {
  std::string name;
  std::string reason;
  bool refused = false;
};

// What a release directory holds: the names of its files, and the reports on everything else.
struct Listing {
  std::vector<std::string> files;
  std::vector<Report> reports;
};

// Whether the entry `name` (relative to the release directory) is one the release publishes
// beside its game files and never lists: the manifest, the server list and their signatures at
// the top. Listed, the server list would be a game file that the launcher's own copy (written
// with the system's line ends) never matches. The patch and block folders are left out by the
// walk itself.
bool publishedBeside(std::string_view name) {
  for (const std::string_view file : {names::MANIFEST_FILE, names::SERVER_LIST_FILE}) {
    if (name == file ||
        (name.starts_with(file) && name.substr(file.size()) == names::SIGNATURE_SUFFIX)) {
      return true;
    }
  }
  return false;
}

// What an entry of this type, which is neither a file nor a folder, is.
std::string whatItIs(fs::file_type type) {
  switch (type) {
    case fs::file_type::fifo:
      return "a FIFO";
    case fs::file_type::socket:
      return "a socket";
    case fs::file_type::character:
      return "a character device";
    case fs::file_type::block:
      return "a block device";
    default:
      return "neither a regular file nor a folder";
  }
}

// Whether `path` is `root` or lies under it; both are canonical.
bool isWithin(const fs::path& path, const fs::path& root) {
  const fs::path relative = path.lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

// Walks the release directory `root` by the types of its entries, without following links to
// folders and without opening anything. A regular file, or a link to one inside `root`, is a
// file to list. A link that cannot be followed, a link to a folder inside `root` and every
// entry that is neither a file nor a folder are skipped; a link that leads outside `root` is
// refused. The entries publishedBeside() names and the patch and block folders at the top are left
// out whatever they are. Files and reports come in name order. Throws fs::filesystem_error when a
// folder cannot be listed.
Listing listRelease(const fs::path& root) {
  const fs::path home = fs::canonical(root);
  Listing listing;
  auto report = [&](std::string name, std::string reason, bool refused) {
    listing.reports.push_back({std::move(name), std::move(reason), refused});
  };
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::end(it);
       it.increment(error)) {
    const fs::path& path = it->path();
    std::string name = path.lexically_relative(root).generic_string();
    if (publishedBeside(name)) continue;
    if (name == updater::PATCH_FOLDER || name == updater::BLOCK_FOLDER) {
      it.disable_recursion_pending();
      continue;
    }
    fs::file_type type = it->symlink_status(error).type();
    if (error) break;
    std::string link;
    if (type == fs::file_type::symlink) {
      std::error_code unread;
      link = "a link to " + inQuotes(fs::read_symlink(path, unread).string());
      std::error_code unresolved;
      const fs::path target = fs::canonical(path, unresolved);
      if (unresolved) {
        report(std::move(name), link + " that cannot be followed: " + unresolved.message(), false);
        continue;
      }
      if (!isWithin(target, home)) {
        report(std::move(name), link + ", which leads outside the release directory", true);
        continue;
      }
      type = fs::status(target, error).type();
      if (error) break;
      if (type == fs::file_type::directory) {
        report(std::move(name),
               link +
                   ", a folder inside the release directory whose files are listed under "
                   "their own names",
               false);
        continue;
      }
    }
    if (type == fs::file_type::regular) {
      listing.files.push_back(std::move(name));
    } else if (type != fs::file_type::directory) {
      report(std::move(name), link.empty() ? whatItIs(type) : link + ", " + whatItIs(type), false);
    }
  }
  if (error) throw fs::filesystem_error("cannot list", root, error);
  std::sort(listing.files.begin(), listing.files.end());
  std::sort(listing.reports.begin(), listing.reports.end(),
            [](const Report& a, const Report& b) { return a.name < b.name; });
  return listing;
}

// Makes the patches of the file `name` of the release `root` (whose digests are `now`) from the
// files of the same name in the earlier releases, and returns their fields for its line: one
// per old content, when the patch is under half the new size. The patches go to
// root/PATCH_FOLDER; each one kept is named on standard error as it is made. Throws what
// reading, digesting and writing throw, and PatchError.
std::string patchFields(const tools::CommandLine& command, const fs::path& root,
                        const std::string& name, const updater::FileDigests& now,
                        const std::vector<fs::path>& previous) {
  std::string fields;
  if (now.size > updater::MAX_PATCHED_BYTES) return fields;
  std::vector<std::string> done{now.md5};
  std::optional<platform::FileReader> newReader;
  std::optional<platform::MappedFile> newBytes;
  for (const fs::path& earlier : previous) {
    const std::string oldName = (earlier / name).string();
    std::optional<platform::FileReader> oldReader = platform::FileReader::open(oldName);
    if (!oldReader || oldReader->stamp().size > updater::MAX_PATCHED_BYTES) continue;
    const std::string oldMd5 = updater::md5sum(oldName);
    if (std::find(done.begin(), done.end(), oldMd5) != done.end()) continue;
    done.push_back(oldMd5);
    if (!newBytes) {
      newReader = platform::FileReader::open((root / name).string());
      if (!newReader) throw std::runtime_error("cannot open " + (root / name).string());
      newBytes.emplace(*newReader);
    }
    const platform::MappedFile oldBytes(*oldReader);
    const std::string patch = (root / updater::patchName(now.md5, oldMd5)).string();
    platform::WholeFile out(patch);
    updater::makePatch(oldBytes, *newBytes, out);
    if (out.size() >= now.size / 2) continue;  // not worth it: the writer removes it
    out.commit();
    const updater::FileDigests made = updater::fileDigests(patch);
    fields += updater::formatPatchField(oldMd5, made.size, made.sha256);
    std::cerr << command.tool() << ": patch for " << inQuotes(name) << " from " << oldMd5 << ": "
              << made.size << " bytes\n";
  }
  return fields;
}

// What the command line asks for.
struct Options {
  updater::ReleaseInfo release;
  std::optional<fs::path> dir;
  std::vector<fs::path> previous;
};

// Reads the option `option` with its value into `options`; the usage error when it does not fit.
std::optional<std::string> readOption(const std::string& option, const std::string& value,
                                      std::chrono::sys_seconds now, Options& options) {
  if (option == "--previous") {
    std::error_code notThere;
    if (!fs::is_directory(value, notThere)) return value + " is not a directory";
    options.previous.emplace_back(value);
  } else if (option == "--serial") {
    const std::optional<std::uint64_t> serial = text::parseDecimal(value);
    if (!serial) return "--serial wants a decimal number, not " + value;
    options.release.serial = *serial;
  } else if (value == "never") {
    options.release.expires.reset();
  } else {
    const std::optional<std::uint64_t> days = text::parseDecimal(value, MAX_EXPIRY_DAYS);
    if (!days || *days == 0) {
      return "--expires wants a number of days from 1 to " + std::to_string(MAX_EXPIRY_DAYS) +
             " or \"never\", not " + value;
    }
    options.release.expires = now + std::chrono::days(*days);
  }
  return std::nullopt;
}

// Reads the arguments into `options`; the usage error when they do not fit.
std::optional<std::string> readArguments(const std::vector<std::string>& args,
                                         std::chrono::sys_seconds now, Options& options) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--serial" || arg == "--expires" || arg == "--previous") {
      if (i + 1 == args.size()) return arg + " wants a value";
      if (std::optional<std::string> problem = readOption(arg, args[++i], now, options)) {
        return problem;
      }
    } else if (arg.starts_with("-")) {
      return "unknown option " + arg;
    } else if (options.dir) {
      return "more than one directory";
    } else {
      options.dir = arg;
    }
  }
  if (!options.dir) return "no release directory";
  return std::nullopt;
}

// Names on standard error what was skipped or refused; whether anything was refused.
bool reportListing(const tools::CommandLine& command, const Listing& found) {
  bool refused = false;
  for (const Report& report : found.reports) {
    std::cerr << command.tool() << ": " << (report.refused ? "cannot list " : "skipped ")
              << inQuotes(report.name) << ": " << report.reason << "\n";
    refused = refused || report.refused;
  }
  for (const std::string& name : found.files) {
    // The launcher's own rule: a name it refuses is never listed.
    if (const std::optional<std::string_view> problem = updater::nameProblem(name)) {
      std::cerr << command.tool() << ": cannot list " << inQuotes(name) << ": " << *problem << "\n";
      refused = true;
    } else if (!platform::isNameUsableOnWindows(name)) {
      // Listed, since the launchers of other systems take it; wherever the tool runs, its
      // operator learns that a launcher on Windows skips the file.
      std::cerr << command.tool() << ": warning: " << inQuotes(name)
                << " is listed, but Windows cannot hold a file of that name: launchers on Windows "
                   "skip it\n";
    }
  }
  return refused;
}

// The manifest of the files found, with patches from the earlier releases, each named on
// standard error.
std::string manifestOf(const tools::CommandLine& command, const fs::path& root,
                       const Listing& found, const Options& options) {
  std::string manifest = updater::formatReleaseLine(options.release);
  if (!options.previous.empty()) fs::create_directories(root / updater::PATCH_FOLDER);
  for (const std::string& name : found.files) {
    const updater::FileDigests digests = updater::fileDigests((root / name).string());
    std::string line = updater::formatFileLine(name, digests);
    line.insert(line.size() - 1, tools::writeBlockIndex(root, name, digests));
    if (!options.previous.empty()) {
      line.insert(line.size() - 1, patchFields(command, root, name, digests, options.previous));
    }
    manifest += line;
  }
  return manifest;
}

}  // namespace

int main(int argc, char** argv) {
  const tools::CommandLine command(argc, argv, USAGE);
  if (command.helpRequested()) return command.help();
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  Options options{{timeSerial(now), now + DEFAULT_EXPIRY}, std::nullopt, {}};
  if (std::optional<std::string> problem = readArguments(command.arguments(), now, options)) {
    return command.usageError(*problem);
  }
  if (const std::optional<std::string> warning =
          updater::serialWarning(options.release.serial, now)) {
    std::cerr << command.tool() << ": warning: " << *warning << "\n";
  }
  if (const std::optional<std::string> warning =
          updater::lifeWarning(options.release, now, settings::Limits{}.mirroredReleaseLife)) {
    std::cerr << command.tool() << ": warning: " << *warning << "\n";
  }
  const fs::path root = *options.dir;
  std::error_code error;
  if (!fs::is_directory(root, error))
    return command.usageError(root.string() + " is not a directory");

  Listing found;
  try {
    found = listRelease(root);
  } catch (const fs::filesystem_error& e) {
    return command.failure("cannot list " + e.path1().string() + ": " + e.code().message());
  }
  if (reportListing(command, found)) return 1;
  std::string manifest;
  try {
    manifest = manifestOf(command, root, found, options);
  } catch (const std::exception& e) {
    return command.failure(e.what());
  }
  std::cout << manifest << std::flush;
  return std::cout ? 0 : 1;
}
