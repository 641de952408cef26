/*
 * Stands in for the servers an update is fetched from, runs the pass against them in a temporary
 * directory, and turns what the pass tells into lines of text a test can compare. A test scripts
 * its answers by file name; they are given either by a real HTTP server on the loopback or by
 * transfers held in memory, as overLoopback chooses. The pass reports to a Recorder, which sorts
 * its events into steps, a fuller list and progress figures under a mutex, so that a StopWhen
 * thread can watch the steps while the pass still runs. The expected texts are built by the same
 * helpers that describe the events.
 */
#include "tests/updater/support/update_pass.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <thread>
#include <variant>

#include "names/names.h"
#include "platform/files.h"
#include "platform/reading.h"
#include "tests/support/test_keys.h"
#include "updater/manifest/release_line.h"
#include "updater/pass/patch.h"

namespace updatertest {

namespace fs = std::filesystem;

namespace event = updater::event;

namespace {

// The cause comes first, then what follows from it, then the details: a file of which too much
// came reads "failed a: too long, given up after 3 [listed 13]". A refused attempt carries its
// status code in the cause and has no bracketed part.
std::string failure(const event::AttemptFailed& e) {
  std::string text = "failed " + std::string(e.name) + ": ";
  switch (e.fault) {
    case event::Fault::Mismatch:
      text += "mismatch";
      break;
    case event::Fault::TooLong:
      text += "too long";
      break;
    case event::Fault::Refused:
      text += "answered " + std::to_string(e.code);
      break;
  }
  text += e.again ? ", again" : ", given up after " + std::to_string(e.attempts);
  if (e.fault == event::Fault::TooLong) {
    text += (e.listedLimit ? " [listed " : " [unsized ") + std::to_string(e.limit) + "]";
  } else if (e.fault == event::Fault::Mismatch) {
    text += md5Report(e.md5Got, std::string(e.md5Wanted));
    // The SHA-256 part appears only when a digest was computed, so a mismatch without one ends at
    // its MD5 report.
    if (e.sha256Got) text += sha256Report(*e.sha256Got, std::string(e.sha256Wanted));
    if (e.checked) text += keptReport(e.size);
  }
  return text;
}

// An event described, and whether it is one of the steps. Every kind is named: a new kind of
// event does not build here until it is described.
struct Description {
  std::string text;
  // True by default, so a kind of event described by its text alone counts as a step. False puts
  // the text in the full list but keeps it out of the steps.
  bool step = true;
};

// The four kinds with an empty Description are there only to make the visit complete.
// Recorder::onEvent returns before it calls this for them; without that they would be recorded as
// steps with empty text.
Description describe(const updater::PassEvent& event) {
  return std::visit(
      updater::Overloaded{
          [](const event::Checking& e) { return Description{"checking " + std::string(e.agent)}; },
          [](const event::ManifestTaken& e) {
            return Description{"manifest lists " + std::to_string(e.files), false};
          },
          [](const event::Checked& e) {
            return Description{(e.stale ? "stale " : "current ") + std::string(e.name), false};
          },
          [](const event::Skipped&) {
            return Description{"skipped", false};
          },
          [](const event::Updating& e) { return Description{"updating " + std::string(e.name)}; },
          // Work under way: kept apart by the Recorder.
          [](const event::Received&) { return Description{}; },
          [](const event::Found&) { return Description{}; },
          [](const event::Ahead&) { return Description{}; },
          [](const event::Reading&) { return Description{}; },
          [](const event::Placed& e) { return Description{"placed " + std::string(e.name)}; },
          [](const event::AttemptFailed& e) { return Description{failure(e)}; },
          [](const event::OutOfDate& e) {
            return Description{"out of date, " + std::string(e.website)};
          },
          [](const event::Done&) { return Description{"done"}; },
      },
      event);
}

}  // namespace

// Used by failure() and by the tests' expected steps alike, so a change of the wording here
// changes both sides together.
std::string md5Report(const std::string& got, const std::string& wanted) {
  return " [md5 " + got + ", wanted " + wanted + "]";
}

std::string sha256Report(const std::string& got, const std::string& wanted) {
  return " [sha256 " + got + ", wanted " + wanted + "]";
}

std::string keptReport(std::uint64_t bytes) {
  return " [" + std::to_string(bytes) + " bytes, local kept]";
}

// Puts the opening step, with the user agent the tests expect, before the given ones. Use it for a
// pass that ends early; passSteps also adds the closing "done".
std::vector<std::string> startedSteps(const std::vector<std::string>& steps) {
  std::vector<std::string> all{"checking Brannix/1.0"};
  all.insert(all.end(), steps.begin(), steps.end());
  return all;
}

std::vector<std::string> passSteps(const std::vector<std::string>& steps) {
  std::vector<std::string> all = startedSteps(steps);
  all.push_back("done");
  return all;
}

std::string outOfDateStep() { return "out of date, " + testsupport::testSettings().website; }

// The time is floored to whole seconds before the life is added. A negative life gives a line that
// has already expired.
std::string releaseLine(int serial, std::chrono::hours life) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return "#brannix serial=" + std::to_string(serial) +
         " expires=" + updater::formatUtc(now + life) + "\n";
}

