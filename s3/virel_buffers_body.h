#pragma once
// virel_buffers_body: the HTTP body of a part upload, streamed straight from
// the pooled buffers that hold the part; nothing is joined or copied.
//
// The value holds shares of the buffers (so they stay alive while the
// request is written and retried) and the part's byte ranges inside them,
// fixed when the part was cut. The ranges are what the serializer sends:
// the owner may still be filling the last buffer past the part's end, so
// nothing here reads a buffer's length again.

#include <cstdint>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include "storage/virel_buffer.h"

namespace virel {

struct virel_buffers_body {
  struct value_type {
    std::vector<VirelBufferPtr> buffers;
    // One range per buffer with bytes of the part, in order.
    std::vector<boost::asio::const_buffer> chunks;
  };

  static uint64_t size(const value_type& body) {
    uint64_t total = 0;
    for (const auto& chunk : body.chunks) total += chunk.size();
    return total;
  }

  class writer {
  public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(boost::beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      while (next_ < body_.chunks.size() && body_.chunks[next_].size() == 0) ++next_;
      if (next_ >= body_.chunks.size()) return boost::none;
      const const_buffers_type chunk = body_.chunks[next_++];
      size_t after = next_;
      while (after < body_.chunks.size() && body_.chunks[after].size() == 0) ++after;
      return std::make_pair(chunk, after < body_.chunks.size());
    }

  private:
    const value_type& body_;
    size_t next_ = 0;
  };
};

} // namespace virel
