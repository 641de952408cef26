#include "pullkit/pullkit.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <istream>
#include <mutex>
#include <thread>

#include "pullkit/http.h"
#include "pullkit/scheme.h"

namespace pullkit {

namespace {

const char* failureName(FetchFailure failure) {
  switch (failure) {
    case FetchFailure::BadAddress: return "bad address";
    case FetchFailure::Resolve: return "cannot resolve host";
    case FetchFailure::Connect: return "cannot connect";
    case FetchFailure::ConnectionLost: return "connection lost";
    case FetchFailure::MalformedAnswer: return "malformed HTTP answer";
    case FetchFailure::Tls: return "TLS failure";
    case FetchFailure::RedirectLoop: return "redirect loop";
    case FetchFailure::RedirectScheme: return "redirect to a scheme other than http or https";
    case FetchFailure::TooLarge: return "content too large";
    case FetchFailure::TimedOut: return "timed out";
    case FetchFailure::Read: return "read failure";
  }
  return "fetch failure";
}

// A local file or standard input, read through stdio; closing it closes the file.
class FileStream : public SourceStream {
 public:
  FileStream(std::FILE* file, std::string name) : m_file(file), m_name(std::move(name)) {}
  ~FileStream() override { close(); }

  std::size_t read(char* buffer, std::size_t size) override {
    if (m_file == nullptr) throw FetchError(FetchFailure::Read, m_name, "read after close");
    std::size_t n = std::fread(buffer, 1, size, m_file);
    if (n == 0 && std::ferror(m_file)) {
      throw FetchError(FetchFailure::Read, m_name, std::strerror(errno));
    }
    return n;
  }
  void close() override {
    if (m_file != nullptr) std::fclose(m_file);
    m_file = nullptr;
  }

 private:
  std::FILE* m_file;
  std::string m_name;
};

// Literal text given as the source.
class TextStream : public SourceStream {
 public:
  explicit TextStream(std::string text) : m_text(std::move(text)) {}
  std::size_t read(char* buffer, std::size_t size) override {
    std::size_t n = std::min(size, m_text.size() - m_pos);
    std::memcpy(buffer, m_text.data() + m_pos, n);
    m_pos += n;
    return n;
  }
  void close() override {
    m_text.clear();
    m_pos = 0;
  }

 private:
  std::string m_text;
  std::size_t m_pos = 0;
};

// A caller's std::istream.
class IStreamSource : public SourceStream {
 public:
  explicit IStreamSource(std::unique_ptr<std::istream> in) : m_in(std::move(in)) {}
  std::size_t read(char* buffer, std::size_t size) override {
    if (!m_in) throw FetchError(FetchFailure::Read, "stream", "read after close");
    m_in->read(buffer, static_cast<std::streamsize>(size));
    if (m_in->bad()) throw FetchError(FetchFailure::Read, "stream", "the stream failed");
    return static_cast<std::size_t>(m_in->gcount());
  }
  void close() override { m_in.reset(); }

 private:
  std::unique_ptr<std::istream> m_in;
};

// Opens a local file for reading; null when it cannot be opened (a directory counts).
std::FILE* openLocal(const std::string& name) {
  std::FILE* f = std::fopen(name.c_str(), "r");
  if (f == nullptr) return nullptr;
  struct stat info {};
  if (fstat(fileno(f), &info) != 0 || S_ISDIR(info.st_mode)) {
    std::fclose(f);
    return nullptr;
  }
  return f;
}

std::unique_ptr<SourceStream> openHttp(const std::string& source,
                                       const std::optional<std::string>& etag,
                                       const std::optional<std::string>& lastmodified,
                                       const std::string& agent) {
  http::Request request{source, {}, {}};
  // "User-Agent;" is libcurl's way to send the header with an empty value.
  request.headers.push_back(agent.empty() ? "User-Agent;" : "User-Agent: " + agent);
  if (etag && !etag->empty()) request.headers.push_back("If-None-Match: " + *etag);
  if (lastmodified && !lastmodified->empty()) {
    request.headers.push_back("If-Modified-Since: " + *lastmodified);
  }
  http::Opener opener;
  return opener.open(request);
}

}  // namespace

FetchError::FetchError(FetchFailure failure, std::string where, const std::string& detail)
    : std::runtime_error(std::string(failureName(failure)) + ": " + where +
                         (detail.empty() ? "" : " (" + detail + ")")),
      m_failure(failure),
      m_where(std::move(where)) {}

Limits& limits() {
  static Limits current;
  return current;
}

std::string schemeOf(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon < 2) return {};
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return {};
  std::string scheme;
  for (char c : text.substr(0, colon)) {
    auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return {};
    scheme += static_cast<char>(std::tolower(u));
  }
  return scheme;
}