// An event told on a thread other than m_thread gets the prefix "off-thread ", so a test that
// compares the texts fails when the pass reports from the wrong thread. Names are copied into
// strings here, so the record does not depend on the event's own storage.
void Recorder::onEvent(const updater::PassEvent& event) {
  const std::string where = std::this_thread::get_id() == m_thread ? "" : "off-thread ";
  std::lock_guard lock(m_mutex);
  if (const auto* received = std::get_if<event::Received>(&event)) {
    // The size of the full list is stored with each progress report, which tells between which two
    // recorded events it came.
    m_observed.received.push_back({where + std::string(received->name), received->bytes,
                                   received->total, m_observed.all.size()});
    m_observed.mostSetbacks = std::max(m_observed.mostSetbacks, received->setbacks);
    return;
  }
  if (const auto* found = std::get_if<event::Found>(&event)) {
    m_observed.found.push_back(where + std::string(found->name));
    return;
  }
  if (const auto* ahead = std::get_if<event::Ahead>(&event)) {
    // Only the highest number of downloads ahead is kept, not each report.
    m_observed.mostAhead = std::max(m_observed.mostAhead, ahead->downloads);
    return;
  }
  if (const auto* read = std::get_if<event::Reading>(&event)) {
    m_observed.reading.push_back(where + std::string(read->name) + " " +
                                 std::to_string(read->bytes) + " of " +
                                 std::to_string(read->total));
    return;
  }
  const Description described = describe(event);
  // A step goes into both lists and the rest into the full one alone, so the full list shows the
  // order of steps and other events together.
  if (described.step) m_observed.steps.push_back(where + described.text);
  m_observed.all.push_back(where + described.text);
}

// Returns a copy made under the lock, so later events cannot change what the caller holds.
Observed Recorder::snapshot() const {
  std::lock_guard lock(m_mutex);
  return m_observed;
}

std::vector<std::string> Recorder::steps() const {
  std::lock_guard lock(m_mutex);
  return m_observed.steps;
}

