// The digest memory file as a start reads it from the game directory: any bytes, and (the first
// input byte odd) any body between a well-formed header and trailer, so that the entries
// themselves are reached past the file's own check. The memory is saved and read back, and every
// name a line may give is asked for in both.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz/checks.h"
#include "platform/reading.h"
#include "updater/digests/digest.h"
#include "updater/digests/digest_memory.h"

namespace {

namespace fs = std::filesystem;

// The memory file's first line and the start of its last, as the launcher writes them.
constexpr std::string_view HEADER = "brannix digest memory 1\n";
constexpr std::string_view TRAILER = "end ";
constexpr std::size_t LIMIT = std::size_t{1} << 20;

std::string sha256Of(std::string_view bytes) {
  updater::Sha256 digest;
  digest.update(bytes.data(), bytes.size());
  return digest.finish();
}

void writeBytes(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The name a memory line gives: what follows its seventh space.
std::string_view nameIn(std::string_view line) {
  for (int field = 0; field < 7; ++field) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return {};
    line.remove_prefix(space + 1);
  }
  return line;
}

bool isLowerHex(std::string_view text, std::size_t digits) {
  return text.size() == digits &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The stamp a memory line gives in its third to seventh fields, read apart from the launcher.
std::optional<platform::FileStamp> stampIn(std::string_view line) {
  std::array<std::string, 7> fields;
  std::istringstream in{std::string(line)};
  for (std::string& field : fields) {
    if (!std::getline(in, field, ' ')) return std::nullopt;
  }
  try {
    platform::FileStamp stamp;
    stamp.device = std::stoull(fields[2]);
    stamp.file = std::stoull(fields[3]);
    stamp.size = std::stoull(fields[4]);
    stamp.modifiedNs = std::stoll(fields[5]);
    stamp.changedNs = std::stoll(fields[6]);
    return stamp;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path folder = [] {
    fs::path made = fs::temp_directory_path() / ("brannix-fuzz-memory-" + std::to_string(getpid()));
    fs::create_directories(made);
    return made;
  }();
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string bytes(input);
  if ((data[0] & 1) != 0) {
    bytes = std::string(HEADER) + bytes;
    bytes += std::string(TRAILER) + sha256Of(bytes) + "\n";
  }
  const fs::path file = folder / "memory";
  writeBytes(file, bytes);

  const auto memory = updater::DigestMemory::load(file.string(), LIMIT);
  const fs::path saved = folder / "saved";
  const bool wasSaved = memory->save(saved.string(), LIMIT, [](std::string_view) { return true; });
  const auto again = wasSaved ? updater::DigestMemory::load(saved.string(), LIMIT)
                              : std::make_unique<updater::DigestMemory>();
  // Read back, it holds no more than was saved (entries written close to now are dropped).
  FUZZ_CHECK(again->size() <= memory->size());

  // Every name a line may give, asked for with the stamp of its own line as the memory file
  // writes it: the answer is well formed, and the same from the memory read back.
  for (std::size_t at = 0; at <= input.size();) {
    const std::size_t end = std::min(input.find('\n', at), input.size());
    const std::string_view line = input.substr(at, end - at);
    at = end + 1;
    const std::string_view name = nameIn(line);
    if (!memory->holdsName(name)) {
      FUZZ_CHECK(!again->holdsName(name));
      continue;
    }
    const std::optional<platform::FileStamp> stamp = stampIn(line);
    if (!stamp) continue;
    const std::optional<updater::Remembered> known = memory->recall(name, *stamp);
    if (known) {
      FUZZ_CHECK(isLowerHex(known->md5, 32));
      FUZZ_CHECK(known->sha256.empty() || isLowerHex(known->sha256, 64));
    }
    if (again->holdsName(name)) {
      const std::optional<updater::Remembered> back = again->recall(name, *stamp);
      FUZZ_CHECK(back.has_value() == known.has_value());
      if (back && known) FUZZ_CHECK(back->md5 == known->md5 && back->sha256 == known->sha256);
    }
  }
  return 0;
}
