#pragma once
// NodeRuntimeInformation: what the process knows about the machine's sleep.
// A polymorphic service interface; nothing in the program registers one, so
// its users ask has_service first and the wake-up rules they carry only run
// where an implementation is registered (tests register fakes).

#include <chrono>
#include <optional>

namespace virel {

class NodeRuntimeInformation {
public:
  virtual ~NodeRuntimeInformation() = default;
  // The moment the machine last woke up, on the steady clock; nothing when
  // none is known. May be called from any thread.
  virtual std::optional<std::chrono::steady_clock::time_point> wake_up_time() = 0;
};

} // namespace virel
