// Downloads written whole: streamed into a temporary file beside the target and renamed over
// it once the whole answer has arrived.
#pragma once

#include <optional>
#include <string>

namespace updater {

// What the server answered and, when the answer was stored, the MD5 of the bytes stored.
struct FetchedFile {
  std::optional<long> status;  // the status the fetcher recorded; absent for a plain success
  bool stored = false;
  std::string digest;  // of the stored bytes; empty when nothing was stored
};

// Whether an answer's recorded status counts as an error answer. A recorded 301 or 302 means a
// redirect was followed, and is no error by itself.
bool isErrorStatus(const std::optional<long>& status);

enum class OnErrorStatus { Store, Discard };

// Fetches `url` with the agent `agent` and, unless the answer is an error answer and `onError`
// is Discard, replaces the file `target` with the answer's bytes. Memory use does not grow with
// the size of the answer. On any failure the temporary file is removed and `target` is left
// as it was. Keeps the permissions of a `target` that already exists.
// Throws pullkit::FetchError when the fetch fails, UpdateError naming `target` when the
// temporary file cannot be created or written or cannot replace `target`.
FetchedFile fetchFile(const std::string& url, const std::string& target, const std::string& agent,
                      OnErrorStatus onError);

}  // namespace updater
