#pragma once
// NetworkManager: the modal network settings dialog. It lists the machine's
// network adapters with their state, shows and changes the IPv4 settings of
// the selected one (DHCP, or a static address, mask, gateway and two DNS
// servers), and scans for wireless networks and connects a wireless adapter
// to one of them. The page's script calls the methods below through
// window.external; they drive the application's network utility and answer
// through the page's script functions. It keeps no state of its own: each
// method reads the utility afresh.
//
// An adapter is named by its MAC text, compared exactly; a method given a
// MAC that matches none returns false and does nothing. A network is named
// by its position in the wireless interface's last scan list.
//
// Ownership: the utility is shared with the application for the dialog's
// life. Threads: the user-interface thread; the configuration and wireless
// calls block it while the system carries them out. Failures: false to the
// script, and for the three changes the user confirms (DHCP, the static
// settings, a connection) an info line and a message box; static settings
// that are no addresses get a box naming the field and why, and nothing is
// applied. After a change the adapters are read again.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/page_base.h"

namespace virel {
class NetUtil;
struct NetworkAdapterInfo;
}

namespace vrui::pages {

// Why static settings cannot be applied: the first field, in the dialog's
// order, that is empty where a value is needed (address, mask), is no
// dotted IPv4 address, or (the mask) is no run of ones then zeros. The
// gateway and the DNS servers may stay empty.
struct StaticSettingsProblem {
  enum class Field { address, mask, gateway, first_dns, second_dns };
  enum class Reason { empty, not_an_address, not_a_mask };
  Field field;
  Reason reason;
  bool operator==(const StaticSettingsProblem&) const = default;
};
std::optional<StaticSettingsProblem> static_settings_problem(const std::u16string& address, const std::u16string& mask,
                                                             const std::u16string& gateway, const std::u16string& first,
                                                             const std::u16string& second);

class NetworkManager : public PageBase {
public:
  static constexpr uint32_t kTemplate = 186;
  static constexpr uint32_t kHtml = 187;

  // net: the application's utility (null: every method reports a failure).
  NetworkManager(std::shared_ptr<virel::NetUtil> net, PageNavigator& navigator, PageBase* parent);

  void collectSysAdapters();
  bool getAdapterData(const std::u16string& mac);
  bool enableDHCP(const std::u16string& mac);
  bool enableStatic(const std::u16string& mac, const std::u16string& address, const std::u16string& mask);
  bool setGateway(const std::u16string& mac, const std::u16string& gateway);
  bool setDNS(const std::u16string& mac, const std::u16string& first, const std::u16string& second);
  bool renewDHCPLease(const std::u16string& mac);
  bool setStaticConfig(const std::u16string& mac, const std::u16string& address, const std::u16string& mask,
                       const std::u16string& gateway, const std::u16string& first, const std::u16string& second);
  bool reScanWifiNetworks(const std::u16string& mac);
  void getSupportedWifiAuthTypes();
  void getSupportedWifiCipherTypes();
  bool connectToWifiNetwork(const std::u16string& mac, int32_t position, const std::u16string& pass_phrase,
                            const std::u16string& authentication, const std::u16string& cipher, int16_t disconnect);

  // The adapter's settings as the page's setSelectedAdapterData takes them.
  std::string adapter_json(const virel::NetworkAdapterInfo& adapter) const;

  std::vector<DispatchEntry> dispatch_map() override;
  std::vector<EventEntry> event_map() override;

private:
  const virel::NetworkAdapterInfo* find_adapter(const std::u16string& mac) const;
  std::u16string text(uint32_t id, std::u16string_view english) const;
  std::u16string problem_text(const StaticSettingsProblem& problem, const std::u16string& address,
                              const std::u16string& mask, const std::u16string& gateway, const std::u16string& first,
                              const std::u16string& second) const;

  std::shared_ptr<virel::NetUtil> net_;
};

} // namespace vrui::pages
