#pragma once
// What start-up calls of other parts, behind small interfaces: the page
// host's font, display, splash and language; the self-update and the crash
// reports; the main page (their defaults do nothing: the program hands
// start-up DxqSeams, app/dxq_seams.h, with the real ones); the network
// utility (by default the real one). Tests put recording fakes here.
//
// Every call comes from the application's start-up thread.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "service/http_client_settings.h"

namespace virel {

class PemvoDxqApp;
// The network utility of the network configuration (connectivity monitor,
// adapters); start-up holds it for the pages.
class NetUtil;

class AppSeams {
public:
  virtual ~AppSeams() = default;

  // The page host's set-up.
  virtual void install_open_sans_font() {}
  virtual void fix_display_resolution() {}
  virtual void show_splash(uint32_t /*timeout_ms*/, uint32_t /*bitmap_id*/) {}
  virtual void close_splash() {}
  // A box with an OK button shown before the main page exists (the second
  // copy's refusal); returns once it is answered or the program is told to
  // end.
  virtual void show_start_up_box(const std::u16string& /*text*/) {}
  // The user's default language, as the language table accepts it.
  virtual uint32_t default_ui_language() { return 0x409; }
  // (string id of the language's name, LANGID) rows.
  virtual std::vector<std::pair<uint32_t, uint32_t>> language_table() { return {}; }

  // True when an update was launched in a new process, which this one must
  // make way for.
  virtual bool check_for_update(PemvoDxqApp& /*app*/) { return false; }
  // The crash filter, installed when the application object is made.
  virtual void install_crash_filter() {}
  // Uploads the crash dump at dump_path (the uploader's lock is held).
  virtual void submit_crash_dumps(PemvoDxqApp& /*app*/, const std::string& /*dump_path*/) {}

  // The main page's modal loop; returns when it ends. Until the main page
  // exists it returns at once and start-up takes the exit path.
  virtual void run_main_page(PemvoDxqApp& /*app*/) {}
  virtual void destroy_pages() {}

  // The network utility for the REST host (get_agent_server_url's answer,
  // whose clock the monitor follows), with the HTTP clients' settings: by
  // default the real one, its connectivity monitor running from here on.
  virtual std::shared_ptr<NetUtil> create_net_util(const std::string& agent_host, const HttpClientSettings& settings);
};

} // namespace virel
