#pragma once
// A connection to a WMI namespace (IWbemServices) as far as the program
// uses one for the network adapters' configuration: WQL queries that hand
// out objects, and methods executed on an object path with their input
// parameters and "ReturnValue". The property values are the WmiValue of
// platform/volumes.h, which the deduplication query uses too.
//
// Machine::connect_wmi makes a connection in the three steps the system
// asks for (locator, namespace, proxy security) and reports each step's
// HRESULT. The host has no WMI (its locator is never created); the
// simulated machine answers ROOT\CIMV2 over the "adapters" of its state
// file (platform/README.md, "Network configuration").
//
// A WmiServices belongs to one thread at a time and keeps answering after
// its machine stops being current.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/volumes.h"

namespace platform {

// VT_ARRAY | VT_BSTR: WmiValue::texts holds the strings.
inline constexpr uint16_t kVtArrayBstr = 0x2008;

inline constexpr int32_t kWbemSNoError = 0;
inline constexpr int32_t kWbemSTimedOut = 0x40004;
inline constexpr int32_t kWbemEFailed = static_cast<int32_t>(0x80041001);
inline constexpr int32_t kWbemENotFoundResult = static_cast<int32_t>(0x80041002);
inline constexpr int32_t kWbemEAccessDenied = static_cast<int32_t>(0x80041003);
inline constexpr int32_t kWbemEInvalidClass = static_cast<int32_t>(0x80041010);
inline constexpr int32_t kWbemEInvalidQuery = static_cast<int32_t>(0x80041017);
inline constexpr int32_t kWbemEInvalidMethod = static_cast<int32_t>(0x80041055);
inline constexpr int32_t kEFail = static_cast<int32_t>(0x80004005);

// One object of a query: property name to value (a property the object
// lacks is absent, and its Get fails with WBEM_E_NOT_FOUND).
using WmiObject = std::map<std::string, WmiValue>;

// Where a method execution stopped: GetObject of the class, GetMethod,
// Put of an input parameter, ExecMethod, or nowhere (it ran).
enum class WmiMethodStep { get_object, get_method, put, exec_method, done };

struct WmiMethodOutcome {
  WmiMethodStep step = WmiMethodStep::done;
  int32_t result = 0; // the HRESULT of `step` (of ExecMethod once done)
  // How many times GetCallStatus answers WBEM_S_TIMEDOUT before the call
  // reports itself finished.
  uint32_t pending_status_polls = 0;
  // The output parameter "ReturnValue" (kVtI4), when the method gave one.
  std::optional<WmiValue> return_value;
};

class WmiServices {
public:
  virtual ~WmiServices() = default;
  // ExecQuery with "WQL" (forward-only, returning at once): the objects the
  // enumerator hands out, in order. Returns an HRESULT (0 on success), with
  // objects left alone on failure.
  virtual int32_t exec_query(const std::string& wql, std::vector<WmiObject>& objects) = 0;
  // GetObject of class_name, GetMethod of method, SpawnInstance and Put of
  // each parameter in order, then ExecMethod on object_path; the first step
  // that fails ends the run.
  virtual WmiMethodOutcome exec_method(const std::string& class_name, const std::string& object_path,
                                       const std::string& method,
                                       const std::vector<std::pair<std::string, WmiValue>>& parameters) = 0;
};

// The HRESULT of each step of connecting (a failed step ends the run; the
// later ones stay 0) and the services once the namespace was reached. A
// failed proxy-security step still leaves the services, which then refuse
// every call with WBEM_E_ACCESS_DENIED.
struct WmiConnection {
  int32_t locator_result = 0;
  int32_t connect_result = 0;
  int32_t proxy_blanket_result = 0;
  std::unique_ptr<WmiServices> services;
};

} // namespace platform
