#pragma once
// ImageRestorerState: the plan-wide record a plan shares with its observer:
// where the runner is, the job the plan belongs to, and the newest plan
// document text. Created by the plan, shared through a shared pointer; it
// outlives a run as long as the observer or the page holds it.
//
// current_action is atomic (a page may read it while the plan runs); the
// other members are written by the plan's thread only: the identity when the
// owner sets it or the plan is loaded, action_count when run starts, and
// document after every event. The inherited step, resumed flag and counters
// are not used.

#include <atomic>
#include <cstdint>
#include <string>

#include "plan/action_state.h"

namespace ImageRestoreLib {

class ImageRestorerState : public ImageRestoreActionState {
public:
  ImageRestorerState() = default;
  ImageRestorerState(const ImageRestorerState&) = delete;
  ImageRestorerState& operator=(const ImageRestorerState&) = delete;

  std::atomic<int64_t> current_action{0}; // 1-based position, skipped actions counted; 0 before the first
  int64_t action_count = 0;               // set when run starts; 0 before
  int64_t plan_id = 0;
  std::string plan_guid;
  std::string document; // the last plan document written; "" before the first event
  std::string job_guid;
  std::string plan_dest; // "CLOUD" when a loaded document has none
};

} // namespace ImageRestoreLib
