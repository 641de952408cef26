#include "updater/blocks/block_scan.h"

#include <algorithm>
#include <array>
#include <bit>

#include "platform/reading.h"
#include "updater/digests/digest.h"

namespace updater {

namespace {

using Md5Bytes = std::array<unsigned char, 16>;

constexpr std::uint32_t NO_BLOCK = UINT32_MAX;
// Bytes scanned between two looks at the stop.
constexpr std::uint64_t STOP_STEP = std::uint64_t{4} << 20;

int hexValue(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

Md5Bytes md5Of(Md5& md5, const unsigned char* bytes, std::size_t size) {
  md5.restart();
  md5.update(bytes, size);
  const std::string hex = md5.finish();
  Md5Bytes digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    digest[i] = static_cast<unsigned char>((hexValue(hex[2 * i]) << 4) | hexValue(hex[2 * i + 1]));
  }
  return digest;
}

// The index's whole blocks looked up by weak checksum: a bitmap of the checksums' top bits that
// turns away almost every offset in a few cycles, then a table of the distinct checksums.
class Matcher {
 public:
  struct Entry {
    std::uint64_t weak;
    std::uint32_t block;
  };

  explicit Matcher(const BlockIndex& index) {
    for (std::uint32_t i = 0; i < index.blocks.size(); ++i) {
      if (index.lengthOf(i) == index.blockSize) m_sorted.push_back({index.blocks[i].weak, i});
    }
    std::sort(m_sorted.begin(), m_sorted.end(), [&](const Entry& a, const Entry& b) {
      const BlockSums& x = index.blocks[a.block];
      const BlockSums& y = index.blocks[b.block];
      if (x.weak != y.weak) return x.weak < y.weak;
      if (x.md5 != y.md5) return x.md5 < y.md5;
      return a.block < b.block;
    });
    const unsigned blocks = std::bit_width(m_sorted.size());
    const unsigned bitmapBits = std::clamp(blocks + 7, 12u, 23u);
    m_bitShift = 64 - bitmapBits;
    m_bits.assign((std::size_t{1} << bitmapBits) / 64, 0);
    const unsigned tableBits = std::max(blocks + 1, 4u);
    m_tableShift = 64 - tableBits;
    m_table.assign(std::size_t{1} << tableBits, 0);
    for (std::size_t i = 0; i < m_sorted.size(); ++i) {
      const std::uint64_t weak = m_sorted[i].weak;
      m_bits[(weak >> m_bitShift) / 64] |= std::uint64_t{1} << ((weak >> m_bitShift) % 64);
      if (i > 0 && m_sorted[i - 1].weak == weak) continue;
      std::size_t slot = weak >> m_tableShift;
      while (m_table[slot] != 0) slot = (slot + 1) & (m_table.size() - 1);
      m_table[slot] = static_cast<std::uint32_t>(i + 1);
    }
  }

  bool mayHold(std::uint64_t weak) const {
    const std::uint64_t bit = weak >> m_bitShift;
    return ((m_bits[bit / 64] >> (bit % 64)) & 1) != 0;
  }

  // The entries whose weak checksum is `weak`, as [first, last).
  std::pair<const Entry*, const Entry*> withWeak(std::uint64_t weak) const {
    for (std::size_t slot = weak >> m_tableShift;; slot = (slot + 1) & (m_table.size() - 1)) {
      const std::uint32_t at = m_table[slot];
      if (at == 0) return {nullptr, nullptr};
      const Entry* first = m_sorted.data() + at - 1;
      if (first->weak != weak) continue;
      const Entry* last = first;
      const Entry* end = m_sorted.data() + m_sorted.size();
      while (last != end && last->weak == weak) ++last;
      return {first, last};
    }
  }

  const std::vector<Entry>& sorted() const { return m_sorted; }

