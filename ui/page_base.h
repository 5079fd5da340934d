#pragma once
// PageBase: the one base of every page and dialog. A page is a native
// window of the queue and a frame of the page host: its HTML resource is
// the frame's document. The base places and frames the window (full size
// 1024 by 576, or a popup centred on its parent with the placement's x and
// y as offsets), carries the page's dispatch map (window.external) and
// event map to the shim, drives the document through the host's ordered
// requests, reloads the texts once per language change, and keeps the
// drag strip's rules, which a browser cannot.
//
// Ownership: the navigator outlives its pages; a page outlives its window
// (destroy() or the destructor closes it). Threads: the user-interface
// thread only, except `cancelled`, which other threads read.
//
// Failures: element and script operations never throw: a missing element,
// a failed call, no browser and a time-out all give false (or none).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/page_host.h"
#include "ui/page_navigator.h"
#include "ui/string_table_element.h"
#include "ui/ui_queue.h"

namespace vrui::pages {

struct Placement {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool centre = false;
};

// The platform's message numbers the base acts on.
inline constexpr uint32_t kMouseMoveMessage = 0x0200;
inline constexpr uint32_t kNcLeftButtonDown = 0x00a1;
inline constexpr uint32_t kNcLeftButtonUp = 0x00a2;
inline constexpr uint32_t kSetIconMessage = 0x0080;
inline constexpr uint32_t kDeviceChangeMessage = 0x0219; // WM_DEVICECHANGE
// A page's own: its texts are loaded again for a language change.
inline constexpr uint32_t kLanguageReloadMessage = 0x8001; // WM_APP + 1
inline constexpr uint64_t kLeftButtonHeld = 0x0001;        // MK_LBUTTON
inline constexpr uint64_t kCaptionHit = 2;                 // HTCAPTION
inline constexpr int32_t kFullPageWidth = 1024;
inline constexpr int32_t kFullPageHeight = 576;
inline constexpr int32_t kDragStripWidth = 869;
inline constexpr int32_t kDragStripHeight = 35;

inline constexpr uint32_t kStringAlreadyInProgress = 3285;
inline constexpr uint32_t kStringTokenReused = 3433;
inline constexpr uint32_t kStringAppTitle = 3013;
inline constexpr uint32_t kStringCompletedOn = 3032;

// The members a page moves to and from its elements in update_data, all in
// one batched exchange.
class DataExchange {
public:
  explicit DataExchange(bool saving) : saving_(saving) {}
  bool saving() const noexcept { return saving_; }
  // An element's value (input, select, textarea) and a check box's state.
  void text(std::string element_id, std::u16string& member) { bindings_.push_back({std::move(element_id), &member}); }
  void check(std::string element_id, bool& member) { bindings_.push_back({std::move(element_id), &member}); }
  // An element's text content (inner text): the way a page shows a text
  // that is no HTML, such as a service's message.
  void inner_text(std::string element_id, std::u16string& member) {
    bindings_.push_back({std::move(element_id), &member, true});
  }

private:
  friend class PageBase;
  struct Binding {
    std::string element_id;
    std::variant<std::u16string*, bool*> member;
    bool as_text = false;
  };
  bool saving_;
  std::vector<Binding> bindings_;
};

class PageBase : public UiWindow, public FrameClient {
public:
  using ExternalMethod = std::function<nlohmann::json(const nlohmann::json& args)>;
  using DispatchEntry = ExternalCommand;
  struct EventEntry {
    EventMapEntry match;
    // Called with the id of the element the event reached.
    std::function<void(const std::string& element_id)> handler;
  };

  // parent: the page whose window this one's belongs to (none for the main
  // page). A placement of width and height 0 makes a full-size page.
  PageBase(PageNavigator& navigator, uint32_t template_id, uint32_t html_id, PageBase* parent, Placement placement);
  ~PageBase() override;
  PageBase(const PageBase&) = delete;
  PageBase& operator=(const PageBase&) = delete;

  // Creates the window and its document, then the one-time set-up
  // (on_init_dialog). False when the window already exists.
  bool create(bool visible = true);
  void destroy();
  // A dialog: create, then serve the queue until end_modal (or a quit,
  // which gives kIdCancel).
  int run_modal();
  void end_modal(int result);
  void show(bool visible);
  // Whether the window was created or last shown visible.
  bool visible() const noexcept { return visible_; }

  WindowId window() const noexcept { return window_; }
  FrameId frame() const noexcept { return frame_; }
  bool is_popup() const noexcept { return is_popup_; }
  bool initialised() const noexcept { return initialised_; }
  const Placement& placement() const noexcept { return placement_; }
  WindowRect window_rect() const noexcept { return rect_; }
  void move_window(const WindowRect& rect);
  PageBase* parent() const noexcept { return parent_; }
  PageNavigator& navigator() const noexcept { return navigator_; }
  uint32_t html_id() const noexcept { return html_id_; }
  uint32_t template_id() const noexcept { return template_id_; }

