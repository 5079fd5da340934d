#pragma once
// AwsConnection: a shared handle to the HttpsStream of one object-storage
// connection. The pool's idle queues, a lease and a pending TLS shutdown may
// hold handles to the same stream; the stream (and its socket, without a TLS
// close) ends with the last handle. The stream's address names the
// connection in log lines.
//
// A handle is used by one request at a time. A call stuck on it is the
// watchdog's (s3/sync_timeout_guard.h): it shuts the socket down from an I/O
// thread, and the socket is closed once the blocked call has returned.

#include <memory>

#include <boost/beast/core/stream_traits.hpp>

#include "transport/https_stream.h"

namespace virel {

class AwsConnection {
public:
  AwsConnection() noexcept = default;
  explicit AwsConnection(std::shared_ptr<HttpsStream> stream) noexcept : stream_(std::move(stream)) {}

  explicit operator bool() const noexcept { return stream_ != nullptr; }
  HttpsStream& operator*() const noexcept { return *stream_; }
  HttpsStream* operator->() const noexcept { return stream_.get(); }
  HttpsStream* get() const noexcept { return stream_.get(); }
  const std::shared_ptr<HttpsStream>& shared() const noexcept { return stream_; }
  void reset() noexcept { stream_.reset(); }
  bool operator==(const AwsConnection& other) const noexcept { return stream_ == other.stream_; }

  // The layers under TLS: the pacing layer and the TCP stream.
  RateLimitedTcpStream& rate_limited_stream() const noexcept { return stream_->next_layer(); }
  TcpStream& tcp_stream() const noexcept { return boost::beast::get_lowest_layer(*stream_); }

private:
  std::shared_ptr<HttpsStream> stream_;
};

} // namespace virel
