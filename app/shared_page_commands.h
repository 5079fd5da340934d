#pragma once
// The commands that every page's script may call on window.external: the
// alerts and confirmations page scripts raise, and what the shared header's
// menus do (the command line, the network, power and help menus). The
// navigator binds one set to each page it makes, beside the page's own
// methods (a page's own method of the same name wins).
//
// Texts come from the string tables in the application's UI language; boxes
// go through the page's navigator.
//
// Ownership: the page and the host outlive the commands (the page's
// dispatch map holds them). Threads: the user-interface thread, while the
// script waits for the answer.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ui/page_base.h"
#include "platform/machine.h"

namespace vrui::pages {

inline constexpr uint32_t kStringVersionIsCurrent = 3323;

// What the commands need of the application.
class SharedCommandHost {
public:
  virtual ~SharedCommandHost() = default;
  // The network utility's connection flag.
  virtual bool network_connected() = 0;
  // The exit command: shows 3285 and changes nothing while any page runs a
  // job; else shuts the services down and ends the main loop.
  virtual void exit_application() = 0;
  // The self-update check; an update that started ends the process with
  // exit code 0 before this returns. False otherwise.
  virtual bool check_for_update() = 0;
  virtual void change_ui_language(uint32_t langid) = 0;
  virtual std::vector<std::pair<uint32_t, uint32_t>> language_table() = 0;
  virtual std::string log_file_path() = 0;
  // The on-demand upload of the log files, in the background.
  virtual void upload_logs() = 0;
  // The network settings dialog over the page; nothing while it does not
  // exist.
  virtual void run_network_dialog(PageBase& parent) = 0;
  virtual bool eulas_accepted() = 0;
  virtual bool winpe() = 0;
  virtual const platform::Machine& machine() = 0;
};

class SharedPageCommands : public std::enable_shared_from_this<SharedPageCommands> {
public:
  SharedPageCommands(PageBase& page, SharedCommandHost& host) : page_(page), host_(host) {}

  // The twenty methods, under the names the page scripts call, bound to a
  // shared copy of this object.
  std::vector<ExternalCommand> entries();

  void show_pemvo_alert(int32_t id, const std::u16string& fallback);
  void show_pemvo_alert_ids(int32_t id);
  void show_pemvo_alert_str(const std::u16string& text);
  // The string of id as a format of "{}" placeholders, filled from the
  // comma-separated pieces of arguments (see format_alert_text).
  void show_pemvo_alert_fmt(int32_t id, const std::string& arguments);
  bool show_pemvo_confirm(int32_t id, const std::u16string& fallback);
  bool show_pemvo_confirm_ids(int32_t id);
  bool show_pemvo_confirm_str(const std::u16string& text);
  bool get_net_conx_status();
  void open_cli();
  void system_shutdown(bool reboot);
  void app_exit();
  bool check_for_updates();
  // set_element_disabled_state on this page.
  bool set_elm_disabled_state(const std::string& element_id, bool disabled);
  bool is_win_pe();
  void change_app_language(uint32_t langid);
  void get_log_file();
  bool eulas_accepted();
  void show_language_dialog();
  void show_network_manager_dialog();
  void upload_logfile();

private:
  std::u16string localized(int32_t id, std::u16string_view fallback) const;

  PageBase& page_;
  SharedCommandHost& host_;
};

} // namespace vrui::pages
