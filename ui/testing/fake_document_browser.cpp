#include "ui/testing/fake_document_browser.h"

#include <deque>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/process.h"

namespace vrui::pages::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;

// The socket, served by one thread: reads in a loop, writes queued from any
// thread through the io_context.
class FakeDocumentBrowser::Connection {
public:
  Connection(PageServer& server, std::function<void(const json&)> receive) : receive_(std::move(receive)) {
    uint32_t exit_code = 0;
    const std::string out =
        virel::execute_shell_command({"curl", "-s", "-i", "--max-time", "60", server.new_launch_url()}, exit_code);
    const std::string marker = "Set-Cookie: dxq_session=";
    const size_t at = out.find(marker);
    if (exit_code != 0 || at == std::string::npos) throw std::runtime_error("no session cookie: " + out);
    const std::string cookie = out.substr(at + marker.size(), 64);
    ws_.next_layer().connect({asio::ip::make_address_v4("127.0.0.1"), server.port()});
    ws_.set_option(websocket::stream_base::decorator([cookie, origin = server.origin()](websocket::request_type& r) {
      r.set(beast::http::field::cookie, "dxq_session=" + cookie);
      r.set(beast::http::field::origin, origin);
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(server.port()), "/ws");
    read();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Connection() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] {
      closing_ = true;
      beast::error_code ignored;
      ws_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      ws_.next_layer().close(ignored);
    });
    thread_.join();
  }

  void send(json message) {
    asio::post(io_, [this, text = message.dump()]() mutable {
      outbox_.push_back(std::move(text));
      if (outbox_.size() == 1) write();
    });
  }

private:
  void read() {
    ws_.async_read(buffer_, [this](beast::error_code error, std::size_t) {
      if (error || closing_) return;
      const json message = json::parse(beast::buffers_to_string(buffer_.data()), nullptr, false);
      buffer_.consume(buffer_.size());
      if (message.is_object()) receive_(message);
      read();
    });
  }
  void write() {
    ws_.async_write(asio::buffer(outbox_.front()), [this](beast::error_code error, std::size_t) {
      if (error || closing_) return;
      outbox_.pop_front();
      if (!outbox_.empty()) write();
    });
  }

  std::function<void(const json&)> receive_;
  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_{io_};
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;
  bool closing_ = false;
  std::thread thread_;
};

FakeDocumentBrowser::FakeDocumentBrowser(PageServer& server) {
  connection_ = std::make_unique<Connection>(server, [this](const json& message) { handle(message); });
  connection_->send({{"t", "hello"}});
}

FakeDocumentBrowser::~FakeDocumentBrowser() {
  // The socket's thread may still be handling a message that uses it.
  connection_->stop();
  connection_.reset();
}

void FakeDocumentBrowser::handle(const json& message) {
  const std::string type = message.value("t", "");
  if (type == "open") {
    const uint64_t frame = message.value("frame", uint64_t{0});
    {
      std::lock_guard lock(mutex_);
      frame_urls_[frame] = message.value("url", "");
      frame_events_[frame] = message.value("events", json::array()).get<std::vector<json>>();
    }
    connection_->send({{"t", "loaded"}, {"frame", frame}});
  } else if (type == "close") {
    std::lock_guard lock(mutex_);
    frame_urls_.erase(message.value("frame", uint64_t{0}));
  } else if (type == "req") {
    const uint64_t frame = message.value("frame", uint64_t{0});
    json value = operate(frame, message);
    connection_->send({{"t", "res"}, {"id", message["id"]}, {"ok", true}, {"value", std::move(value)}});
  } else if (type == "box") {
    int answer = 0;
    {
      std::lock_guard lock(mutex_);
      boxes_.push_back(message);
      answer = box_answer;
    }
    connection_->send({{"t", "boxed"}, {"id", message["id"]}, {"result", answer}});
  } else if (type == "ret") {
    std::lock_guard lock(mutex_);
    call_results_.push_back(message);
  }
}

FakeDocumentBrowser::Element& FakeDocumentBrowser::touch(uint64_t frame, const std::string& id) {
  return elements_[frame][id];
}

