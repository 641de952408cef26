#include "updater/pass_events.h"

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
      say(e.again ? "Error found; re-doing!" : givingUp);
      say("MD5 Got: " + e.md5Got + " ; Wanted:  " + std::string(e.md5Wanted));
      if (e.sha256Got) {
        say("SHA-256 Got: " + *e.sha256Got + " ; Wanted:  " + std::string(e.sha256Wanted));
      }
      if (e.checked) {
        say("The download of " + name + " (" + std::to_string(e.size) +
            " bytes) does not match its line; the local file is kept.");
      }
      return;
  }
}

}  // namespace updater
