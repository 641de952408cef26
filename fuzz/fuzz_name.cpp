// A game-file name on its own: the name check, its safety, and its download address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check_name.h"
#include "fuzz/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzcheck::checkName(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
