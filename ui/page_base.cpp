/*
 * Runs one page of the tool as a window on the user-interface queue joined to a frame in the
 * browser. create() opens both and destroy() closes both; a window_ or frame_ of 0 means there is
 * none. Towards the browser, the element and script helpers build JSON operations and send them
 * through run(). From the browser, calls and events arrive in on_external_call and
 * on_element_event, which find the handler in the lists create() filled. Queue messages for
 * dragging, language and device changes come through pre_translate_message and window_proc. A
 * request can serve other messages while it waits, so a handler may be entered while another is
 * still running.
 */
#include "ui/page_base.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "ui/localized_strings.h"
#include "ui/ui_language.h"
#include "common/logging.h"
#include "common/text.h"

namespace vrui::pages {

using nlohmann::json;

// The string tables' view of this page's document.
class PageBase::Document final : public PageDocument {
public:
  explicit Document(PageBase& page) : page_(page) {}
  std::optional<std::u16string> inner_html(std::string_view element_id) override {
    return page_.get_inner_html(element_id);
  }
  void set_inner_html(std::string_view element_id, const std::u16string& html) override {
    page_.set_inner_html(element_id, html);
  }

private:
  PageBase& page_;
};

// A width or height other than 0 makes the page a popup with its own rectangle; with both 0 it is
// a full-size page, and create() ignores the placement's x and y.
PageBase::PageBase(PageNavigator& navigator, uint32_t template_id, uint32_t html_id, PageBase* parent,
                   Placement placement)
    : navigator_(navigator),
      template_id_(template_id),
      html_id_(html_id),
      parent_(parent),
      placement_(placement),
      is_popup_(placement.width != 0 || placement.height != 0) {}

// wait() is used rather than get(), since get() would rethrow the task's exception out of the
// destructor.
PageBase::~PageBase() {
  destroy();
  // A task still running (a log upload) is waited for here.
  if (task_.valid()) task_.wait();
}

// Opens the window and the frame; false when the page is already open, which is left as it is. The
// method and event lists have to be complete before open_frame, because the frame learns their
// names from the spec.
bool PageBase::create(bool visible) {
  if (window_ != 0) return false;
  window_ = navigator_.queue().add_window(*this, parent_ ? parent_->window() : 0);
  dispatch_ = dispatch_map();
  for (auto& command : navigator_.shared_commands(*this)) {
    const bool own = std::any_of(dispatch_.begin(), dispatch_.end(),
                                 [&](const DispatchEntry& entry) { return entry.name == command.name; });
    // The page's own method hides a shared command of the same name. As the list grows in this
    // loop, the second of two shared commands with one name is dropped too.
    if (!own) dispatch_.push_back(std::move(command));
  }
  events_ = event_map();
  // Every full-size page carries the shared header, whose texts come from
  // the global string table: a page that does not bind it itself gets the
  // base's handler.
  const bool binds_global_table = std::any_of(events_.begin(), events_.end(), [](const EventEntry& entry) {
    return entry.match.by_class && entry.match.name == kGlobalStringTable && entry.match.event == "onclick";
  });
  if (!is_popup_ && !binds_global_table) {
    events_.push_back({{std::string(kGlobalStringTable), true, "onclick"},
                       [this](const std::string&) { load_global_string_table(); }});
  }
  const WindowRect parent_rect = parent_ ? parent_->window_rect() : WindowRect{0, 0, kFullPageWidth, kFullPageHeight};
  if (is_popup_) {
    int32_t x = placement_.x;
    int32_t y = placement_.y;
    if (placement_.centre) {
      const int32_t left = parent_rect.x;
      const int32_t right = parent_rect.x + parent_rect.width;
      const int32_t top = parent_rect.y;
      const int32_t bottom = parent_rect.y + parent_rect.height;
      // The middle of the parent less half the popup, with the placement's x as an offset. A
      // parent at 100 that is 800 wide and a popup 300 wide with offset 0 give (100 + 900) / 2 -
      // 150 = 350, which leaves 250 on either side.
      x += (left + right) / 2 - placement_.width / 2;
      y += (top + bottom) / 2 - placement_.height / 2;
    }
    rect_ = {x, y, placement_.width, placement_.height};
  } else {
    // A full-size page keeps its position: a workflow page covers the main
    // page's client area.
    rect_ = {parent_ ? parent_rect.x : 0, parent_ ? parent_rect.y : 0, kFullPageWidth, kFullPageHeight};
  }
  FrameSpec spec;
  spec.url = "/res/" + std::to_string(html_id_);
  spec.parent = parent_ ? parent_->frame() : 0;
  spec.rect = rect_;
  spec.popup = is_popup_;
  spec.visible = visible;
  visible_ = visible;
  for (const auto& entry : dispatch_) spec.dispatch.push_back(entry.name);
  // on_element_event uses its entry number as an index into events_, so this list keeps the same
  // order and length, and events_ must not be reordered while the frame is open.
  for (const auto& entry : events_) spec.events.push_back(entry.match);
  frame_ = navigator_.host().open_frame(std::move(spec), *this);
  navigator_.host().wait_until_ready(frame_);
  // Last, because run() sends nothing while frame_ is 0: only now can a page's own initialisation
  // reach its elements.
  return on_init_dialog();
}

// Does nothing on a page that is not open, so run_modal, the destructor and other callers may each
// call it.
void PageBase::destroy() {
  if (window_ == 0) return;
  navigator_.queue().remove_window(window_);
  navigator_.host().close_frame(frame_);
  window_ = 0;
  visible_ = false;
  frame_ = 0;
}

// Opens the page if needed, serves the queue until end_modal gives a result, then closes the page,
// also when it was already open before the call. The old result is cleared before create(), so a
// page that ends itself during its initialisation keeps that result. If the loop stops without a
// result, the answer is kIdCancel.
int PageBase::run_modal() {
  modal_result_.reset();
  if (window_ == 0) create(true);
  navigator_.queue().run_until([this] { return modal_result_.has_value(); });
  const int result = modal_result_.value_or(kIdCancel);
  destroy();
  return result;
}

// Only stores the result and wakes the queue, so that run_until looks at its condition again
// without waiting for another message. The page is closed later by run_modal, so the handler
// calling this can still use its elements.
void PageBase::end_modal(int result) {
  modal_result_ = result;
  navigator_.queue().wake();
}

void PageBase::show(bool visible) {
  if (window_ != 0) visible_ = visible;
  if (frame_ != 0) navigator_.host().show_frame(frame_, visible);
}

// rect_ follows the move because the drag strip is tested against it. A move made before create()
// is lost, since create() computes the rectangle anew.
void PageBase::move_window(const WindowRect& rect) {
  rect_ = rect;
  if (frame_ != 0) navigator_.host().move_frame(frame_, rect);
}

bool PageBase::on_init_dialog() {
  if (initialised_) return true;
  navigator_.register_page_window(window_);
  initialised_ = true;
  return true;
}

// Also sees messages of other windows, such as those of child pages. It returns true only for a
// drag it turned into a caption press and for its own reload message; the language change messages
// give false, so that other pages can act on them too.
bool PageBase::pre_translate_message(const UiMessage& message) {
  if (message.message == kMouseMoveMessage && (message.wparam & kLeftButtonHeld) != 0 && !is_popup_ &&
      navigator_.eulas_accepted()) {
    // The pointer's position relative to the page: with the page at x 200, a pointer at 260 is 60
    // into the strip.
    const int32_t x = message.x - rect_.x;
    const int32_t y = message.y - rect_.y;
    if (x >= 0 && x < kDragStripWidth && y >= 0 && y < kDragStripHeight) {
      // The title strip of the page design: the caption of a window that has
      // none, moving the main window also from a workflow page.
      const WindowId target = parent_ ? parent_->window() : window_;
      navigator_.release_mouse_capture(frame_);
      // Packs y into the high and x into the low 16 bits: x 300, y 20 gives 20 * 65536 + 300 =
      // 1311020. The casts to uint16_t keep a negative x from spreading its sign bits over y; -5
      // becomes 65531 in its own half.
      const int64_t at = (int64_t{static_cast<uint16_t>(message.y)} << 16) | static_cast<uint16_t>(message.x);
      navigator_.queue().send_message({target, kNcLeftButtonDown, kCaptionHit, at, message.x, message.y});
      navigator_.queue().send_message({target, kNcLeftButtonUp, kCaptionHit, at, message.x, message.y});
      return true;
    }
  }
  if (message.message == kLanguageChangedMessage) {
    // The list remembers that this window has already posted its reload for the current change.
    // The same message can pass here more than once, and without the check each pass would load
    // the texts again.
    if (std::find(refreshed_windows_.begin(), refreshed_windows_.end(), window_) == refreshed_windows_.end()) {
      refreshed_windows_.push_back(window_);
      // The texts are loaded from a message of the page's own. Loading them
      // waits for the browser in a nested loop, which serves the messages
      // behind this one: the change-ended messages would empty the list
      // before this message had passed the parents, and a parent would load
      // its texts a second time.
      navigator_.queue().post_message(window_, kLanguageReloadMessage);
    }
  } else if (message.message == kLanguageChangeEndedMessage) {
    refreshed_windows_.clear();
  } else if (message.message == kLanguageReloadMessage) {
    // A child page's reload message is left for that child.
    if (message.window != window_) return false;
    load_global_string_table();
    load_string_table();
    refresh_language_hook();
    // Runs after the tables and the page's own hook, so that the sizes are worked out from the new
    // texts.
    call_script("resizeObjectsAfaterLanguageSelection");
    return true;
  }
  return false;
}

void PageBase::window_proc(const UiMessage& message) {
  // The window manager moves a browser's window: a caption press has
  // nothing more to do here.
  if (message.message == kDeviceChangeMessage && message.window == window_) on_device_change();
}

// The member hides the free function of the same name, so the call below has to be qualified;
// unqualified, the name would find only the member. The Document lives on the stack, so the free
// function must not keep it.
void PageBase::load_global_string_table() {
  Document document(*this);
  vrui::pages::load_global_string_table(document, navigator_.ui_language(), navigator_.app_version());
}

void PageBase::load_string_table() {
  Document document(*this);
  vrui::pages::load_string_table(document, navigator_.ui_language());
}

void PageBase::apply_string_table(std::string_view element_id) {
  Document document(*this);
  vrui::pages::apply_string_table(document, element_id, navigator_.ui_language());
}

std::string PageBase::get_string_bstr(uint32_t id) { return load_string_html(id); }

// The flag is set before the page is left, so whatever go_home() runs already finds this page
// cancelled.
void PageBase::cancel_page() {
  cancelled_.exchange(true);
  navigator_.go_home();
}

std::u16string PageBase::load_string(uint32_t id) const { return load_page_string(navigator_.ui_language(), id); }

std::string PageBase::load_string_html(uint32_t id) const {
  return load_page_string_html(navigator_.ui_language(), id);
}

// Formats a Unix time in UTC with the pattern from the UI language's string table. The arguments
// are year, month, day, hour, minute and second in that order, so a translation can rearrange them
// by number: "{2}.{1}.{0}" puts the day first. Throws when the time cannot be broken down, for
// instance when its year does not fit an int.
std::u16string PageBase::format_completed_time(int64_t seconds) const {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  // Cleared so that the number in the exception comes from this conversion and not from an earlier
  // call.
  errno = 0;
  if (gmtime_r(&time, &parts) == nullptr) {
    throw std::runtime_error("error converting epoch " + std::to_string(errno));
  }
  const std::string format = virel::to_utf8(load_string(kStringCompletedOn));
  // The pattern is known only at run time, so a mistake in it shows up as an exception here; the
  // user then gets the raw pattern and the page goes on. tm counts years from 1900 and months from
  // 0, so second 0 passes 1970, 1, 1, 0, 0, 0.
  try {
    return virel::to_wstring(fmt::format(fmt::runtime(format), parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                                         parts.tm_hour, parts.tm_min, parts.tm_sec));
  } catch (const fmt::format_error& error) {
    virel::log_error("String {} is no date format: {}", kStringCompletedOn, error.what());
    return virel::to_wstring(format);
  }
}

int PageBase::message_box(const std::u16string& text, BoxIcon icon, BoxButtons buttons) {
  return navigator_.message_box(text, icon, buttons);
}

// Every element and script operation goes through here. Without a frame the host is not asked and
// a default reply comes back, so the helpers may be called before create() or after destroy().
PageHost::Reply PageBase::run(json operation) {
  if (frame_ == 0) return {};
  return navigator_.host().request(frame_, std::move(operation));
}

json PageBase::element_request(std::string_view op, std::string_view element_id) {
  return {{"op", op}, {"element", element_id}};
}

// Keeps a failed request (nullopt) apart from a null value (""). Values that are not strings come
// back as their JSON text: 5 as "5", true as "true".
std::optional<std::u16string> PageBase::text_reply(const PageHost::Reply& reply) const {
  if (!reply.ok) return std::nullopt;
  if (reply.value.is_string()) return virel::to_wstring(reply.value.get<std::string>());
  if (reply.value.is_null()) return std::u16string();
  return virel::to_wstring(reply.value.dump());
}

// Passes each argument as a string, so the script has to convert numbers itself. A failed call
// gives false, which the caller cannot tell from a function that returned false.
json PageBase::call_script(std::string_view function, const std::vector<std::u16string>& args) {
  json list = json::array();
  for (const auto& arg : args) list.push_back(virel::to_utf8(arg));
  const PageHost::Reply reply = run({{"op", "call"}, {"name", function}, {"args", std::move(list)}});
  return reply.ok ? reply.value : json(false);
}

json PageBase::call_script_text(std::string_view function, const std::u16string& first, const std::u16string& second) {
  std::vector<std::u16string> args{first};
  // An empty second text is left out altogether, so the script function gets one argument and not
  // an extra "".
  if (!second.empty()) args.push_back(second);
  return call_script(function, args);
}

bool PageBase::get_element(std::string_view element_id) {
  const PageHost::Reply reply = run(element_request("exists", element_id));
  // The type is tested first because get<bool>() throws on a value that is no boolean.
  return reply.ok && reply.value.is_boolean() && reply.value.get<bool>();
}

bool PageBase::is_element_disabled(std::string_view element_id) {
  json operation = element_request("has_attr", element_id);
  operation["name"] = "disabled";
  const PageHost::Reply reply = run(std::move(operation));
  return reply.ok && reply.value.is_boolean() && reply.value.get<bool>();
}

std::optional<std::u16string> PageBase::get_value(std::string_view element_id) {
  return text_reply(run(element_request("get_value", element_id)));
}

bool PageBase::set_value(std::string_view element_id, const std::u16string& value) {
  json operation = element_request("set_value", element_id);
  operation["value"] = virel::to_utf8(value);
  return run(std::move(operation)).ok;
}

std::optional<std::u16string> PageBase::get_inner_html(std::string_view element_id) {
  return text_reply(run(element_request("get_html", element_id)));
}

bool PageBase::set_inner_html(std::string_view element_id, const std::u16string& html) {
  json operation = element_request("set_html", element_id);
  operation["value"] = virel::to_utf8(html);
  return run(std::move(operation)).ok;
}

std::optional<std::u16string> PageBase::get_inner_text(std::string_view element_id) {
  return text_reply(run(element_request("get_text", element_id)));
}

bool PageBase::set_inner_text(std::string_view element_id, const std::u16string& text) {
  json operation = element_request("set_text", element_id);
  operation["value"] = virel::to_utf8(text);
  return run(std::move(operation)).ok;
}

std::optional<std::u16string> PageBase::get_attribute(std::string_view element_id, std::string_view name) {
  json operation = element_request("get_attr", element_id);
  operation["name"] = name;
  const PageHost::Reply reply = run(std::move(operation));
  // A null value is caught before text_reply, which would turn it into "" and make a missing
  // attribute look like one that is set but empty.
  if (!reply.ok || reply.value.is_null()) return std::nullopt;
  return text_reply(reply);
}

bool PageBase::set_attribute(std::string_view element_id, std::string_view name, const std::u16string& value) {
  json operation = element_request("set_attr", element_id);
  operation["name"] = name;
  operation["value"] = virel::to_utf8(value);
  const bool ok = run(std::move(operation)).ok;
  if (!ok) virel::log_error("Failed to set attribute {} of {}", name, element_id);
  return ok;
}

bool PageBase::remove_attribute(std::string_view element_id, std::string_view name) {
  json operation = element_request("remove_attr", element_id);
  operation["name"] = name;
  const bool ok = run(std::move(operation)).ok;
  if (!ok) virel::log_error("Failed to remove attribute {} of {}", name, element_id);
  return ok;
}

bool PageBase::add_class(std::string_view element_id, std::string_view name) {
  json operation = element_request("add_class", element_id);
  operation["name"] = name;
  return run(std::move(operation)).ok;
}

bool PageBase::remove_class(std::string_view element_id, std::string_view name) {
  json operation = element_request("remove_class", element_id);
  operation["name"] = name;
  return run(std::move(operation)).ok;
}

bool PageBase::set_style(std::string_view element_id, std::string_view property, const std::u16string& value) {
  json operation = element_request("set_style", element_id);
  operation["name"] = property;
  operation["value"] = virel::to_utf8(value);
  const bool ok = run(std::move(operation)).ok;
  if (!ok) virel::log_error("Failed to set style {} of {}", property, element_id);
  return ok;
}

bool PageBase::click_element(std::string_view element_id) { return run(element_request("click", element_id)).ok; }

bool PageBase::fill_select_element(std::string_view element_id, const std::optional<std::u16string>& text, int index,
                                   bool clear_first) {
  json operation = element_request("fill_select", element_id);
  operation["index"] = index;
  operation["clear"] = clear_first;
  // Without a text the member is left out of the operation, which keeps "no text" apart from an
  // empty text.
  if (text) operation["text"] = virel::to_utf8(*text);
  return run(std::move(operation)).ok;
}

// Moves the values of all bound elements in one request: from the page into the members when
// saving, the other way otherwise. do_data_exchange only collects the bindings, which point to the
// members, so these must stay alive until the request has returned. False means that at least one
// element failed; the others have still been transferred.
bool PageBase::update_data(bool saving) {
  DataExchange exchange(saving);
  do_data_exchange(exchange);
  if (exchange.bindings_.empty()) return true;
  json ops = json::array();
  for (const auto& binding : exchange.bindings_) {
    // The binding picks text or value and the direction picks get or set: a text binding while
    // saving gives "get_text".
    const char* op_name = binding.as_text ? (saving ? "get_text" : "set_text") : (saving ? "get_value" : "set_value");
    json op = {{"op", op_name}, {"element", binding.element_id}};
    if (!saving) {
      if (const auto* text = std::get_if<std::u16string*>(&binding.member))
        op["value"] = virel::to_utf8(**text);
      else
        op["value"] = *std::get<bool*>(binding.member);
    }
    ops.push_back(std::move(op));
  }
  const PageHost::Reply reply = run({{"op", "batch"}, {"ops", std::move(ops)}});
  // Results are matched to bindings by position, so a reply of another length is refused before
  // any member is changed.
  if (!reply.ok || !reply.value.is_array() || reply.value.size() != exchange.bindings_.size()) return false;
  bool all = true;
  for (std::size_t i = 0; i < exchange.bindings_.size(); ++i) {
    const json& result = reply.value[i];
    if (!result.value("ok", false)) {
      virel::log_error("Unable to attach to element {}", exchange.bindings_[i].element_id);
      // One element that fails does not stop the rest; its member keeps its old value.
      all = false;
      continue;
    }
    if (!saving) continue;
    // A result without a value reads as null, which below sets a text to "" and a flag to false.
    // The reference keeps the temporary of this expression alive.
    const json& value = result.contains("value") ? result["value"] : json();
    if (auto* text = std::get_if<std::u16string*>(&exchange.bindings_[i].member)) {
      **text = value.is_string() ? virel::to_wstring(value.get<std::string>()) : std::u16string();
    } else {
      *std::get<bool*>(exchange.bindings_[i].member) = value.is_boolean() && value.get<bool>();
    }
  }
  return all;
}

// True while the task runs; a finished one is reset to an empty future, so that a new task can
// take its place. An exception stored in it is dropped, not rethrown. A deferred task never
// becomes ready by waiting like this and would count as busy for good.
bool PageBase::is_task_busy(std::future<void>& task, bool warn) {
  if (!task.valid()) return false;
  if (task.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // A short grace, so that a task just about to finish is not reported as still running.
    navigator_.queue().clock().sleep_for(std::chrono::milliseconds(10));
  }
  if (task.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (warn) message_box(load_string(kStringAlreadyInProgress));
    return true;
  }
  task = std::future<void>();
  return false;
}

// The key and the token are dropped before cancel_page(), so that they are already gone when the
// home page comes up.
int64_t PageBase::on_token_reused() {
  message_box(load_string(kStringTokenReused), BoxIcon::warning);
  navigator_.forget_restore_key();
  navigator_.clear_session_token();
  cancel_page();
  return 0;
}

// Only the last id is remembered, and kill_timer() stops just that one, so a page can manage one
// timer at a time this way. Without a window the id is stored but no timer starts.
void PageBase::set_timer(uint32_t timer_id, std::chrono::milliseconds period) {
  timer_id_ = timer_id;
  if (window_ != 0) navigator_.queue().set_timer(window_, timer_id, period);
}

void PageBase::kill_timer() {
  if (window_ != 0) navigator_.queue().kill_timer(window_, timer_id_);
}

void PageBase::on_document_ready() {
  // The first document is the one create() opened. A later one means that the browser loaded the
  // page afresh, and what had been written into the old document is gone.
  if (!document_seen_) {
    document_seen_ = true;
    return;
  }
  // The page's script asks for its texts as it loads, but that request
  // waits behind a handler of this page that is still running (a dialog's
  // loop, a long call): the texts come now, so that a browser that came
  // back never shows a page without them.
  load_global_string_table();
  load_string_table();
  on_document_recreated();
}

// nullopt stands only for a method the page does not have. What a method throws goes on to the
// caller, unlike in on_element_event.
std::optional<json> PageBase::on_external_call(const std::string& method, const json& args) {
  for (const auto& entry : dispatch_) {
    if (entry.name == method) return entry.method(args);
  }
  virel::log_error("page {} has no method {}", html_id_, method);
  return std::nullopt;
}

void PageBase::on_element_event(std::size_t entry, const std::string& element_id) {
  // An entry number beyond the list, or one without a handler, is ignored without a log line.
  if (entry >= events_.size() || !events_[entry].handler) return;
  try {
    events_[entry].handler(element_id);
  } catch (const std::exception& e) {
    // The failure stops here and is shown to the user instead of unwinding into the code that
    // delivered the event; only exceptions derived from std::exception are caught.
    report_handler_failure(events_[entry].match.name + " " + events_[entry].match.event, e.what());
  }
}

// What the page was asked to do failed; the user hears why, and the tool
// goes on (a job running beside the page with it).
void PageBase::report_handler_failure(const std::string& handler, const std::string& reason) {
  virel::log_error("page {}: {} failed: {}", html_id_, handler, reason);
  message_box(virel::to_wstring(reason), BoxIcon::error);
}

} // namespace vrui::pages
