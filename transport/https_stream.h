#pragma once
// HttpsStream: the stream of every object-storage connection. TLS over the
// pacing layer over a TCP stream that never paces by itself:
//
//   ssl_stream -> RateLimitedStream -> basic_stream<tcp, any_io_executor, unlimited_rate_policy>
//
// The layers above reach the pacing layer as next_layer() of the TLS stream
// and the TCP stream as its next_layer() in turn (also as
// boost::beast::get_lowest_layer of the HttpsStream). The connection pool
// makes each one from a new RateLimitedStream (moved in) and its TLS client
// context, and shares it through AwsConnection handles.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/rate_policy.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "transport/rate_limited_stream.h"

namespace virel {

using TcpStream =
    boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::any_io_executor, boost::beast::unlimited_rate_policy>;
using RateLimitedTcpStream = RateLimitedStream<TcpStream>;
using HttpsStream = boost::beast::ssl_stream<RateLimitedTcpStream>;

} // namespace virel
