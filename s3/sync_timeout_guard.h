#pragma once
// The watchdog of blocking socket calls. A SyncTimeoutGuard arms a timer on
// the I/O threads for one blocking call on the caller's thread; if
// the call has not finished when the time-out expires, the timer's handler
// marks the call as timed out and shuts the connection's TCP socket down in
// both directions, which makes the blocked call fail. run_with_timeout wraps
// one call in a guard and replaces its error by the time-out error
// (sync_timeout_error()).
//
// The handler never closes the socket: a close from another thread wakes no
// call blocked on the descriptor on Linux, and a descriptor number freed
// while the caller still uses it may already belong to another file. It only
// shuts the socket down; the socket is closed on the caller's thread by
// wait_future_for, once the call has returned and the handler has finished.
// A connect, which opens and closes a descriptor per endpoint, runs as an
// asynchronous operation on the guard's strand with the caller waiting for
// it (ConnectEndpoints), so the handler never meets a descriptor in
// transition.
//
// Owners: a lease (anything with discard() and connection(), which gives an
// HttpsStream when dereferenced: AwsConnectionWrapper), whose time-out also
// discards the lease so that it is not returned to the pool; or the
// HttpsStream of a new connection itself (connect and handshake). The owner
// outlives the guard. The I/O threads of the owner's executor must be running
// while a guard is alive: the handler runs there, and wait_future_for and the
// destructor wait for it.
//
// The time-out runs on the clock of the owner's stream (its pacing layer's,
// RateLimitedStream::clock(): the connection pool's), so a test on the fake
// clock ends a blocked call by moving time.
//
// A guard is a local of the operation it watches, used by one thread; it is
// neither copied nor moved.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <future>
#include <iterator>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/error_code.hpp>

#include "common/clock.h"
#include "transport/https_stream.h"

namespace virel {

// Defaults of the limits; the connection pool and the request code take
// their own settings, which start from these.
inline constexpr std::chrono::seconds kSyncConnectTimeout{60};
inline constexpr std::chrono::seconds kSyncHandshakeTimeout{5};
inline constexpr std::chrono::seconds kSyncRequestTimeout{300};

// The HTTP library's time-out: "boost.beast" 1, "The socket was closed due
// to a timeout".
boost::system::error_code sync_timeout_error();

// Shuts an open socket down in both directions, which wakes a call blocked
// on it on another thread; the descriptor stays open. Safe from any thread
// while the owner does not open or close the socket.
void shutdown_stuck_socket(TcpStream& tcp) noexcept;

template <typename Owner>
concept SyncTimeoutLease = requires(Owner& owner) {
  owner.discard();
  { *owner.connection() } -> std::convertible_to<HttpsStream&>;
};

template <typename Owner>
concept SyncTimeoutOwner = SyncTimeoutLease<Owner> || std::same_as<Owner, HttpsStream>;

namespace sync_timeout_detail {

void log_lease_timeout() noexcept;
void log_socket_cleared() noexcept;

template <SyncTimeoutOwner Owner>
HttpsStream& owner_stream(Owner& owner) {
  if constexpr (SyncTimeoutLease<Owner>) {
    return *owner.connection();
  } else {
    return owner;
  }
}

} // namespace sync_timeout_detail

// The clean-up of a lease whose call timed out (runs on an I/O thread):
// logs, discards the lease and shuts its socket down.
template <SyncTimeoutLease Lease>
void sync_timeout_handler(Lease& lease) {
  sync_timeout_detail::log_lease_timeout();
  lease.discard();
  shutdown_stuck_socket(boost::beast::get_lowest_layer(*lease.connection()));
  sync_timeout_detail::log_socket_cleared();
}

template <SyncTimeoutOwner Owner>
class SyncTimeoutGuard {
public:
  using strand_type = boost::asio::strand<boost::asio::any_io_executor>;