std::unique_ptr<SourceStream> streamOf(std::unique_ptr<std::istream> in) {
  return std::make_unique<IStreamSource>(std::move(in));
}

std::unique_ptr<SourceStream> pullKit(std::unique_ptr<SourceStream> source,
                                      const std::optional<std::string>& /*etag*/,
                                      const std::optional<std::string>& /*lastmodified*/,
                                      const std::string& /*agent*/) {
  return source;
}

std::unique_ptr<SourceStream> pullKit(const std::string& source,
                                      const std::optional<std::string>& etag,
                                      const std::optional<std::string>& lastmodified,
                                      const std::string& agent, const Bounds& /*bounds*/) {
  if (source == "-") return std::make_unique<FileStream>(stdin, "standard input");
  if (std::string scheme = schemeOf(source); scheme == "http" || scheme == "https") {
    return openHttp(source, etag, lastmodified, agent);
  }
  if (std::FILE* f = openLocal(source)) return std::make_unique<FileStream>(f, source);
  return std::make_unique<TextStream>(source);
}

FetchResult fetch(std::unique_ptr<SourceStream> source, const std::optional<std::string>& etag,
                  const std::optional<std::string>& last_modified, const std::string& agent) {
  std::unique_ptr<SourceStream> stream = pullKit(std::move(source), etag, last_modified, agent);
  FetchResult result;
  constexpr std::size_t PIECE = 256 * 1024;
  const std::size_t bound = limits().maxFetchBytes;
  std::size_t used = 0;
  for (;;) {
    if (result.data.size() < used + PIECE) result.data.resize(used + PIECE);
    std::size_t n = stream->read(result.data.data() + used, PIECE);
    if (n == 0) break;
    used += n;
    if (used > bound) {
      throw FetchError(FetchFailure::TooLarge, stream->url().value_or("source"),
                       "more than " + std::to_string(bound) + " bytes");
    }
  }
  result.data.resize(used);
  result.data.shrink_to_fit();

  if (stream->hasHeaders()) {
    result.etag = stream->header("ETag");
    result.lastmodified = stream->header("Last-Modified");
  }
  if (std::optional<std::string> url = stream->url()) {
    result.url = *url;
    result.status = 200;
  }
  if (std::optional<long> status = stream->status()) result.status = *status;
  stream->close();
  return result;
}

FetchResult fetch(const std::string& source, const std::optional<std::string>& etag,
                  const std::optional<std::string>& last_modified, const std::string& agent,
                  const Bounds& bounds) {
  return fetch(pullKit(source, etag, last_modified, agent, bounds), etag, last_modified, agent);
}

namespace {

struct BusyHook {
  std::mutex mutex;
  std::function<void()> hook;
  std::thread::id owner;
};

BusyHook& busyHook() {
  static BusyHook current;
  return current;
}

}  // namespace

void setBusyHook(std::function<void()> hook) {
  BusyHook& b = busyHook();
  std::lock_guard lock(b.mutex);
  b.hook = std::move(hook);
  b.owner = std::this_thread::get_id();
}

void busy() {
  thread_local auto last = std::chrono::steady_clock::time_point{};
  const auto now = std::chrono::steady_clock::now();
  if (now - last < BUSY_INTERVAL) return;
  std::function<void()> hook;
  {
    BusyHook& b = busyHook();
    std::lock_guard lock(b.mutex);
    if (!b.hook || b.owner != std::this_thread::get_id()) return;
    hook = b.hook;
  }
  last = now;
  hook();
}

}  // namespace pullkit
