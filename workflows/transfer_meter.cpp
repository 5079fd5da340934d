#include "workflows/transfer_meter.h"

#include <system_error>

#include "common/logging.h"

namespace vrui::workflows {

TransferMeter::TransferMeter(virel::Clock& clock, virel::Clock::SteadyTime since)
    : clock_(clock), window_(clock), last_trim_(since) {}

void TransferMeter::add(uint64_t written, uint64_t total) {
  const virel::Clock::SteadyTime now = clock_.steady_now();
  // Only reports that moved reach the window: the next bytes after a pause
  // are then measured over the pause. A position below the last is the
  // next transfer's start.
  if (!started_ || written != last_written_) {
    window_.add(written, total);
    started_ = true;
    last_written_ = written;
    last_moved_ = now;
    stalled_ = false;
  } else if (written < total && now - last_moved_ >= kStalledAfter) {
    stalled_ = true;
  }
}

void TransferMeter::trim_when_due(virel::Clock::Duration interval, const std::function<int()>& trim,
                                  std::string_view done_text, std::string_view failed_text) {
  const virel::Clock::SteadyTime now = clock_.steady_now();
  if (now - last_trim_ <= interval) return;
  if (const int code = trim(); code == 0) {
    virel::log_info("{}", done_text);
  } else {
    virel::log_error("{} {}", failed_text, std::system_category().message(code));
  }
  last_trim_ = now;
}

} // namespace vrui::workflows