 private:
  std::vector<Entry> m_sorted;  // by weak checksum, then MD5, then block
  std::vector<std::uint64_t> m_bits;
  unsigned m_bitShift = 0;
  std::vector<std::uint32_t> m_table;  // 1 + the first entry of a checksum; 0: empty
  unsigned m_tableShift = 0;
};

// One scan, made within platform::runMapped(): plain data only, as a long jump may leave it.
struct ScanWork {
  const BlockIndex* index;
  const Matcher* matcher;
  const unsigned char* bytes;
  std::uint64_t size;
  Md5* md5;
  std::uint64_t* found;
  const std::stop_token* stop;
  bool stopped;
};

// The whole block after `block`, or NO_BLOCK.
std::uint32_t nextWhole(const BlockIndex& index, std::uint32_t block) {
  const std::uint32_t next = block + 1;
  if (next >= index.blocks.size() || index.lengthOf(next) != index.blockSize) return NO_BLOCK;
  return next;
}

// The block of `candidates` whose MD5 is `digest`, every such block marked as found at `at`;
// NO_BLOCK when none.
std::uint32_t takeMatches(ScanWork& w,
                          std::pair<const Matcher::Entry*, const Matcher::Entry*> candidates,
                          const Md5Bytes& digest, std::uint64_t at) {
  std::uint32_t matched = NO_BLOCK;
  for (const Matcher::Entry* e = candidates.first; e != candidates.second; ++e) {
    if (w.index->blocks[e->block].md5 != digest) continue;
    if (w.found[e->block] == NOT_FOUND) w.found[e->block] = at;
    if (matched == NO_BLOCK) matched = e->block;
  }
  return matched;
}

// What the leaving and entering bytes add to a checksum rolled by two bytes, by byte value: the
// products looked up rather than multiplied, so that the multiplier is left to the chains.
struct RollTables {
  explicit RollTables(std::uint64_t leaving) {
    for (std::uint64_t x = 0; x < 256; ++x) {
      first[x] = x * leaving * WEAK_BASE;
      second[x] = x * leaving;
      entering[x] = x * WEAK_BASE;
    }
  }
  std::uint64_t first[256], second[256], entering[256];
};

// Rolls the weak checksum `weak` of the window at `pos` on towards the first offset whose
// checksum the matcher may hold, at most a stop's step and at most to the last window; gives the
// offset it reached, `weak` its checksum (looked at again by the caller). Two chains, of the even
// and the odd offsets, each rolled by two bytes: a byte does not wait for the multiplication of
// the byte before it.
std::uint64_t rollToCandidate(const ScanWork& w, const RollTables& roll, std::uint64_t pos,
                              std::uint64_t& weak, std::uint64_t leaving) {
  const std::uint64_t block = w.index->blockSize;
  const unsigned char* bytes = w.bytes;
  const std::uint64_t end = std::min(w.size - block, pos + STOP_STEP);  // the last window
  if (pos >= end || w.matcher->mayHold(weak)) return pos;
  constexpr std::uint64_t BASE2 = WEAK_BASE * WEAK_BASE;
  std::uint64_t even = weak;
  std::uint64_t odd = weak * WEAK_BASE - bytes[pos] * leaving + bytes[pos + block];
  while (pos + 3 <= end) {
    if (w.matcher->mayHold(odd)) {
      weak = odd;
      return pos + 1;
    }
    const unsigned char* out = bytes + pos;
    const unsigned char* in = out + block;
    even = even * BASE2 + (roll.entering[in[0]] + in[1] - roll.first[out[0]] - roll.second[out[1]]);
    odd = odd * BASE2 + (roll.entering[in[1]] + in[2] - roll.first[out[1]] - roll.second[out[2]]);
    pos += 2;
    if (w.matcher->mayHold(even)) break;
  }
  weak = even;
  return pos;
}

// The whole blocks, over every offset of the content.
void scanWhole(ScanWork& w) {
  const std::uint64_t block = w.index->blockSize;
  if (w.size < block || w.matcher->sorted().empty()) return;
  const std::uint64_t leaving = weakBasePower(block);
  const RollTables roll(leaving);
  const unsigned char* bytes = w.bytes;
  std::uint64_t pos = 0, weak = 0, nextStop = STOP_STEP;
  std::uint32_t predicted = NO_BLOCK;  // the block that follows the last one found
  bool fresh = true;                   // `weak` is to be computed anew at `pos`
  while (pos + block <= w.size) {
    if (pos >= nextStop) {
      if (w.stop->stop_requested()) {
        w.stopped = true;
        return;
      }
      nextStop = pos + STOP_STEP;
    }
    std::optional<Md5Bytes> digest;
    if (predicted != NO_BLOCK) {
      digest = md5Of(*w.md5, bytes + pos, block);
      const BlockSums& sums = w.index->blocks[predicted];
      if (*digest == sums.md5) {
        if (w.found[predicted] == NOT_FOUND) w.found[predicted] = pos;
        predicted = nextWhole(*w.index, predicted);
        pos += block;
        continue;
      }
      predicted = NO_BLOCK;
    }
    if (fresh) {
      weak = weakSum(bytes + pos, block);
      fresh = false;
    }
    if (w.matcher->mayHold(weak)) {
      const auto candidates = w.matcher->withWeak(weak);
      if (candidates.first != candidates.second) {
        if (!digest) digest = md5Of(*w.md5, bytes + pos, block);
        const std::uint32_t matched = takeMatches(w, candidates, *digest, pos);
        if (matched != NO_BLOCK) {
          predicted = nextWhole(*w.index, matched);
          pos += block;
          fresh = true;
          continue;
        }
      }
    }
    if (pos + block == w.size) break;
    weak = weak * WEAK_BASE - bytes[pos] * leaving + bytes[pos + block];
    ++pos;
    pos = rollToCandidate(w, roll, pos, weak, leaving);
  }
}

// The last block when it is shorter than the others: after the block before it, or at the end.
void scanTail(ScanWork& w) {
  const BlockIndex& index = *w.index;
  const std::size_t last = index.blocks.size() - 1;
  const std::uint32_t length = index.lengthOf(last);
  if (length == index.blockSize || w.size < length) return;
  std::uint64_t places[2] = {w.size - length, NOT_FOUND};
  if (last > 0 && w.found[last - 1] != NOT_FOUND) places[1] = w.found[last - 1] + index.blockSize;
  for (const std::uint64_t at : places) {
    if (at == NOT_FOUND || at > w.size - length || w.found[last] != NOT_FOUND) continue;
    const BlockSums& sums = index.blocks[last];
    if (weakSum(w.bytes + at, length) == sums.weak &&
        md5Of(*w.md5, w.bytes + at, length) == sums.md5) {
      w.found[last] = at;
    }
  }
}

void runScan(void* context) {
  auto& w = *static_cast<ScanWork*>(context);
  scanWhole(w);
  if (!w.stopped) scanTail(w);
}

// Blocks with the same sums as a block found are found at the same place.
void shareFinds(const BlockIndex& index, const Matcher& matcher,
                std::vector<std::uint64_t>& found) {
  const auto& sorted = matcher.sorted();
  for (std::size_t group = 0; group < sorted.size();) {
    const BlockSums& sums = index.blocks[sorted[group].block];
    std::size_t end = group;
    std::uint64_t at = NOT_FOUND;
    for (; end < sorted.size() && index.blocks[sorted[end].block] == sums; ++end) {
      at = std::min(at, found[sorted[end].block]);
    }
    for (std::size_t i = group; i < end; ++i) {
      if (found[sorted[i].block] == NOT_FOUND) found[sorted[i].block] = at;
    }
    group = end;
  }
}

std::vector<ByteRange> missingRanges(const BlockIndex& index,
                                     const std::vector<std::uint64_t>& found) {
  std::vector<ByteRange> missing;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (found[i] != NOT_FOUND) continue;
    const std::uint64_t start = std::uint64_t{index.blockSize} * i;
    if (!missing.empty() && missing.back().offset + missing.back().length == start) {
      missing.back().length += index.lengthOf(i);
    } else {
      missing.push_back({start, index.lengthOf(i)});
    }
  }
  return missing;
}

std::optional<BlockScan> scan(const BlockIndex& index, const unsigned char* bytes,
                              std::uint64_t size, const std::stop_token& stop, bool mapped) {
  const Matcher matcher(index);
  Md5 md5;
  BlockScan result;
  result.found.assign(index.blocks.size(), NOT_FOUND);
  ScanWork work{&index, &matcher, bytes, size, &md5, result.found.data(), &stop, false};
  if (!index.blocks.empty()) {
    if (!mapped) {
      runScan(&work);
    } else if (!platform::runMapped(runScan, &work)) {
      return std::nullopt;
    }
  }
  if (work.stopped) return std::nullopt;
  shareFinds(index, matcher, result.found);
  result.missing = missingRanges(index, result.found);
  return result;
}

}  // namespace

