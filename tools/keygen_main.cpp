// brannix-keygen KEY_FILE: makes a release key pair. The private key goes to KEY_FILE (PEM,
// readable by its owner alone; an existing file is never overwritten), the public key to
// standard output as the value for BRANNIX_RELEASE_KEY.
// brannix-keygen --public KEY_FILE: prints the public key of an existing private key.
#include <iostream>

#include "platform/secret_file.h"
#include "signing/signing.h"
#include "tools/tool_support.h"

namespace {

constexpr const char* USAGE =
    "usage: brannix-keygen KEY_FILE\n"
    "       brannix-keygen --public KEY_FILE\n"
    "Makes an Ed25519 release key pair: the private key is written to KEY_FILE (PEM, mode 0600;\n"
    "an existing file is refused), the public key printed as the value for BRANNIX_RELEASE_KEY.\n"
    "With --public, prints the public key of the private key in KEY_FILE.\n"
    "Keep the private key off the update server.\n";

}  // namespace

int main(int argc, char** argv) {
  const tools::CommandLine command(argc, argv, USAGE);
  if (command.helpRequested()) return command.help();
  const std::vector<std::string>& args = command.arguments();
  const bool publicOnly = !args.empty() && args[0] == "--public";
  const std::size_t files = args.size() - (publicOnly ? 1 : 0);
  if (files != 1) return command.usageError(files == 0 ? "no key file" : "too many arguments");
  const std::string& keyFile = args.back();
  if (keyFile.starts_with("-")) return command.usageError("unknown option " + keyFile);

  try {
    if (publicOnly) {
      const signing::PrivateKey key = signing::PrivateKey::fromPem(tools::readWholeFile(keyFile));
      std::cout << key.publicKey().base64() << "\n" << std::flush;
    } else {
      const signing::PrivateKey key = signing::PrivateKey::generate();
      platform::writeSecretFile(keyFile, key.pem());
      std::cout << key.publicKey().base64() << "\n" << std::flush;
      std::cerr << command.tool() << ": private key written to " << keyFile
                << "; build the launcher with -DBRANNIX_RELEASE_KEY=<the public key above>\n";
    }
  } catch (const std::exception& e) {
    return command.failure(e.what());
  }
  return std::cout ? 0 : 1;
}
