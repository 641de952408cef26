// What a pass learns, held in the digest memory's table of learnt digests, against a plain map:
// the input is a list of steps that learn a name's digests (now and then many names at once, so
// that the table's parts grow) or ask for one. The table gives back what the map holds, in the
// order of the names' bytes; the memory saved in pieces and read back gives the same.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/checks.h"
#include "platform/reading.h"
#include "updater/digests/digest_memory.h"
#include "updater/digests/learnt_digests.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t LIMIT = std::size_t{64} << 20;

struct Known {
  platform::FileStamp stamp;
  updater::Remembered digests;
};
using Model = std::map<std::string, Known, std::less<>>;

struct Steps {
  std::string_view rest;
  bool done() const { return rest.empty(); }
  unsigned byte() {
    if (rest.empty()) return 0;
    const auto value = static_cast<unsigned char>(rest.front());
    rest.remove_prefix(1);
    return value;
  }
  std::string text(std::size_t most) {
    const std::string taken(
        rest.substr(0, std::min<std::size_t>(byte() % (most + 1), rest.size())));
    rest.remove_prefix(taken.size());
    return taken;
  }
};

// `digits` hexadecimal digits made from `seed`; upper-case ones when `upper`.
std::string hexOf(unsigned seed, std::size_t digits, bool upper = false) {
  const char* const DIGITS = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string hex(digits, '0');
  for (std::size_t i = 0; i < digits; ++i) hex[i] = DIGITS[(seed * 7 + i * (seed | 1)) % 16];
  return hex;
}

// A stamp of few values, so that the same one comes again: devices, file ids and times shared.
platform::FileStamp stampOf(unsigned a, unsigned b) {
  return {a % 3, (a >> 2) % 4, b % 5, static_cast<std::int64_t>(b >> 3) - 8,
          static_cast<std::int64_t>(a >> 4) * 1'000'000'000};
}

// What DigestMemory::learn() does, on the map: nothing new is learnt unless it brings a SHA-256
// of the same file; digests that cannot be held are not learnt.
void learnInModel(Model& model, const std::string& name, const platform::FileStamp& stamp,
                  const updater::Remembered& digests) {
  if (!updater::LearntDigests::holdable(digests)) return;
  const auto known = model.find(name);
  if (known != model.end() && known->second.stamp == stamp &&
      known->second.digests.md5 == digests.md5 &&
      (digests.sha256.empty() || digests.sha256 == known->second.digests.sha256)) {
    return;
  }
  model[name] = {stamp, digests};
}

void checkRecall(const updater::DigestMemory& memory, const Model& model, std::string_view name,
                 const platform::FileStamp& stamp) {
  const std::optional<updater::Remembered> recalled = memory.recall(name, stamp);
  const auto known = model.find(name);
  FUZZ_CHECK(memory.holdsName(name) == (known != model.end()));
  const bool held = known != model.end() && known->second.stamp == stamp;
  FUZZ_CHECK(recalled.has_value() == held);
  if (held) {
    FUZZ_CHECK(recalled->md5 == known->second.digests.md5);
    FUZZ_CHECK(recalled->sha256 == known->second.digests.sha256);
  }
}

// The table itself: every entry once, sorted, as the map has it.
void checkTable(const updater::LearntDigests& table, const Model& model) {
  FUZZ_CHECK(table.size() == model.size());
  auto next = model.begin();
  table.visitSorted([&](std::string_view name, const platform::FileStamp& stamp,
                        std::string_view md5, std::string_view sha256) {
    FUZZ_CHECK(next != model.end());
    FUZZ_CHECK(name == next->first && stamp == next->second.stamp);
    FUZZ_CHECK(md5 == next->second.digests.md5 && sha256 == next->second.digests.sha256);
    ++next;
    return true;
  });
  FUZZ_CHECK(next == model.end());
  // Asked for one by one (not within visitSorted(), which holds every lock).
  for (const auto& [name, known] : model) {
    const std::optional<updater::LearntDigests::Found> found = table.find(name);
    FUZZ_CHECK(found && found->stamp == known.stamp);
    FUZZ_CHECK(found->digests.md5 == known.digests.md5);
    FUZZ_CHECK(found->digests.sha256 == known.digests.sha256);
    FUZZ_CHECK(table.contains(name));
    const std::string longer = name + '\0';
    FUZZ_CHECK(table.contains(longer) == model.contains(longer));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path folder = [] {
    fs::path made = fs::temp_directory_path() / ("brannix-fuzz-learnt-" + std::to_string(getpid()));
    fs::create_directories(made);
    return made;
  }();
  Steps steps{std::string_view(reinterpret_cast<const char*>(data), size)};
  updater::DigestMemory memory;
  updater::LearntDigests table;
  Model model;       // of the memory
  Model tableModel;  // of the table, put to without learn()'s rules
  bool grown = false;
  while (!steps.done()) {
    const unsigned step = steps.byte();
    const std::string name = steps.text(24);
    const platform::FileStamp stamp = stampOf(steps.byte(), steps.byte());
    const unsigned seed = steps.byte();
    if (step % 4 == 3) {
      checkRecall(memory, model, name, stamp);
      continue;
    }
    // Many names at once, once an input: a few dozen, or enough that each part of the table
    // grows past its first slots (rarely: such an input costs a hundred others).
    const unsigned many = step % 16 == 2 ? 2048 + 8 * seed : 8 + seed % 64;
    const unsigned count = step % 4 == 2 && !grown ? many : 1;
    grown = grown || count > 1;
    for (unsigned i = 0; i < count; ++i) {
      const std::string each = count > 1 ? name + std::to_string(i) : name;
      const updater::Remembered digests{hexOf(seed + i, 32, (step & 0x10) != 0),
                                        (step & 0x20) != 0 ? hexOf(seed ^ i, 64) : std::string()};
      memory.learn(each, stamp, digests);
      learnInModel(model, each, stamp, digests);
      if (updater::LearntDigests::holdable(digests)) {
        table.put(each, stamp, digests);
        tableModel[each] = {stamp, digests};
      }
    }
    checkRecall(memory, model, name, stamp);
  }
  checkTable(table, tableModel);
  FUZZ_CHECK(memory.size() == model.size());
  for (const auto& [name, known] : model) checkRecall(memory, model, name, known.stamp);

  // Saved and read back: every name but those a memory line cannot hold (empty, or with a line
  // feed), with its stamp and digests.
  const fs::path file = folder / "memory";
  FUZZ_CHECK(memory.save(file.string(), LIMIT, [](std::string_view) { return true; }));
  const std::unique_ptr<updater::DigestMemory> back =
      updater::DigestMemory::load(file.string(), LIMIT);
  std::erase_if(model, [](const auto& entry) {
    return entry.first.empty() || entry.first.find('\n') != std::string::npos;
  });
  FUZZ_CHECK(back->size() == model.size());
  FUZZ_CHECK(!back->changed());
  for (const auto& [name, known] : model) checkRecall(*back, model, name, known.stamp);
  return 0;
}
