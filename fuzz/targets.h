#pragma once
// The targets, one per parser of outside input, each in a file of its own;
// fuzz_targets() gathers them.

#include "fuzz/fuzz_target.h"

namespace virel::fuzz {

FuzzTarget layout_json_target();
FuzzTarget page_bridge_target();
FuzzTarget plan_document_target();
FuzzTarget restore_plan_target();
FuzzTarget settings_yaml_target();
FuzzTarget smbios_target();
FuzzTarget storage_objects_target();
FuzzTarget vhdx_target();
FuzzTarget zip_target();

} // namespace virel::fuzz
