#pragma once
// Test helper: an HTTPS server on 127.0.0.1 that answers an upload before
// it has taken the body, as S3 does with an early error reply. On the first
// connection it reads the request header, sends early_reply and then reads
// nothing more, so the client's write stalls; every later connection reads
// whole requests and answers each with later_reply. The scripted fault
// server (testbed/tls) always reads the whole request first, hence this.
//
// One thread per connection; the destructor shuts every socket down and
// joins them.

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "testbed/tls/test_pki.h"

namespace virel::testing {

class EarlyReplyServer {
public:
  EarlyReplyServer(std::string early_reply, std::string later_reply)
      : early_reply_(std::move(early_reply)), later_reply_(std::move(later_reply)) {
    ssl_.use_certificate_chain_file(testbed::shared_test_pki().server_chain().string());
    ssl_.use_private_key_file(testbed::shared_test_pki().server_key().string(), boost::asio::ssl::context::pem);
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~EarlyReplyServer() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int descriptor : descriptors_) ::shutdown(descriptor, SHUT_RDWR);
    }
    accept_thread_.join();
    for (std::thread& thread : threads_) thread.join();
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  size_t connections() const { return connections_.load(); }
  // Bytes of request bodies read whole on the later connections.
  std::vector<size_t> bodies() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bodies_;
  }

  // HTTP/1.1 reply text with a Content-Length.
  static std::string reply(unsigned status, const std::string& reason, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }

private:
  void accept_loop() {
    for (size_t index = 0;; ++index) {
      auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io_);
      boost::system::error_code error;
      acceptor_.accept(*socket, error);
      if (error || stopping_) return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        descriptors_.push_back(socket->native_handle());
      }
      ++connections_;
      threads_.emplace_back([this, socket, index] { serve(*socket, index == 0); });
    }
  }

  void serve(boost::asio::ip::tcp::socket& socket, bool early) {
    namespace http = boost::beast::http;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> stream(socket, ssl_);
    boost::system::error_code error;
    stream.handshake(boost::asio::ssl::stream_base::server, error);
    if (error) return;
    if (early) {
      boost::asio::streambuf header;
      boost::asio::read_until(stream, header, "\r\n\r\n", error);
      if (!error) boost::asio::write(stream, boost::asio::buffer(early_reply_), error);
      // Reads nothing more: the client's upload stalls until it gives up
      // and closes the connection.
      while (!error && !stopping_) {
        pollfd watch{socket.native_handle(), POLLRDHUP, 0};
        if (::poll(&watch, 1, 50) > 0 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) break;
      }
      return;
    }
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      http::read(stream, buffer, parser, error);
      if (error) return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        bodies_.push_back(parser.get().body().size());
      }
      boost::asio::write(stream, boost::asio::buffer(later_reply_), error);
      if (error) return;
    }
  }

  std::string early_reply_;
  std::string later_reply_;
  boost::asio::io_context io_;
  boost::asio::ssl::context ssl_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::thread accept_thread_;
  std::vector<std::thread> threads_;
  mutable std::mutex mutex_;
  std::vector<int> descriptors_;
  std::vector<size_t> bodies_;
  std::atomic<size_t> connections_{0};
  std::atomic<bool> stopping_{false};
};

} // namespace virel::testing