BlockIndex makeBlockIndex(const unsigned char* bytes, std::uint64_t size, std::string_view sha256) {
  BlockIndex index;
  index.fileSize = size;
  index.blockSize = blockSizeFor(size);
  for (std::size_t i = 0; i < index.sha256.size(); ++i) {
    index.sha256[i] =
        static_cast<unsigned char>((hexValue(sha256[2 * i]) << 4) | hexValue(sha256[2 * i + 1]));
  }
  Md5 md5;
  const std::uint64_t count = (size + index.blockSize - 1) / index.blockSize;
  index.blocks.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* block = bytes + std::uint64_t{index.blockSize} * i;
    index.blocks[i].weak = weakSum(block, index.lengthOf(i));
    index.blocks[i].md5 = md5Of(md5, block, index.lengthOf(i));
  }
  return index;
}

std::uint64_t BlockScan::missingBytes() const {
  std::uint64_t bytes = 0;
  for (const ByteRange& range : missing) bytes += range.length;
  return bytes;
}

std::optional<BlockScan> scanBlocks(const BlockIndex& index, const unsigned char* bytes,
                                    std::uint64_t size, const std::stop_token& stop) {
  return scan(index, bytes, size, stop, false);
}

std::optional<BlockScan> scanBlocks(const BlockIndex& index, const platform::MappedFile& local,
                                    const std::stop_token& stop) {
  return scan(index, local.data(), local.size(), stop, true);
}

}  // namespace updater
