/*
 * Accepts TLS and optional plain connections on loopback, reads HTTP/1.1 requests and writes each
 * reply as bytes built by hand, so that a reply can be cut, held or reset at an exact byte.
 * accept_loop gives a connection its own thread in serve, which does the handshake, loops in
 * serve_requests and ends in finish; answer picks the route and sends. Routes, observer, record
 * and open descriptors are shared under the mutex Impl inherits from ServerEvents, and handlers
 * are copied out of it before they run. stop sets the flag first, then wakes blocked calls, then
 * joins.
 */
#include "testbed/backup_service/routed_https_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "testbed/tls/server_events.h"
#include "testbed/tls/test_pki.h"
#include "platform/ascii.h"

namespace testbed {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

bool has_header(const HeaderList& headers, const std::string& name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& entry) { return platform::ascii_iequals(entry.first, name); });
}

// Beast names a status it does not know "<unknown-status>"; the status line then says "Status"
// instead, so 299 goes out as "HTTP/1.1 299 Status".
std::string reason(unsigned status) {
  const auto text = http::obsolete_reason(http::int_to_status(status));
  return text == "<unknown-status>" ? std::string("Status") : std::string(text);
}

// The reply as bytes on the wire.
std::string serialise(const RouteReply& reply, bool head_request) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason(reply.status));
  for (const auto& [name, value] : reply.headers) out += fmt::format("{}: {}\r\n", name, value);
  // HTTP gives these statuses no body, so neither a length nor body bytes are sent; on a
  // kept-alive connection the client would read stray bytes as the start of the next reply.
  const bool no_body = reply.status == 204 || reply.status == 304 || (reply.status >= 100 && reply.status < 200);
  if (reply.chunked && !no_body) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (!no_body && !has_header(reply.headers, "Content-Length")) {
    out += fmt::format("Content-Length: {}\r\n", reply.body.size());
  }
  out += "\r\n";
  // A HEAD reply keeps the headers of the full reply, the length of the unsent body included.
  if (no_body || head_request) return out;
  if (!reply.chunked) return out + reply.body;
  // A chunk_size of 0 counts as 1, since a step of 0 would never move the loop forward.
  const size_t piece = std::max<size_t>(reply.chunk_size, 1);
  for (size_t at = 0; at < reply.body.size(); at += piece) {
    const size_t size = std::min(piece, reply.body.size() - at);
    // The size line is hexadecimal: a body of 40 bytes in pieces of 16 gives "10", "10" and "8".
    out += fmt::format("{:x}\r\n", size);
    out.append(reply.body, at, size);
    out += "\r\n";
  }
  // The chunk of size zero ends the body. An empty body skips the loop and sends this alone.
  return out + "0\r\n\r\n";
}

} // namespace

void Gate::open() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
  }
  opened_.notify_all();
}

bool Gate::is_open() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

bool Gate::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Testing open_ handles both early wake-ups and a gate that was opened before the wait began,
  // which returns true at once.
  return opened_.wait_for(lock, timeout, [this] { return open_; });
}

RouteReply RouteReply::text(unsigned status, std::string body) {
  RouteReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "text/plain"}};
  reply.body = std::move(body);
  return reply;
}

RouteReply RouteReply::redirect(unsigned status, std::string location) {
  RouteReply reply;
  reply.status = status;
  reply.headers = {{"Location", std::move(location)}};
  return reply;
}

struct RoutedHttpsServer::Impl : ServerEvents {
  // Declared before the acceptors, which are built on it and so are destroyed before it. Its run
  // loop is not needed, as every call here blocks.
  asio::io_context io;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  tcp::acceptor plain_acceptor{io};
  std::vector<std::thread> accept_threads;

  size_t connections = 0;
  std::map<std::pair<std::string, std::string>, RouteHandler> routes;
  RouteHandler fallback;
  RequestObserver observer;
  std::vector<RoutedRequest> requests;
  std::vector<std::string> handshake_errors;
  std::map<size_t, int> open_sockets; // connection index -> descriptor, while open
  std::vector<std::thread> connection_threads;

  void accept_loop(tcp::acceptor& listener, bool tls) {
    for (;;) {
      boost::system::error_code error;
      tcp::socket socket = listener.accept(error);
      // Taken after the blocking accept and held until the connection is registered. Either stop
      // finds the descriptor in open_sockets and shuts it down, or this loop sees stopping and
      // drops the socket, so no connection thread is left blocked.
      std::lock_guard<std::mutex> lock(mutex);
      if (stopping) return;
      if (error) {
        // These errors concern one attempt to accept, so the listener goes on; another error ends
        // its thread.
        if (error == asio::error::interrupted || error == asio::error::connection_aborted) continue;
        return;
      }
      const size_t index = connections++;
      // Read before the socket is moved into the thread, because a moved-from socket no longer
      // holds the descriptor.
      open_sockets[index] = socket.native_handle();
      connection_threads.emplace_back(
          [this, index, tls, s = std::move(socket)]() mutable { serve(index, std::move(s), tls); });
      note_event();
    }
  }

