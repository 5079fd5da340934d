#pragma once
// A window (offset, optional size) of another reader, which the window owns
// from create() on. Without a size the window runs to the inner reader's
// end. create() tells the inner reader (set_max_read_position) where the
// window ends, so a read-ahead reader stops there. One thread at a time.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include "storage/reader.h"

namespace virel {
namespace detail {

template <typename Base, typename Inner>
class ReaderWindow : public Base {
public:
  ErrorOr<size_t> do_read(uint8_t* buffer, uint64_t count) override {
    if (window_) {
      const int64_t left = static_cast<int64_t>(*window_) - this->position;
      count = left <= 0 ? 0 : std::min<uint64_t>(count, static_cast<uint64_t>(left));
    }
    if (count == 0) return size_t{0};
    ErrorOr<size_t> got = inner_->do_read(buffer, count);
    if (got.has_value()) inner_->position += static_cast<int64_t>(got.value());
    return got;
  }

  ErrorOr<uint64_t> do_seek(int64_t target) override {
    uint64_t p = target < 0 ? 0 : static_cast<uint64_t>(target);
    if (window_) p = std::min(p, *window_);
    ErrorOr<uint64_t> landed = inner_->seek(static_cast<int64_t>(offset_ + p), 0);
    if (!landed.has_value()) return landed.error();
    return landed.value() > offset_ ? landed.value() - offset_ : uint64_t{0};
  }

  Inner& inner() noexcept { return *inner_; }

protected:
  ReaderWindow(std::unique_ptr<Inner> inner, uint64_t offset, std::optional<uint64_t> window)
      : inner_(std::move(inner)), offset_(offset), window_(window) {}

  // The window length for an inner reader of the given length.
  uint64_t window_length(uint64_t inner_length) const noexcept {
    uint64_t rest = inner_length > offset_ ? inner_length - offset_ : 0;
    return window_ ? std::min(rest, *window_) : rest;
  }

  std::unique_ptr<Inner> inner_;
  uint64_t offset_;
  std::optional<uint64_t> window_;
};

// Moves the inner reader to offset and announces the window's end.
[[nodiscard]] std::error_code prepare_window(SeekableReader& inner, uint64_t offset, std::optional<uint64_t> window);

} // namespace detail

class RestrictedReader : public detail::ReaderWindow<SeekableReader, SeekableReader> {
public:
  static ErrorOr<std::unique_ptr<RestrictedReader>> create(std::unique_ptr<SeekableReader> inner, uint64_t offset,
                                                           std::optional<uint64_t> size);
  // None when the inner reader reports none.
  std::optional<uint64_t> size() override;

private:
  using ReaderWindow::ReaderWindow;
};

class KnownSizeRestrictedReader : public detail::ReaderWindow<KnownSizeSeekableReader, KnownSizeSeekableReader> {
public:
  static ErrorOr<std::unique_ptr<KnownSizeRestrictedReader>> create(std::unique_ptr<KnownSizeSeekableReader> inner,
                                                                    uint64_t offset, std::optional<uint64_t> size);
  uint64_t length() override { return window_length(inner_->length()); }

private:
  using ReaderWindow::ReaderWindow;
};

} // namespace virel
