#pragma once
// ScriptedDocument: the browser side of a page host for native page tests,
// without a browser. It signs in through the launch URL as a browser does,
// opens every frame the host sends, answers that the document is ready, and
// carries out native code's operations on a small element model: the
// elements are the ids of the page's HTML file (so an id native code names
// that the page lacks fails as it would in a browser), each with a value
// (a check box's state), a text/HTML, attributes, classes and styles. Script
// calls are recorded and answered by the handler the test gave for that
// function, else with true. The test plays the user through event() (an
// element event of the page's event map) and call() (window.external).
//
// What a real page script does with the calls (the page's own JavaScript)
// is the browser tests' part; this double checks the native side.
//
// Threads: a thread of its own serves the socket (it alone touches the
// WebSocket stream: reads and writes are asynchronous operations on it);
// every public member may be called from the test's thread meanwhile, and a
// message the test's thread sends has gone when the call returns. Handlers
// run on the socket's thread. The destructor closes the socket and joins
// that thread; the page host may go before or after it.

#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "ui/page_host.h"
#include "ui/page_server.h"

namespace vrui::pages::testing {

class ScriptedDocument {
public:
  struct Element {
    std::string tag;
    std::string type; // an input's type
    std::string value;
    bool checked = false;
    std::string content; // the last inner text or HTML set
    std::map<std::string, std::string> attributes;
    std::set<std::string> classes;
    std::map<std::string, std::string> styles;
    // Every style set, in order, as "name: value".
    std::vector<std::string> style_log;
  };
  struct ScriptCall {
    std::string name;
    std::vector<std::string> args; // each argument as text
  };
  // A script function's answer; none makes the call fail (no such function).
  using ScriptHandler = std::function<std::optional<nlohmann::json>(const std::vector<std::string>& args)>;

  // The page's HTML as the host serves it (serve_page_resource), whose id
  // attributes are the elements. Not a page file of the source tree: a page
  // that includes shared markup is whole only once the build has embedded it.
  struct Html {
    std::string text;
  };

  ScriptedDocument(PageServer& server, const Html& html) {
    read_elements(html.text);
    connect(server);
    reader_ = std::thread([this] {
      read_next();
      io_.run();
      std::lock_guard lock(write_mutex_);
      io_ended_ = true;
      write_done_.notify_all();
    });
  }
  ~ScriptedDocument() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    ::shutdown(ws_.next_layer().native_handle(), SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
  }
  ScriptedDocument(const ScriptedDocument&) = delete;
  ScriptedDocument& operator=(const ScriptedDocument&) = delete;

  void on_script(const std::string& name, ScriptHandler handler) {
    std::lock_guard lock(mutex_);
    handlers_[name] = std::move(handler);
  }
  // A click of an element (native code's click op) runs this on the reader
  // thread, as a page's own listener would.
  void on_click(const std::string& element_id, std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    click_handlers_[element_id] = std::move(handler);
  }

  // The user's side. The element's state changes first where a browser's
  // would (a click of a check box toggles it).
  void event(const std::string& element_id, const std::string& event_name = "onclick") {
    nlohmann::json message;
    {
      std::lock_guard lock(mutex_);
      const Frame& frame = last_frame();
      auto element = elements_.find(element_id);
      if (element != elements_.end() && event_name == "onclick" && element->second.type == "checkbox") {
        element->second.checked = !element->second.checked;
      }
      int index = -1;
      for (size_t i = 0; i < frame.events.size(); ++i) {
        const nlohmann::json& entry = frame.events[i];
        if (entry.value("event", "") != event_name) continue;
        const bool by_class = entry.value("byClass", false);
        const std::string name = entry.value("name", "");
        if ((!by_class && name == element_id) ||
            (by_class && element != elements_.end() && element->second.classes.count(name) != 0)) {
          index = static_cast<int>(i);
          break;
        }
      }
      if (index < 0) throw std::invalid_argument("the page forwards no " + event_name + " of " + element_id);
      message = {{"t", "event"}, {"frame", frame.id}, {"entry", index}, {"element", element_id}};
    }
    send(message);
  }
  // window.external.<method>(args); its answer is kept by call id.
  uint64_t call(const std::string& method, nlohmann::json args = nlohmann::json::array()) {
    uint64_t id = 0;
    nlohmann::json message;
    {
      std::lock_guard lock(mutex_);
      id = next_call_++;
      message = {{"t", "call"},      {"frame", last_frame().id}, {"id", id},
                 {"method", method}, {"args", std::move(args)},  {"within", 0}};
    }
    send(message);
    return id;
  }
  // The user types into an input or picks a select's option.
  void set_value(const std::string& element_id, const std::string& value) {
    std::lock_guard lock(mutex_);
    element_at(element_id).value = value;
  }
  void set_checked(const std::string& element_id, bool checked) {
    std::lock_guard lock(mutex_);
    element_at(element_id).checked = checked;
  }

