/*
 * Opens a source as a SourceStream, or drains one into a FetchResult. The text form of pullKit()
 * sends http and https addresses to openAnswer() and picks one of the local streams for everything
 * else, wrapping it in a BoundedStream when a size or a deadline is set. The text form of fetch()
 * runs an HTTP address through a Session that lives only for that call, and passes other sources
 * through pullKit() to readAll(), which reads to the end, copies the metadata and closes. The
 * streams turn the failures they detect into FetchError, whose message is built here from the
 * failure, the place and an optional detail.
 */
#include "pullkit/pullkit.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <istream>

#include "platform/reading.h"
#include "pullkit/one_call.h"
#include "pullkit/scheme.h"
#include "pullkit/session.h"

namespace pullkit {

namespace {

// The switch has no default, so a compiler can warn when an enumerator is added without a text;
// the last return covers a value outside the enumeration.
const char* failureName(FetchFailure failure) {
  switch (failure) {
    case FetchFailure::BadAddress:
      return "bad address";
    case FetchFailure::Resolve:
      return "cannot resolve host";
    case FetchFailure::Connect:
      return "cannot connect";
    case FetchFailure::ConnectionLost:
      return "connection lost";
    case FetchFailure::MalformedAnswer:
      return "malformed HTTP answer";
    case FetchFailure::Tls:
      return "TLS failure";
    case FetchFailure::RedirectLoop:
      return "redirect loop";
    case FetchFailure::RedirectScheme:
      return "redirect that cannot be followed";
    case FetchFailure::TooLarge:
      return "answer too large";
    case FetchFailure::TimedOut:
      return "timed out";
    case FetchFailure::Read:
      return "read failure";
    case FetchFailure::Setup:
      return "HTTP client setup failure";
    case FetchFailure::Stopped:
      return "stopped";
    case FetchFailure::OutOfFiles:
      return "too many open files";
  }
  return "fetch failure";
}

// A local regular file; closing it closes the file.
class LocalFileStream : public SourceStream {
 public:
  LocalFileStream(platform::FileReader file, std::string name)
      : m_file(std::move(file)), m_name(std::move(name)) {}

  std::size_t read(char* buffer, std::size_t size) override {
    if (!m_file) throw FetchError(FetchFailure::Read, m_name, "read after close");
    try {
      return m_file->read(buffer, size);
    } catch (const platform::ReadError& error) {
      // Translated so that a reader of any SourceStream meets the same error type, with the file's
      // name attached.
      throw FetchError(FetchFailure::Read, m_name, error.what());
    }
  }
  void close() override { m_file.reset(); }

 private:
  std::optional<platform::FileReader> m_file;
  std::string m_name;
};

// Standard input, read through stdio; closing it closes it.
class FileStream : public SourceStream {
 public:
  FileStream(std::FILE* file, std::string name) : m_file(file), m_name(std::move(name)) {}
  ~FileStream() override { close(); }

  std::size_t read(char* buffer, std::size_t size) override {
    if (m_file == nullptr) throw FetchError(FetchFailure::Read, m_name, "read after close");
    std::size_t n = std::fread(buffer, 1, size, m_file);
    // A count of 0 means either the end or a failure, and only the stream's error flag tells them
    // apart. Bytes that arrived before a failure are returned first.
    if (n == 0 && std::ferror(m_file)) {
      throw FetchError(FetchFailure::Read, m_name, std::strerror(errno));
    }
    return n;
  }
  // Clearing the pointer lets the destructor call this again after an explicit close without a
  // second fclose.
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
    // m_pos never passes the end of the text, so the subtraction cannot wrap. For "abcdef" and a
    // size of 4, successive reads return 4, 2 and then 0, which marks the end.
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
    // A read that meets the end early sets eofbit and failbit, which is normal here; badbit alone
    // counts as a failure. gcount() then gives the length of the last, shorter piece, or 0 at the
    // end.
    if (m_in->bad()) throw FetchError(FetchFailure::Read, "stream", "the stream failed");
    return static_cast<std::size_t>(m_in->gcount());
  }
  void close() override { m_in.reset(); }

 private:
  std::unique_ptr<std::istream> m_in;
};

using Clock = std::chrono::steady_clock;

// When a call's deadline passes, if it has one.
std::optional<Clock::time_point> deadlineOf(const Bounds& bounds) {
  if (!bounds.deadline) return std::nullopt;
  return Clock::now() + *bounds.deadline;
}

// Bounds a source that is not an HTTP answer (those bound themselves): its size, and the time
// until the last read.
class BoundedStream : public SourceStream {
 public:
  // The deadline starts counting here, when the wrapper is built around the opened source.
  // Headers, address and status are not forwarded: the local streams it wraps in this code carry
  // none.
  BoundedStream(std::unique_ptr<SourceStream> inner, std::string name, const Bounds& bounds)
      : m_inner(std::move(inner)),
        m_name(std::move(name)),
        m_bounds(bounds),
        m_deadline(deadlineOf(bounds)) {}

  std::size_t read(char* buffer, std::size_t size) override {
    if (m_bounds.stop.stop_requested()) throw FetchError(FetchFailure::Stopped, m_name, {});
    if (m_deadline && Clock::now() >= *m_deadline) {
      // m_deadline is set only when bounds.deadline is, so reading the count needs no check of its
      // own.
      throw FetchError(FetchFailure::TimedOut, m_name,
                       "not done within " + std::to_string(m_bounds.deadline->count()) + " ms");
    }
    std::size_t n = m_inner->read(buffer, size);
    // m_used grows only after this check passes, so it never exceeds maxBytes and the subtraction
    // cannot wrap. With maxBytes 10 and 8 bytes used, a piece of 2 passes and a piece of 3 throws.
    if (m_bounds.maxBytes && n > *m_bounds.maxBytes - m_used) {
      throw FetchError(FetchFailure::TooLarge, m_name,
                       "longer than " + std::to_string(*m_bounds.maxBytes) + " bytes");
    }
    m_used += n;
    return n;
  }
  void close() override { m_inner->close(); }

