#pragma once
// StreamReadTimeouts: cancels a server-stream call whose next message takes
// longer than the per-read time-out. Each read is armed with a timer of its
// own on a strand of the IoService pool and disarmed as soon as the read
// returns; a timer that fires for a read still blocked logs "stream read
// aborted on timeout" and cancels the call through its client context.
//
// Every read has its own state, so a timer that fires while its read is
// returning, or after it returned, never cancels the call. The destructor
// detaches the context and waits for the handlers still outstanding, so it
// must run before the context is destroyed (declare the watch after the
// context). One reading thread uses an instance; the timers are made,
// armed, cancelled and run on the strand only.
//
// The time-outs run on `clock` (the fake one in tests), which must outlive
// the instance.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <grpcpp/client_context.h>

#include "common/clock.h"
#include "common/io_service.h"

namespace virel {

class StreamReadTimeouts {
public:
  StreamReadTimeouts(grpc::ClientContext& context, IoService::executor_type executor,
                     std::chrono::milliseconds read_timeout, Clock& clock = system_clock());
  ~StreamReadTimeouts();
  StreamReadTimeouts(const StreamReadTimeouts&) = delete;
  StreamReadTimeouts& operator=(const StreamReadTimeouts&) = delete;

  // Call before each blocking read, and read_done() right after it returns.
  void arm();
  void read_done();

private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable idle;
    grpc::ClientContext* context = nullptr; // null once detached
    int outstanding = 0;                    // handlers not yet run
  };
  struct Read {
    bool done = false;                 // guarded by Shared::mutex
    std::unique_ptr<ClockTimer> timer; // on the strand only
  };

  const std::shared_ptr<Shared> shared_;
  const boost::asio::strand<boost::asio::any_io_executor> strand_;
  const std::chrono::milliseconds read_timeout_;
  Clock& clock_;
  std::shared_ptr<Read> read_;
};

} // namespace virel
