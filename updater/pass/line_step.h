// One step of the queue: is the line's file current, stale, or the launcher's own? The file's
// digest comes from the look-ahead, the digest workers or a read of its own; a stale file goes to
// its update or, for the launcher, to the hand-off.
#pragma once

#include <functional>
#include <stop_token>
#include <string_view>

#include "settings/limits.h"
#include "updater/digests/digest_ahead.h"
#include "updater/pass/downloads_ahead.h"
#include "updater/manifest/listed_file.h"
#include "updater/pass/file_update.h"
#include "updater/pass/hand_off.h"
#include "updater/pass/look_ahead.h"
#include "updater/progress/pass_events.h"
#include "updater/pass/pass_record.h"

namespace updater {

// What became of one queued line.
enum class StepEnd { Done, Again, HandedOff };

class LineStep {
 public:
  struct Parts {
    const settings::Limits& limits;
    LookAhead& look;
    DownloadsAhead& ahead;
    DigestAhead& digests;
    Downloads& downloads;
    PassRecord& record;
    FileUpdate& update;
    const HandOffParts& handOff;
    PassObserver& observer;
    const std::function<void()>& meanwhile;
    std::stop_token stop;  // the pass's
    // Signed releases: the hand-off checks both files against their lines; `script` is the
    // manifest's line for patch.bat, if it has one.
    bool checked = false;
    const ListedFile* script = nullptr;
  };
  explicit LineStep(const Parts& parts) : m_parts(parts) {}

  // Handles one queued line. Lines whose name must not be used, lines without an MD5, folders
  // and names given up are done without a word; a line with a check that cannot be read
  // (ListedFile::unreadableCheck()) with a line on standard error that names it, its file left as
  // it is. Throws what the update or the hand-off throws, and UpdateError when the local file
  // opened but could not be read to its end.
  StepEnd run(const ListedFile& task);

 private:
  // The digest of `name` from the digest workers. Throws PassStopped at the stop.
  std::string digestOf(const std::string& name);
  StepEnd stale(const ListedFile& task, const std::string& local, StepDownload& claimed);

  Parts m_parts;
};

}  // namespace updater
