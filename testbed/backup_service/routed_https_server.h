#pragma once
// RoutedHttpsServer: the HTTPS side of the testbed's backup service. An
// HTTP/1.1 server on 127.0.0.1 (ephemeral port) with a certificate of the
// test PKI, that answers each request by its method and path from routes the
// test sets up, can misbehave on purpose per reply (status, delay, cut body,
// reset, redirect, chunked body, a pause in the middle of the body), and
// records every request it read. On request it also listens for plain HTTP
// on a second port with the same routes, so that a test can tell whether a
// client followed a redirect away from TLS.
//
// A request without a route goes to the fallback handler when one is set,
// else it is answered 404 with the body "no route". An observer, when set,
// sees every request read together with the reply chosen for it.
//
// Threads: one thread accepts per listener, one thread serves each
// connection (blocking I/O). Every public member may be called from any
// thread, also while requests are served; route handlers run on the serving
// threads without the server's lock. The destructor shuts every listener and
// connection down (which wakes blocked calls and paused replies) and joins
// all threads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testbed/tls/tls_test_server.h"

namespace testbed {

// A latch a reply can wait on in the middle of its body.
class Gate {
public:
  void open();
  bool is_open() const;
  // True when the gate opened within the timeout.
  bool wait_for(std::chrono::milliseconds timeout) const;

private:
  mutable std::mutex mutex_;
  mutable std::condition_variable opened_;
  bool open_ = false;
};

struct RouteReply {
  unsigned status = 200;
  HeaderList headers; // sent as given
  std::string body;
  // Transfer-Encoding: chunked in pieces of chunk_size bytes, no
  // Content-Length; otherwise Content-Length is added unless in headers.
  bool chunked = false;
  size_t chunk_size = 16'384;
  // Waited before anything is sent.
  std::chrono::milliseconds delay{0};
  // Send only the first n bytes of the serialised response (status line and
  // headers included), then end the connection without a TLS close.
  std::optional<size_t> cut_after_bytes;
  // End the connection with a TCP reset: after cut_after_bytes when set,
  // else at once, in place of the reply.
  bool reset = false;
  // After hold_after_bytes of the serialised response, wait until gate
  // opens (or the server stops), then send the rest.
  std::optional<size_t> hold_after_bytes;
  std::shared_ptr<Gate> gate;

  static RouteReply text(unsigned status, std::string body);
  // A redirect with a Location header.
  static RouteReply redirect(unsigned status, std::string location);
};

struct RoutedRequest : RecordedRequest {
  std::string path; // the target without its query
  bool tls = true;  // false when it came to the plain HTTP listener
};

using RouteHandler = std::function<RouteReply(const RoutedRequest&)>;
// Called on the serving thread once a request's reply is chosen, before
// anything of it is sent; not under the server's lock.
using RequestObserver = std::function<void(const RoutedRequest&, const RouteReply&)>;

struct RoutedHttpsServerOptions {
  // PEM chain (leaf first) and key; empty = the shared test PKI's server leaf.
  std::filesystem::path certificate_chain;
  std::filesystem::path private_key;
  bool plain_http = false; // also listen for plain HTTP
};

class RoutedHttpsServer {
public:
  // Listens at once. Throws when the certificate or key cannot be loaded.
  explicit RoutedHttpsServer(RoutedHttpsServerOptions options = {});
  ~RoutedHttpsServer();
  RoutedHttpsServer(const RoutedHttpsServer&) = delete;
  RoutedHttpsServer& operator=(const RoutedHttpsServer&) = delete;

  uint16_t port() const noexcept { return port_; }
  uint16_t plain_port() const noexcept { return plain_port_; } // 0 without plain_http
  // "https://127.0.0.1:<port><path>" and "http://127.0.0.1:<plain port><path>".
  std::string url(const std::string& path) const;
  std::string plain_url(const std::string& path) const;

  // Replaces the route of method and path (exact, without query).
  void route(const std::string& method, const std::string& path, RouteHandler handler);
  void route(const std::string& method, const std::string& path, RouteReply reply);
  // Answers the requests in turn with the replies; the last one repeats.
  void route_sequence(const std::string& method, const std::string& path, std::vector<RouteReply> replies);
  // Answers the requests that match no route (an empty handler restores
  // the 404 "no route").
  void fallback(RouteHandler handler);
  // Replaces the observer (empty: none).
  void observe(RequestObserver observer);

  std::vector<RoutedRequest> requests() const;
  // The recorded requests of one method and path.
  std::vector<RoutedRequest> requests_to(const std::string& method, const std::string& path) const;
  // TLS handshakes that failed, with OpenSSL's reason.
  std::vector<std::string> handshake_errors() const;

  // Waits until predicate (called without the server's lock) holds or the
  // timeout passes; re-tested after every recorded event.
  bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  uint16_t plain_port_ = 0;
};

} // namespace testbed
