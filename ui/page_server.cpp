/*
 * Serves a browser on this machine over HTTP and one WebSocket, from a single thread that runs an
 * io_context. A launch address carries a one-time code; the request that spends it gets a session
 * cookie, which resources and the socket then demand. Each connection is a coroutine that answers
 * requests until it closes or becomes the socket, whose messages go to the handlers. Texts to the
 * page are posted to the server thread and queued there, while the launch code, session and
 * refusal page are shared with other threads under a mutex.
 */
#include "ui/page_server.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <utility> // before Asio 1.74's awaitable.hpp, which uses std::exchange without it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "ui/page_message.h"
#include "common/hex_text.h"
#include "ui/log_throttle.h"
#include "common/logging.h"

namespace vrui::pages {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

namespace {

beast::string_view bsv(std::string_view text) { return {text.data(), text.size()}; }

constexpr std::string_view kLaunchPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><script "
    "src=\"/launch.js\"></script></head><body></body></html>";
// A page that moves on itself: a redirect would leave the file page the
// browser starts from as the navigation's initiator, and a Strict cookie is
// not sent on a cross-site navigation.
constexpr std::string_view kLaunchScript = "location.replace(\"/\");\n";

// The refusal page until the host gives its own in the user's language.
constexpr std::string_view kRefusalPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>dxq</title></head><body>"
    "<h1>This address can no longer be used</h1><p>Each address opens the tool's page once. The tool prints a new "
    "address on its terminal whenever a browser leaves its page: open the one it printed last.</p></body></html>";

// Throws when the generator fails, so that no code or cookie is ever made from an unfilled buffer.
std::string random_secret() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a page session secret");
  const std::string text = virel::to_hex(bytes, sizeof bytes);
  OPENSSL_cleanse(bytes, sizeof bytes);
  return text;
}

// Without a '?' find gives npos and the whole target is returned; "/launch?code=ab" gives
// "/launch".
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// The value of name in the target's query, "" when it has none.
std::string_view query_value(std::string_view target, std::string_view name) {
  // For "code" in "/launch?x=1&code=ab" the pair "x=1" is passed over and "ab" returned. The first
  // match wins, nothing is percent-decoded, and the result points into target. An empty value and
  // a missing name look the same to the caller.
  const size_t question = target.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// A request may carry several Cookie fields; Beast keeps fields of one name next to each other, so
// the loop can stop at the first other name. The result points into the request and must not
// outlive it.
std::optional<std::string_view> cookie_value(const Request& request, std::string_view name) {
  for (auto field = request.find(http::field::cookie); field != request.end() && field->name() == http::field::cookie;
       ++field) {
    std::string_view rest(field->value().data(), field->value().size());
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=') {
        return pair.substr(name.size() + 1);
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> header(const Request& request, http::field name) {
  const auto field = request.find(name);
  if (field == request.end()) return std::nullopt;
  return std::string_view(field->value().data(), field->value().size());
}

Response make_response(const Request& request, http::status status, std::string_view content_type, std::string body) {
  Response response{status, request.version()};
  response.set(http::field::server, "dxq");
  response.set(http::field::content_type, bsv(content_type));
  response.set("Content-Security-Policy", bsv(PageServer::kContentSecurityPolicy));
  response.set("X-Content-Type-Options", "nosniff");
  response.set(http::field::cache_control, "no-store");
  response.body() = std::move(body);
  response.keep_alive(request.keep_alive());
  // Has to follow the body, because it sets Content-Length from the body's size.
  response.prepare_payload();
  return response;
}

} // namespace

// CRYPTO_memcmp needs equal lengths, so the sizes are compared first; only the length can show in
// the timing. Two empty texts are equal, which is why callers test for an unset code or session
// themselves.
bool equal_in_constant_time(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct PageServer::State {
  // One accepted WebSocket with the texts waiting to go out. writing is true while a write_outbox
  // coroutine works on the outbox, so that there is at most one: Beast allows only one write at a
  // time on a stream.
  struct Socket {
    explicit Socket(beast::tcp_stream stream) : ws(std::move(stream)) {}
    websocket::stream<beast::tcp_stream> ws;
    std::deque<std::string> outbox;
    bool writing = false;
  };

  State(Handlers h, virel::Clock& clock) : handlers(std::move(h)), refusals(clock, 10, std::chrono::minutes(1)) {}

  Handlers handlers;
  LogThrottle refusals; // server thread only
  // One thread runs this context, so coroutines and posted work interleave only at a co_await. The
  // fields without a lock rely on that.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  uint16_t port = 0;
  // host and origin are set before the server thread starts and not changed afterwards, so they
  // are read without the mutex.
  std::string host;
  std::string origin;

  std::mutex mutex;    // guards code, session and refusal_page
  std::string code;    // the launch code not yet used, "" when none
  std::string session; // the cookie of the session, "" before the first launch
  std::string refusal_page{kRefusalPage};

  std::shared_ptr<Socket> current; // server thread only
  // Tells other threads whether current is set, as they may not touch current itself.
  std::atomic<bool> is_connected{false};
  std::thread thread;

  // Host (always), Origin (required when required, else checked when sent)
  // and, when with_cookie, the session cookie: the reason to refuse, or
  // nullptr.
  const char* refusal(const Request& request, bool origin_required, bool with_cookie) {
    const auto request_host = header(request, http::field::host);
    // The match is exact and includes the port: a page that reaches this port through another host
    // name, even "localhost", is refused.
    if (!request_host || !equal_in_constant_time(*request_host, host)) return "wrong host";
    const auto request_origin = header(request, http::field::origin);
    if (origin_required && !request_origin) return "no origin";
    if (request_origin && !equal_in_constant_time(*request_origin, origin)) return "wrong origin";
    if (!with_cookie) return nullptr;
    const auto cookie = cookie_value(request, kCookieName);
    std::lock_guard lock(mutex);
    // Without the test for an empty session, an empty cookie would match before the first launch.
    if (!cookie || session.empty() || !equal_in_constant_time(*cookie, session)) return "no session cookie";
    return nullptr;
  }

  void log_refusal(const Request& request, const char* reason) {
    std::size_t held_back = 0;
    if (!refusals.admit(held_back)) return;
    if (held_back != 0) virel::log_warning("page server refused {} more requests without logging them", held_back);
    // The path only: a launch target's query holds the code.
    virel::log_warning(
        "page server refused {} {}: {}", std::string(request.method_string().data(), request.method_string().size()),
        cut_for_log(path_of(std::string_view(request.target().data(), request.target().size())), 256), reason);
  }

  Response refuse(const Request& request, const char* reason) {
    log_refusal(request, reason);
    return make_response(request, http::status::forbidden, "text/plain", "Forbidden\n");
  }

  // A browser at the right address whose launch code or cookie is stale:
  // the refusal in words.
  Response refuse_in_words(const Request& request, const char* reason) {
    log_refusal(request, reason);
    std::string page;
    {
      // Copied under the lock, since another thread may replace the page while the response is
      // being built.
      std::lock_guard lock(mutex);
      page = refusal_page;
    }
    return make_response(request, http::status::forbidden, "text/html; charset=utf-8", std::move(page));
  }

  // One Host (RFC 9112, 3.2): with two, which one a check reads and which
  // one another reader takes may differ.
  std::optional<Response> bad_request(const Request& request) {
    if (request.count(http::field::host) <= 1) return std::nullopt;
    log_refusal(request, "more than one host");
    Response response = make_response(request, http::status::bad_request, "text/plain", "Bad request\n");
    response.keep_alive(false);
    return response;
  }

  Response answer(const Request& request) {
    const std::string_view target(request.target().data(), request.target().size());
    const std::string_view path = path_of(target);
    if (request.method() != http::verb::get) {
      return make_response(request, http::status::method_not_allowed, "text/plain", "Method not allowed\n");
    }
    if (path == "/launch") {
      // No cookie is asked for, as this request is the one that hands it out.
      if (const char* reason = refusal(request, false, false)) return refuse(request, reason);
      const std::string_view offered = query_value(target, "code");
      std::string cookie;
      {
        // Comparing, clearing and opening the session share one lock, so two requests with the
        // same code cannot both succeed. The new secret replaces the old one, and cookies of the
        // earlier session fail from here on. A spent code is "", which an address without a code
        // would equal; hence the test for empty.
        std::lock_guard lock(mutex);
        if (!code.empty() && equal_in_constant_time(offered, code)) {
          code.clear();
          session = random_secret();
          cookie = session;
        }
      }
      if (cookie.empty()) return refuse_in_words(request, "no valid launch code");
      Response response =
          make_response(request, http::status::ok, "text/html; charset=utf-8", std::string(kLaunchPage));
      response.set(http::field::set_cookie,
                   std::string(kCookieName) + "=" + cookie + "; Path=/; HttpOnly; SameSite=Strict");
      return response;
    }
    if (path == "/launch.js") {
      if (const char* reason = refusal(request, false, false)) return refuse(request, reason);
      return make_response(request, http::status::ok, "text/javascript; charset=utf-8", std::string(kLaunchScript));
    }
    if (const char* reason = refusal(request, false, true)) {
      // The shell's document with a stale cookie: a browser's tab of an
      // earlier session, or a reload after a new launch.
      if (path == "/" && !websocket::is_upgrade(request) && refusal(request, false, false) == nullptr) {
        return refuse_in_words(request, reason);
      }
      return refuse(request, reason);
    }
    std::optional<PageResponse> found;
    // Reached only with a valid session cookie. The handler runs on the server thread and gets the
    // target with its query.
    if (handlers.resource) found = handlers.resource(target);
    if (!found) return make_response(request, http::status::not_found, "text/plain", "Not found\n");
    return make_response(request, http::status::ok, found->content_type, std::move(found->body));
  }

  // The socket is held by shared_ptr, so it outlives a replacement during a write. A text is
  // popped only after its write ends, because the buffer points into it; push_back on a deque
  // leaves that reference valid. Nothing suspends between finding the outbox empty and clearing
  // writing, so no text can slip in unsent.
  asio::awaitable<void> write_outbox(std::shared_ptr<Socket> socket) {
    try {
      while (!socket->outbox.empty()) {
        socket->ws.text(true);
        co_await socket->ws.async_write(asio::buffer(socket->outbox.front()), asio::use_awaitable);
        socket->outbox.pop_front();
      }
    } catch (const std::exception&) {
      // The read side sees the same failure and ends the socket.
      socket->outbox.clear();
    }
    socket->writing = false;
  }

  asio::awaitable<void> run_socket(beast::tcp_stream stream, Request request) {
    auto socket = std::make_shared<Socket>(std::move(stream));
    // Lifts the deadline serve set for HTTP, which would otherwise cut the socket off; the
    // WebSocket timeouts below take its place.
    beast::get_lowest_layer(socket->ws).expires_never();
    // A page may stay idle for hours; pings, not silence, show the browser is gone.
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.keep_alive_pings = true;
    socket->ws.set_option(timeouts);
    socket->ws.read_message_max(64 * 1024 * 1024);
    // A failed handshake throws to serve before current is touched, so the socket in use stays.
    co_await socket->ws.async_accept(request, asio::use_awaitable);
    if (current) {
      // The session's new socket takes over; the old one's read ends.
      boost::system::error_code ignored;
      beast::get_lowest_layer(current->ws).socket().close(ignored);
    }
    current = socket;
    // Set before the handler is called, so that a send from within it is not turned away.
    is_connected = true;
    if (handlers.connected) handlers.connected();
    beast::flat_buffer buffer;
    try {
      for (;;) {
        co_await socket->ws.async_read(buffer, asio::use_awaitable);
        std::string message = beast::buffers_to_string(buffer.data());
        // Without this the next read would append to the message already delivered.
        buffer.consume(buffer.size());
        if (handlers.message) handlers.message(std::move(message));
      }
    } catch (const std::exception&) {
    }
    // A replaced socket finds another one in current and leaves quietly. The handlers thus see
    // connected twice in a row on a takeover, and disconnected only when the last socket ends.
    if (current == socket) {
      current.reset();
      is_connected = false;
      if (handlers.disconnected) handlers.disconnected();
    }
  }

  asio::awaitable<void> serve(tcp::socket peer) {
    try {
      beast::tcp_stream stream(std::move(peer));
      beast::flat_buffer buffer;
      for (;;) {
        // A parser serves one message, so each turn makes a new one; the buffer stays outside the
        // loop because it may already hold the start of the next request.
        http::request_parser<http::string_body> parser;
        parser.header_limit(16 * 1024);
        parser.body_limit(1024 * 1024);
        // An idle connection is closed; the browser opens another.
        stream.expires_after(std::chrono::seconds(120));
        co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
        Request request = parser.release();
        if (std::optional<Response> refused = bad_request(request)) {
          co_await http::async_write(stream, *refused, asio::use_awaitable);
          co_return;
        }
        if (websocket::is_upgrade(request)) {
          // Browsers do not hold WebSockets to the same-origin rule but do send Origin, so here it
          // must be present as well as right.
          if (const char* reason = refusal(request, true, true)) {
            Response refused = refuse(request, reason);
            refused.keep_alive(false);
            co_await http::async_write(stream, refused, asio::use_awaitable);
            co_return;
          }
          co_await run_socket(std::move(stream), std::move(request));
          co_return;
        }
        Response response = answer(request);
        co_await http::async_write(stream, response, asio::use_awaitable);
        if (!response.keep_alive()) co_return;
      }
    } catch (const std::exception&) {
      // A peer that goes away or sends what is not HTTP only loses its own
      // connection.
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      try {
        tcp::socket peer = co_await acceptor.async_accept(asio::use_awaitable);
        // Each connection gets its own coroutine, so a slow peer does not hold up accepting.
        asio::co_spawn(ioc, serve(std::move(peer)), asio::detached);
      } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) co_return;
        virel::log_error("page server could not accept a connection: {}", e.what());
      }
    }
  }
};

PageServer::PageServer(Handlers handlers, virel::Clock& clock)
    : state_(std::make_unique<State>(std::move(handlers), clock)) {
  State& s = *state_;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.bind(endpoint);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  s.host = "127.0.0.1:" + std::to_string(s.port);
  s.origin = "http://" + s.host;
  asio::co_spawn(s.ioc, s.accept_loop(), asio::detached);
  s.thread = std::thread([&s] {
    virel::set_thread_tag(virel::get_logger(), "PAGSRV");
    s.ioc.run();
  });
  virel::log_info("page server listening on {}", s.host);
}

// Joins the server thread, so it must not run on it, as it would from inside a handler. Stopping
// leaves coroutines suspended where they are, so disconnected is not called for a socket still
// open. After the join current may be released from this thread.
PageServer::~PageServer() {
  state_->ioc.stop();
  state_->thread.join();
  state_->current.reset();
}

uint16_t PageServer::port() const noexcept { return state_->port; }

std::string PageServer::origin() const { return state_->origin; }

// Replaces a code not yet used, so only the latest address works. A running session goes on until
// the new code is spent.
std::string PageServer::new_launch_url() {
  std::string code = random_secret();
  std::string url = state_->origin + "/launch?code=" + code;
  std::lock_guard lock(state_->mutex);
  state_->code = std::move(code);
  return url;
}

void PageServer::set_refusal_page(std::string html) {
  std::lock_guard lock(state_->mutex);
  state_->refusal_page = std::move(html);
}

// True means the text was accepted for sending, not that it arrived: the socket may go before the
// posted work runs, which is why current is tested again there.
bool PageServer::send(std::string text) {
  if (!state_->is_connected) return false;
  State* s = state_.get();
  asio::post(s->ioc, [s, text = std::move(text)]() mutable {
    if (!s->current) return;
    s->current->outbox.push_back(std::move(text));
    // With a write under way the text only joins the outbox, and the running coroutine sends it in
    // turn. The flag is set before the spawn, so a second text cannot start another writer.
    if (!s->current->writing) {
      s->current->writing = true;
      asio::co_spawn(s->ioc, s->write_outbox(s->current), asio::detached);
    }
  });
  return true;
}

bool PageServer::connected() const noexcept { return state_->is_connected; }

} // namespace vrui::pages
