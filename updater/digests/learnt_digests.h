// What the digest memory learns during one pass, held compactly: a first start over many small
// files learns one entry per file, so an entry keeps its digests as bytes and its name in a
// shared buffer (under 100 bytes a file), and the digest workers that learn at once take one of
// many locks, seldom the same.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/reading.h"

namespace updater {

// The digests of one file's content.
struct Remembered {
  std::string md5;     // lower-case hexadecimal
  std::string sha256;  // lower-case hexadecimal; empty when not known
};

class LearntDigests {
 public:
  LearntDigests() = default;
  LearntDigests(const LearntDigests&) = delete;
  LearntDigests& operator=(const LearntDigests&) = delete;

  // Whether `digests` can be held: an MD5 of 32 lower-case hexadecimal digits and a SHA-256 of
  // 64 or none.
  static bool holdable(const Remembered& digests);

  // What is held for `name`: the stamp it was learnt with and its digests.
  struct Found {
    platform::FileStamp stamp;
    Remembered digests;
  };
  std::optional<Found> find(std::string_view name) const;
  bool contains(std::string_view name) const;
  // Holds `digests` for `name`, in place of what was held for it. Only holdable() digests; a
  // name of 64 KiB or more is not held.
  void put(std::string_view name, const platform::FileStamp& stamp, const Remembered& digests);
  // Whether anything was ever put.
  bool empty() const noexcept { return m_count.load(std::memory_order_acquire) == 0; }
  std::size_t size() const noexcept { return m_count.load(std::memory_order_acquire); }

  // Calls `visit` with every entry, in the order of the names' bytes, until it returns false.
  // The texts are views that last for the call. Holds every part's lock meanwhile: `visit` must
  // not call find(), contains() or put() (it would wait for ever), and put() on other threads
  // waits until it returns.
  using Visit = std::function<bool(std::string_view name, const platform::FileStamp& stamp,
                                   std::string_view md5, std::string_view sha256)>;
  void visitSorted(const Visit& visit) const;

 private:
  // 56 bytes: the stamp without its device, which the shard keeps once, the MD5 as bytes.
  struct Entry {
    std::uint64_t file = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    std::array<unsigned char, 16> md5{};
    std::uint32_t nameAt = 0;  // in the shard's names
    std::uint16_t nameSize = 0;
    std::uint16_t device = 0;  // its place in the shard's devices
  };
  // A part of the entries, chosen by the name's hash, with its own lock.
  struct Shard {
    mutable std::mutex mutex;
    std::deque<Entry> entries;  // grows without a copy, and without room kept spare
    std::vector<char> names;
    std::vector<std::uint64_t> devices;
    // The SHA-256s known, by their entry's place: few files have one.
    std::unordered_map<std::uint32_t, std::array<unsigned char, 32>> sha256s;
    // Open addressing over the entries: 1 + an entry's place, 0 for a free slot; a power of two
    // in size, at most half full.
    std::vector<std::uint32_t> slots;
  };
  static constexpr std::size_t SHARDS = 64;

  static std::size_t hashOf(std::string_view name);
  Shard& shardOf(std::size_t hash) const { return m_shards[hash % SHARDS]; }
  // The place of the entry of `name` in `shard`, whose lock the caller holds; none when there is
  // none.
  static std::optional<std::uint32_t> findIn(const Shard& shard, std::string_view name,
                                             std::size_t hash);
  static void grow(Shard& shard);
  static void digestsOf(const Shard& shard, std::uint32_t place, Remembered& digests);
  static platform::FileStamp stampOf(const Shard& shard, const Entry& entry);
  static std::string_view nameOf(const Shard& shard, const Entry& entry) {
    return {shard.names.data() + entry.nameAt, entry.nameSize};
  }

  mutable std::array<Shard, SHARDS> m_shards;
  std::atomic<std::size_t> m_count{0};
};

}  // namespace updater
