// brannix-manifest DIR: writes the version manifest of a release directory to standard output,
// one "name,digest" line per regular file under DIR (the manifest "version.dat" at its top
// excepted), names relative to DIR with "/" separators, sorted by their bytes. It refuses names
// the launcher would skip or could not fetch, so a release never ships a file nobody gets.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "UPDATER_CLIENT/manifest.h"
#include "UPDATER_CLIENT/md5sum.h"

namespace fs = std::filesystem;

namespace {

// Why the launcher could not handle this manifest name, or empty when it can.
std::string problemWith(const std::string& name) {
  if (name.find(',') != std::string::npos) return "a comma ends the name field of the manifest";
  if (name.find('\\') != std::string::npos) return "the launcher reads \"\\\" as a separator";
  if (const auto problem = updater::nameProblem(name)) return std::string(*problem);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: brannix-manifest DIR > DIR/version.dat\n";
    return 2;
  }
  const fs::path root = argv[1];
  std::error_code error;
  if (!fs::is_directory(root, error)) {
    std::cerr << "brannix-manifest: " << root.string() << " is not a directory\n";
    return 2;
  }

  std::vector<std::string> names;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::end(it);
       it.increment(error)) {
    if (!it->is_regular_file()) continue;
    std::string name = it->path().lexically_relative(root).generic_string();
    if (name != "version.dat") names.push_back(std::move(name));
  }
  if (error) {
    std::cerr << "brannix-manifest: cannot list " << root.string() << ": " << error.message() << "\n";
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

  std::string manifest;
  try {
    for (const std::string& name : names) {
      std::string digest = updater::md5sum((root / name).string());
      if (digest == updater::OPEN_FAILED) {
        std::cerr << "brannix-manifest: cannot open " << name << "\n";
        return 1;
      }
      manifest += name + "," + digest + "\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "brannix-manifest: " << e.what() << "\n";
    return 1;
  }
  std::cout << manifest << std::flush;
  return std::cout ? 0 : 1;
}
