#pragma once
// PageHost: the bridge between native pages and their documents in the
// browser. It serves the shell document, the shim, the shared style sheet
// and every resource by id (the font, 150, as the style sheet's
// @font-face), through a PageServer. Each native window shows as a frame of
// the shell; popups sit over a modal backdrop of their own.
//
// Native code reaches a document through request(): an ordered operation
// whose reply it waits for while it keeps serving the queue. No browser, a
// browser that goes away or a reply slower than the reply time-out make the
// request fail. A page's calls (window.external) and element events are
// served on the user-interface thread one at a time per frame, in order; a
// call that the page makes while it runs one of native code's requests is
// served at once, nested inside that request.
//
// When the browser comes (again) every open frame, box and the splash are
// sent anew, and each frame's client hears that its document is ready.
//
// Threads: the user-interface thread of the queue, except message_box,
// which a worker may call (it hands the box over and blocks until it is
// answered). The server's thread only checks the shape of a page's messages
// and posts them to the queue.
//
// A page's messages are outside input: one of the wrong shape is dropped
// with a line in the log (a few a minute), a page's log text is cut, and a
// failure while serving one is logged and ends only that call or event.

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/log_throttle.h"
#include "ui/page_server.h"
#include "ui/ui_queue.h"

namespace vrui::pages {

using FrameId = uint64_t;

struct WindowRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// One element event a frame forwards: an element by id, or every element
// of a class, and the event ("onclick", "onchange").
struct EventMapEntry {
  std::string name;
  bool by_class = false;
  std::string event;
};

// What a frame's document tells native code.
class FrameClient {
public:
  virtual ~FrameClient() = default;
  // The document was loaded (again: the browser reloaded or came back).
  virtual void on_document_ready() {}
  // A call of window.external.<method>: the result, or none when it fails.
  virtual std::optional<nlohmann::json> on_external_call(const std::string& method, const nlohmann::json& args) = 0;
  // The event of event map entry `entry` reached element_id (which may be
  // "" for an element without id matched by class).
  virtual void on_element_event(std::size_t entry, const std::string& element_id) = 0;
};

struct FrameSpec {
  std::string url;    // "/res/103"
  FrameId parent = 0; // 0: a top-level window
  WindowRect rect;    // in the shell's coordinates
  bool popup = false; // over a modal backdrop
  bool visible = true;
  std::vector<std::string> dispatch; // the methods of window.external
  std::vector<EventMapEntry> events;
};

// A resource by path: "/res/<id>" and whatever else the program serves.
using ResourceProvider = std::function<std::optional<PageResponse>(std::string_view path)>;

// Message box icons and buttons, and the platform's answers.
enum class BoxIcon { none, error, warning, information, question };
enum class BoxButtons { ok, ok_cancel, yes_no };
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;

class PageHost {
public:
  struct Options {
    virel::Clock::Duration reply_timeout = std::chrono::seconds(10);
    // Serves the page resources: the pages' HTML, scripts, images and the
    // font 150. Called on the server's thread; must not block.
    ResourceProvider resources;
    // The caption of the windows and the message boxes. Empty: the
    // application's title, string 3013, in the current UI language, read
    // at each window and box so that a change of language reaches them.
    std::string caption;
  };

  struct Reply {
    bool ok = false;
    nlohmann::json value; // null when the operation failed
  };

  PageHost(UiQueue& queue, Options options);
  ~PageHost();
  PageHost(const PageHost&) = delete;
  PageHost& operator=(const PageHost&) = delete;

  PageServer& server() noexcept { return *server_; }
  UiQueue& queue() noexcept { return queue_; }

  FrameId open_frame(FrameSpec spec, FrameClient& client);
  void close_frame(FrameId frame);
  void move_frame(FrameId frame, const WindowRect& rect);
  void show_frame(FrameId frame, bool visible);
  WindowRect frame_rect(FrameId frame) const;
  // Serves the queue until the frame's document is ready; false on no
  // browser, a time-out or a quit.
  bool wait_until_ready(FrameId frame);
  bool document_ready(FrameId frame) const;