json FakeDocumentBrowser::operate(uint64_t frame, const json& request) {
  const std::string op = request.value("op", "");
  if (op == "batch") {
    json results = json::array();
    for (const json& inner : request.value("ops", json::array())) {
      results.push_back({{"ok", true}, {"value", operate(frame, inner)}});
    }
    return results;
  }
  std::function<void(const ScriptCall&)> hook;
  ScriptCall call;
  json result;
  {
    std::lock_guard lock(mutex_);
    operations_.push_back({frame, request});
    const std::string id = request.value("element", "");
    const std::string name = request.value("name", "");
    const std::string value = request.contains("value") && request["value"].is_string()
                                  ? request["value"].get<std::string>()
                                  : request.value("value", json()).dump();
    if (op == "call") {
      call = {frame, name, {}};
      for (const json& arg : request.value("args", json::array())) {
        call.args.push_back(arg.is_string() ? arg.get<std::string>() : arg.dump());
      }
      script_calls_.push_back(call);
      const auto answer = script_answers_.find(name);
      result = answer == script_answers_.end() ? json() : answer->second;
      hook = script_hook_;
    } else if (op == "exists") {
      result = true;
    } else if (op == "get_value") {
      result = touch(frame, id).value;
    } else if (op == "set_value") {
      touch(frame, id).value = value;
      result = true;
    } else if (op == "get_html") {
      result = touch(frame, id).html;
    } else if (op == "set_html") {
      touch(frame, id).html = value;
      touch(frame, id).text = value;
      result = true;
    } else if (op == "get_text") {
      result = touch(frame, id).text;
    } else if (op == "set_text") {
      touch(frame, id).text = value;
      touch(frame, id).html = value;
      result = true;
    } else if (op == "get_attr" || op == "has_attr") {
      const auto& attributes = touch(frame, id).attributes;
      const auto found = attributes.find(name);
      if (op == "has_attr")
        result = found != attributes.end();
      else
        result = found == attributes.end() ? json() : json(found->second);
    } else if (op == "set_attr") {
      touch(frame, id).attributes[name] = value;
      result = true;
    } else if (op == "remove_attr") {
      touch(frame, id).attributes.erase(name);
      result = true;
    } else {
      result = true;
    }
  }
  if (hook) hook(call);
  return result;
}

uint64_t FakeDocumentBrowser::frame_of(const std::string& url) const {
  std::lock_guard lock(mutex_);
  for (const auto& [frame, frame_url] : frame_urls_) {
    if (frame_url == url) return frame;
  }
  return 0;
}

FakeDocumentBrowser::Element FakeDocumentBrowser::element(uint64_t frame, const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto in_frame = elements_.find(frame);
  if (in_frame == elements_.end()) return {};
  const auto found = in_frame->second.find(id);
  return found == in_frame->second.end() ? Element{} : found->second;
}

void FakeDocumentBrowser::set_value(uint64_t frame, const std::string& id, const std::string& value) {
  std::lock_guard lock(mutex_);
  touch(frame, id).value = value;
}

void FakeDocumentBrowser::set_text(uint64_t frame, const std::string& id, const std::string& text) {
  std::lock_guard lock(mutex_);
  touch(frame, id).text = text;
  touch(frame, id).html = text;
}

void FakeDocumentBrowser::set_attribute(uint64_t frame, const std::string& id, const std::string& name,
                                        const std::string& value) {
  std::lock_guard lock(mutex_);
  touch(frame, id).attributes[name] = value;
}

bool FakeDocumentBrowser::has_attribute(uint64_t frame, const std::string& id, const std::string& name) const {
  return element(frame, id).attributes.count(name) != 0;
}

std::vector<FakeDocumentBrowser::ScriptCall> FakeDocumentBrowser::script_calls(const std::string& name) const {
  std::lock_guard lock(mutex_);
  if (name.empty()) return script_calls_;
  std::vector<ScriptCall> found;
  for (const ScriptCall& call : script_calls_) {
    if (call.name == name) found.push_back(call);
  }
  return found;
}

std::vector<FakeDocumentBrowser::Operation> FakeDocumentBrowser::operations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

std::vector<json> FakeDocumentBrowser::boxes() const {
  std::lock_guard lock(mutex_);
  return boxes_;
}

void FakeDocumentBrowser::clear_records() {
  std::lock_guard lock(mutex_);
  script_calls_.clear();
  operations_.clear();
  boxes_.clear();
  call_results_.clear();
}

void FakeDocumentBrowser::answer_script(const std::string& name, json value) {
  std::lock_guard lock(mutex_);
  script_answers_[name] = std::move(value);
}

void FakeDocumentBrowser::on_script(std::function<void(const ScriptCall&)> hook) {
  std::lock_guard lock(mutex_);
  script_hook_ = std::move(hook);
}

bool FakeDocumentBrowser::send_event(uint64_t frame, const std::string& element_id, const std::string& event) {
  std::optional<std::size_t> entry;
  {
    std::lock_guard lock(mutex_);
    const auto found = frame_events_.find(frame);
    if (found == frame_events_.end()) return false;
    for (std::size_t i = 0; i < found->second.size(); ++i) {
      const json& e = found->second[i];
      if (e.value("event", "") == event && e.value("name", "") == element_id) {
        entry = i;
        break;
      }
    }
  }
  if (!entry) return false;
  connection_->send({{"t", "event"}, {"frame", frame}, {"entry", *entry}, {"element", element_id}});
  return true;
}

void FakeDocumentBrowser::send_call(uint64_t frame, const std::string& method, json args) {
  uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_call_++;
  }
  connection_->send(
      {{"t", "call"}, {"frame", frame}, {"id", id}, {"method", method}, {"args", std::move(args)}, {"within", 0}});
}

std::vector<json> FakeDocumentBrowser::call_results() const {
  std::lock_guard lock(mutex_);
  return call_results_;
}

} // namespace vrui::pages::testing