  // Returns a copy, so that the handler runs without the lock and replacing the route meanwhile
  // leaves the running call alone. The result is empty when neither a route nor a fallback is set.
  RouteHandler find_route(const std::string& method, const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = routes.find({method, path});
    if (found == routes.end()) return fallback;
    return found->second;
  }

  RequestObserver current_observer() {
    std::lock_guard<std::mutex> lock(mutex);
    return observer;
  }

  void finish(size_t index, tcp::socket& socket, bool reset) {
    {
      // Forget the descriptor before it is closed, so that stop never shuts
      // down a number the system may already have handed out again.
      std::lock_guard<std::mutex> lock(mutex);
      open_sockets.erase(index);
      note_event();
    }
    boost::system::error_code ignored;
    // Lingering for zero seconds makes close drop unsent data and send a TCP reset instead of the
    // ordinary end of stream.
    if (reset) socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }

  // Writes bytes [from, to); false when the peer is gone.
  template <typename Stream>
  static bool send(Stream& stream, const std::string& bytes, size_t from, size_t to) {
    if (from >= to) return true;
    boost::system::error_code error;
    asio::write(stream, asio::buffer(bytes.data() + from, to - from), error);
    return !error;
  }

  // Answers one request; false when the connection is to end (reset says how).
  template <typename Stream>
  bool answer(Stream& stream, const http::request<http::string_body>& request, const RoutedRequest& record,
              bool& reset) {
    const RouteHandler handler = find_route(record.method, record.path);
    const RouteReply reply = handler ? handler(record) : RouteReply::text(404, "no route");
    // Told before the delay and the sending, so the observer also sees replies that are then cut,
    // reset or dropped by stop.
    if (const RequestObserver observer = current_observer()) observer(record, reply);
    if (reply.delay.count() > 0) pause(reply.delay);
    if (is_stopping()) return false;
    if (reply.reset && !reply.cut_after_bytes) {
      reset = true;
      return false;
    }
    const std::string bytes = serialise(reply, request.method() == http::verb::head);
    // A cut beyond the end sends the whole response: with 120 bytes, a cut at 50 ends at 50 and a
    // cut at 500 ends at 120. The connection ends afterwards in both cases.
    const size_t end = reply.cut_after_bytes ? std::min(*reply.cut_after_bytes, bytes.size()) : bytes.size();
    size_t at = 0;
    if (reply.hold_after_bytes && reply.gate) {
      at = std::min(*reply.hold_after_bytes, end);
      if (!send(stream, bytes, 0, at)) return false;
      // Waits in steps of 20 ms because stop does not signal the gate; without the steps, a gate
      // nobody opens would keep stop waiting in join.
      while (!reply.gate->wait_for(std::chrono::milliseconds(20))) {
        if (is_stopping()) return false;
      }
    }
    if (!send(stream, bytes, at, end)) return false;
    if (reply.cut_after_bytes) {
      reset = reply.reset;
      return false;
    }
    return request.keep_alive();
  }

  template <typename Stream>
  void serve_requests(size_t index, Stream& stream, bool tls, bool& reset) {
    // Outlives the parser of a single request, since a read may already have taken in bytes of the
    // next one.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // 256 MiB; Beast's own default for requests is far lower and would refuse large uploads.
      parser.body_limit(256u << 20);
      boost::system::error_code error;
      http::read(stream, buffer, parser, error);
      if (error) return;
      const http::request<http::string_body>& request = parser.get();
      RoutedRequest record;
      record.connection = index;
      record.method = std::string(request.method_string());
      record.target = std::string(request.target());
      // Without a query find gives npos and the whole target is kept: "/a?b=1" and "/a" both give
      // "/a".
      record.path = record.target.substr(0, record.target.find('?'));
      record.tls = tls;
      for (const auto& field : request) {
        record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      record.body = request.body();
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Recorded before the answer, so a client that holds its reply finds the request in the
        // record.
        requests.push_back(record);
        note_event();
      }
      if (!answer(stream, request, record, reset)) return;
    }
  }

  void serve(size_t index, tcp::socket socket, bool tls) {
    bool reset = false;
    if (tls) {
      // The stream only refers to the socket, which therefore outlives it and can still be closed
      // by finish.
      asio::ssl::stream<tcp::socket&> stream(socket, ssl);
      boost::system::error_code error;
      stream.handshake(asio::ssl::stream_base::server, error);
      if (error) {
        std::lock_guard<std::mutex> lock(mutex);
        handshake_errors.push_back(error.message());
        note_event();
      } else {
        serve_requests(index, stream, true, reset);
      }
    } else {
      serve_requests(index, socket, false, reset);
    }
    finish(index, socket, reset);
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
      // shutdown (unlike close) wakes a thread blocked on the descriptor.
      ::shutdown(acceptor.native_handle(), SHUT_RDWR);
      if (plain_acceptor.is_open()) ::shutdown(plain_acceptor.native_handle(), SHUT_RDWR);
      for (const auto& [index, descriptor] : open_sockets) ::shutdown(descriptor, SHUT_RDWR);
      note_event();
    }
    for (std::thread& thread : accept_threads) thread.join();
    // The accept threads are gone, so the list no longer grows.
    for (std::thread& thread : connection_threads) thread.join();
    boost::system::error_code ignored;
    acceptor.close(ignored);
    plain_acceptor.close(ignored);
  }
};