  bool ready() const {
    std::lock_guard lock(mutex_);
    return !frames_.empty();
  }
  Element element(const std::string& element_id) const {
    std::lock_guard lock(mutex_);
    const auto found = elements_.find(element_id);
    if (found == elements_.end()) throw std::invalid_argument("no element " + element_id);
    return found->second;
  }
  std::vector<ScriptCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<ScriptCall> calls_of(const std::string& name) const {
    std::vector<ScriptCall> found;
    for (ScriptCall& c : calls()) {
      if (c.name == name) found.push_back(std::move(c));
    }
    return found;
  }
  // The first argument of every call of name, in order.
  std::vector<std::string> first_args_of(const std::string& name) const {
    std::vector<std::string> found;
    for (const ScriptCall& c : calls_of(name)) found.push_back(c.args.empty() ? std::string() : c.args[0]);
    return found;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  // How many of native code's requests were answered so far.
  size_t served() const {
    std::lock_guard lock(mutex_);
    return served_;
  }
  std::optional<nlohmann::json> answer(uint64_t call_id) const {
    std::lock_guard lock(mutex_);
    const auto found = answers_.find(call_id);
    if (found == answers_.end()) return std::nullopt;
    return found->second;
  }

private:
  struct Frame {
    uint64_t id = 0;
    nlohmann::json events = nlohmann::json::array();
  };

  void read_elements(const std::string& page) {
    static const std::regex tag_pattern(R"re(<([a-zA-Z][a-zA-Z0-9]*)([^>]*)>)re");
    static const std::regex attribute_pattern(R"re(([a-zA-Z_:][-a-zA-Z0-9_:.]*)(?:\s*=\s*"([^"]*)")?)re");
    for (auto tag = std::sregex_iterator(page.begin(), page.end(), tag_pattern); tag != std::sregex_iterator(); ++tag) {
      Element element;
      element.tag = (*tag)[1];
      std::string id;
      const std::string attributes = (*tag)[2];
      for (auto a = std::sregex_iterator(attributes.begin(), attributes.end(), attribute_pattern);
           a != std::sregex_iterator(); ++a) {
        const std::string name = (*a)[1];
        const std::string value = (*a)[2];
        if (name == "id") {
          id = value;
        } else if (name == "type") {
          element.type = value;
        } else if (name == "class") {
          std::istringstream names(value);
          for (std::string c; names >> c;) element.classes.insert(c);
        } else if (name == "value") {
          element.value = value;
        } else if (name == "checked") {
          element.checked = true;
        }
        if (name != "id") element.attributes[name] = value;
      }
      if (!id.empty()) elements_[id] = std::move(element);
    }
  }

  void connect(PageServer& server) {
    namespace http = boost::beast::http;
    const std::string url = server.new_launch_url();
    const std::string target = url.substr(url.find('/', std::string("http://").size()));
    boost::asio::ip::tcp::socket socket(io_);
    socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), server.port()});
    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(server.port()));
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    const std::string cookie(response[http::field::set_cookie]);
    const std::string name = std::string(PageServer::kCookieName) + "=";
    if (cookie.rfind(name, 0) != 0) throw std::runtime_error("the launch gave no session cookie");
    const std::string value = cookie.substr(0, cookie.find(';'));

