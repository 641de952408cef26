#include "updater/pass/patch.h"

// For ZSTD_d_stableOutBuffer: the decoder writes straight into the mapped output and takes it as
// its window, so it keeps no copy of what it made.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "platform/files.h"
#include "platform/reading.h"
#include "text/text.h"
#include "updater/digests/digest.h"
#include "updater/pass/helper_threads.h"

namespace updater {

namespace {

// The largest window a patch may ask for: 2 GiB ("--long=31").
constexpr int WINDOW_LOG_MOST = 31;
// Bytes of the patch read at a time, and given to the decoder at a time: a patch of a large file
// that changed little makes about a megabyte of output per hundred bytes of patch, so small
// feeds keep the steps between digests and looks at the stop short.
constexpr std::size_t PATCH_PIECE = 64 * 1024;
constexpr std::size_t FEED = 256;
// Output handed to the digests at a time.
constexpr std::size_t DIGEST_STEP = std::size_t{1} << 20;

struct FreeDecoder {
  void operator()(ZSTD_DCtx* context) const noexcept { ZSTD_freeDCtx(context); }
};
struct FreeEncoder {
  void operator()(ZSTD_CCtx* context) const noexcept { ZSTD_freeCCtx(context); }
};

// One call of the decoder, made within platform::runMapped(): it reads the old file's mapping
// and writes the output's. Plain data only, as a long jump may leave it.
struct DecodeStep {
  ZSTD_DCtx* context;
  ZSTD_outBuffer* output;
  ZSTD_inBuffer* input;
  std::size_t result;
};

void decodeSome(void* step) {
  auto* s = static_cast<DecodeStep*>(step);
  s->result = ZSTD_decompressStream(s->context, s->output, s->input);
}

// The MD5 of output that the decoder is still making, computed by a helper thread as it comes:
// the slowest digest runs beside the decoder instead of after it.
class OutputMd5 {
 public:
  OutputMd5(const unsigned char* bytes, HelperThreads& threads)
      : m_bytes(bytes), m_job(threads.run([this](std::stop_token) { run(); })) {}
  ~OutputMd5() {
    {
      std::lock_guard lock(m_mutex);
      m_stopped = true;
    }
    m_wake.notify_one();
  }
  OutputMd5(const OutputMd5&) = delete;
  OutputMd5& operator=(const OutputMd5&) = delete;

  // The first `made` bytes are there.
  void reach(std::size_t made) {
    {
      std::lock_guard lock(m_mutex);
      m_made = made;
    }
    m_wake.notify_one();
  }

  // The MD5 of the first `made` bytes, once they are digested. Throws DigestError.
  std::string finish(std::size_t made) {
    {
      std::lock_guard lock(m_mutex);
      m_made = made;
      m_ended = true;
    }
    m_wake.notify_one();
    m_job.wait();
    if (m_error) std::rethrow_exception(m_error);
    return m_md5.finish();
  }

 private:
  void run() {
    try {
      std::size_t at = 0;
      for (;;) {
        std::size_t until;
        {
          std::unique_lock lock(m_mutex);
          m_wake.wait(lock, [&] { return m_made > at || m_ended || m_stopped; });
          if (m_stopped) return;
          until = m_made;
          if (until == at) return;  // ended, and all digested
        }
        m_md5.update(m_bytes + at, until - at);
        at = until;
      }
    } catch (...) {
      m_error = std::current_exception();
    }
  }