 private:
  std::unique_ptr<SourceStream> m_inner;
  std::string m_name;
  Bounds m_bounds;
  std::optional<Clock::time_point> m_deadline;
  std::size_t m_used = 0;
};

bool overHttp(const std::string& source) {
  const std::string scheme = schemeOf(source);
  return scheme == "http" || scheme == "https";
}

// A one-call fetch never continues a lost body elsewhere in the file: it fails there.
Bounds once(Bounds bounds) {
  bounds.resume = false;
  return bounds;
}

}  // namespace

// The base class is initialised before the members, so the message copies `where` before m_where
// takes it by move. TimedOut, "a.txt" and "not done within 50 ms" give "timed out: a.txt (not done
// within 50 ms)"; an empty detail leaves out the parentheses.
FetchError::FetchError(FetchFailure failure, std::string where, const std::string& detail,
                       bool transient)
    : std::runtime_error(std::string(failureName(failure)) + ": " + where +
                         (detail.empty() ? "" : " (" + detail + ")")),
      m_failure(failure),
      m_where(std::move(where)),
      m_transient(transient) {}

std::string schemeOf(std::string_view text) {
  std::size_t colon = text.find(':');
  // At least two characters must precede the colon, so a one-letter prefix as in "C:\file" is no
  // scheme. This also makes text[0] below valid.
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
  // The other arguments are unused: the stream is already open, so no request remains to carry
  // them.
  return source;
}

std::unique_ptr<SourceStream> pullKit(const std::string& source,
                                      const std::optional<std::string>& etag,
                                      const std::optional<std::string>& lastmodified,
                                      const std::string& agent, const Bounds& bounds) {
  if (overHttp(source)) {
    return openAnswer(source, agent, once(bounds), conditionalHeaders(etag, lastmodified));
  }
  std::unique_ptr<SourceStream> stream;
  // The name goes into the error messages of BoundedStream. Standard input and literal text get a
  // fixed label, so a long text is not repeated in an error.
  std::string name = source;
  if (source == "-") {
    stream = std::make_unique<FileStream>(stdin, "standard input");
    name = "standard input";
  } else if (std::optional<platform::FileReader> file = platform::FileReader::open(source)) {
    // Only a regular file: a folder, a FIFO or a device is taken as text like any other name.
    stream = std::make_unique<LocalFileStream>(std::move(*file), source);
  } else {
    stream = std::make_unique<TextStream>(source);
    name = "literal text";
  }
  if (!bounds.maxBytes && !bounds.deadline) return stream;
  return std::make_unique<BoundedStream>(std::move(stream), std::move(name), bounds);
}

namespace {

// Reads an open stream whole, holding at most `bound` bytes, and closes it.
FetchResult readAll(std::unique_ptr<SourceStream> stream, std::size_t bound) {
  FetchResult result;
  constexpr std::size_t PIECE = 256 * 1024;
  std::size_t used = 0;
  for (;;) {
    // Keeps a full PIECE of room behind the bytes already read, since a read may return less than
    // asked. After a first read of 100 bytes the buffer grows from 262144 to 262244, and the next
    // read writes at offset 100.
    if (result.data.size() < used + PIECE) result.data.resize(used + PIECE);
    std::size_t n = stream->read(result.data.data() + used, PIECE);
    if (n == 0) break;
    used += n;
    // Checked after the piece is stored, so the buffer can briefly run past `bound` by up to one
    // piece before this throws.
    if (used > bound) {
      throw FetchError(FetchFailure::TooLarge, stream->url().value_or("source"),
                       "more than " + std::to_string(bound) + " bytes");
    }
  }
  result.data.resize(used);
  result.data.shrink_to_fit();

  if (stream->hasHeaders()) {
    // The outer optional becomes present even when the header is missing; then only the inner one
    // is empty.
    result.etag = stream->header("ETag");
    result.lastmodified = stream->header("Last-Modified");
  }
  if (std::optional<std::string> url = stream->url()) {
    result.url = *url;
    // An address marks an HTTP answer, which counts as 200 unless the stream recorded a status,
    // applied next.
    result.status = 200;
  }
  if (std::optional<long> status = stream->status()) result.status = *status;
  stream->close();
  return result;
}

}  // namespace

FetchResult fetch(std::unique_ptr<SourceStream> source, const std::optional<std::string>& etag,
                  const std::optional<std::string>& last_modified, const std::string& agent,
                  const Transport& transport) {
  return readAll(pullKit(std::move(source), etag, last_modified, agent), transport.maxFetchBytes);
}

FetchResult fetch(const std::string& source, const std::optional<std::string>& etag,
                  const std::optional<std::string>& last_modified, const std::string& agent,
                  const Bounds& bounds) {
  if (overHttp(source)) {
    Session session(agent);
    // value() throws the FetchError when the transfer failed, so this path reports failures the
    // same way as the local one.
    return session.fetch(source, once(bounds), conditionalHeaders(etag, last_modified))
        .value()
        .result;
  }
  const std::size_t memory = bounds.transport.maxFetchBytes;
  Bounds within = bounds;
  // The smaller limit wins, and maxBytes is now set in every case, so pullKit() wraps the local
  // stream and the dereference below is valid. With no maxBytes and the default transport the
  // limit is 256 MiB.
  within.maxBytes = std::min(bounds.maxBytes.value_or(memory), memory);
  return readAll(pullKit(source, etag, last_modified, agent, within), *within.maxBytes);
}

}  // namespace pullkit
