// Digests the files named on the command line with the launcher's md5sum.
#include <cstdio>
#include <exception>

#include "updater/digests/digest.h"

int main(int argc, char** argv) {
  try {
    for (int i = 1; i < argc; ++i)
      std::printf("%s  %s\n", updater::md5sum(argv[i]).c_str(), argv[i]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 2;
  }
  return 0;
}
