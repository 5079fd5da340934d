/*
 * Answers from the registry whether the deployment kit is present, trying the dependency key first
 * and the installed-roots value second, and builds the address of its installation page.
 */
#include "bootmedia/deployment_kit.h"

#include "common/reg_key.h"

namespace bootmedia {

bool deployment_kit_installed() {
  const virel::RegKey& machine = virel::RegKey::local_machine();
  if (virel::RegKey::open(machine,
                          u"SOFTWARE\\Classes\\Installer\\Dependencies\\"
                          u"Microsoft.Windows.ImagingAndConfigurationDesigner(DesktopEditions).x86.10",
                          0)
          .has_value())
    return true;
  auto roots = virel::RegKey::open(machine, u"SOFTWARE\\WOW6432Node\\Microsoft\\Windows Kits\\Installed Roots", 0);
  if (!roots.has_value()) return false;
  std::u16string value;
  // The value's text is not looked at; a zero result from the lookup is what counts as installed.
  return !roots.value().get_string(u"{8072F2F3-C269-A639-4626-9209FFF6DEDB}", value);
}

std::string deployment_kit_page_url() {
  return virel::setting_text(kDeploymentKitHostSetting) + "/en-us/windows-hardware/get-started/adk-install";
}

} // namespace bootmedia
