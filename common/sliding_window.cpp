#include "common/sliding_window.h"

#include <limits>
#include <utility>

#include "common/errors.h"

namespace virel {

SlidingWindow::SlidingWindow(Clock& clock) : clock_(clock) {}

void SlidingWindow::add(uint64_t position, uint64_t total) {
  const Clock::SteadyTime now = clock_.steady_now();
  const uint64_t previous = last_position_.load();
  if (started_ && previous < position) {
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_time_).count();
    if (elapsed_ms >= 1) {
      const uint64_t mean = average(position - previous, kWindow, kCapacity);
      const double per_second = static_cast<double>(mean) / (static_cast<double>(elapsed_ms) / 1000.0);
      // Converting a double beyond the range is undefined; saturate instead.
      constexpr double kMax = static_cast<double>(std::numeric_limits<uint64_t>::max());
      const uint64_t rate =
          per_second >= kMax ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(per_second);
      rate_.store(rate);
      if (total <= position) {
        remaining_seconds_.store(0);
      } else if (rate != 0) {
        remaining_seconds_.store((total - position) / rate);
      }
    }
  }
  last_time_ = now;
  started_ = true;
  last_position_.store(position);
}

uint64_t SlidingWindow::average(uint64_t sample, int window, int capacity) {
  if (window <= 0) throw zuz_error("Invalid window size");
  if (!samples_.empty() && samples_.size() >= static_cast<size_t>(capacity < 0 ? 0 : capacity)) {
    samples_.pop_front();
  }
  samples_.push_back(sample);

  const size_t count = samples_.size();
  const auto width = static_cast<size_t>(window);
  if (count > width) {
    const size_t runs = count - width + 1;
    uint64_t sum_of_means = 0;
    for (size_t start = 0; start < runs; ++start) {
      uint64_t sum = 0;
      for (size_t i = start; i < start + width; ++i) sum += samples_[i];
      sum_of_means += sum / width;
    }
    return sum_of_means / runs;
  }
  uint64_t sum = 0;
  for (uint64_t value : samples_) sum += value;
  return sum / count;
}

} // namespace virel
