#pragma once
// Whether the deployment kit, which driver injection into boot media needs,
// is installed on this machine: the kit's dependency key opens for reading,
// or its installed root is listed under the kits' installed roots. Read
// through the current machine's registry; any thread.

#include <string>

#include "common/settings.h"

namespace bootmedia {

bool deployment_kit_installed();

// The kit's installation page below the documentation host (the
// bootmedia.kit_host setting, with a default of the vendor's).
inline constexpr const virel::Setting& kDeploymentKitHostSetting = virel::setting("bootmedia.kit_host");
std::string deployment_kit_page_url();

} // namespace bootmedia