  // One operation on the frame's document (see resources/ui/shim.js for the
  // operations), waiting for its reply.
  Reply request(FrameId frame, nlohmann::json operation);

  // The box's answer (kIdOk, ...). Shown when a browser is there; waits for
  // one otherwise. A quit answers kIdCancel, also to a worker waiting for a
  // box the user-interface thread has not shown yet. A box asked for while
  // a document's call or event is served belongs to that document's flow:
  // when the browser goes, the document goes with it and nothing is left to
  // act on the answer, so the box ends as kIdCancel and is not shown again.
  // Any other box (a worker's, native code's own) waits for the next browser.
  int message_box(const std::u16string& text, BoxIcon icon = BoxIcon::information, BoxButtons buttons = BoxButtons::ok);

  // The pointer captures the frame's document holds are released (a drag
  // of the window's title strip takes the mouse from the page).
  void release_mouse_capture(FrameId frame);
  // The splash shows the image resource bitmap_id (0: none) of the pages.
  void show_splash(uint32_t bitmap_id = 0);
  void hide_splash();
  bool splash_shown() const noexcept { return splash_; }
  uint32_t splash_bitmap() const noexcept { return splash_bitmap_; }
  // A browser's shell document is connected.
  bool browser_connected() const noexcept { return browser_; }
  // Called on the user-interface thread each time the browser's shell
  // document comes (true) or its socket goes (false).
  void on_browser_change(std::function<void(bool connected)> watcher) { browser_watcher_ = std::move(watcher); }

  // Content-Security-Policy violations the documents reported.
  std::size_t csp_violations() const noexcept { return csp_violations_; }

private:
  struct Frame {
    FrameSpec spec;
    FrameClient* client = nullptr;
    bool ready = false;
    bool busy = false;
    std::vector<nlohmann::json> inbox;
  };
  struct Box {
    nlohmann::json message;
    std::optional<int> answer;
    bool of_document = false; // asked for while a document's call or event was served
  };

  std::optional<PageResponse> serve(std::string_view target);
  void receive(nlohmann::json&& message); // user-interface thread
  void deliver(FrameId frame, nlohmann::json&& message);
  void drain(FrameId frame);
  void handle(FrameId frame, const nlohmann::json& message);
  void send(const nlohmann::json& message);
  nlohmann::json open_message(FrameId frame) const;
  std::string caption() const;
  // What the shell shows once its socket has closed, and the page a browser
  // with a stale address gets (PageServer::set_refusal_page), both in the UI
  // language.
  std::string gone_text() const;
  void refresh_refusal_page();
  // The labels of the box buttons in the current UI language.
  nlohmann::json box_labels() const;
  void browser_came();
  int message_box_here(const std::u16string& text, BoxIcon icon, BoxButtons buttons, bool of_document);

  UiQueue& queue_;
  Options options_;
  LogThrottle dropped_; // server thread only: the messages refused for their shape
  std::unique_ptr<PageServer> server_;

  // user-interface thread only
  std::map<FrameId, Frame> frames_;
  FrameId next_frame_ = 1;
  uint64_t next_request_ = 1;
  std::vector<uint64_t> waiting_; // the requests being waited for, innermost last
  std::map<uint64_t, Reply> replies_;
  std::map<uint64_t, Box> boxes_;
  uint64_t next_box_ = 1;
  int serving_documents_ = 0;       // the documents' calls and events being served, nested
  uint64_t browser_generation_ = 0; // counts the browser's arrivals and departures
  bool browser_ = false;
  bool splash_ = false;
  uint32_t splash_bitmap_ = 0;
  std::size_t csp_violations_ = 0;
  std::function<void(bool)> browser_watcher_;
  std::shared_ptr<bool> alive_;
};

} // namespace vrui::pages
