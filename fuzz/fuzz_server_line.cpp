// A line of servers.dat or customservers.ini as the registry splits it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/checks.h"
#include "registry/server_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const registry::ServerEntry fields = registry::parseServerLine(line);
  // Even an empty line has to give one field, itself empty.
  FUZZ_CHECK(!fields.empty());
  std::string joined;
  for (const std::string& field : fields) {
    FUZZ_CHECK(field.find(',') == std::string::npos);
    // Comparing addresses, not text, gives repeated or empty fields their comma too: "a,,a" must
    // come back whole from three fields.
    if (&field != &fields.front()) joined += ',';
    joined += field;
  }
  // Blanks beside inner commas must survive the split.
  FUZZ_CHECK(joined == fuzzcheck::stripSixBlanks(line));
  return 0;
}
