// Runs the update pass in the working directory against the update base address argv[1].
#include <cstdio>
#include <exception>

#include "UPDATER_CLIENT/updatefiles.h"
#include "conf/conf.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s UPDATE_BASE_ADDRESS\n", argv[0]);
    return 2;
  }
  conf::update_url = argv[1];
  try {
    updater::updatefiles();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 2;
  }
  return 0;
}