namespace {

// Port 0 lets the system choose a free port. Clients can connect as soon as this returns, since
// the backlog holds them until accept_loop runs.
uint16_t listen_on_loopback(tcp::acceptor& acceptor) {
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.bind(endpoint);
  acceptor.listen();
  return acceptor.local_endpoint().port();
}

} // namespace

RoutedHttpsServer::RoutedHttpsServer(RoutedHttpsServerOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  // An empty chain replaces both paths, so a private key given alone is not used.
  if (options.certificate_chain.empty()) {
    const TestPki& pki = shared_test_pki();
    options.certificate_chain = pki.server_chain();
    options.private_key = pki.server_key();
  }
  impl.ssl.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression);
  // The files are loaded before a thread is started, so a throw here leaves nothing to join.
  impl.ssl.use_certificate_chain_file(options.certificate_chain.string());
  impl.ssl.use_private_key_file(options.private_key.string(), asio::ssl::context::pem);
  port_ = listen_on_loopback(impl.acceptor);
  impl.accept_threads.emplace_back([&impl] { impl.accept_loop(impl.acceptor, true); });
  if (options.plain_http) {
    plain_port_ = listen_on_loopback(impl.plain_acceptor);
    impl.accept_threads.emplace_back([&impl] { impl.accept_loop(impl.plain_acceptor, false); });
  }
}

RoutedHttpsServer::~RoutedHttpsServer() { impl_->stop(); }

std::string RoutedHttpsServer::url(const std::string& path) const {
  return fmt::format("https://127.0.0.1:{}{}", port_, path);
}

std::string RoutedHttpsServer::plain_url(const std::string& path) const {
  return fmt::format("http://127.0.0.1:{}{}", plain_port_, path);
}

void RoutedHttpsServer::route(const std::string& method, const std::string& path, RouteHandler handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->routes[{method, path}] = std::move(handler);
}

void RoutedHttpsServer::route(const std::string& method, const std::string& path, RouteReply reply) {
  // Each request gets a copy of the reply, but the copies share one gate: once opened, it no
  // longer holds later replies.
  route(method, path, [reply = std::move(reply)](const RoutedRequest&) { return reply; });
}

void RoutedHttpsServer::route_sequence(const std::string& method, const std::string& path,
                                       std::vector<RouteReply> replies) {
  if (replies.empty()) throw std::invalid_argument("route_sequence needs at least one reply");
  // Held by shared_ptr because find_route copies the handler for each request and the copies must
  // advance one counter. It has its own mutex, as handlers run without the server's.
  struct Sequence {
    std::mutex mutex;
    std::vector<RouteReply> replies;
    size_t next = 0;
  };
  auto sequence = std::make_shared<Sequence>();
  sequence->replies = std::move(replies);
  route(method, path, [sequence](const RoutedRequest&) {
    std::lock_guard<std::mutex> lock(sequence->mutex);
    // With two replies the requests take indexes 0, 1, 1, 1. The subtraction relies on the list
    // not being empty, which was checked above.
    const size_t at = std::min(sequence->next, sequence->replies.size() - 1);
    ++sequence->next;
    return sequence->replies[at];
  });
}

void RoutedHttpsServer::fallback(RouteHandler handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->fallback = std::move(handler);
}

void RoutedHttpsServer::observe(RequestObserver observer) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->observer = std::move(observer);
}

std::vector<RoutedRequest> RoutedHttpsServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests;
}

std::vector<RoutedRequest> RoutedHttpsServer::requests_to(const std::string& method, const std::string& path) const {
  std::vector<RoutedRequest> matching;
  // requests() returns a copy taken under the lock, so its elements can be moved out without
  // touching the record.
  for (RoutedRequest& request : requests()) {
    if (request.method == method && request.path == path) matching.push_back(std::move(request));
  }
  return matching;
}

std::vector<std::string> RoutedHttpsServer::handshake_errors() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->handshake_errors;
}

bool RoutedHttpsServer::wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const {
  return impl_->wait_until(predicate, timeout);
}

} // namespace testbed