  // Arms the watchdog: timeout from now on the stream's clock (saturating at
  // the latest time; zero or less expires at once).
  SyncTimeoutGuard(Owner& owner, std::chrono::nanoseconds timeout)
      : owner_(&owner),
        strand_(boost::asio::make_strand(tcp_stream().get_executor())),
        timer_(stream().next_layer().clock(), strand_) {
    std::promise<void> promise;
    done_ = promise.get_future();
    // Armed on the strand, as every use of the timer is: a clock that ends
    // waits by hand (the fake) does so there, also for a time-out of zero.
    boost::asio::post(strand_, [this, timeout, promise = std::move(promise)]() mutable {
      timer_.expires_after(std::max(timeout, std::chrono::nanoseconds::zero()));
      timer_.async_wait(Watchdog{this, std::move(promise)});
    });
  }

  // Waits for the handler as wait_future_for does (never throwing), so that a
  // handler still queued cannot reach a guard or owner that are gone.
  ~SyncTimeoutGuard() {
    if (waited_) return;
    try {
      wait_future_for();
    } catch (...) {
    }
  }

  SyncTimeoutGuard(const SyncTimeoutGuard&) = delete;
  SyncTimeoutGuard& operator=(const SyncTimeoutGuard&) = delete;

  // Called once the watched call has returned: stops the watchdog (or waits
  // for it to finish) and, when it fired, closes the socket. Throws
  // std::future_error (broken promise) when the I/O threads were shut down
  // and dropped the handler without running it. Later calls return at once.
  void wait_future_for() {
    if (waited_) return;
    waited_ = true;
    if (done_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (wait_pending_) {
        // On the strand, where a clock that ends waits by hand (the fake)
        // also touches the timer; waited for, since it uses the guard.
        std::promise<void> cancelled;
        std::future<void> cancel_done = cancelled.get_future();
        boost::asio::post(strand_, [this, &cancelled] {
          timer_.cancel();
          cancelled.set_value();
        });
        wait_pending_ = false;
        cancel_done.get();
      }
      done_.get();
    }
    // The call has returned and the handler is done: nobody else uses the
    // descriptor, so it can be closed here.
    if (timed_out_.load()) tcp_stream().close();
  }

  // Whether the time-out expired while the call ran; read after
  // wait_future_for.
  bool timed_out() const noexcept { return timed_out_.load(); }

  Owner& owner() const noexcept { return *owner_; }
  HttpsStream& stream() const { return sync_timeout_detail::owner_stream(*owner_); }
  TcpStream& tcp_stream() const { return boost::beast::get_lowest_layer(stream()); }
  // The strand of the handler: asynchronous work that the handler must not
  // race (ConnectEndpoints) runs on it.
  const strand_type& strand() const noexcept { return strand_; }

private:
  struct Watchdog {
    SyncTimeoutGuard* guard;
    std::promise<void> done;

    void operator()(const boost::system::error_code& ec) {
      if (!ec) { // expired; a cancelled wait reports operation_aborted
        guard->timed_out_.exchange(true);
        if constexpr (SyncTimeoutLease<Owner>) {
          sync_timeout_handler(*guard->owner_);
        } else {
          shutdown_stuck_socket(guard->tcp_stream());
          sync_timeout_detail::log_socket_cleared();
        }
      }
      done.set_value();
    }
  };

  Owner* owner_;
  strand_type strand_;
  ClockTimer timer_;
  std::atomic<bool> timed_out_{false};
  std::future<void> done_;
  bool wait_pending_ = true;
  bool waited_ = false;
};

// Runs operation on the caller's thread under a guard for owner and returns
// its result; ec holds the operation's error, or the time-out error when the
// watchdog fired (also when it fired just after the operation returned). An
// operation is called as operation(ec), or as operation(guard, ec) when it
// needs the guard (the operations below).
template <SyncTimeoutOwner Owner, typename Operation>
auto run_with_timeout(Owner& owner, std::chrono::nanoseconds timeout, Operation&& operation,
                      boost::system::error_code& ec) {
  SyncTimeoutGuard<Owner> guard(owner, timeout);
  auto finish = [&] {
    guard.wait_future_for();
    if (guard.timed_out()) ec = sync_timeout_error();
  };
  auto call = [&]() -> decltype(auto) {
    if constexpr (std::is_invocable_v<Operation&, SyncTimeoutGuard<Owner>&, boost::system::error_code&>) {
      return operation(guard, ec);
    } else {
      return operation(ec);
    }
  };
  using Result = decltype(call());
  if constexpr (std::is_void_v<Result>) {
    call();
    finish();
  } else {
    Result result = call();
    finish();
    return result;
  }
}

// The operations of run_with_timeout. Each keeps references to its
// arguments, which must outlive the call.

// TCP connect to the endpoints in order; the result is the position of the
// endpoint connected (the number of endpoints when none was). Owner: the
// stream of a new connection.
struct ConnectEndpoints {
  const boost::asio::ip::tcp::resolver::results_type& endpoints;

