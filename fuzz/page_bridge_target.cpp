// A message of a page's document to native code, as the browser sends one
// over the session's WebSocket: sent to a running page host with one open
// frame, and then a call of the frame's document that the host must answer.
// A host that stops answering, or whose thread dies, is the fault. The host,
// its user-interface thread and the socket are made once per process.
//
// Inputs that are not UTF-8 have their stray bytes turned into '?': a text
// frame must be UTF-8, and the server rightly drops a socket that sends
// anything else.

#include <sys/socket.h>
#include <sys/time.h>

#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "ui/page_host.h"
#include "ui/ui_queue.h"
#include "common/process.h"
#include "fuzz/targets.h"

namespace virel::fuzz {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;
using vrui::pages::FrameId;

// How long a reply may take before the host counts as hung: far above any
// answer of a live host, so that only a dead or stuck one reaches it.
constexpr int kReplySeconds = 20;

class AnsweringClient : public vrui::pages::FrameClient {
public:
  std::optional<json> on_external_call(const std::string& method, const json&) override { return json(method); }
  void on_element_event(std::size_t, const std::string&) override {}
};

// The page host on a thread of its own, and the shell document's socket.
class BridgeSession {
public:
  BridgeSession() {
    std::promise<void> started;
    auto ready = started.get_future();
    ui_thread_ = std::thread([this, &started] {
      vrui::pages::UiQueue queue;
      vrui::pages::PageHost host(queue, {});
      vrui::pages::FrameSpec spec;
      spec.url = "/res/103";
      spec.dispatch = {"ping"};
      frame_ = host.open_frame(spec, client_);
      queue_ = &queue;
      host_ = &host;
      started.set_value();
      queue.run();
      host_ = nullptr;
    });
    ready.get();
    connect();
  }
  ~BridgeSession() {
    queue_->post_quit(0);
    ui_thread_.join();
  }

  // Sends the message, then a call of the open frame, and waits for its
  // answer.
  void exchange(const std::string& message) {
    ws_.text(true);
    ws_.write(asio::buffer(message));
    const uint64_t id = next_call_++;
    ws_.write(asio::buffer(json{{"t", "call"}, {"frame", frame_}, {"id", id}, {"method", "ping"}}.dump()));
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code error;
      ws_.read(buffer, error);
      if (error) throw std::runtime_error("the page host stopped answering: " + error.message());
      const json reply = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      if (reply.is_object() && reply.value("t", "") == "ret" && reply.value("id", uint64_t{0}) == id) {
        if (!reply.value("ok", false) || reply.value("value", "") != "ping")
          throw std::runtime_error("the page host answered the call wrongly: " + reply.dump());
        return;
      }
    }
  }

private:
  void connect() {
    vrui::pages::PageServer& server = host_->server();
    uint32_t exit_code = 0;
    const std::string out =
        execute_shell_command({"curl", "-s", "-i", "--max-time", "60", server.new_launch_url()}, exit_code);
    const std::string marker = "Set-Cookie: dxq_session=";
    const size_t at = out.find(marker);
    if (exit_code != 0 || at == std::string::npos) throw std::runtime_error("no session cookie: " + out);
    const std::string cookie = out.substr(at + marker.size(), 64);
    ws_.next_layer().connect({asio::ip::make_address_v4("127.0.0.1"), server.port()});
    // Two messages go out before each answer: without this the second
    // waits for the acknowledgement of the first.
    ws_.next_layer().set_option(asio::ip::tcp::no_delay(true));
    timeval timeout{kReplySeconds, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ws_.set_option(websocket::stream_base::decorator([cookie, origin = server.origin()](websocket::request_type& r) {
      r.set(beast::http::field::cookie, "dxq_session=" + cookie);
      r.set(beast::http::field::origin, origin);
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(server.port()), "/ws");
    ws_.write(asio::buffer(json{{"t", "hello"}}.dump()));
    ws_.write(asio::buffer(json{{"t", "loaded"}, {"frame", frame_}}.dump()));
  }

  std::thread ui_thread_;
  AnsweringClient client_;
  // Set by the user-interface thread before the constructor goes on.
  vrui::pages::UiQueue* queue_ = nullptr;
  vrui::pages::PageHost* host_ = nullptr;
  FrameId frame_ = 0;
  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_{io_};
  uint64_t next_call_ = uint64_t{1} << 40;
};

// The text with every byte that does not belong to a UTF-8 sequence turned
// into '?'.
std::string utf8_only(std::string_view input) {
  std::string out(input);
  size_t i = 0;
  while (i < out.size()) {
    const auto c = static_cast<uint8_t>(out[i]);
    size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool valid = length != 0 && i + length <= out.size();
    for (size_t k = 1; valid && k < length; ++k) valid = (static_cast<uint8_t>(out[i + k]) >> 6) == 0x2;
    if (valid && length > 1) {
      // Overlong forms, surrogates and code points past U+10FFFF.
      uint32_t point = c & (0x7f >> length);
      for (size_t k = 1; k < length; ++k) point = point << 6 | (static_cast<uint8_t>(out[i + k]) & 0x3f);
      const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = point >= least[length] && point <= 0x10ffff && (point < 0xd800 || point > 0xdfff);
    }
    if (!valid) {
      out[i++] = '?';
      continue;
    }
    i += length;
  }
  return out;
}

void run(std::string_view input) {
  static std::unique_ptr<BridgeSession> session;
  if (!session) session = std::make_unique<BridgeSession>();
  try {
    session->exchange(utf8_only(input));
  } catch (...) {
    // A host that stopped answering may never let its thread be joined:
    // the session is left as it is and the next case makes a new one.
    (void)session.release();
    throw;
  }
}

} // namespace

FuzzTarget page_bridge_target() {
  FuzzTarget target;
  target.name = "page_bridge";
  target.test_cases = 2000;
  target.max_size = 16 * 1024;
  target.dictionary = {
      "\"t\":",
      "\"call\"",
      "\"event\"",
      "\"res\"",
      "\"boxed\"",
      "\"csp\"",
      "\"log\"",
      "\"hello\"",
      "\"loaded\"",
      "\"frame\":",
      "\"id\":",
      "\"within\":",
      "\"method\":",
      "\"args\":",
      "\"entry\":",
      "\"element\":",
      "\"ok\":",
      "\"value\":",
      "\"result\":",
      "\"text\":",
      "\"directive\":",
      "\"source\":",
      "1",
      "-1",
      "null",
      "[]",
      "{}",
      "true",
      "18446744073709551615",
      "1.5",
      "\"ping\"",
      "[[[[[[[[",
      "{\"a\":{\"a\":",
  };
  target.run = run;
  return target;
}

} // namespace virel::fuzz
