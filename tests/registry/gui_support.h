// What the registry tests share: the wx application, dialog expectations that fail the test,
// and a fixture with a registry window loaded from a loopback update server.
#pragma once

#include <gtest/gtest.h>

#define wxTEST_DIALOG_HOOK_CLASS registrytest::GTestModalHook
#include <wx/app.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>
#include <wx/textdlg.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "registry/main_window.h"
#include "tests/support/launcher_texts.h"
#include "tests/support/test_settings.h"
#include "tests/support/test_support.h"

namespace registrytest {

// Whether the test program could start the toolkit (it needs a display: run under xvfb-run).
bool guiAvailable();

// Reports an unmet or unexpected dialog as a failure of the running test. An unexpected dialog
// is answered with Cancel instead of being shown, since nobody is there to close it.
class GTestModalHook : public wxTestingModalHook {
 public:
  GTestModalHook(const char* file = nullptr, int line = 0, const char* func = nullptr)
      : wxTestingModalHook(file, line, func), m_file(file ? file : "?"), m_line(line) {}

 protected:
  int Enter(wxDialog* dialog) override;
  void ReportFailure(const wxString& message) override;

 private:
  const char* m_file;
  int m_line;
};

// Runs code that must show no dialog at all.
#define EXPECT_NO_DIALOG(code)                                             \
  {                                                                        \
    ::registrytest::GTestModalHook no_dialog_hook(__FILE__, __LINE__, ""); \
    code;                                                                  \
  }

// A message box with exactly this message, an empty caption, OK alone, centred, no parent;
// answered with OK. `whileShown` runs while it is up.
class ExpectNotice : public wxExpectModalBase<wxMessageDialog, ExpectNotice> {
 public:
  explicit ExpectNotice(const wxString& message, std::function<void()> whileShown = {})
      : m_message(message), m_whileShown(std::move(whileShown)) {}

 protected:
  int OnInvoked(wxMessageDialog* dialog) const override;
  wxString GetDefaultDescription() const override;

 private:
  wxString m_message;
  std::function<void()> m_whileShown;
};

// A text-entry dialog of the registry window with this message, caption and preset text,
// confirmed with `typed` or, when that is absent, cancelled.
class ExpectTextEntry : public wxExpectModalBase<wxTextEntryDialog, ExpectTextEntry> {
 public:
  ExpectTextEntry(wxWindow* parent, const wxString& message, const wxString& caption,
                  const wxString& preset, std::optional<wxString> typed)
      : m_parent(parent),
        m_message(message),
        m_caption(caption),
        m_preset(preset),
        m_typed(std::move(typed)) {}

 protected:
  int OnInvoked(wxTextEntryDialog* dialog) const override;
  wxString GetDefaultDescription() const override;

 private:
  wxWindow* m_parent;
  wxString m_message, m_caption, m_preset;
  std::optional<wxString> m_typed;
};

// The two dialogs of "Other Server...".
ExpectTextEntry nameDialog(wxWindow* parent, std::optional<wxString> typed);
ExpectTextEntry addressDialog(wxWindow* parent, std::optional<wxString> typed);

// A temporary working directory, a loopback update server serving /downloads/servers.dat and its
// signature, and the settings' update address pointed at it. open() creates the registry window
// with those settings; TearDown destroys it.
class RegistryTest : public testsupport::InTempDir {
 protected:
  void SetUp() override;
  void TearDown() override;

  // What the server answers for servers.dat from now on.
  void serve(const std::string& body, int status = 200);
  // What the server answers for servers.dat.sig from now on: the text, or 404 when none.
  void serveSignature(std::optional<std::string> text);
  int signatureRequests();
  // Points the update base address at a loopback port where nothing listens.
  void breakUpdateServer();
  int requests();
  std::string lastAgent();

  // What the window runs with; tests change them before open().
  settings::Settings settings = testsupport::testSettings();

  // Creates the window as start-up does (no parent, identifier -1).
  registry::MainWindow* open(const wxString& title = testsupport::REGISTRY_TITLE);
  registry::MainWindow& window() { return *m_window; }
  // The list's rows as UTF-8.
  std::vector<std::string> rows();
  // Sends a click to button 0 (Connect), 1 (Refresh) or 2 (Options).
  void click(int button);

  // Puts a talvori.bin in the working directory that records its arguments in client-args.
  void installClient(const std::string& extraScript = "");
  // The arguments the client got, or none when it did not run.
  std::optional<std::vector<std::string>> clientArguments();

 private:
  testsupport::LoopbackServer m_server;
  std::mutex m_mutex;
  std::string m_body;
  int m_status = 200;
  int m_requests = 0;
  std::optional<std::string> m_signature;
  int m_signatureRequests = 0;
  std::string m_agent;
  std::optional<testsupport::LoopbackSocket> m_refusing;  // while the update server is broken
  registry::MainWindow* m_window = nullptr;
};

}  // namespace registrytest