  template <typename Guard>
  std::size_t operator()(Guard& guard, boost::system::error_code& ec) const {
    using Iterator = boost::asio::ip::tcp::resolver::results_type::const_iterator;
    struct Outcome {
      boost::system::error_code ec;
      Iterator connected;
    };
    std::promise<Outcome> promise;
    std::future<Outcome> outcome = promise.get_future();
    auto& socket = guard.tcp_stream().socket();
    const auto& strand = guard.strand();
    boost::asio::post(strand, [&] {
      boost::asio::async_connect(
          socket, endpoints.begin(), endpoints.end(),
          [&guard](const boost::system::error_code&, const boost::asio::ip::tcp::endpoint&) {
            return !guard.timed_out(); // no further endpoint once the watchdog fired
          },
          boost::asio::bind_executor(strand, [&promise](const boost::system::error_code& e, Iterator it) {
            promise.set_value(Outcome{e, it});
          }));
    });
    Outcome result = outcome.get();
    ec = result.ec;
    return static_cast<std::size_t>(std::distance(endpoints.begin(), result.connected));
  }
};

// TLS client handshake; the result is the handshake's error code. Owner: the
// stream of a new connection.
struct ClientHandshake {
  template <typename Guard>
  boost::system::error_code operator()(Guard& guard, boost::system::error_code& ec) const {
    guard.stream().handshake(boost::asio::ssl::stream_base::client, ec);
    return ec;
  }
};

// A whole HTTP response into message, with the library's default parser
// limits (8 KiB of header, 8 MiB of body); the result is the bytes read.
template <typename DynamicBuffer, typename Message>
struct ReadResponse {
  DynamicBuffer& buffer;
  Message& message;

  template <typename Guard>
  std::size_t operator()(Guard& guard, boost::system::error_code& ec) const {
    return boost::beast::http::read(guard.stream(), buffer, message, ec);
  }
};

// An HTTP message (whole, or its header only) through the caller's parser,
// read piece by piece until the parser is done; the result is the bytes
// read up to the first error.
template <typename DynamicBuffer, typename Parser>
struct ReadThroughParser {
  DynamicBuffer& buffer;
  Parser& parser;
  bool header_only = false;

  template <typename Guard>
  std::size_t operator()(Guard& guard, boost::system::error_code& ec) const {
    ec = {};
    std::size_t total = 0;
    while (!(header_only ? parser.is_header_done() : parser.is_done())) {
      total += boost::beast::http::read_some(guard.stream(), buffer, parser, ec);
      if (ec) break;
    }
    return total;
  }
};

template <typename DynamicBuffer, typename Parser>
ReadThroughParser<DynamicBuffer, Parser> read_message(DynamicBuffer& buffer, Parser& parser) {
  return {buffer, parser, false};
}
template <typename DynamicBuffer, typename Parser>
ReadThroughParser<DynamicBuffer, Parser> read_header(DynamicBuffer& buffer, Parser& parser) {
  return {buffer, parser, true};
}
template <typename DynamicBuffer, typename Message>
ReadResponse<DynamicBuffer, Message> read_response(DynamicBuffer& buffer, Message& message) {
  return {buffer, message};
}

} // namespace virel
