#include "ui/page_host.h"

#include <atomic>
#include <utility>

#include "ui/localized_strings.h"
#include "ui/page_message.h"
#include "common/logging.h"
#include "common/text.h"
#include "resources/resources.h"

namespace vrui::pages {

using nlohmann::json;

namespace {

std::string resource_text(std::string_view name) {
  const auto bytes = resources::find(name);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string_view box_icon_name(BoxIcon icon) {
  switch (icon) {
    case BoxIcon::error: return "error";
    case BoxIcon::warning: return "warning";
    case BoxIcon::information: return "information";
    case BoxIcon::question: return "question";
    case BoxIcon::none: break;
  }
  return "none";
}

std::string_view box_buttons_name(BoxButtons buttons) {
  switch (buttons) {
    case BoxButtons::ok_cancel: return "okcancel";
    case BoxButtons::yes_no: return "yesno";
    case BoxButtons::ok: break;
  }
  return "ok";
}

json rect_json(const WindowRect& rect) { return json::array({rect.x, rect.y, rect.width, rect.height}); }

// The texts of the shell's own notices, in the UI language.
constexpr uint32_t kStringAddressUsedTitle = 3600;
constexpr uint32_t kStringAddressUsedText = 3601;
constexpr uint32_t kStringToolGone = 3602;

std::string escaped_for_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

} // namespace

PageHost::PageHost(UiQueue& queue, Options options)
    : queue_(queue),
      options_(std::move(options)),
      dropped_(queue.clock(), 20, std::chrono::minutes(1)),
      alive_(std::make_shared<bool>(true)) {
  PageServer::Handlers handlers;
  handlers.resource = [this](std::string_view target) { return serve(target); };
  // The server's thread only parses and posts: the user-interface thread
  // owns every frame.
  std::weak_ptr<bool> alive = alive_;
  handlers.message = [this, alive](std::string text) {
    CheckedPageMessage checked = check_page_message(text);
    if (!checked.fault.empty()) {
      std::size_t held_back = 0;
      if (!dropped_.admit(held_back)) return;
      if (held_back != 0) virel::log_warning("page host dropped {} more messages without logging them", held_back);
      virel::log_warning("page host dropped a message{}{}: {}", checked.type.empty() ? "" : " of type ", checked.type,
                         checked.fault);
      return;
    }
    queue_.post_task([this, alive, message = std::move(checked.message)]() mutable {
      const auto held = alive.lock();
      if (!held || !*held) return;
      // The last guard: a message of the right shape that still ends in an
      // exception is a fault of ours, and must not take the tool with it.
      try {
        receive(std::move(message));
      } catch (const std::exception& e) {
        virel::log_error("page host fault: a page's message ended in an exception: {}", e.what());
      } catch (...) {
        virel::log_error("page host fault: a page's message ended in an exception");
      }
    });
  };
  handlers.disconnected = [this, alive] {
    queue_.post_task([this, alive] {
      const auto held = alive.lock();
      if (!held || !*held) return;
      browser_ = false;
      ++browser_generation_;
      for (auto& [id, frame] : frames_) frame.ready = false;
      for (auto& [id, box] : boxes_) {
        if (!box.of_document || box.answer) continue;
        virel::log_info("the browser went with a page's box open; the box ends as cancelled");
        box.answer = kIdCancel;
      }
      queue_.wake();
      if (browser_watcher_) browser_watcher_(false);
    });
  };
  server_ = std::make_unique<PageServer>(std::move(handlers), queue_.clock());
  refresh_refusal_page();
}

void PageHost::refresh_refusal_page() {
  const std::string title =
      virel::to_utf8(load_localized_string(kStringAddressUsedTitle, u"This address can no longer be used"));
  const std::string text = virel::to_utf8(
      load_localized_string(kStringAddressUsedText,
                            u"Each address opens the tool's page once. The tool prints a new address on its terminal "
                            u"whenever a browser leaves its page: open the one it printed last."));
  server_->set_refusal_page("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + escaped_for_html(caption()) +
                            "</title></head><body><h1>" + escaped_for_html(title) + "</h1><p>" +
                            escaped_for_html(text) + "</p></body></html>");
}

std::string PageHost::gone_text() const {
  return virel::to_utf8(load_localized_string(
      kStringToolGone,
      u"The tool no longer answers this page. If it is still running, open the address it printed "
      u"last; if it was started again, it offers to resume an interrupted restore or download."));
}

PageHost::~PageHost() {
  *alive_ = false;
  server_.reset();
}

std::optional<PageResponse> PageHost::serve(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/") return PageResponse{"text/html; charset=utf-8", resource_text("ui/shell.html")};
  if (path == "/ui/shell.js" || path == "/ui/shim.js") {
    return PageResponse{"text/javascript; charset=utf-8", resource_text(path.substr(1))};
  }
  if (path == "/ui/shell.css" || path == "/ui/pages.css") {
    return PageResponse{"text/css; charset=utf-8", resource_text(path.substr(1))};
  }
  if (path == "/res/150") {
    const auto font = resources::find(150u);
    if (font.empty()) return std::nullopt;
    return PageResponse{"font/ttf", std::string(reinterpret_cast<const char*>(font.data()), font.size())};
  }
  if (options_.resources) return options_.resources(path);
  return std::nullopt;
}

void PageHost::send(const json& message) {
  server_->send(message.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string PageHost::caption() const {
  constexpr uint32_t kStringApplicationTitle = 3013;
  if (!options_.caption.empty()) return options_.caption;
  return virel::to_utf8(load_localized_string(kStringApplicationTitle, u"Pemvo DXQ"));
}

json PageHost::box_labels() const {
  constexpr uint32_t kStringCancel = 3015;
  constexpr uint32_t kStringYes = 3340;
  constexpr uint32_t kStringNo = 3341;
  return {{"ok", "OK"},
          {"cancel", virel::to_utf8(load_localized_string(kStringCancel, u"Cancel"))},
          {"yes", virel::to_utf8(load_localized_string(kStringYes, u"Yes"))},
          {"no", virel::to_utf8(load_localized_string(kStringNo, u"No"))}};
}

json PageHost::open_message(FrameId frame) const {
  const Frame& f = frames_.at(frame);
  json events = json::array();
  for (const auto& entry : f.spec.events) {
    events.push_back({{"name", entry.name}, {"byClass", entry.by_class}, {"event", entry.event}});
  }
  return {{"t", "open"},
          {"frame", frame},
          {"parent", f.spec.parent},
          {"url", f.spec.url},
          {"rect", rect_json(f.spec.rect)},
          {"popup", f.spec.popup},
          {"visible", f.spec.visible},
          {"dispatch", f.spec.dispatch},
          {"events", std::move(events)},
          {"caption", caption()},
          {"gone", gone_text()}};
}

FrameId PageHost::open_frame(FrameSpec spec, FrameClient& client) {
  const FrameId id = next_frame_++;
  Frame frame;
  frame.spec = std::move(spec);
  frame.client = &client;
  frames_.emplace(id, std::move(frame));
  // A frame opens after a language change too: the refusal page follows.
  refresh_refusal_page();
  if (browser_) send(open_message(id));
  return id;
}

void PageHost::close_frame(FrameId frame) {
  if (frames_.erase(frame) == 0) return;
  if (browser_) send({{"t", "close"}, {"frame", frame}});
}

void PageHost::move_frame(FrameId frame, const WindowRect& rect) {
  const auto found = frames_.find(frame);
  if (found == frames_.end()) return;
  found->second.spec.rect = rect;
  if (browser_) send({{"t", "move"}, {"frame", frame}, {"rect", rect_json(rect)}});
}

void PageHost::show_frame(FrameId frame, bool visible) {
  const auto found = frames_.find(frame);
  if (found == frames_.end()) return;
  found->second.spec.visible = visible;
  if (browser_) send({{"t", "visible"}, {"frame", frame}, {"visible", visible}});
}

WindowRect PageHost::frame_rect(FrameId frame) const {
  const auto found = frames_.find(frame);
  return found == frames_.end() ? WindowRect{} : found->second.spec.rect;
}

bool PageHost::document_ready(FrameId frame) const {
  const auto found = frames_.find(frame);
  return found != frames_.end() && found->second.ready;
}

bool PageHost::wait_until_ready(FrameId frame) {
  if (!browser_) return false;
  const uint64_t generation = browser_generation_;
  const auto deadline = queue_.clock().steady_now() + options_.reply_timeout;
  queue_.run_until([&] { return document_ready(frame) || generation != browser_generation_; }, deadline);
  return document_ready(frame);
}

PageHost::Reply PageHost::request(FrameId frame, json operation) {
  if (!browser_ || frames_.count(frame) == 0) return {};
  const uint64_t id = next_request_++;
  operation["t"] = "req";
  operation["id"] = id;
  operation["frame"] = frame;
  const uint64_t generation = browser_generation_;
  waiting_.push_back(id);
  // The page's other calls and events wait until this request is over;
  // only the calls it makes while running it are served inside it.
  const bool was_busy = std::exchange(frames_.at(frame).busy, true);
  send(operation);
  const auto deadline = queue_.clock().steady_now() + options_.reply_timeout;
  queue_.run_until([&] { return replies_.count(id) != 0 || generation != browser_generation_; }, deadline);
  waiting_.pop_back();
  if (const auto still = frames_.find(frame); still != frames_.end() && !was_busy) {
    still->second.busy = false;
    if (!still->second.inbox.empty()) {
      std::weak_ptr<bool> alive = alive_;
      queue_.post_task([this, alive, frame] {
        const auto held = alive.lock();
        if (held && *held) drain(frame);
      });
    }
  }
  const auto found = replies_.find(id);
  if (found == replies_.end()) {
    if (generation == browser_generation_ && !queue_.quitting()) {
      virel::log_error("page {} gave no reply to {} in time", frame, operation.value("op", ""));
    }
    return {};
  }
  Reply reply = std::move(found->second);
  replies_.erase(found);
  return reply;
}

void PageHost::browser_came() {
  browser_ = true;
  ++browser_generation_;
  // Replies to the documents that went are never coming.
  for (auto& [id, frame] : frames_) frame.ready = false;
  for (const auto& [id, frame] : frames_) send(open_message(id));
  for (const auto& [id, box] : boxes_) {
    if (!box.answer) send(box.message);
  }
  if (splash_) send({{"t", "splash"}, {"visible", true}, {"bitmap", splash_bitmap_}});
  queue_.wake();
  if (browser_watcher_) browser_watcher_(true);
}

void PageHost::receive(json&& message) {
  const std::string type = message.value("t", "");
  if (type == "hello") {
    browser_came();
    return;
  }
  if (type == "res") {
    const uint64_t id = message.value("id", uint64_t{0});
    // A reply nobody waits for any more (timed out) is dropped.
    for (const uint64_t waiting : waiting_) {
      if (waiting == id) {
        Reply reply;
        reply.ok = message.value("ok", false);
        if (reply.ok && message.contains("value")) reply.value = std::move(message["value"]);
        replies_[id] = std::move(reply);
        break;
      }
    }
    return;
  }
  if (type == "boxed") {
    const auto found = boxes_.find(message.value("id", uint64_t{0}));
    if (found != boxes_.end() && !found->second.answer) found->second.answer = message.value("result", kIdCancel);
    return;
  }
  if (type == "csp") {
    ++csp_violations_;
    virel::log_error("content security policy refused {} in {}", cut_for_log(message.value("directive", ""), 256),
                     cut_for_log(message.value("source", ""), 1024));
    return;
  }
  if (type == "log") {
    // A page's text is cut: it must not fill the log and push its earlier
    // lines out.
    const auto text = message.find("text");
    virel::log_warning("page {}: {}", message.value("frame", uint64_t{0}),
                       cut_for_log(text == message.end() ? std::string_view() : text->get_ref<const std::string&>()));
    return;
  }
  const FrameId frame = message.value("frame", FrameId{0});
  if (frames_.count(frame) == 0) return;
  if (type == "loaded") {
    Frame& f = frames_.at(frame);
    f.ready = true;
    try {
      f.client->on_document_ready();
    } catch (const std::exception& e) {
      virel::log_error("page {} failed to take its document: {}", frame, e.what());
    }
    return;
  }
  if (type == "call" || type == "event") deliver(frame, std::move(message));
}

void PageHost::deliver(FrameId frame, json&& message) {
  const uint64_t within = message.value("within", uint64_t{0});
  if (within != 0) {
    for (const uint64_t waiting : waiting_) {
      if (waiting == within) {
        handle(frame, message);
        return;
      }
    }
  }
  frames_.at(frame).inbox.push_back(std::move(message));
  drain(frame);
}

void PageHost::drain(FrameId frame) {
  for (;;) {
    const auto found = frames_.find(frame);
    if (found == frames_.end() || found->second.busy || found->second.inbox.empty()) return;
    json message = std::move(found->second.inbox.front());
    found->second.inbox.erase(found->second.inbox.begin());
    found->second.busy = true;
    handle(frame, message);
    const auto still = frames_.find(frame);
    if (still == frames_.end()) return;
    still->second.busy = false;
  }
}

void PageHost::handle(FrameId frame, const json& message) {
  FrameClient* client = frames_.at(frame).client;
  ++serving_documents_;
  struct Served {
    int& count;
    ~Served() { --count; }
  } served{serving_documents_};
  // A client's failure ends its own call or event only: the frame goes on
  // with the next one.
  if (message.value("t", "") == "event") {
    try {
      client->on_element_event(message.value("entry", std::size_t{0}), message.value("element", ""));
    } catch (const std::exception& e) {
      virel::log_error("page {} failed to handle event {}: {}", frame, message.value("entry", std::size_t{0}),
                       e.what());
    }
    return;
  }
  const uint64_t id = message.value("id", uint64_t{0});
  const std::string method = message.value("method", "");
  static const json no_args = json::array();
  const auto args_found = message.find("args");
  const json& args = args_found != message.end() && args_found->is_array() ? *args_found : no_args;
  std::optional<json> result;
  try {
    result = client->on_external_call(method, args);
  } catch (const std::exception& e) {
    virel::log_error("window.external.{} failed: {}", method, e.what());
  }
  if (!browser_) return;
  json answer = {{"t", "ret"}, {"id", id}, {"frame", frame}, {"ok", result.has_value()}};
  if (result) answer["value"] = std::move(*result);
  send(answer);
}

int PageHost::message_box(const std::u16string& text, BoxIcon icon, BoxButtons buttons) {
  if (queue_.on_ui_thread()) return message_box_here(text, icon, buttons, serving_documents_ > 0);
  // A worker's box: the user-interface thread shows it while the worker
  // waits. A quit releases the worker as cancelled, also when the box's
  // task will never run because the loops have ended.
  struct Answer {
    std::atomic<bool> given{false};
    int value = kIdCancel;
  };
  auto answer = std::make_shared<Answer>();
  std::weak_ptr<bool> alive = alive_;
  UiQueue* queue = &queue_; // outlives the host, and so this task
  queue_.post_task([this, alive, queue, answer, text, icon, buttons] {
    const auto held = alive.lock();
    answer->value = held && *held ? message_box_here(text, icon, buttons, false) : kIdCancel;
    answer->given.store(true, std::memory_order_release);
    queue->notify_waiters();
  });
  if (!queue_.wait_unless_quit([&] { return answer->given.load(std::memory_order_acquire); })) return kIdCancel;
  return answer->value;
}

int PageHost::message_box_here(const std::u16string& text, BoxIcon icon, BoxButtons buttons, bool of_document) {
  const uint64_t id = next_box_++;
  Box& box = boxes_[id];
  box.of_document = of_document;
  // The document that asked went already.
  if (of_document && !browser_) box.answer = kIdCancel;
  box.message = {{"t", "box"},
                 {"id", id},
                 {"text", virel::to_utf8(text)},
                 {"caption", caption()},
                 {"icon", box_icon_name(icon)},
                 {"buttons", box_buttons_name(buttons)},
                 {"labels", box_labels()}};
  if (browser_) send(box.message);
  queue_.run_until([&] { return boxes_.at(id).answer.has_value(); });
  const int answer = boxes_.at(id).answer.value_or(kIdCancel);
  boxes_.erase(id);
  return answer;
}

void PageHost::release_mouse_capture(FrameId frame) {
  if (browser_ && frames_.count(frame) != 0) send({{"t", "release_capture"}, {"frame", frame}});
}

void PageHost::show_splash(uint32_t bitmap_id) {
  splash_ = true;
  splash_bitmap_ = bitmap_id;
  if (browser_) send({{"t", "splash"}, {"visible", true}, {"bitmap", splash_bitmap_}});
}

void PageHost::hide_splash() {
  splash_ = false;
  if (browser_) send({{"t", "splash"}, {"visible", false}});
}

} // namespace vrui::pages