  const unsigned char* m_bytes;
  Md5 m_md5;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::size_t m_made = 0;
  bool m_ended = false;
  bool m_stopped = false;
  std::exception_ptr m_error;
  HelperThreads::Job m_job;  // last: it starts once the rest is ready
};

void check(std::size_t result, const char* what) {
  if (ZSTD_isError(result)) {
    throw PatchError(std::string("zstd cannot ") + what + ": " + ZSTD_getErrorName(result));
  }
}

}  // namespace

void makePatch(const platform::MappedFile& old, const platform::MappedFile& now,
               platform::WholeFile& out) {
  const std::unique_ptr<ZSTD_CCtx, FreeEncoder> context(ZSTD_createCCtx());
  if (!context) throw PatchError("zstd cannot start");
  // The window reaches back over the old content and the new, as "zstd --patch-from" sets it;
  // the long-distance matcher finds what is unchanged however far it lies. Small files get the
  // strong levels, large ones a fast level that still finds every long match.
  const std::uint64_t larger = std::max<std::uint64_t>({old.size(), now.size(), 1});
  const int windowLog = std::clamp(static_cast<int>(std::bit_width(larger)), 10, WINDOW_LOG_MOST);
  const int level = now.size() <= (std::uint64_t{16} << 20) ? 19 : 3;
  ZSTD_CCtx* c = context.get();
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level), "take the level");
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLog), "take the window");
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1), "take long mode");
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1), "take the checksum");
  check(ZSTD_CCtx_setPledgedSrcSize(c, now.size()), "take the size");
  check(ZSTD_CCtx_refPrefix(c, old.data(), static_cast<std::size_t>(old.size())),
        "take the old content");
  std::vector<unsigned char> buffer(ZSTD_CStreamOutSize());
  ZSTD_inBuffer input{now.data(), static_cast<std::size_t>(now.size()), 0};
  for (;;) {
    ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
    const std::size_t left = ZSTD_compressStream2(c, &output, &input, ZSTD_e_end);
    check(left, "make the patch");
    out.write(buffer.data(), output.pos);
    if (left == 0) return;
  }
}

namespace {

// The decoder for a patch of `old`, or why there is none.
using Decoder = std::unique_ptr<ZSTD_DCtx, FreeDecoder>;
std::variant<Decoder, PatchFault> decoderFor(const platform::MappedFile& old) {
  Decoder context(ZSTD_createDCtx());
  if (!context) return PatchFault::NoDecoder;
  ZSTD_DCtx* d = context.get();
  if (ZSTD_isError(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, WINDOW_LOG_MOST)) ||
      ZSTD_isError(ZSTD_DCtx_setParameter(d, ZSTD_d_stableOutBuffer, 1)) ||
      ZSTD_isError(ZSTD_DCtx_refPrefix(d, old.data(), static_cast<std::size_t>(old.size())))) {
    return PatchFault::NoDecoder;
  }
  return context;
}

// Feeds the decoder `d` the patch, `held` bytes of it already in `piece`, until the frame ends,
// writing into `output` (a mapping of the new file's `size` bytes) and handing the digests what
// it made as it goes.
PatchResult<Rebuilt> decode(ZSTD_DCtx* d, platform::FileReader& patch,
                            std::vector<unsigned char>& piece, std::size_t held,
                            ZSTD_outBuffer& output, bool sha256, const std::stop_token& stop,
                            HelperThreads& threads) {
  const auto* made = static_cast<const unsigned char*>(output.dst);
  OutputMd5 md5(made, threads);
  std::optional<Sha256> sha;
  if (sha256) sha.emplace();
  std::size_t digested = 0;
  bool ended = false;  // the frame is complete: any byte more is one too many
  while (held > 0) {
    if (ended) return PatchFault::Unfit;
    for (std::size_t at = 0; at < held;) {
      if (ended) return PatchFault::Unfit;
      ZSTD_inBuffer input{piece.data() + at, std::min(FEED, held - at), 0};
      const std::size_t before = output.pos;
      DecodeStep step{d, &output, &input, 0};
      if (!platform::runMapped(decodeSome, &step)) return PatchFault::Lost;
      if (ZSTD_isError(step.result)) return PatchFault::Unfit;
      if (input.pos == 0 && output.pos == before) return PatchFault::Unfit;  // no way on
      at += input.pos;
      ended = step.result == 0;
      if (output.pos >= digested + DIGEST_STEP || (ended && output.pos > digested)) {
        md5.reach(output.pos);
        if (sha) sha->update(made + digested, output.pos - digested);
        digested = output.pos;
      }
      if (stop.stop_requested()) return PatchFault::Stopped;
    }
    held = patch.read(piece.data(), piece.size());
  }
  if (!ended || output.pos != output.size) return PatchFault::Unfit;
  if (sha && output.pos > digested) sha->update(made + digested, output.pos - digested);
  return Rebuilt{md5.finish(output.pos), sha ? sha->finish() : std::string()};
}

