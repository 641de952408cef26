// Runs the update pass in the working directory against the update base address argv[1], with
// argv[2] digest workers when given (the launcher's default otherwise). BRANNIX_BENCH_CA_FILE,
// when set, names the file of certificates trusted for https instead of the system's, so that a
// benchmark can serve https with a throwaway authority of its own.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "updater/updatefiles.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s UPDATE_BASE_ADDRESS [DIGEST_WORKERS]\n", argv[0]);
    return 2;
  }
  settings::Settings settings;
  settings.updateUrl = argv[1];
  if (const char* caFile = std::getenv("BRANNIX_BENCH_CA_FILE"); caFile && *caFile)
    settings.limits.transport.caFile = caFile;
  updater::PassOptions options;
  if (argc == 3) options.digestWorkers = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  try {
    updater::updatefiles(settings, std::cout, options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 2;
  }
  return 0;
}