  // --- the virtual slots
  bool pre_translate_message(const UiMessage& message) override;
  void window_proc(const UiMessage& message) override;
  // One-time set-up; a second call returns true at once.
  virtual bool on_init_dialog();
  // Enter and Escape never close a page.
  virtual void on_ok() {}
  virtual void on_cancel() {}
  virtual void do_data_exchange(DataExchange& /*exchange*/) {}
  virtual void refresh_language_hook() {}
  virtual void load_global_string_table();
  virtual void load_string_table();
  virtual void apply_string_table(std::string_view element_id);
  virtual std::string get_string_bstr(uint32_t id);
  virtual void cancel_page();
  virtual void on_page_shown() {}
  // A job of the page (a restore, a download, a media build, a driver
  // injection, a collection) is running: the application must not end under
  // it. None by default.
  virtual bool job_running() { return false; }
  // A device was attached or removed (kDeviceChangeMessage reached the
  // page's window). Nothing by default.
  virtual void on_device_change() {}
  // The page's window.external methods and element events; the base has
  // none of either, except that a full-size page whose map does not bind
  // the class "load-global-stringtable" gets load_global_string_table for
  // its clicks (the shared header's texts).
  virtual std::vector<DispatchEntry> dispatch_map() { return {}; }
  virtual std::vector<EventEntry> event_map() { return {}; }

  // --- for subclasses
  // The script function's result, or false when the page has no such
  // function, the call fails or no browser answers.
  nlohmann::json call_script(std::string_view function, const std::vector<std::u16string>& args = {});
  nlohmann::json call_script_text(std::string_view function, const std::u16string& first,
                                  const std::u16string& second = {});
  bool get_element(std::string_view element_id);
  // The "disabled" attribute is there (on any element).
  bool is_element_disabled(std::string_view element_id);
  std::optional<std::u16string> get_value(std::string_view element_id);
  bool set_value(std::string_view element_id, const std::u16string& value);
  std::optional<std::u16string> get_inner_html(std::string_view element_id);
  bool set_inner_html(std::string_view element_id, const std::u16string& html);
  std::optional<std::u16string> get_inner_text(std::string_view element_id);
  bool set_inner_text(std::string_view element_id, const std::u16string& text);
  std::optional<std::u16string> get_attribute(std::string_view element_id, std::string_view name);
  bool set_attribute(std::string_view element_id, std::string_view name, const std::u16string& value);
  bool remove_attribute(std::string_view element_id, std::string_view name);
  bool add_class(std::string_view element_id, std::string_view name);
  bool remove_class(std::string_view element_id, std::string_view name);
  bool set_style(std::string_view element_id, std::string_view property, const std::u16string& value);
  bool click_element(std::string_view element_id);
  // Removes the first ten options when clear_first; then, when text is
  // given, inserts it with value index before position index and selects
  // position 0.
  bool fill_select_element(std::string_view element_id, const std::optional<std::u16string>& text, int index,
                           bool clear_first);
  // Moves do_data_exchange's members to the elements (saving false) or
  // from them (true), in one exchange; false when it failed.
  bool update_data(bool saving);

  std::u16string load_string(uint32_t id) const;
  std::string load_string_html(uint32_t id) const;
  // String 3032 ("Completed on {:04}/{:02}/{:02} {:02}:{:02}:{:02}") filled
  // with the UTC date and time of `seconds` since 1970. Throws
  // std::runtime_error "error converting epoch <errno>" for a time the
  // calendar cannot hold; a string that is no such format is given as it is.
  std::u16string format_completed_time(int64_t seconds) const;
  int message_box(const std::u16string& text, BoxIcon icon = BoxIcon::information, BoxButtons buttons = BoxButtons::ok);

  // Waits 10 ms for the task; still running: true, with string 3285 in a
  // box when warn. Finished or none: releases it and gives false.
  bool is_task_busy(std::future<void>& task, bool warn);
  // The token-reused message of the workflow pages: string 3433, the
  // restore key and the session token forgotten, back to the main menu.
  int64_t on_token_reused();

  void set_timer(uint32_t timer_id, std::chrono::milliseconds period);
  void kill_timer();

  std::atomic<bool>& cancelled() noexcept { return cancelled_; }
  std::future<void>& task() noexcept { return task_; }

protected:
  // FrameClient
  void on_document_ready() override;
  std::optional<nlohmann::json> on_external_call(const std::string& method, const nlohmann::json& args) override;
  // An event handler's exception ends that event only: it is logged and
  // shown in an error box with its reason. (A method's failure reaches the
  // page's script as a failed call.)
  void on_element_event(std::size_t entry, const std::string& element_id) override;
  // The document came back after the browser reloaded: a running page
  // repaints from its members. Called once the string tables were filled
  // again, even while a handler of the page is still running.
  virtual void on_document_recreated() {}

  uint32_t timer_id_ = 0;

private:
  class Document;
  nlohmann::json element_request(std::string_view op, std::string_view element_id);
  PageHost::Reply run(nlohmann::json operation);
  std::optional<std::u16string> text_reply(const PageHost::Reply& reply) const;
  void report_handler_failure(const std::string& handler, const std::string& reason);

  PageNavigator& navigator_;
  const uint32_t template_id_;
  const uint32_t html_id_;
  PageBase* const parent_;
  Placement placement_;
  const bool is_popup_;
  bool initialised_ = false;
  std::vector<WindowId> refreshed_windows_;
  std::atomic<bool> cancelled_{false};
  std::future<void> task_;

  WindowId window_ = 0;
  FrameId frame_ = 0;
  bool visible_ = false;
  WindowRect rect_;
  bool document_seen_ = false;
  std::vector<DispatchEntry> dispatch_;
  std::vector<EventEntry> events_;
  std::optional<int> modal_result_;
};

} // namespace vrui::pages
