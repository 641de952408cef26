// The self-update hand-off: the launcher's own file is stale, so the new launcher and the patch
// script are fetched and put in place as patch.bin and patch.bat, both or neither.
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "settings/settings.h"
#include "updater/manifest/listed_file.h"
#include "updater/pass/file_update.h"
#include "updater/pass/helper_threads.h"
#include "updater/progress/pass_events.h"
#include "updater/transfer/downloads.h"
#include "updater/transfer/requests.h"

namespace updater {

class HandOff {
 public:
  // `record`: what the pass did before (the script it placed, the sources whose bytes failed a
  // check).
  HandOff(const settings::Settings& settings, Downloads& downloads, const Requests& requests,
          PassObserver& observer, const PassRecord& record)
      : m_settings(settings),
        m_downloads(downloads),
        m_requests(requests),
        m_observer(observer),
        m_record(record) {}

  // Tells the player the launcher is out of date, fetches the new launcher and the patch script
  // (both at once) and puts both in place only when both answers are successes and, in signed
  // releases, both downloads match their manifest lines: `launcher`'s and `script`, which must
  // then be given. When the launcher's line offers a patch from the running launcher's content
  // (`local`: its MD5, empty when it was not read), patch.bin is rebuilt from that patch and
  // checked against the line, and the whole launcher is fetched only when that fails. A download
  // that fails its line's check is fetched again, the source that served it asked last, up to the
  // attempts of one name. The script is fetched once a pass: one this pass placed as a listed file
  // is the one in place, and `scriptAhead`, a download of it under way ahead, is taken over.
  // Throws UpdateError naming the file when either cannot be had or placed (neither is then
  // written), pullkit::FetchError when a fetch fails, PassStopped at the stop.
  void run(const ListedFile& launcher, const std::string& local, const ListedFile* script,
           std::optional<Downloads::Id> scriptAhead, const std::stop_token& stop,
           HelperThreads& threads);

 private:
  struct File;
  std::unique_ptr<platform::WholeFile> fetchChecked(const File& file,
                                                    std::optional<Downloads::Id> first,
                                                    std::vector<std::size_t> failedFrom);
  std::unique_ptr<platform::WholeFile> newLauncher(const ListedFile& launcher,
                                                   const std::string& local, const File& file,
                                                   const std::stop_token& stop,
                                                   HelperThreads& threads);

  const settings::Settings& m_settings;
  Downloads& m_downloads;
  const Requests& m_requests;
  PassObserver& m_observer;
  const PassRecord& m_record;
};

}  // namespace updater
