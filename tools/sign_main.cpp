// brannix-sign KEY_FILE FILE...: writes FILE.sig beside each FILE, the base64 of the Ed25519
// signature of the release key in KEY_FILE over the file's base name and exact bytes
// (signing::signedMessage), on one line.
// brannix-sign --verify KEYS FILE...: checks each FILE against FILE.sig with the public keys
// KEYS (the value of BRANNIX_RELEASE_KEY), and a manifest (a file named version.dat) also as
// the launcher checks it: its release line, the size and SHA-256 of every file line, its expiry;
// a serial not of the form YYYYMMDDHHMMSS, or more than a year ahead, gets a warning.
#include <filesystem>
#include <iostream>

#include "names/names.h"
#include "platform/files.h"
#include "signing/signing.h"
#include "tools/tool_support.h"
#include "updater/manifest/release.h"
#include "updater/manifest/release_line.h"

namespace {

constexpr const char* USAGE =
    "usage: brannix-sign KEY_FILE FILE...\n"
    "       brannix-sign --verify KEYS FILE...\n"
    "Signs each FILE with the private release key in KEY_FILE, writing FILE.sig beside it. The\n"
    "signature covers the file's name as published (its base name) and its bytes, so sign a\n"
    "file under the name it has on the update server.\n"
    "With --verify, checks each FILE against FILE.sig with the public keys KEYS (base64,\n"
    "separated by commas, as in BRANNIX_RELEASE_KEY); a version.dat is also checked as the\n"
    "launcher checks it (release line, size and sha256 of every file, expiry), with a warning\n"
    "on standard error when its serial is no UTC time as YYYYMMDDHHMMSS or lies more than a\n"
    "year ahead. Status 0 when every file passes, 1 otherwise.\n";

std::string signatureName(const std::string& file) {
  return file + std::string(names::SIGNATURE_SUFFIX);
}

// The name `file` is published under: its base name.
std::string publishedName(const std::string& file) {
  return std::filesystem::path(file).filename().string();
}

void sign(const signing::PrivateKey& key, const std::string& file) {
  const std::string text =
      signing::signatureFileText(key.signFile(publishedName(file), tools::readWholeFile(file)));
  platform::writeWholeFile(signatureName(file), text);
  std::cout << "signed " << file << ": " << signatureName(file) << "\n";
}

// Whether `file` passes; says so, or why not. A manifest whose serial an operator should look at
// again passes with a warning on standard error, after `tool`.
bool verify(const std::string& tool, const std::vector<signing::PublicKey>& keys,
            const std::string& file) {
  try {
    const std::string bytes = tools::readWholeFile(file);
    std::optional<std::string> signature;
    if (std::filesystem::exists(signatureName(file))) {
      signature = tools::readWholeFile(signatureName(file));
    }
    if (publishedName(file) == names::MANIFEST_FILE) {
      const auto now = std::chrono::system_clock::now();
      const updater::ReleaseInfo release =
          updater::checkManifest(bytes, signature, std::nullopt, keys, now);
      std::cout << file << ": good signature; release serial " << release.serial << ", "
                << (release.expires ? "expires " + updater::formatUtc(*release.expires)
                                    : std::string("no expiry"))
                << "\n";
      if (const std::optional<std::string> warning = updater::serialWarning(
              release.serial, std::chrono::floor<std::chrono::seconds>(now))) {
        std::cout << std::flush;
        std::cerr << tool << ": warning: " << file << ": " << *warning << "\n";
      }
    } else {
      const std::size_t key = signing::verifySignature(publishedName(file), bytes, signature, keys);
      std::cout << file << ": good signature (release key " << key + 1 << ")\n";
    }
    return true;
  } catch (const std::exception& e) {
    std::cout << file << ": BAD: " << e.what() << "\n";
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const tools::CommandLine command(argc, argv, USAGE);
  if (command.helpRequested()) return command.help();
  std::vector<std::string> args = command.arguments();
  const bool verifying = !args.empty() && args[0] == "--verify";
  if (verifying) args.erase(args.begin());
  if (args.size() < 2) {
    return command.usageError(args.empty() ? (verifying ? "no keys" : "no key file") : "no file");
  }
  for (const std::string& arg : args) {
    if (arg.starts_with("-")) return command.usageError("unknown option " + arg);
  }
  const std::vector<std::string> files(args.begin() + 1, args.end());

  if (verifying) {
    std::vector<signing::PublicKey> keys;
    try {
      keys = signing::parseKeyList(args[0]);
    } catch (const signing::SigningError& e) {
      return command.usageError(e.what());
    }
    if (keys.empty()) return command.usageError("no keys");
    bool good = true;
    for (const std::string& file : files) good = verify(command.tool(), keys, file) && good;
    std::cout << std::flush;
    return good && std::cout ? 0 : 1;
  }

  try {
    const signing::PrivateKey key = signing::PrivateKey::fromPem(tools::readWholeFile(args[0]));
    for (const std::string& file : files) sign(key, file);
  } catch (const std::exception& e) {
    std::cout << std::flush;
    return command.failure(e.what());
  }
  std::cout << std::flush;
  return std::cout ? 0 : 1;
}
