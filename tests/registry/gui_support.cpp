/*
 * Answers modal dialogs in place of a user and drives a registry window against a loopback HTTP
 * server. The expectations compare a dialog with what the test wants and return a button id; the
 * hook turns unmet ones into test failures. SetUp registers the routes, starts the server and
 * points the settings at it; a test then adjusts answers or settings, calls open(), and clicks or
 * reads rows. The served answers and the request counters are shared with the server's handlers,
 * so one mutex guards them.
 */
#include "tests/registry/gui_support.h"

#include <wx/app.h>
#include <wx/stattext.h>

#include "pullkit/pullkit.h"

namespace registrytest {

namespace fs = std::filesystem;

namespace {

// Whether `window` or one of its descendants is a static text reading `label`.
bool showsText(wxWindow* window, const wxString& label) {
  // The cast gives null for other kinds of window; the whole label must match, not a part of it.
  if (auto* text = dynamic_cast<wxStaticText*>(window); text && text->GetLabel() == label) {
    return true;
  }
  for (wxWindow* child : window->GetChildren()) {
    if (showsText(child, label)) return true;
  }
  return false;
}

}  // namespace

int GTestModalHook::Enter(wxDialog* dialog) {
  const int result = wxTestingModalHook::Enter(dialog);
  // wxWidgets shows the dialog for real when a hook returns wxID_NONE, so only that value is
  // replaced; an expectation's answer passes through.
  return result == wxID_NONE ? wxID_CANCEL : result;
}

void GTestModalHook::ReportFailure(const wxString& message) {
  // The failure is placed at the position given to the hook's constructor, and does not stop the
  // test.
  ADD_FAILURE_AT(m_file, m_line) << message.utf8_string();
}

int ExpectNotice::OnInvoked(wxMessageDialog* dialog) const {
  // These checks do not return on a mismatch, so the dialog still gets its answer and the code
  // that opened it can go on.
  EXPECT_EQ(dialog->GetMessage().utf8_string(), m_message.utf8_string());
  EXPECT_EQ(dialog->GetCaption().utf8_string(), "");
  // The mask leaves out other style bits: an added icon passes, an added wxCANCEL fails.
  EXPECT_EQ(dialog->GetMessageDialogStyle() & (wxOK | wxCANCEL | wxYES_NO | wxCENTRE),
            wxOK | wxCENTRE);
  EXPECT_EQ(dialog->GetParent(), nullptr);
  if (m_whileShown) m_whileShown();
  return wxID_OK;
}

wxString ExpectNotice::GetDefaultDescription() const { return "message box \"" + m_message + "\""; }

int ExpectTextEntry::OnInvoked(wxTextEntryDialog* dialog) const {
  EXPECT_EQ(dialog->GetParent(), m_parent);
  EXPECT_EQ(dialog->GetTitle().utf8_string(), m_caption.utf8_string());
  EXPECT_EQ(dialog->GetValue().utf8_string(), m_preset.utf8_string());
  EXPECT_TRUE(showsText(dialog, m_message)) << "no text \"" << m_message.utf8_string() << "\"";
  // An absent value cancels, while an empty string is entered and confirmed.
  if (!m_typed) return wxID_CANCEL;
  dialog->SetValue(*m_typed);
  return wxID_OK;
}

wxString ExpectTextEntry::GetDefaultDescription() const {
  return "text-entry dialog \"" + m_caption + "\"";
}

ExpectTextEntry nameDialog(wxWindow* parent, std::optional<wxString> typed) {
  return {parent, "Enter the server name", "Server Name", "Custom Private Server",
          std::move(typed)};
}

ExpectTextEntry addressDialog(wxWindow* parent, std::optional<wxString> typed) {
  return {parent, "Enter the IP you want to connect to", "IP", "127.0.0.1", std::move(typed)};
}

void RegistryTest::SetUp() {
  // This returns from SetUp at once, but TearDown still runs.
  if (!guiAvailable()) GTEST_FAIL() << "no display: run the registry tests under xvfb-run -a";
  InTempDir::SetUp();
  m_server.server().Get("/downloads/servers.dat",
                        [this](const httplib::Request& request, httplib::Response& response) {
                          // Handlers run on the server's threads while the test may be changing or
                          // reading the same fields.
                          std::lock_guard lock(m_mutex);
                          ++m_requests;
                          m_agent = request.get_header_value("User-Agent");
                          response.status = m_status;
                          response.set_content(m_body, "text/plain");
                        });
  m_server.server().Get("/downloads/servers.dat.sig",
                        [this](const httplib::Request&, httplib::Response& response) {
                          std::lock_guard lock(m_mutex);
                          ++m_signatureRequests;
                          response.status = m_signature ? 200 : 404;
                          response.set_content(m_signature.value_or("not found"), "text/plain");
                        });
  m_server.start();
  settings.updateUrl = m_server.url("/downloads/");  // unsigned unless a test says otherwise
}

void RegistryTest::TearDown() {
  // The pointer is null when the test never called open(). wxWidgets puts off deleting a top-level
  // window until idle time, so idle processing is run here to finish it.
  if (m_window != nullptr) {
    m_window->Destroy();
    wxTheApp->ProcessIdle();
  }
  m_refusing.reset();
  // Without a display, the base SetUp was never reached, so there is nothing for its TearDown to
  // undo.
  if (guiAvailable()) InTempDir::TearDown();
}

void RegistryTest::serve(const std::string& body, int status) {
  std::lock_guard lock(m_mutex);
  m_body = body;
  m_status = status;
}

void RegistryTest::serveSignature(std::optional<std::string> text) {
  std::lock_guard lock(m_mutex);
  m_signature = std::move(text);
}

int RegistryTest::signatureRequests() {
  std::lock_guard lock(m_mutex);
  return m_signatureRequests;
}

void RegistryTest::breakUpdateServer() {
  // A socket that is bound but never listens: connecting to its port is refused at once.
  m_refusing.emplace();
  // m_refusing holds the socket until TearDown, so the port stays taken and no other program can
  // start answering there.
  settings.updateUrl = "http://127.0.0.1:" + std::to_string(m_refusing->port()) + "/downloads/";
}

int RegistryTest::requests() {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

std::string RegistryTest::lastAgent() {
  std::lock_guard lock(m_mutex);
  return m_agent;
}

registry::MainWindow* RegistryTest::open(const wxString& title) {
  // TearDown destroys only the window stored last, so open one window per test.
  m_window = new registry::MainWindow(nullptr, -1, title, settings);
  return m_window;
}

std::vector<std::string> RegistryTest::rows() {
  std::vector<std::string> texts;
  for (const wxString& row : m_window->listbox()->GetStrings()) texts.push_back(row.utf8_string());
  return texts;
}

void RegistryTest::click(int button) {
  // A number outside the button list throws std::out_of_range. The event is processed directly, so
  // the button's handlers have run when click returns.
  wxButton* target = m_window->buttons().at(static_cast<std::size_t>(button));
  wxCommandEvent event(wxEVT_BUTTON, target->GetId());
  event.SetEventObject(target);
  target->ProcessWindowEvent(event);
}

void RegistryTest::installClient(const std::string& extraScript) {
  // Each argument ends with a NUL byte, so spaces, line breaks and empty arguments survive.
  // extraScript runs after the recording.
  testsupport::writeFile("talvori.bin",
                         "#!/bin/sh\n"
                         "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > client-args\n" +
                             extraScript);
  fs::permissions("talvori.bin", fs::perms::owner_all, fs::perm_options::add);
}

std::optional<std::vector<std::string>> RegistryTest::clientArguments() {
  // No file means the client did not run; an empty file means it ran without arguments and gives
  // an empty list.
  if (!fs::exists("client-args")) return std::nullopt;
  const std::string recorded = testsupport::readFile("client-args");
  std::vector<std::string> arguments;
  std::size_t start = 0;
  // For the bytes a, NUL, NUL, b, NUL, the ends found are 1, 2 and 4, giving "a", "" and "b"; the
  // search from 5 finds nothing and stops.
  for (std::size_t end; (end = recorded.find('\0', start)) != std::string::npos; start = end + 1) {
    arguments.push_back(recorded.substr(start, end - start));
  }
  return arguments;
}

}  // namespace registrytest
