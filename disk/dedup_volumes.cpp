#include "disk/dedup_volumes.h"

#include "common/logging.h"
#include "common/text.h"
#include "platform/machine.h"

namespace virel {

std::unordered_set<std::u16string> read_dedup_volumes() {
  std::unordered_set<std::u16string> volumes;
  const auto machine = platform::current_machine();
  if (machine->product_type() == platform::kProductTypeWorkstation) return volumes;

  platform::WmiDedupQuery query;
  machine->query_dedup_volumes(query);
  if (query.locator_result != 0) {
    log_error_code(query.locator_result, "Failed to create IWbemLocator object. (Is WMI working?)");
    return volumes;
  }
  if (query.connect_result != 0) {
    log_error_code(query.connect_result, "Failed to connect to Deduplication WMI namespace");
    return volumes;
  }
  if (query.query_result != 0) {
    log_error_code(query.query_result, "Failed to query MSFT_DedupVolume");
    return volumes;
  }
  for (const auto& object : query.volumes) {
    if (object.volume_id_result != 0 || object.volume_id.vt != platform::kVtBstr) continue;
    if (object.enabled_result != 0 || object.enabled.vt != platform::kVtBool || object.enabled.number == 0) continue;
    std::u16string id = to_wstring(object.volume_id.text);
    if (!id.empty() && id.back() == u'\\') id.pop_back();
    volumes.insert(std::move(id));
  }
  return volumes;
}

} // namespace virel
