#pragma once
// ErasedTransferHandler: a completion handler of a read or write
// (void(error_code, bytes)) behind one type, with the executor it must
// complete on.
//
// Every asynchronous operation of the stream library is a template on its
// handler, and the TLS layer hands the pacing layer a new handler type for
// each operation above it: without erasure, each of them builds the TCP
// stream's operations with their time-outs again, three times over (the
// pacing layer's three ways to complete). Behind one type they are built
// once. The price is one allocation per transfer, which is small beside the
// transfer's own TLS work.
//
// The handler's associated executor is kept; its associated allocator is
// not (the standard allocator serves). Move-only; invoked at most once, and
// the erased storage is freed before the handler runs, so the handler may
// start the next operation of the same stream.

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

namespace virel {

class ErasedTransferHandler {
public:
  using executor_type = boost::asio::any_io_executor;

  template <typename Handler,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<Handler>, ErasedTransferHandler>>>
  ErasedTransferHandler(Handler&& handler, executor_type executor)
      : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler))),
        executor_(std::move(executor)) {}

  ErasedTransferHandler(ErasedTransferHandler&&) noexcept = default;
  ErasedTransferHandler& operator=(ErasedTransferHandler&&) noexcept = default;

  executor_type get_executor() const noexcept { return executor_; }

  void operator()(boost::system::error_code ec, std::size_t bytes) {
    Base* impl = impl_.get();
    impl->invoke(std::move(impl_), ec, bytes);
  }

private:
  struct Base {
    virtual ~Base() = default;
    // Takes its own storage: frees it, then calls the handler.
    virtual void invoke(std::unique_ptr<Base> self, boost::system::error_code ec, std::size_t bytes) = 0;
  };

  template <typename Handler>
  struct Impl final : Base {
    explicit Impl(Handler&& h) : handler(std::move(h)) {}
    explicit Impl(const Handler& h) : handler(h) {}
    void invoke(std::unique_ptr<Base> self, boost::system::error_code ec, std::size_t bytes) override {
      Handler local(std::move(handler));
      self.reset();
      std::move(local)(ec, bytes);
    }
    Handler handler;
  };

  std::unique_ptr<Base> impl_;
  executor_type executor_;
};

} // namespace virel
