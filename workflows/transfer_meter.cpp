#include "workflows/transfer_meter.h"

#include <system_error>

#include "common/logging.h"

namespace vrui::workflows {

TransferMeter::TransferMeter(virel::Clock& clock, virel::Clock::SteadyTime since)
    : clock_(clock), window_(clock), last_trim_(since) {}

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
