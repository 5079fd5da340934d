#include "testbed/tls/tls_test_server.h"
#include "platform/ascii.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/ssl.h>

#include "testbed/tls/server_events.h"

namespace testbed {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Accepts digits only, to the very end of the text: "", "-5", "+5" and "5x" all fail, and so does
// a number too large for 64 bits.
bool parse_number(std::string_view text, uint64_t& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// A single "bytes=a-b", "bytes=a-" or "bytes=-n" range against size; false
// when the header is no such range (it is then ignored, as HTTP allows).
bool parse_range(const std::string& header, uint64_t size, uint64_t& first, uint64_t& last, bool& satisfiable) {
  const std::string prefix = "bytes=";
  if (header.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string_view ranges = std::string_view(header).substr(prefix.size());
  const size_t dash = ranges.find('-');
  // A comma means several ranges, which are not supported; the header is then ignored.
  if (dash == std::string_view::npos || ranges.find(',') != std::string_view::npos) return false;
  const std::string_view from = ranges.substr(0, dash);
  const std::string_view to = ranges.substr(dash + 1);
  uint64_t a = 0;
  uint64_t b = 0;
  if (from.empty()) { // suffix: the last n bytes
    if (!parse_number(to, b)) return false;
    // "bytes=-0" asks for nothing and an empty body has nothing to give, so both are well formed
    // but cannot be satisfied.
    satisfiable = b > 0 && size > 0;
    // With size 10, "-3" gives 7 to 9, and "-99" is cut to the whole body, 0 to 9.
    first = b >= size ? 0 : size - b;
    last = size == 0 ? 0 : size - 1;
    return true;
  }
  if (!parse_number(from, a)) return false;
  // A reversed range such as "5-2" is malformed rather than unsatisfiable, so the whole body is
  // sent instead of a 416.
  if (!to.empty() && (!parse_number(to, b) || b < a)) return false;
  satisfiable = a < size;
  first = a;
  // With size 10, "7-" and "7-99" both end at 9. For size 0 the subtraction wraps around, but
  // satisfiable is then false and make_response does not use the bounds.
  last = to.empty() || b >= size ? size - 1 : b;
  return true;
}

} // namespace

// Returns the first match in the order received. A missing header and an empty one both give "",
// which has_header tells apart.
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (platform::ascii_iequals(key, name)) return value;
  }
  return {};
}

bool RecordedRequest::has_header(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& entry) { return platform::ascii_iequals(entry.first, name); });
}

// The server's state, shared by its threads. The options and the TLS context are set up before the
// accept thread starts; the records, requests, script and open sockets change under the inherited
// mutex.
struct TlsTestServer::Impl : ServerEvents {
  explicit Impl(TlsTestServerOptions opts) : options(std::move(opts)) {}

  TlsTestServerOptions options;
  asio::io_context io;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread accept_thread;

  size_t accepts = 0;
  // A connection's index here is also its key in open_sockets and its number in RecordedRequest.
  // Records are never removed, so an index stays valid.
  std::vector<ConnectionRecord> records;
  std::vector<RecordedRequest> requests;
  std::deque<ScriptedReply> script;
  ScriptedReply default_reply;
  std::map<size_t, int> open_sockets; // connection index -> descriptor, while open
  std::vector<std::thread> connection_threads;

  // Makes the change and counts it under one lock, so a waiter that sees the new count also sees
  // the change. The change must not lock the mutex itself.
  template <typename F>
  void update(F&& change) {
    std::lock_guard<std::mutex> lock(mutex);
    change();
    note_event();
  }

  void accept_loop() {
    for (;;) {
      boost::system::error_code error;
      tcp::socket socket = acceptor.accept(error);
      std::lock_guard<std::mutex> lock(mutex);
      // Checked under the same lock that stop holds while shutting sockets down: a connection
      // accepted too late is dropped here instead of being registered after stop has gone through
      // the list.
      if (stopping) return;
      if (error) {
        // These concern a single accept call, not the listening socket, so the loop carries on.
        if (error == asio::error::interrupted || error == asio::error::connection_aborted) continue;
        return;
      }
      const size_t index = records.size();
      records.emplace_back();
      ++accepts;
      // The descriptor is noted before the socket is moved into the thread. That thread may start
      // at once, but its first access to the records waits for the mutex held here.
      open_sockets[index] = socket.native_handle();
      connection_threads.emplace_back([this, index, s = std::move(socket)]() mutable { serve(index, std::move(s)); });
      note_event();
    }
  }

