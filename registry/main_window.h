// The registry window: the server list, Connect, Refresh and Options, and the game launch.
#pragma once

#include <wx/button.h>
#include <wx/frame.h>
#include <wx/listbox.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/server_line.h"
#include "registry/status_progress.h"
#include "settings/settings.h"

namespace registry {

inline constexpr const char* LIST_FAILED_MESSAGE =
    "Could not get a list of servers, default list displayed.";
inline constexpr const char* CLIENT_FAILED_MESSAGE = "Couldnt Shell Talvori.bin!";
inline constexpr const char* OPTIONS_MESSAGE =
    "Nothing to configure: You can manually add servers to this list in customservers.ini";
// Followed by the reason, such as "it is incomplete.".
inline constexpr const char* CANNOT_START_MESSAGE = "This server's entry cannot be started: ";
inline constexpr const char* OTHER_SERVER_ROW = "Other Server...";
// In the status bar while the list loads, in UTF-8.
inline constexpr const char* LOADING_LIST_STATUS = "Loading the server list\u2026";

// The text of a list row for the bytes of a field: read as UTF-8, else in the system's code
// page, else as Latin-1, so a name that is there never shows as a blank row.
wxString rowText(std::string_view bytes);

// A message box with the message alone: empty caption, one OK button, centred, no parent.
void showNotice(const wxString& message);

class MainWindow : public wxFrame {
 public:
  // Builds the controls, fits the frame once to the still empty layout, shows it and loads the
  // list with NewServers, so a failed public list shows its message before this returns.
  // The identifier is not used: the frame always takes one the toolkit assigns.
  // `settings` must outlive the window.
  MainWindow(wxWindow* parent, wxWindowID id, const wxString& title,
             const settings::Settings& settings);

  // Reloads server_list() and refills the list: the public servers (or, when servers.dat
  // cannot be fetched, stored or read, the default entry and a message box), then the private
  // servers of customservers.ini, then "Other Server...". Leaves no row selected. While the public
  // list loads, the status bar says so, and is empty again after. The public
  // list is fetched on a worker thread, the windows kept alive meanwhile (see
  // toolkit::WorkRunner); close requests wait for the end of the load, and one for this window
  // during the fetch abandons it, the list left empty and servers.dat as it was, and closes the
  // window.
  void NewServers();

  // Starts the game client against the selected server, or, on "Other Server...", asks for a
  // private server, stores it, reloads (the windows kept alive, as for Refresh) and starts the
  // client against it. Does nothing without a selection. Failures to store the server are
  // reported on standard error.
  void OnConnect(wxCommandEvent& event);
  // Reloads the list with NewServers.
  void OnRefresh(wxCommandEvent& event);
  // Tells the user where private servers can be added by hand.
  void OnOptions(wxCommandEvent& event);

  wxListBox* listbox() const { return m_listbox; }
  // The servers the list offers, in the order of its rows.
  const std::vector<ServerEntry>& server_list() const { return m_serverList; }
  // Connect, Refresh, Options.
  const std::array<wxButton*, 3>& buttons() const { return m_buttons; }
  // The progress of long work in the status bar.
  StatusProgress& progress() { return *m_progress; }

 private:
  struct PrivateServer {
    std::string name;
    std::string address;
  };

  void connect();
  // NewServers; false when a close request for this window abandoned the load (the window
  // closes once this returns).
  bool loadServers();
  // The two text-entry dialogs; none when the address is not confirmed.
  std::optional<PrivateServer> askPrivateServer();
  // Hides the window while the client runs, then shows it with the selection it had.
  void launch(const std::vector<std::string>& arguments);

  wxListBox* m_listbox = nullptr;
  std::array<wxButton*, 3> m_buttons{};
  std::unique_ptr<StatusProgress> m_progress;
  const settings::Settings& m_settings;
  std::vector<ServerEntry> m_serverList;  // row i of the list box shows entry i
};

}  // namespace registry
