'use strict';
// The header every full-size page carries (after page_common.js): the logo
// that leads home, the title and version, the command-line, network, power
// and help controls with their menus, and the header's back and forward
// controls that a workflow page drives. Its texts come from the global
// string table, which native code fills when the page clicks it.

(function () {
  const byId = (id) => document.getElementById(id);
  const inside = () => window.useRC();
  const external = (name, ...args) => {
    const fn = inside() ? window.external[name] : undefined;
    return typeof fn === 'function' ? fn(...args) : Promise.resolve(null);
  };

  const globalTexts = {
    app_title: { IDS_APP_TITLE: 3212, default: 'Pemvo DXQ' },
    check_for_updates_global: { IDS_PWCM_UPDATE_CHECK: 3230, default: 'Check for Updates' },
    exit_application_btn: { IDS_EXIT: 3174, default: 'Exit' },
    help_context_language: { IDS_TXT_SELECT_LANG: 3357, default: 'Select Language' },
    help_open_log: { IDS_TXT_EXECUTION_LOG: 3267, default: 'Open Execution Log' },
    help_upload_log: { IDS_TXT_SUBMIT_EXECUTION_LOG: 3416, default: 'Upload Execution Log' },
  };

  function fillGlobalStringTable() {
    const holder = byId('load-global-stringtable');
    if (!holder) return;
    holder.textContent = JSON.stringify(globalTexts);
    if (inside()) {
      holder.click();
      return;
    }
    for (const [id, entry] of Object.entries(globalTexts)) {
      const element = byId(id);
      if (element) element.textContent = entry.default;
    }
  }

  // --- the header's back and forward controls
  function display(id, value) {
    const control = byId(id);
    if (!control) return false;
    control.hidden = value === 'none' || value === false;
    return true;
  }
  window.toggleNavBackVisibility = function (value) {
    return display('nav_control_back', value);
  };
  window.toggleNavForwardVisibility = function (value) {
    return display('nav_control_forward', value);
  };
  window.navCtlRest = function () {
    window.toggleNavBackVisibility('none');
    window.toggleNavForwardVisibility('none');
    return true;
  };

  // Once a run started the logo stays on its page: its click ends here,
  // before the shim would forward it to the page's cancel.
  window.logoNavDisabled = false;
  window.disableLogoNav = function () {
    window.logoNavDisabled = true;
    return true;
  };
  const logo = byId('header_icon_left_img');
  if (logo) {
    logo.addEventListener('click', (e) => {
      if (window.logoNavDisabled) e.stopPropagation();
    });
  }

  // After a language change the buttons of a row are measured again once
  // the new texts are in (500 ms later) and given the width of the widest,
  // so that a longer translation does not leave a row ragged.
  function evenButtonRows() {
    for (const row of document.querySelectorAll('.buttons, .media-buttons, .actions, .net_buttons')) {
      const buttons = Array.from(row.querySelectorAll('button'));
      for (const button of buttons) button.style.minWidth = '';
      const widest = Math.max(0, ...buttons.map((button) => button.offsetWidth));
      if (widest > 0) for (const button of buttons) button.style.minWidth = widest + 'px';
    }
  }
  window.resizeObjectsAfaterLanguageSelection = function () {
    setTimeout(evenButtonRows, 500);
    return true;
  };

  // --- the menus: one open at a time; a click elsewhere closes it
  const menus = { 'power-opts': 'power_opts_menu', 'triplet-help': 'help_menu' };
  function closeMenus() {
    for (const id of Object.values(menus)) {
      const menu = byId(id);
      if (menu) menu.hidden = true;
    }
  }
  function toggleMenu(id) {
    const menu = byId(id);
    if (!menu) return;
    const open = menu.hidden;
    closeMenus();
    menu.hidden = !open;
  }
  document.addEventListener('click', (e) => {
    const inMenu = e.target instanceof Element && e.target.closest('.chrome-menu-anchor');
    if (!inMenu) closeMenus();
  });
  function item(id, action) {
    window.hookEvent(id, 'click', (e) => {
      e.preventDefault();
      closeMenus();
      action();
    });
  }

  window.hookEvent('triplet-cli', 'click', () => external('openCLI'));
  window.hookEvent('triplet-net', 'click', () => external('showNetworkManagerDialog'));
  window.hookEvent('power-opts', 'click', () => toggleMenu(menus['power-opts']));
  window.hookEvent('triplet-help', 'click', async () => {
    // Before the licence was agreed only the language can be chosen.
    if (!(await external('eulasAccepted'))) {
      closeMenus();
      external('showLanguageDialog');
      return;
    }
    toggleMenu(menus['triplet-help']);
  });
  item('check_for_updates_global', () => external('checkForUpdates'));
  item('exit_application_btn', async () => {
    if (await external('show_pemvo_confirm', 3321, 'Are you sure you want to exit?')) external('appExit');
  });
  item('help_context_language', () => external('showLanguageDialog'));
  item('help_open_log', () => external('getLogFile'));
  item('help_upload_log', () => external('uploadLogfile'));

  // --- the network icon: the connection state every 5 seconds
  const connectedImage = '/res/2040';
  const notConnectedImage = '/res/2041';
  let asking = false;
  function showConnection() {
    const image = byId('triplet-net-img');
    if (!image || !inside() || asking) return;
    asking = true;
    external('getNetConxStatus')
      .then(
        (connected) => {
          const wanted = connected === true ? connectedImage : notConnectedImage;
          if (image.getAttribute('src') !== wanted) image.setAttribute('src', wanted);
        },
        () => {},
      )
      .finally(() => {
        asking = false;
      });
  }

  fillGlobalStringTable();
  showConnection();
  setInterval(showConnection, 5000);
})();