    ws_.next_layer().connect({boost::asio::ip::make_address_v4("127.0.0.1"), server.port()});
    ws_.set_option(boost::beast::websocket::stream_base::decorator(
        [value, origin = server.origin()](boost::beast::websocket::request_type& r) {
          r.set(http::field::cookie, value);
          r.set(http::field::origin, origin);
        }));
    ws_.handshake("127.0.0.1:" + std::to_string(server.port()), "/ws");
    // The socket's thread does not run yet: this one write is the only
    // operation on the stream.
    ws_.write(boost::asio::buffer(nlohmann::json{{"t", "hello"}}.dump()));
  }

  // On the socket's thread the message joins the queue; on any other it is
  // handed to that thread, and the call returns once it was written (or the
  // socket ended).
  void send(const nlohmann::json& message) {
    auto text = std::make_shared<const std::string>(message.dump());
    if (std::this_thread::get_id() == reader_.get_id()) {
      queue_write(std::move(text), 0);
      return;
    }
    std::unique_lock lock(write_mutex_);
    if (io_ended_) return;
    const uint64_t ticket = ++writes_asked_;
    // Posted under the lock, so that tickets reach the queue in their order.
    boost::asio::post(io_, [this, text = std::move(text), ticket]() mutable { queue_write(std::move(text), ticket); });
    write_done_.wait(lock, [&] { return writes_done_ >= ticket || io_ended_; });
  }

  // The socket's thread only. One write at a time, in the queue's order; a
  // ticket (0 for none) is the sender's that waits for it.
  void queue_write(std::shared_ptr<const std::string> text, uint64_t ticket) {
    outgoing_.push_back({std::move(text), ticket});
    if (outgoing_.size() == 1) write_next();
  }
  void write_next() {
    ws_.async_write(boost::asio::buffer(*outgoing_.front().text), [this](boost::system::error_code, size_t) {
      const uint64_t ticket = outgoing_.front().ticket;
      outgoing_.pop_front();
      if (ticket != 0) {
        std::lock_guard lock(write_mutex_);
        writes_done_ = ticket;
        write_done_.notify_all();
      }
      if (!outgoing_.empty()) write_next();
    });
  }

  void read_next() {
    ws_.async_read(read_buffer_, [this](boost::system::error_code error, size_t) {
      if (error) return;
      const std::string text = boost::beast::buffers_to_string(read_buffer_.data());
      read_buffer_.consume(read_buffer_.size());
      handle(nlohmann::json::parse(text, nullptr, false));
      read_next();
    });
  }

  void handle(nlohmann::json message) {
    const std::string type = message.value("t", "");
    if (type == "open") {
      {
        std::lock_guard lock(mutex_);
        frames_.push_back({message.value("frame", uint64_t{0}), message.value("events", nlohmann::json::array())});
      }
      send({{"t", "loaded"}, {"frame", message["frame"]}});
    } else if (type == "req") {
      nlohmann::json answer = {{"t", "res"}, {"id", message["id"]}};
      const std::optional<nlohmann::json> value = perform(message);
      answer["ok"] = value.has_value();
      if (value) answer["value"] = *value;
      {
        // Counted before it goes, so that native code never sees an
        // answer the count does not hold yet.
        std::lock_guard lock(mutex_);
        ++served_;
      }
      send(answer);
    } else if (type == "ret") {
      std::lock_guard lock(mutex_);
      answers_[message.value("id", uint64_t{0})] =
          message.value("ok", false) ? message.value("value", nlohmann::json()) : nlohmann::json("failed");
    } else if (type == "box") {
      send({{"t", "boxed"}, {"id", message["id"]}, {"result", kIdOk}});
    }
  }

  std::optional<nlohmann::json> perform(const nlohmann::json& request) {
    const std::string op = request.value("op", "");
    if (op == "call") {
      ScriptHandler handler;
      ScriptCall call{request.value("name", ""), {}};
      for (const nlohmann::json& a : request.value("args", nlohmann::json::array())) {
        call.args.push_back(a.is_string() ? a.get<std::string>() : a.dump());
      }
      {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        const auto found = handlers_.find(call.name);
        if (found != handlers_.end()) handler = found->second;
      }
      return handler ? handler(call.args) : std::optional<nlohmann::json>(true);
    }
    if (op == "batch") {
      nlohmann::json results = nlohmann::json::array();
      for (const nlohmann::json& each : request.value("ops", nlohmann::json::array())) {
        const std::optional<nlohmann::json> value = operate(each);
        results.push_back(value ? nlohmann::json{{"ok", true}, {"value", *value}} : nlohmann::json{{"ok", false}});
      }
      return results;
    }
    return operate(request);
  }

  std::optional<nlohmann::json> operate(const nlohmann::json& request) {
    const std::string op = request.value("op", "");
    const std::string id = request.value("element", "");
    std::function<void()> clicked;
    std::optional<nlohmann::json> result;
    {
      std::lock_guard lock(mutex_);
      const auto found = elements_.find(id);
      if (op == "exists") return found != elements_.end();
      if (found == elements_.end()) return std::nullopt;
      Element& e = found->second;
      const auto text = [&] {
        const nlohmann::json& v = request.contains("value") ? request["value"] : nlohmann::json("");
        return v.is_string() ? v.get<std::string>() : v.dump();
      };
      const std::string name = request.value("name", "");
      if (op == "get_value") {
        result = e.type == "checkbox" ? nlohmann::json(e.checked) : nlohmann::json(e.value);
      } else if (op == "set_value") {
        if (e.type == "checkbox") {
          e.checked = request["value"] == true || request["value"] == "true";
        } else {
          e.value = text();
        }
        result = true;
      } else if (op == "get_text" || op == "get_html") {
        result = e.content;
      } else if (op == "set_text" || op == "set_html") {
        e.content = text();
        result = true;
      } else if (op == "get_attr") {
        const auto a = e.attributes.find(name);
        result = a == e.attributes.end() ? nlohmann::json() : nlohmann::json(a->second);
      } else if (op == "set_attr") {
        e.attributes[name] = text();
        result = true;
      } else if (op == "remove_attr") {
        e.attributes.erase(name);
        result = true;
      } else if (op == "has_attr") {
        result = e.attributes.count(name) != 0;
      } else if (op == "add_class") {
        e.classes.insert(name);
        result = true;
      } else if (op == "remove_class") {
        e.classes.erase(name);
        result = true;
      } else if (op == "has_class") {
        result = e.classes.count(name) != 0;
      } else if (op == "set_style") {
        e.styles[name] = text();
        e.style_log.push_back(name + ": " + text());
        result = true;
      } else if (op == "click") {
        calls_.push_back({"click:" + id, {}});
        const auto handler = click_handlers_.find(id);
        if (handler != click_handlers_.end()) clicked = handler->second;
        result = true;
      } else if (op == "fill_select") {
        result = true;
      }
    }
    if (clicked) clicked();
    return result;
  }

  Element& element_at(const std::string& element_id) {
    const auto found = elements_.find(element_id);
    if (found == elements_.end()) throw std::invalid_argument("no element " + element_id);
    return found->second;
  }
  const Frame& last_frame() const {
    if (frames_.empty()) throw std::logic_error("no frame is open");
    return frames_.back();
  }

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
  struct Outgoing {
    std::shared_ptr<const std::string> text;
    uint64_t ticket = 0;
  };
  // The socket's thread only.
  boost::beast::flat_buffer read_buffer_;
  std::deque<Outgoing> outgoing_;
  // Guards the tickets of the test's threads' writes and io_ended_.
  std::mutex write_mutex_;
  std::condition_variable write_done_;
  uint64_t writes_asked_ = 0;
  uint64_t writes_done_ = 0;
  bool io_ended_ = false;
  mutable std::mutex mutex_;
  std::map<std::string, Element> elements_;
  std::vector<Frame> frames_;
  std::vector<ScriptCall> calls_;
  std::map<std::string, ScriptHandler> handlers_;
  std::map<std::string, std::function<void()>> click_handlers_;
  std::map<uint64_t, nlohmann::json> answers_;
  uint64_t next_call_ = 1;
  size_t served_ = 0;
  bool closing_ = false;
  std::thread reader_;
};

} // namespace vrui::pages::testing
