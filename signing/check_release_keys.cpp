// brannix-check-release-keys KEYS: configure's check of BRANNIX_RELEASE_KEY with the launcher's
// own rule (signing/key_rule.h). Status 0 when the list is taken (an empty one too); otherwise
// status 1 and the reason on standard output, on one line.
#include <iostream>

#include "signing/key_rule.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cout << "usage: brannix-check-release-keys KEYS\n";
    return 2;
  }
  try {
    signing::keyListBytes(argv[1]);
  } catch (const signing::SigningError& error) {
    std::cout << error.what() << "\n";
    return 1;
  }
  return 0;
}
