// The self-update hand-off: the launcher's own file is stale, so the new launcher and the patch
// script are fetched and put in place as patch.bin and patch.bat, both or neither.
#pragma once

#include <string>
#include <string_view>

#include "settings/limits.h"
#include "updater/transfer/downloads.h"
#include "updater/pass/downloads_ahead.h"
#include "updater/manifest/listed_file.h"
#include "updater/pass/file_update.h"
#include "updater/transfer/requests.h"
#include "updater/progress/pass_events.h"
#include "updater/pass/pass_record.h"

namespace updater {

struct HandOffParts {
  const settings::Limits& limits;
  Downloads& downloads;
  const Requests& requests;
  DownloadsAhead& ahead;  // a download of patch.bat under way ahead is taken over
  const PassRecord& record;
  FileUpdate& update;  // rebuilds patch.bin from a patch of the running launcher
  PassObserver& observer;
  std::string_view website;  // where players get a new launcher
};

// Tells the player the launcher is out of date, fetches the new launcher and the patch script
// (both at once) and puts both in place only when both answers are successes and, when `checked`
// (signed releases), both downloads match their manifest lines: `launcher`'s and `script`, which
// must then be given. When the launcher's line offers a patch from the running launcher's content
// (`local`: its MD5, empty when it was not read), patch.bin is rebuilt from that patch and checked
// against the line, and the whole launcher is fetched only when that fails. A download that fails
// its line's check is fetched again, the source that served it asked last, up to the attempts of
// one name. The script is fetched once a pass: one this pass placed as a listed file is the one in
// place, and one under way ahead is taken over.
// Throws UpdateError naming the file when either cannot be had or placed (neither is then
// written), pullkit::FetchError when a fetch fails, PassStopped at the stop.
void handOff(const HandOffParts& parts, const ListedFile& launcher, const std::string& local,
             const ListedFile* script, bool checked);

}  // namespace updater
