#pragma once
// TlsTestServer: an HTTPS/1.1 server on 127.0.0.1 (ephemeral port) for the
// TLS and connection tests. It answers each request with the next reply of a
// per-test script and can misbehave on purpose: delay a reply, cut it after
// some bytes, drop the connection without a TLS close, ignore Range, never
// answer, stall the handshake, never answer the client's close_notify. It
// records every connection it accepted and every request it read.
//
// Threads: one thread accepts, one thread serves each connection (blocking
// I/O). All public members may be called from any thread. The destructor stops
// everything: the listener and every open connection are shut down (which
// wakes blocked calls), and all threads are joined.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testbed {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ScriptedReply {
  unsigned status = 200;
  HeaderList headers{}; // sent as given; Content-Length is added unless present
  std::string body{};
  // Waited before the reply is sent (cut short when the server stops).
  std::chrono::milliseconds delay{0};
  // Send only the first n bytes of the serialised response, then close the
  // TCP connection without a TLS close.
  std::optional<size_t> close_after_bytes{};
  // After the reply, close the TCP connection without a TLS close.
  bool no_close_notify = false;
  // Serve the whole body with the scripted status even when the request
  // asks for a Range. Otherwise "bytes=a-b" / "bytes=a-" of a 200 reply is
  // served as 206 with Content-Range, and an unsatisfiable range as 416.
  bool ignore_range = false;
  // Read the request, then answer nothing and hold the connection open until
  // the client goes away or the server stops.
  bool never_answer = false;
  // After the reply, close the connection with a TLS close_notify.
  bool close_connection = false;
};

struct RecordedRequest {
  size_t connection = 0; // index into connections()
  std::string method;
  std::string target;
  HeaderList headers; // in the order received, names as sent
  std::string body;

  // The first value of a header (name compared without case); "" when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

struct ConnectionRecord {
  bool handshake_done = false;
  std::string handshake_error; // empty when the handshake worked or is pending
  size_t requests = 0;
  bool client_close_notify = false; // the client ended with a TLS close
  bool closed = false;              // the server has closed its socket
};

struct TlsTestServerOptions {
  std::filesystem::path certificate_chain; // PEM, leaf first: what the server sends
  std::filesystem::path private_key;
  // Accept TCP connections and never speak TLS on them.
  bool stall_handshake = false;
  // When the client sends close_notify, do not answer it; hold the TCP
  // connection open until the client closes it (or the server stops).
  bool ignore_close_notify = false;
  // Port to listen on; 0 = an ephemeral one.
  uint16_t port = 0;
  // Highest protocol the server offers (an OpenSSL version number such as
  // TLS1_1_VERSION); 0 = the library's highest.
  int max_protocol_version = 0;
};

class TlsTestServer {
public:
  // Listens at once. Throws when the certificate or key cannot be loaded.
  explicit TlsTestServer(TlsTestServerOptions options);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  uint16_t port() const noexcept { return port_; }

  // Replies to the next requests, in order, one per request across all
  // connections. When the script runs out, default_reply answers.
  void script(std::vector<ScriptedReply> replies);
  void set_default_reply(ScriptedReply reply);

  size_t accept_count() const;
  std::vector<RecordedRequest> requests() const;
  std::vector<ConnectionRecord> connections() const;

  // Waits until predicate (called without the server's lock) holds or the
  // timeout passes; re-tested after every recorded event.
  bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

} // namespace testbed
