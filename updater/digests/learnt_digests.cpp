#include "updater/digests/learnt_digests.h"

#include <algorithm>
#include <cstdint>

#include "text/text.h"

namespace updater {

namespace {

constexpr char DIGITS[] = "0123456789abcdef";

int digitValue(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// Lower-case hexadecimal digits, two a byte, into `bytes`.
template <std::size_t N>
void fromHex(std::string_view hex, std::array<unsigned char, N>& bytes) {
  for (std::size_t i = 0; i < N; ++i) {
    bytes[i] = static_cast<unsigned char>(digitValue(hex[2 * i]) * 16 + digitValue(hex[2 * i + 1]));
  }
}

template <std::size_t N>
void toHex(const std::array<unsigned char, N>& bytes, std::string& hex) {
  hex.resize(2 * N);
  for (std::size_t i = 0; i < N; ++i) {
    hex[2 * i] = DIGITS[bytes[i] >> 4];
    hex[2 * i + 1] = DIGITS[bytes[i] & 0xf];
  }
}

// The slot where a look-up of `hash` starts, in slots of `size` (a power of two); the shard was
// chosen by the low bits.
std::size_t firstSlot(std::size_t hash, std::size_t size) { return (hash >> 6) & (size - 1); }

}  // namespace

bool LearntDigests::holdable(const Remembered& digests) {
  return text::isLowerHex(digests.md5, 32) &&
         (digests.sha256.empty() || text::isLowerHex(digests.sha256, 64));
}

std::size_t LearntDigests::hashOf(std::string_view name) {
  return std::hash<std::string_view>{}(name);
}

std::optional<std::uint32_t> LearntDigests::findIn(const Shard& shard, std::string_view name,
                                                   std::size_t hash) {
  const std::size_t size = shard.slots.size();
  if (size == 0) return std::nullopt;
  for (std::size_t at = firstSlot(hash, size);; at = (at + 1) & (size - 1)) {
    const std::uint32_t slot = shard.slots[at];
    if (slot == 0) return std::nullopt;
    if (nameOf(shard, shard.entries[slot - 1]) == name) return slot - 1;
  }
}

void LearntDigests::grow(Shard& shard) {
  const std::size_t size = std::max<std::size_t>(64, 2 * shard.slots.size());
  shard.slots.assign(size, 0);
  for (std::size_t i = 0; i < shard.entries.size(); ++i) {
    std::size_t at = firstSlot(hashOf(nameOf(shard, shard.entries[i])), size);
    while (shard.slots[at] != 0) at = (at + 1) & (size - 1);
    shard.slots[at] = static_cast<std::uint32_t>(i + 1);
  }
}

void LearntDigests::digestsOf(const Shard& shard, std::uint32_t place, Remembered& digests) {
  toHex(shard.entries[place].md5, digests.md5);
  digests.sha256.clear();
  if (shard.sha256s.empty()) return;
  if (const auto sha256 = shard.sha256s.find(place); sha256 != shard.sha256s.end()) {
    toHex(sha256->second, digests.sha256);
  }
}

platform::FileStamp LearntDigests::stampOf(const Shard& shard, const Entry& entry) {
  return {shard.devices[entry.device], entry.file, entry.size, entry.modifiedNs, entry.changedNs};
}

std::optional<LearntDigests::Found> LearntDigests::find(std::string_view name) const {
  if (empty()) return std::nullopt;
  const std::size_t hash = hashOf(name);
  const Shard& shard = shardOf(hash);
  std::lock_guard lock(shard.mutex);
  const std::optional<std::uint32_t> place = findIn(shard, name, hash);
  if (!place) return std::nullopt;
  Found found{stampOf(shard, shard.entries[*place]), {}};
  digestsOf(shard, *place, found.digests);
  return found;
}

bool LearntDigests::contains(std::string_view name) const {
  if (empty()) return false;
  const std::size_t hash = hashOf(name);
  const Shard& shard = shardOf(hash);
  std::lock_guard lock(shard.mutex);
  return findIn(shard, name, hash).has_value();
}

void LearntDigests::put(std::string_view name, const platform::FileStamp& stamp,
                        const Remembered& digests) {
  if (name.size() > UINT16_MAX) return;
  const std::size_t hash = hashOf(name);
  Shard& shard = shardOf(hash);
  std::lock_guard lock(shard.mutex);
  const auto device = std::find(shard.devices.begin(), shard.devices.end(), stamp.device);
  if (device == shard.devices.end() && shard.devices.size() > UINT16_MAX) return;
  const auto deviceAt = static_cast<std::uint16_t>(device - shard.devices.begin());
  if (device == shard.devices.end()) shard.devices.push_back(stamp.device);
  std::optional<std::uint32_t> place = findIn(shard, name, hash);
  if (!place) {
    // Names beyond 4 GiB in one shard cannot be placed.
    if (shard.names.size() + name.size() >= UINT32_MAX) return;
    if (2 * (shard.entries.size() + 1) > shard.slots.size()) grow(shard);
    Entry& added = shard.entries.emplace_back();
    added.nameAt = static_cast<std::uint32_t>(shard.names.size());
    added.nameSize = static_cast<std::uint16_t>(name.size());
    // Grown by an eighth at a time: a doubled buffer would keep as much again spare.
    if (shard.names.size() + name.size() > shard.names.capacity()) {
      shard.names.reserve(shard.names.size() + std::max(name.size(), shard.names.size() / 8 + 64));
    }
    shard.names.insert(shard.names.end(), name.begin(), name.end());
    place = static_cast<std::uint32_t>(shard.entries.size() - 1);
    std::size_t at = firstSlot(hash, shard.slots.size());
    while (shard.slots[at] != 0) at = (at + 1) & (shard.slots.size() - 1);
    shard.slots[at] = *place + 1;
    m_count.fetch_add(1, std::memory_order_release);
  }
  Entry& entry = shard.entries[*place];
  entry.file = stamp.file;
  entry.size = stamp.size;
  entry.modifiedNs = stamp.modifiedNs;
  entry.changedNs = stamp.changedNs;
  entry.device = deviceAt;
  fromHex(digests.md5, entry.md5);
  if (digests.sha256.empty()) {
    shard.sha256s.erase(*place);
  } else {
    fromHex(digests.sha256, shard.sha256s[*place]);
  }
}

void LearntDigests::visitSorted(const Visit& visit) const {
  std::array<std::unique_lock<std::mutex>, SHARDS> locks;
  for (std::size_t i = 0; i < SHARDS; ++i) locks[i] = std::unique_lock(m_shards[i].mutex);
  // Each shard sorted on its own (its names lie close together), then merged.
  struct Run {
    const Shard* shard;
    std::vector<std::uint32_t> order;  // its entries, sorted by name
    std::size_t next = 0;
    std::string_view name() const { return nameOf(*shard, shard->entries[order[next]]); }
  };
  std::vector<Run> runs;
  for (const Shard& shard : m_shards) {
    if (shard.entries.empty()) continue;
    Run& run = runs.emplace_back(Run{&shard, {}});
    run.order.resize(shard.entries.size());
    for (std::size_t i = 0; i < run.order.size(); ++i) run.order[i] = static_cast<std::uint32_t>(i);
    std::sort(run.order.begin(), run.order.end(), [&shard](std::uint32_t a, std::uint32_t b) {
      return nameOf(shard, shard.entries[a]) < nameOf(shard, shard.entries[b]);
    });
  }
  // A heap of the runs by their next name, the least on top.
  const auto later = [](const Run* a, const Run* b) { return b->name() < a->name(); };
  std::vector<Run*> heap;
  for (Run& run : runs) heap.push_back(&run);
  std::make_heap(heap.begin(), heap.end(), later);
  Remembered digests;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    Run& run = *heap.back();
    const std::uint32_t place = run.order[run.next];
    digestsOf(*run.shard, place, digests);
    if (!visit(run.name(), stampOf(*run.shard, run.shard->entries[place]), digests.md5,
               digests.sha256)) {
      return;
    }
    if (++run.next == run.order.size()) {
      heap.pop_back();
    } else {
      std::push_heap(heap.begin(), heap.end(), later);
    }
  }
}

}  // namespace updater