PatchResult<Rebuilt> applyOrThrow(const platform::MappedFile& old, platform::FileReader& patch,
                                  std::uint64_t size, bool sha256, platform::WholeFile& out,
                                  const std::stop_token& stop, HelperThreads* threads) {
  if (size > MAX_PATCHED_BYTES) return PatchFault::TooLarge;
  std::vector<unsigned char> piece(PATCH_PIECE);
  std::size_t held = 0;
  // The frame's header tells the size it makes; read enough of it to know.
  while (held < ZSTD_FRAMEHEADERSIZE_MAX) {
    const std::size_t got = patch.read(piece.data() + held, piece.size() - held);
    if (got == 0) break;
    held += got;
  }
  if (ZSTD_getFrameContentSize(piece.data(), held) != size) return PatchFault::Unfit;
  std::variant<Decoder, PatchFault> decoder = decoderFor(old);
  if (const PatchFault* fault = std::get_if<PatchFault>(&decoder)) return *fault;
  platform::MappedOutput view = out.mapForWriting(size);
  ZSTD_outBuffer output{view.data(), static_cast<std::size_t>(size), 0};
  std::optional<HelperThreads> own;  // when the caller has no pool: one for this patch
  return decode(std::get<Decoder>(decoder).get(), patch, piece, held, output, sha256, stop,
                threads != nullptr ? *threads : own.emplace());
}

}  // namespace

PatchResult<Rebuilt> applyPatch(const platform::MappedFile& old, platform::FileReader& patch,
                                std::uint64_t size, bool sha256, platform::WholeFile& out,
                                const std::stop_token& stop, HelperThreads* threads) {
  try {
    return applyOrThrow(old, patch, size, sha256, out, stop, threads);
  } catch (const platform::ReadError&) {
    return PatchFault::Unreadable;
  } catch (const platform::FileError&) {
    return PatchFault::Unwritable;
  } catch (const std::system_error&) {
    return PatchFault::NoThread;
  }
}

PatchResult<RebuiltFile> rebuildFile(const std::string& old, const std::string& patch,
                                     std::uint64_t size, const std::string& target,
                                     platform::FileKind kind, const Reserve& reserve,
                                     const std::stop_token& stop, HelperThreads* threads) {
  std::optional<platform::FileReader> oldReader = platform::FileReader::open(old);
  std::optional<platform::FileReader> patchReader = platform::FileReader::open(patch);
  if (!oldReader || !patchReader) return PatchFault::Unreadable;
  if (oldReader->stamp().size > MAX_PATCHED_BYTES) return PatchFault::TooLarge;
  try {
    const platform::MappedFile oldContent(*oldReader);
    const std::optional<Room> room = roomFor(target, reserve);
    if (room && size > room->left) return PatchFault::NoRoom;
    auto out = std::make_unique<platform::WholeFile>(target, kind);
    PatchResult<Rebuilt> rebuilt =
        applyPatch(oldContent, *patchReader, size, true, *out, stop, threads);
    if (!rebuilt) return rebuilt.fault();
    return RebuiltFile{std::move(out), std::move(*rebuilt)};
  } catch (const platform::ReadError&) {
    return PatchFault::Unreadable;
  } catch (const platform::FileError&) {
    return PatchFault::Unwritable;
  }
}

}  // namespace updater
