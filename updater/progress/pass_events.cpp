#include "updater/progress/pass_events.h"

#include <ostream>

namespace updater {

void ProgressLines::say(std::string_view line) { m_out << line << '\n' << std::flush; }

void ProgressLines::onEvent(const PassEvent& event) {
  std::visit(Overloaded{
                 [this](const event::Checking& e) {
                   say("Currently checking to verify that your client is up to date..." +
                       std::string(e.agent));
                   say(" ");
                 },
                 [this](const event::Updating& e) { say("Updating file: " + std::string(e.name)); },
                 [this](const event::Placed&) { say("OK!"); },
                 [this](const event::AttemptFailed& e) { failed(e); },
                 [this](const event::OutOfDate& e) {
                   say("This updater is out of date. Please redownload it from the website at " +
                       std::string(e.website));
                   say(" ");
                 },
                 [this](const event::Done&) { say("All Done!"); },
                 [](const auto&) {},  // no line for the others
             },
             event);
}

void ProgressLines::failed(const event::AttemptFailed& e) {
  const std::string name{e.name};
  const std::string givingUp =
      "Giving up on " + name + " after " + std::to_string(e.attempts) + " attempts.";
  switch (e.fault) {
    case event::Fault::TooLong:
      say("The download of " + name + " is longer than " +
          (e.listedLimit ? "its listed " + std::to_string(e.limit) + " bytes"
                         : "the " + std::to_string(e.limit) +
                               " bytes a file without a listed size may have") +
          "; the local file is kept.");
      if (!e.again) say(givingUp);
      return;
    case event::Fault::Refused:
      say("The server answered " + std::to_string(e.code) + " for " + name +
          "; the local file is kept.");
      if (!e.again) say(givingUp);
      return;
    case event::Fault::Mismatch:
      if (e.again) say("Error found; re-doing!");
      mismatch(e);
      if (e.checked) {
        say("The download of " + name + " (" + std::to_string(e.size) +
            " bytes) does not match its line; the local file is kept.");
      }
      if (!e.again) say(givingUp);
      return;
  }
}

// The report lines of what differs from the line, each as "WHAT Got: X ; Wanted:  Y"; the MD5's
// also when nothing else is told to differ.
void ProgressLines::mismatch(const event::AttemptFailed& e) {
  const auto report = [this](std::string_view what, std::string_view got, std::string_view wanted) {
    say(std::string(what) + " Got: " + std::string(got) + " ; Wanted:  " + std::string(wanted));
  };
  const bool size = e.sizeWanted && e.size != *e.sizeWanted;
  const bool sha256 = e.sha256Got && *e.sha256Got != e.sha256Wanted;
  if (e.md5Got != e.md5Wanted || (!size && !sha256)) report("MD5", e.md5Got, e.md5Wanted);
  if (size) report("Size", std::to_string(e.size), std::to_string(*e.sizeWanted));
  if (sha256) report("SHA-256", *e.sha256Got, e.sha256Wanted);
}

}  // namespace updater
