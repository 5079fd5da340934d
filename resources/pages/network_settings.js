'use strict';
// The network settings dialog (187): the adapters with their state, the
// IPv4 settings of the selected one, and the wireless panel that scans and
// connects. Native code answers through the functions below.
(function () {
  const byId = (id) => document.getElementById(id);
  const connectedColour = '#00B050';
  const notConnectedColour = '#FFC822';
  const inputs = ['net_conx_ip_addr', 'net_conx_subnet', 'net_conx_gw', 'net_conx_dns_1', 'net_conx_dns_2'];

  let NET_CONX_SELECTED_OBJ = 'NULL';
  let NET_CONX_OBJS = [];
  let WIFI_NETWORKS_SELECTED_OBJ = 'NULL';
  let WIFI_NETWORKS_OBJS = [];

  dialogStringTable({
    net_conx_utils_header: { IDS_TXT_LIST_OF_NET_IFACE: 3306, default: 'List of network adapters' },
    net_conx_adapter_heading: { IDS_TXT_ADAPTER: 3307, default: 'Adapter:' },
    net_conx_enable_dhcp_lbl_txt: { IDS_TXT_ENABLE_DHCP: 3308, default: 'Enable DHCP' },
    net_conx_config_wifi_btn: { IDS_TXT_CONNECT_TO_WIFI_NET: 3310, default: 'Connect to Wireless Network' },
    net_conx_ip_addr_lbl: { IDS_TXT_IP_ADDR: 3311, default: 'IP Address' },
    net_conx_sub_net_lbl: { IDS_TXT_SUB_NET_MASK: 3312, default: 'Subnet Mask' },
    net_conx_gw_lbl: { IDS_TXT_GATEWAY: 3313, default: 'Gateway' },
    net_conx_dns_1_lbl: { IDS_TXT_DNS_SERVER: 3314, default: 'DNS Server' },
    net_conx_dns_2_lbl: { IDS_TXT_DNS_SERVER: 3314, default: 'DNS Server' },
    net_conx_submit: { IDS_SELECT: 3014, default: 'Select' },
    conx_adapter_configure_lan: { IDS_TXT_CONFIGURE: 3291, default: 'Configure' },
    conx_adapter_configure_wlan: { IDS_TXT_CONFIGURE: 3291, default: 'Configure' },
    rescan_net_btn_txt: { IDS_TXT_RESCAN_NET: 3315, default: 'Rescan' },
    net_conx_close: { IDS_CLOSE: 3068, default: 'Close' },
    conx_adapter_type_lan: { IDS_TXT_WIRED: 3292, default: 'Wired' },
    conx_adapter_type_wlan: { IDS_TXT_WIRELESS: 3293, default: 'Wireless' },
    conx_adapter_status_lan: { IDS_TXT_NOT_CONNECTED: 3294, default: 'Not Connected' },
    conx_adapter_status_wlan: { IDS_TXT_NOT_CONNECTED: 3294, default: 'Not Connected' },
    net_conx_utils_header_wifi: { IDS_TXT_ADAPTER: 3307, default: 'Adapter:' },
    net_conx_wifi_avail_networks_header: { IDS_TXT_AVAIL_NETWORKS: 3353, default: 'Available Networks' },
    net_conx_wifi_authtype_header: { IDS_TXT_WIFI_AUTH: 3354, default: 'Authentication' },
    net_conx_wifi_passwd_header: { IDS_TXT_WIFI_KEY: 3355, default: 'Security Key' },
    net_conx_wifi_connect: { IDS_TXT_CONNECT: 3356, default: 'Connect' },
    net_conx_wifi_connect_localized_hidden: { IDS_TXT_CONNECT: 3356, default: 'Connect' },
    net_conx_wifi_cipher_header: { IDS_TXT_CIPHER: 3383, default: 'Cipher' },
    rescan_wifi_net_btn_txt: { IDS_TXT_RESCAN_NET: 3315, default: 'Rescan' },
    net_conx_wifi_close: { IDS_CLOSE: 3068, default: 'Close' },
  });

  const alert = (id, text) => dialogCall('show_pemvo_alert', id, text);
  const later = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const connectText = () => byId('net_conx_wifi_connect_localized_hidden').textContent;

  function setInputsDisabled(disabled) {
    for (const id of inputs) byId(id).disabled = disabled;
  }

  function markSelected(rows, selected) {
    for (const row of rows) row.classList.toggle('selected', row === selected);
  }

  // --- adapters

  // A Rescan while one is under way joins it: two would each append the
  // adapters to the one list.
  let collecting = null;
  function collectSysAdapters() {
    if (collecting) return collecting;
    byId('adapter_list_contain').replaceChildren();
    byId('avail_networks_list_contain_wifi').replaceChildren();
    NET_CONX_SELECTED_OBJ = 'NULL';
    NET_CONX_OBJS = [];
    WIFI_NETWORKS_SELECTED_OBJ = 'NULL';
    WIFI_NETWORKS_OBJS = [];
    collecting = later(100)
      .then(() => dialogCall('collectSysAdapters'))
      .finally(() => {
        collecting = null;
      });
    return collecting;
  }

  function selectAdapter(row) {
    return dialogCall('getAdapterData', row.id).then((ok) => {
      if (ok !== true) {
        alert(3320, 'Unable to collect adapter data');
        return false;
      }
      NET_CONX_SELECTED_OBJ = row;
      markSelected(NET_CONX_OBJS, row);
      return true;
    });
  }

  window.addAdapterToNetConfigAdapterList = function (description, status, connected, mac) {
    const row = document.createElement('div');
    row.className = 'adapter_row';
    row.id = String(mac);
    const name = document.createElement('p');
    name.textContent = String(description).substring(0, 31);
    const state = document.createElement('p');
    state.className = 'adapter_status';
    state.textContent = String(status);
    state.style.color = connected === 'true' ? connectedColour : notConnectedColour;
    row.append(name, state);
    row.addEventListener('click', () => selectAdapter(row));
    byId('adapter_list_contain').appendChild(row);
    NET_CONX_OBJS.push(row);
    if (NET_CONX_OBJS.length === 1) row.click();
    return true;
  };

  window.setSelectedAdapterData = function (text) {
    const data = JSON.parse(String(text));
    byId('net_conx_adapter_provider').textContent = data.friendly_name;
    byId('net_conx_adapter_mac_addr').textContent = data.mac_addr;
    const status = byId('net_conx_adapter_connected_status');
    status.textContent = data.status;
    status.style.color = data.conx_status === 'true' ? connectedColour : notConnectedColour;
    byId('net_conx_enable_dhcp_lbl_txt').textContent = data.dhcp_txt;
    const dhcp = data.dhcp_enabled === 'true';
    byId('net_conx_enable_dhcp').checked = dhcp;
    setInputsDisabled(dhcp);
    byId('net_conx_config_wifi').classList.toggle('hidden', String(data.if_type).toLowerCase() !== 'wireless');
    byId('net_conx_ip_addr').value = data.ip_addr;
    byId('net_conx_subnet').value = data.subnet;
    byId('net_conx_gw').value = data.gateway;
    byId('net_conx_dns_1').value = data.dns_1;
    byId('net_conx_dns_2').value = data.dns_2;
    return true;
  };

  byId('net_conx_enable_dhcp').addEventListener('change', (e) => setInputsDisabled(e.target.checked));

  function saveNetConfigChanges() {
    if (NET_CONX_SELECTED_OBJ === 'NULL') return alert(3320, 'Unable to collect adapter data');
    const mac = NET_CONX_SELECTED_OBJ.id;
    if (byId('net_conx_enable_dhcp').checked) {
      return dialogCall('enableDHCP', mac).then((ok) => {
        if (ok !== true) alert(3316, 'Failed to enable DHCP');
      });
    }
    return dialogCall('setStaticConfig', mac, ...inputs.map((id) => byId(id).value));
  }

  byId('net_conx_submit').addEventListener('click', saveNetConfigChanges);
  byId('rescan_net_btn_txt').addEventListener('click', collectSysAdapters);
  byId('net_conx_close').addEventListener('click', () => dialogCall('close'));

  // --- wireless networks

  function rescanWifiNetworks(mac) {
    WIFI_NETWORKS_SELECTED_OBJ = 'NULL';
    WIFI_NETWORKS_OBJS = [];
    byId('avail_networks_list_contain_wifi').replaceChildren();
    byId('net_conx_wifi_authtype').replaceChildren();
    byId('net_conx_wifi_cipher').replaceChildren();
    byId('net_conx_wifi_passwd').value = '';
    byId('net_conx_wifi_connect').textContent = connectText();
    return dialogCall('getSupportedWifiAuthTypes')
      .then(() => dialogCall('getSupportedWifiCipherTypes'))
      .then(() => dialogCall('reScanWifiNetworks', mac));
  }

  function rescanLater(mac) {
    return later(100)
      .then(() => rescanWifiNetworks(mac))
      .then((found) => {
        if (found !== true) alert(3196, 'No wireless networks were found');
        return found === true;
      });
  }

  byId('net_conx_config_wifi_btn').addEventListener('click', (e) => {
    e.preventDefault();
    if (NET_CONX_SELECTED_OBJ === 'NULL') return;
    byId('net_conx_utils_selected_wifi_adapter').textContent = byId('net_conx_adapter_provider').textContent;
    byId('net_conx_utils_dialog_wifi').classList.remove('hidden');
    rescanLater(NET_CONX_SELECTED_OBJ.id);
  });

  function selectOption(select, value) {
    const index = Array.from(select.options).findIndex((o) => o.value === value);
    if (index >= 0) select.selectedIndex = index;
  }

  window.addWifiNetworkToList = function (rowId, ssid, authentication, cipher, connected, disconnect) {
    const row = document.createElement('div');
    row.className = 'wifi_row';
    row.id = String(rowId);
    row.textContent = String(ssid).substring(0, 31) + (connected !== 'FALSE' ? ' ( ' + connected + ' ) ' : '');
    row.addEventListener('click', () => {
      selectOption(byId('net_conx_wifi_authtype'), String(authentication));
      selectOption(byId('net_conx_wifi_cipher'), String(cipher));
      WIFI_NETWORKS_SELECTED_OBJ = row;
      markSelected(WIFI_NETWORKS_OBJS, row);
      byId('net_conx_wifi_connect').textContent = connected !== 'FALSE' ? String(disconnect) : connectText();
    });
    byId('avail_networks_list_contain_wifi').appendChild(row);
    WIFI_NETWORKS_OBJS.push(row);
    if (WIFI_NETWORKS_OBJS.length === 1) row.click();
    return true;
  };
  window.addWifiAuthTypeToList = function (text) {
    byId('net_conx_wifi_authtype').add(new Option(String(text), String(text)));
    return true;
  };
  window.addWifiCipherTypeToList = function (text) {
    byId('net_conx_wifi_cipher').add(new Option(String(text), String(text)));
    return true;
  };

  byId('net_conx_wifi_connect').addEventListener('click', () => {
    if (NET_CONX_SELECTED_OBJ === 'NULL') return;
    const adapter = NET_CONX_SELECTED_OBJ;
    if (WIFI_NETWORKS_SELECTED_OBJ === 'NULL') return rescanLater(adapter.id);
    const position = Number(WIFI_NETWORKS_SELECTED_OBJ.id.replace(/^ssid_/i, ''));
    const disconnect = byId('net_conx_wifi_connect').textContent !== connectText() ? 1 : 0;
    return dialogCall(
      'connectToWifiNetwork',
      adapter.id,
      position,
      byId('net_conx_wifi_passwd').value,
      byId('net_conx_wifi_authtype').value,
      byId('net_conx_wifi_cipher').value,
      disconnect,
    ).then((ok) => {
      if (ok !== true) {
        alert(3280, 'Action Failed');
        return;
      }
      return later(500)
        .then(() => rescanWifiNetworks(adapter.id))
        .then((found) => {
          if (found !== true) {
            alert(3196, 'No wireless networks were found');
            return;
          }
          NET_CONX_SELECTED_OBJ = adapter;
          adapter.click();
        });
    });
  });

  byId('rescan_wifi_net_btn_txt').addEventListener('click', () => {
    if (NET_CONX_SELECTED_OBJ !== 'NULL') rescanLater(NET_CONX_SELECTED_OBJ.id);
  });
  byId('net_conx_wifi_close').addEventListener('click', () => {
    byId('net_conx_utils_dialog_wifi').classList.add('hidden');
    byId('net_conx_wifi_passwd').value = '';
    collectSysAdapters();
  });

  // Enter submits a form and Escape leaves it, once the page has settled.
  registerFormCtlKeys('net_conx_config_form', 'net_conx_submit', 'net_conx_close');
  registerFormCtlKeys('net_conx_wifi_config_form', 'net_conx_wifi_connect', 'net_conx_wifi_close');

  collectSysAdapters();
})();
