#include "signing/fetch_signature.h"

#include "conf/conf.h"
#include "pullkit/pullkit.h"

namespace signing {

std::optional<std::string> fetchSignature(const std::string& fileUrl, const std::string& agent,
                                          const pullkit::Bounds& bounds) {
  const std::size_t most = bounds.maxBytes.value_or(0);
  pullkit::Bounds past = bounds;
  past.maxBytes = most + 1;
  const std::unique_ptr<pullkit::SourceStream> stream = pullkit::pullKit(
      fileUrl + std::string(conf::SIGNATURE_SUFFIX), std::nullopt, std::nullopt, agent, past);
  const long code = stream->finalCode().value_or(200);
  if (!pullkit::isSuccess(code)) {
    stream->close();
    return std::nullopt;
  }
  std::string text(most, '\0');
  std::size_t used = 0;
  while (used < text.size()) {
    const std::size_t got = stream->read(text.data() + used, text.size() - used);
    if (got == 0) break;
    used += got;
  }
  stream->close();
  text.resize(used);
  return text;
}

}  // namespace signing
