#include "registry/main_window.h"

#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/textdlg.h>

#include <exception>
#include <iostream>

#include "names/names.h"
#include "registry/client_launch.h"
#include "registry/server_list.h"
#include "toolkit/display_flush.h"
#include "toolkit/work_runner.h"

namespace registry {

wxString rowText(std::string_view bytes) {
  if (bytes.empty()) return {};
  wxString text = wxString::FromUTF8(bytes.data(), bytes.size());
  if (text.empty()) text = wxString(bytes.data(), wxConvLibc, bytes.size());
  if (text.empty()) text = wxString(bytes.data(), wxConvISO8859_1, bytes.size());
  return text;
}

void showNotice(const wxString& message) {
  // Without wxDIALOG_NO_PARENT the toolkit would make the active window its parent.
  wxMessageDialog dialog(nullptr, message, wxEmptyString,
                         wxOK | wxCENTRE | wxICON_INFORMATION | wxDIALOG_NO_PARENT);
  dialog.ShowModal();
}

MainWindow::MainWindow(wxWindow* parent, wxWindowID /*id*/, const wxString& title,
                       const settings::Settings& settings)
    : wxFrame(parent, wxID_ANY, title, wxDefaultPosition, wxSize(400, 100)), m_settings(settings) {
  // The controls stand on a panel: on Windows only a panel moves the focus with Tab and takes a
  // button's mnemonic (Alt and the marked letter) for a click; on GTK it changes nothing.
  auto* panel = new wxPanel(this);
  m_listbox = new wxListBox(panel, wxID_ANY);
  // The tooltip of the bar is the progress display's: the toolkit's own would show only the
  // cut end of the brief text.
  m_progress =
      std::make_unique<StatusProgress>(*CreateStatusBar(1, wxSTB_DEFAULT_STYLE & ~wxSTB_SHOW_TIPS));

  m_buttons[0] = new wxButton(panel, wxID_ANY, "&Connect");
  m_buttons[1] = new wxButton(panel, wxID_ANY, "&Refresh");
  m_buttons[2] = new wxButton(panel, wxID_ANY, "&Options");
  m_buttons[0]->Bind(wxEVT_BUTTON, &MainWindow::OnConnect, this);
  m_buttons[1]->Bind(wxEVT_BUTTON, &MainWindow::OnRefresh, this);
  m_buttons[2]->Bind(wxEVT_BUTTON, &MainWindow::OnOptions, this);

  auto* row = new wxBoxSizer(wxHORIZONTAL);
  for (wxButton* button : m_buttons) row->Add(button, 1, wxEXPAND);
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(m_listbox, 1, wxEXPAND);
  column->Add(row, 0, wxEXPAND);
  // The fitted size is also the least: a window manager frames the window only after it was
  // fitted and shown, and would otherwise take its frame out of the list's height, leaving GTK
  // less room than the widgets need.
  panel->SetSizer(column);
  auto* whole = new wxBoxSizer(wxVERTICAL);
  whole->Add(panel, 1, wxEXPAND);
  SetSizerAndFit(whole);
  Show();
  NewServers();
}

void MainWindow::NewServers() { loadServers(); }

bool MainWindow::loadServers() {
  m_listbox->Clear();
  m_serverList.clear();
  // Close requests wait for the end of the load; one for this window while the public list is
  // fetched (on the runner's worker, the only part that runs there) abandons the load.
  toolkit::WorkRunner runner;
  runner.stopOnClose(*this);
  std::vector<registry::ServerEntry> listed;
  bool failed = false;
  const wxString loading = wxString::FromUTF8(LOADING_LIST_STATUS);
  m_progress->show(loading, loading, std::nullopt);
  try {
    runner.run([&](std::stop_token stop) { appendPublicServers(m_settings, listed, stop); });
  } catch (const std::exception&) {
    failed = true;
  }
  m_progress->clear();
  if (runner.stopRequested()) return false;  // the window closes as the runner ends
  if (failed) {
    listed = {defaultEntry(m_settings)};
    showNotice(LIST_FAILED_MESSAGE);
  }
  m_serverList = std::move(listed);
  appendPrivateServers(m_settings.limits, m_serverList);

  for (const ServerEntry& entry : m_serverList) {
    m_listbox->Append(rowText(rowField(entry)));
  }
  m_listbox->Append(OTHER_SERVER_ROW);
  return true;
}

void MainWindow::OnConnect(wxCommandEvent& /*event*/) {
  try {
    connect();
  } catch (const std::exception& failure) {
    std::cerr << "Connect: " << failure.what() << std::endl;
  }
}

void MainWindow::OnRefresh(wxCommandEvent& /*event*/) { loadServers(); }

void MainWindow::OnOptions(wxCommandEvent& /*event*/) { showNotice(OPTIONS_MESSAGE); }

void MainWindow::connect() {
  const int selection = m_listbox->GetSelection();
  if (selection == wxNOT_FOUND) return;

  if (selection == static_cast<int>(m_listbox->GetCount()) - 1) {
    const std::optional<PrivateServer> server = askPrivateServer();
    if (!server) return;
    if (const std::optional<std::string> problem = addressProblem(server->address)) {
      showNotice(CANNOT_START_MESSAGE + *problem);
      return;
    }
    appendPrivateServer(server->name, server->address);
    if (!loadServers()) return;
    launch(privateServerArguments(server->address));
    return;
  }

  const ServerEntry& entry = m_serverList.at(static_cast<std::size_t>(selection));
  if (const std::optional<std::string> problem = entryProblem(entry)) {
    showNotice(CANNOT_START_MESSAGE + *problem);
    return;
  }
  launch(listedServerArguments(entry));
}

std::optional<MainWindow::PrivateServer> MainWindow::askPrivateServer() {
  std::optional<wxString> name;
  {
    wxTextEntryDialog dialog(this, "Enter the server name", "Server Name", "Custom Private Server");
    if (dialog.ShowModal() == wxID_OK) name = dialog.GetValue();
  }
  wxString address;
  {
    wxTextEntryDialog dialog(this, "Enter the IP you want to connect to", "IP", "127.0.0.1");
    if (dialog.ShowModal() != wxID_OK) return std::nullopt;
    address = dialog.GetValue();
  }
  // Without a name the row would be blank; the address is what the user knows the server by.
  return PrivateServer{name.value_or(address).utf8_string(), address.utf8_string()};
}

void MainWindow::launch(const std::vector<std::string>& arguments) {
  const int selection = m_listbox->GetSelection();
  Hide();
  toolkit::flushDisplay();
  if (!runClient(arguments)) showNotice(CLIENT_FAILED_MESSAGE);
  Show();
  // Showing the window can select a row of its own accord (the list box taking the focus).
  m_listbox->SetSelection(selection);
}

}  // namespace registry