// The moment is tested on the watcher's own thread, at once and then about every 5 ms, until it
// first holds. What it reads must therefore bear use from another thread, as Recorder::steps()
// does by its lock, and must outlive this object. The quit token ends the loop when the moment
// never comes.
StopWhen::StopWhen(std::function<bool()> moment)
    : m_watcher([this, moment = std::move(moment)](std::stop_token quit) {
        while (!quit.stop_requested()) {
          if (moment()) {
            m_stop.request_stop();
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }) {}

// Names are relative to the working directory, with those in subdirectories included; directories
// themselves are not listed.
std::set<std::string> filesHere() {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(".")) {
    if (entry.is_regular_file()) names.insert(fs::relative(entry.path(), ".").string());
  }
  // The digest memory is left out so that expected sets need not name it. Erasing it when it is
  // absent does nothing.
  names.erase(std::string(names::DIGEST_MEMORY_FILE));
  return names;
}

ScriptedServer::ScriptedServer(std::size_t requestsPerConnection) {
  // Limits how many requests one connection carries before the server closes it; with 1, every
  // request needs a new connection.
  m_server.server().set_keep_alive_max_count(requestsPerConnection);
  m_server.server().set_tcp_nodelay(true);
  m_server.server().Get(R"(/downloads/(.*))",
                        [this](const httplib::Request& request, httplib::Response& response) {
                          answer(request, response);
                        });
  m_server.start();
}

// Replaces the answers of the named files only; others keep theirs. Dropping the count makes the
// next request for a name start at the first of its new answers.
void ScriptedServer::serve(const Served& served) {
  std::lock_guard lock(m_mutex);
  for (const auto& [name, answers] : served) {
    m_served[name] = answers;
    m_count.erase(name);
  }
}

std::vector<std::string> ScriptedSource::requests() {
  std::vector<std::string> targets;
  for (const Seen& s : seen()) targets.push_back(s.target);
  return targets;
}

std::vector<Seen> ScriptedServer::seen() {
  std::lock_guard lock(m_mutex);
  return m_seen;
}

std::set<std::string> ScriptedServer::agents() {
  std::lock_guard lock(m_mutex);
  return m_agents;
}

void ScriptedRelease::serve(const Served& served) {
  for (const auto& [name, answers] : served) {
    std::vector<testsupport::MemoryAnswer> memory;
    for (const Answer& a : answers) {
      testsupport::MemoryAnswer m{.status = a.status, .body = a.body, .type = a.type};
      // The scripted location is relative to the source, and the transfers in memory get it as a
      // full address under the same base.
      if (!a.location.empty()) m.location = m_base + a.location;
      m.ranges = a.ranges;
      m.refuseRangesAs = a.refuseRangesAs;
      // A cut answer breaks off after its whole body. When dropAfter is set too, the next line
      // overrides this point.
      if (a.cut) m.cutAfter = a.body.size();
      if (a.dropAfter) m.cutAfter = *a.dropAfter;
      m.repeat = a.repeat;
      // As the loopback server sends them: these without a length.
      m.chunked = a.ranges || a.dropAfter || a.pace.count() > 0 || a.repeat > 0;
      m.delay = a.delay;
      m.pace = a.pace;
      memory.push_back(std::move(m));
    }
    m_release.serve(m_base + name, std::move(memory));
  }
}

std::vector<Seen> ScriptedRelease::seen() {
  // The target of a request: its address from the "/" after the host on.
  const std::size_t path = m_base.find('/', m_base.find("//") + 2);
  std::vector<Seen> all;
  for (const testsupport::MemoryRequest& r : m_release.requests()) {
    // The release is shared by the sources of a test, so its list holds requests to others as
    // well; the base address picks out this one's.
    if (!r.url.starts_with(m_base)) continue;
    // Written as the loopback server would see it: a start of 100 becomes "bytes=100-", and a
    // start of 0 becomes an empty range. The port is 0, since there is no connection.
    all.push_back(
        {r.url.substr(path), r.from > 0 ? "bytes=" + std::to_string(r.from) + "-" : "", 0, r.at});
  }
  return all;
}

std::set<std::string> ScriptedRelease::agents() {
  std::set<std::string> all;
  for (const testsupport::MemoryRequest& r : m_release.requests())
    if (r.url.starts_with(m_base)) all.insert(r.agent);
  return all;
}

// The temporary directory comes first, then the source. overLoopback and requestsPerConnection are
// read here, so a suite must set them before this runs, for instance in its constructor as
// MirroredPass does.
void UpdatePass::SetUp() {
  InTempDir::SetUp();
  m_source = newSource();
  settings.updateUrl = m_source->base();  // unsigned, whatever the build
}

// Each source in memory gets a host of its own, ending in 1 for the first and 2 for the second, so
// requests to the shared release can be told apart by address.
std::unique_ptr<ScriptedSource> UpdatePass::newSource() {
  if (overLoopback) return std::make_unique<ScriptedServer>(requestsPerConnection);
  // Port 1 of a loopback address: nothing listens there.
  const std::string host = "127.0.0." + std::to_string(1 + m_sources++);
  return std::make_unique<ScriptedRelease>(release, "http://" + host + ":1/downloads/");
}

// In memory, this replaces any makeTransfers the caller gave. The function holds a pointer to the
// fixture, which must outlive the pass. Over loopback the options go through unchanged.
updater::PassOptions UpdatePass::passOptions(updater::PassOptions options) {
  if (!overLoopback) {
    options.makeTransfers = [this](const std::string& agent,
                                   std::shared_ptr<pullkit::Sources> sources, std::size_t) {
      return release.transfers(agent, std::move(sources));
    };
  }
  return options;
}

updater::PassEnd UpdatePass::pass(updater::PassObserver& observer,
                                  const updater::PassOptions& options, std::stop_token stop) {
  return updater::updatefiles(settings, observer, passOptions(options), std::move(stop));
}

updater::PassEnd UpdatePass::pass(std::ostream& out, const updater::PassOptions& options,
                                  std::stop_token stop) {
  return updater::updatefiles(settings, out, passOptions(options), std::move(stop));
}

// Works through files because makePatch reads mapped ones. The three scratch names are overwritten
// and then removed from the working directory, so a test must not keep files of its own under
// them.
std::string patchOf(const std::string& old, const std::string& now) {
  testsupport::writeFile("patch-old", old);
  testsupport::writeFile("patch-new", now);
  std::optional<platform::FileReader> oldReader = platform::FileReader::open("patch-old");
  std::optional<platform::FileReader> newReader = platform::FileReader::open("patch-new");
  const platform::MappedFile oldBytes(*oldReader), newBytes(*newReader);
  {
    // The block ends the writer's life after the commit and before the result is read back.
    platform::WholeFile out("patch-made");
    updater::makePatch(oldBytes, newBytes, out);
    out.commit();
  }
  std::string patch = testsupport::readFile("patch-made");
  fs::remove("patch-old");
  fs::remove("patch-new");
  fs::remove("patch-made");
  return patch;
}

// For passes meant to run to the end. Another ending marks the test as failed, but what was
// recorded is still returned.
Observed UpdatePass::runPass(const updater::PassOptions& options) {
  Recorder recorder;
  EXPECT_EQ(pass(recorder, options), updater::PassEnd::Done);
  return recorder.snapshot();
}

// The first branch that fits decides how the body is sent: ranges or dropAfter, then pace,
// redirect, repeat, cut, and last the plain body. An answer with both ranges and a pace is thus
// sent here without pauses.
void ScriptedServer::answer(const httplib::Request& request, httplib::Response& response) {
  // A copy, taken under the lock: a slow answer may still be sent after the test has ended.
  Answer chosen;
  const std::string range = request.get_header_value("Range");
  {
    std::lock_guard lock(m_mutex);
    // Recorded before the lookup, so requests answered with 404 are seen too.
    m_seen.push_back(
        {request.target, range, request.remote_port, std::chrono::steady_clock::now()});
    m_agents.insert(request.get_header_value("User-Agent"));
    const std::string name = request.matches[1];
    const auto found = m_served.find(name);
    if (found == m_served.end() || found->second.empty()) {
      response.status = 404;
      response.set_content("no such file", "text/plain");
      return;
    }
    // Answers are given in order and the last one repeats: with two scripted, four requests get
    // numbers 0, 1, 1 and 1.
    const std::size_t index = std::min(m_count[name]++, found->second.size() - 1);
    chosen = found->second[index];
  }
  response.status = chosen.status;
  // Slept after the lock is released, so a slow answer does not hold up other requests or a test
  // reading seen().
  if (chosen.delay.count() > 0) std::this_thread::sleep_for(chosen.delay);
  std::size_t from = 0;
  // Only a request with a range is refused, with the scripted size in the header; one without a
  // range goes on to the usual answer.
  if (chosen.refuseRangesAs && !range.empty()) {
    response.status = 416;
    response.set_header("Content-Range", "bytes */" + std::to_string(*chosen.refuseRangesAs));
    return;
  }
  if (chosen.ranges && range.starts_with("bytes=")) {
    const std::size_t size = chosen.body.size();
    // Reading starts after the six characters of "bytes=" and stops at the dash, so "bytes=4-"
    // gives 4. An end given in the range is ignored, and the answer runs to the end of the body.
    std::from_chars(range.data() + 6, range.data() + range.size(), from);
    // A start equal to the size is refused as well, since no byte is left to send: a client
    // holding all 13 bytes of a file gets 416.
    if (from >= size) {
      response.status = 416;
      response.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    // Replaces the scripted status. For a 13-byte body asked from 4, the header reads "bytes
    // 4-12/13", as the last position is inclusive.
    response.status = 206;
    response.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                             std::to_string(size - 1) + "/" + std::to_string(size));
  }
  if (chosen.ranges || chosen.dropAfter) {
    // Chunked, so that the server library does not cut the body to the range itself.
    std::string rest = chosen.body.substr(from);
    const bool drop = chosen.dropAfter.has_value();
    // The drop is counted from the start of the range, not of the body: with 9 bytes left and
    // dropAfter 5, five are sent.
    if (drop) rest.resize(std::min(rest.size(), *chosen.dropAfter));
    response.set_chunked_content_provider(
        "application/octet-stream",
        [rest = std::move(rest), drop](std::size_t offset, httplib::DataSink& sink) {
          if (offset < rest.size()) return sink.write(rest.data() + offset, rest.size() - offset);
          // Returning false breaks the connection off without the closing chunk, so the client
          // sees a failed transfer; done() would end the body properly.
          if (drop) return false;
          sink.done();
          return true;
        });
  } else if (chosen.pace.count() > 0) {
    response.set_chunked_content_provider(
        "application/octet-stream",
        [body = chosen.body, pace = chosen.pace](std::size_t offset, httplib::DataSink& sink) {
          if (offset == body.size()) {
            sink.done();
            return true;
          }
          // The first piece goes out at once, and the pause comes before each later one.
          if (offset > 0) std::this_thread::sleep_for(pace);
          // A tenth of the body, rounded down, so a 25-byte body goes in 13 pieces: twelve of 2
          // bytes and one of 1. The minimum of 1 keeps a body under ten bytes moving, as pieces of
          // 0 would never reach its end.
          const std::size_t piece = std::max<std::size_t>(1, body.size() / 10);
          return sink.write(body.data() + offset, std::min(piece, body.size() - offset));
        });
  } else if (!chosen.location.empty()) {
    response.set_redirect("/downloads/" + chosen.location, chosen.status);
  } else if (chosen.repeat > 0) {
    response.set_chunked_content_provider(
        "application/octet-stream",
        [body = chosen.body, left = chosen.repeat](std::size_t, httplib::DataSink& sink) mutable {
          // The count lives in the provider and falls by one a call: "ab" with a repeat of 3 sends
          // "ababab" and then ends.
          if (left-- == 0) {
            sink.done();
            return true;
          }
          return sink.write(body.data(), body.size());
        });
  } else if (chosen.cut) {
    // Promises more than is sent: a 10-byte body is announced as 21 bytes and breaks off after 10.
    // The extra 1 keeps the announced length above zero even for an empty body.
    response.set_content_provider(
        2 * chosen.body.size() + 1, "application/octet-stream",
        [body = chosen.body](std::size_t, std::size_t, httplib::DataSink& sink) {
          sink.write(body.data(), body.size());
          return false;
        });
  } else {
    // The scripted content type is used only here; the streamed answers above are sent as plain
    // bytes.
    response.set_content(chosen.body, chosen.type);
  }
}

// Builds the manifest and the steps expected of it together: a count of 2 lists f0 and f1, each
// updated and then placed before the next. The steps hold for files that are out of date and
// placed in manifest order.
SameFiles sameFiles(int count, const std::string& content, bool sized) {
  SameFiles files;
  for (int n = 0; n < count; ++n) {
    const std::string name = "f" + std::to_string(n);
    files.manifest += sized ? testsupport::fileLine(name, content)
                            : name + "," + testsupport::md5Of(content) + "\n";
    files.steps.insert(files.steps.end(), {"updating " + name, "placed " + name});
  }
  return files;
}

}  // namespace updatertest
