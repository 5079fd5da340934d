#pragma once
// PageNavigator: what a page reaches of the application through the
// navigator that made it. The navigator proper (switching pages, the main
// menu) implements it; tests and the test page program give small ones.
// Every call comes from the user-interface thread.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/page_host.h"
#include "ui/ui_queue.h"

namespace vrui::pages {

class PageBase;

// One method of a page's window.external.
struct ExternalCommand {
  std::string name;
  std::function<nlohmann::json(const nlohmann::json& args)> method;
};

class PageNavigator {
public:
  virtual ~PageNavigator() = default;

  virtual PageHost& host() = 0;
  virtual UiQueue& queue() = 0;

  // The application's UI language, licence flag and version text.
  virtual uint32_t ui_language() const = 0;
  virtual bool eulas_accepted() const = 0;
  virtual std::string app_version() const = 0;
  // A page window registers once, when its dialog is set up, for the
  // language-change messages.
  virtual void register_page_window(WindowId window) = 0;

  // Back to the main menu.
  virtual void go_home() = 0;
  // Forget the restore key and the backup service's session token, after
  // the token was used on another machine.
  virtual void forget_restore_key() = 0;
  virtual void clear_session_token() = 0;

  // A message box over the pages; the host's by default.
  virtual int message_box(const std::u16string& text, BoxIcon icon, BoxButtons buttons) {
    return host().message_box(text, icon, buttons);
  }

  // The drag strip takes the mouse from the page's document first.
  virtual void release_mouse_capture(FrameId frame) { host().release_mouse_capture(frame); }
  // The commands every page's script may call (alerts, confirmations, the
  // header's menus), bound to the page; a page's own method of the same
  // name comes first. None by default.
  virtual std::vector<ExternalCommand> shared_commands(PageBase& /*page*/) { return {}; }
};

} // namespace vrui::pages