  // Blocks until the peer closes (or resets) the TCP connection or the
  // server stops.
  static void wait_for_peer_close(tcp::socket& socket) {
    char byte = 0;
    boost::system::error_code error;
    while (!error) socket.read_some(asio::buffer(&byte, 1), error);
  }

  // Every path through serve ends here, which gives the record its closed mark.
  void finish(size_t index, tcp::socket& socket) {
    {
      // Forget the descriptor before it is closed, so that stop never shuts
      // down a number the system may already have handed out again.
      std::lock_guard<std::mutex> lock(mutex);
      open_sockets.erase(index);
    }
    boost::system::error_code ignored;
    socket.close(ignored);
    // Reported only once the descriptor is gone, so that a test counting
    // descriptors after seeing it closed counts right.
    update([&] { records[index].closed = true; });
  }

  ScriptedReply next_reply() {
    std::lock_guard<std::mutex> lock(mutex);
    // Returned as a copy, so the default can be used again; scripted replies are taken off the
    // queue. Connections share one queue, so replies go out in the order in which requests reach
    // this lock.
    if (script.empty()) return default_reply;
    ScriptedReply reply = std::move(script.front());
    script.pop_front();
    return reply;
  }

  static http::response<http::string_body> make_response(const ScriptedReply& reply,
                                                         const http::request<http::string_body>& request) {
    http::response<http::string_body> response;
    response.version(11);
    response.result(reply.status);
    bool has_length = false;
    for (const auto& [name, value] : reply.headers) {
      response.insert(name, value);
      // A scripted Content-Length is sent as given, even if it does not match the body; only a
      // range reply replaces it.
      if (platform::ascii_iequals(name, "Content-Length")) has_length = true;
    }
    response.body() = reply.body;
    const auto range = request.find(http::field::range);
    uint64_t first = 0;
    uint64_t last = 0;
    bool satisfiable = false;
    // Ranges apply to a scripted 200 only, so an error reply keeps its status and body whatever
    // the client asked for.
    if (reply.status == 200 && !reply.ignore_range && range != request.end() &&
        parse_range(std::string(range->value()), reply.body.size(), first, last, satisfiable)) {
      const uint64_t size = reply.body.size();
      if (!satisfiable) {
        response.result(http::status::range_not_satisfiable);
        response.set(http::field::content_range, "bytes */" + std::to_string(size));
        response.body().clear();
      } else {
        response.result(http::status::partial_content);
        response.set(http::field::content_range,
                     "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
        // Both ends are inclusive: 2 to 4 is 4 - 2 + 1 = 3 bytes.
        response.body() = reply.body.substr(first, last - first + 1);
      }
      if (has_length) response.set(http::field::content_length, std::to_string(response.body().size()));
    }
    if (reply.close_connection) response.keep_alive(false);
    if (!has_length) response.prepare_payload();
    return response;
  }

  // Runs on the connection's own thread from handshake to close.
  void serve(size_t index, tcp::socket socket) {
    if (options.stall_handshake) {
      wait_for_peer_close(socket);
      finish(index, socket);
      return;
    }
    // The stream only refers to the socket, so finish can still close it after the TLS part is
    // over.
    asio::ssl::stream<tcp::socket&> stream(socket, ssl);
    boost::system::error_code error;
    stream.handshake(asio::ssl::stream_base::server, error);
    if (error) {
      update([&] { records[index].handshake_error = error.message(); });
      finish(index, socket);
      return;
    }
    update([&] { records[index].handshake_done = true; });

    // Lives across requests, because a read may already take in the start of the next one.
    boost::beast::flat_buffer buffer;
    for (;;) {
      // No body limit: the tests upload whole parts.
      http::request_parser<http::string_body> parser;
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      http::read(stream, buffer, parser, error);
      if (error) {
        // Both codes mean that the client closed TLS properly. A TCP connection that just ends
        // gives another error and leaves client_close_notify false.
        const bool close_notify = error == http::error::end_of_stream || error == asio::error::eof;
        if (close_notify) {
          update([&] { records[index].client_close_notify = true; });
          if (options.ignore_close_notify) {
            wait_for_peer_close(socket);
          } else {
            stream.shutdown(error);
          }
        }
        break;
      }
      const http::request<http::string_body> request = parser.release();
      RecordedRequest record;
      record.connection = index;
      record.method = std::string(request.method_string());
      record.target = std::string(request.target());
      for (const auto& field : request) {
        record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      record.body = request.body();
      // Recorded before any reply is chosen, so a test can see a request that is never answered.
      // The list and the connection's count change together.
      update([&] {
        requests.push_back(std::move(record));
        ++records[index].requests;
      });

      const ScriptedReply reply = next_reply();
      if (reply.never_answer) {
        // Reads until the client gives up; what it sends is not answered.
        char byte = 0;
        while (!error) stream.read_some(asio::buffer(&byte, 1), error);
        break;
      }
      if (reply.delay.count() > 0) pause(reply.delay);
      // A stop cuts the pause short, and nothing should be sent after it.
      if (is_stopping()) break;

      // Header and body become one string, so close_after_bytes counts from the first byte of the
      // status line.
      std::ostringstream serialised;
      serialised << make_response(reply, request);
      const std::string bytes = serialised.str();
      if (reply.close_after_bytes) {
        asio::write(stream, asio::buffer(bytes.data(), std::min(*reply.close_after_bytes, bytes.size())), error);
        break;
      }
      asio::write(stream, asio::buffer(bytes), error);
      // Leaving without a TLS shutdown makes finish close bare TCP, which the client sees as a
      // truncated stream.
      if (error || reply.no_close_notify) break;
      if (reply.close_connection) {
        stream.shutdown(error);
        break;
      }
    }
    finish(index, socket);
  }

  void stop() {
    {
      // Setting the flag and shutting the sockets down under one lock leaves no gap: a connection
      // is either in the list by now or meets the flag in accept_loop.
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
      // shutdown (unlike close) wakes a thread blocked on the descriptor.
      ::shutdown(acceptor.native_handle(), SHUT_RDWR);
      for (const auto& [index, descriptor] : open_sockets) ::shutdown(descriptor, SHUT_RDWR);
      note_event();
    }
    // Joined without the mutex, since the ending threads still need it in finish.
    if (accept_thread.joinable()) accept_thread.join();
    // The accept thread is gone, so the list no longer grows.
    for (std::thread& thread : connection_threads) thread.join();
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
};

// Throws when the files cannot be loaded, the protocol version is not supported or the port cannot
// be bound.
TlsTestServer::TlsTestServer(TlsTestServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl& impl = *impl_;
  impl.ssl.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression);
  impl.ssl.use_certificate_chain_file(impl.options.certificate_chain.string());
  impl.ssl.use_private_key_file(impl.options.private_key.string(), asio::ssl::context::pem);
  if (impl.options.max_protocol_version != 0) {
    SSL_CTX* native = impl.ssl.native_handle();
    // The minimum is lowered too, as the range of allowed versions must reach down to the
    // requested maximum.
    if (impl.options.max_protocol_version < TLS1_2_VERSION) {
      // Old protocols need the lowest security level in OpenSSL 3.
      SSL_CTX_set_security_level(native, 0);
      SSL_CTX_set_min_proto_version(native, TLS1_VERSION);
    }
    if (SSL_CTX_set_max_proto_version(native, impl.options.max_protocol_version) != 1) {
      throw std::runtime_error("unsupported max_protocol_version");
    }
  }
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), impl.options.port);
  impl.acceptor.open(endpoint.protocol());
  impl.acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl.acceptor.bind(endpoint);
  impl.acceptor.listen();
  // Read back from the socket, because port 0 lets the system choose a free one.
  port_ = impl.acceptor.local_endpoint().port();
  // Started last, when everything it uses is set. A client that connects earlier waits in the
  // listen queue.
  impl.accept_thread = std::thread([&impl] { impl.accept_loop(); });
}

// Returns only after every thread has ended, so none can still be using impl_ when it is freed.
TlsTestServer::~TlsTestServer() { impl_->stop(); }

// Replaces what is left of an earlier script instead of adding to it.
void TlsTestServer::script(std::vector<ScriptedReply> replies) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->script.assign(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
}

void TlsTestServer::set_default_reply(ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->default_reply = std::move(reply);
}

size_t TlsTestServer::accept_count() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->accepts;
}

// Returns a copy, so the caller can look through it without the lock while the server goes on
// recording.
std::vector<RecordedRequest> TlsTestServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests;
}

std::vector<ConnectionRecord> TlsTestServer::connections() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->records;
}

bool TlsTestServer::wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const {
  return impl_->wait_until(predicate, timeout);
}

} // namespace testbed
