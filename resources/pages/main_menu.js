'use strict';
// The main menu's own script: its texts, the tiles that reach native code
// through their hidden surfaces, and the licence gate once the page is up.

(function () {
  function fillStringTable() {
    const table = document.getElementById('load-stringtable');
    table.textContent = JSON.stringify({
      page_heading: { IDS_TXT_INXED_PAGE_HEADING: 3403, default: 'Restore Data' },
      select_option_heading: { IDS_TXT_INDEX_PAGE_SUB_HEADING: 3404, default: 'Select an option below:' },
      cbm_h2: { IDS_H2_CREATE_BOOTABLE_MEDIA: 3233, default: '' },
      cbm_txt: { IDS_TXT_CREATE_BOOTABLE_MEDIA: 3234, default: '' },
      ri_h2_desktop: { IDS_H2_RESTORE_AN_IMAGE: 3235, default: '' },
      ri_h2_pe: { IDS_H2_RESTORE_AN_IMAGE: 3235, default: '' },
      ri_txt_desktop: { IDS_TXT_RESTORE_AN_IMAGE: 3236, default: '' },
      ri_txt_pe: { IDS_TXT_RESTORE_AN_IMAGE: 3236, default: '' },
      dl_h2: { IDS_DOWNLOAD: 3237, default: '' },
      dl_txt: { IDS_TXT_IMAGE_DOWNLOAD: 3238, default: '' },
      id_h2: { IDS_H2_INSTALL_DRIVERS: 3239, default: '' },
      id_h2_pe: { IDS_H2_INSTALL_DRIVERS: 3239, default: '' },
      id_txt: { IDS_TXT_INSTALL_DRIVERS: 3240, default: '' },
      util_left_heading: { IDS_TXT_UTILITIES: 3405, default: 'Utilities' },
      util_right_heading: { IDS_TXT_GENERAL: 3406, default: 'General' },
      download_image_link: { IDS_TXT_DOWNLOAD_LINK: 3407, default: '' },
      install_drivers_link: { IDS_TXT_INJECT_DRIVERS_LINK: 3408, default: '' },
      launch_cmd_link: { IDS_TXT_LAUNCH_CMD_LINK: 3409, default: '' },
      check_for_updates: { IDS_PWCM_UPDATE_CHECK: 3230, default: '' },
      check_for_updates_pe: { IDS_PWCM_UPDATE_CHECK: 3230, default: '' },
      util_right_heading_pe: { IDS_TXT_GENERAL: 3406, default: 'General' },
      net_config_link: { IDS_TXT_NET_CONFIG_LINK: 3411, default: '' },
      shutdown_link: { IDS_PWCM_SHUTDOWN: 3232, default: '' },
      reboot_link: { IDS_PWCM_REBOOT: 3231, default: '' },
      exit_link: { IDS_EXIT: 3174, default: '' },
      resume_dialog_btn_txt: { IDS_TXT_RESUME_JOB_BTN_TXT: 3431, default: '' },
    });
    table.click();
  }

  // A visible tile clicks its hidden surface, which the event map watches.
  for (const tile of document.querySelectorAll('.tile[data-surface]')) {
    tile.addEventListener('click', () => document.getElementById(tile.dataset.surface).click());
  }
  for (const link of document.querySelectorAll('a[href="#"]')) {
    link.addEventListener('click', (e) => e.preventDefault());
  }
  document.getElementById('resume_dialog_open_btn').addEventListener('click', () => {
    window.external.show_resume_dialog();
  });

  // The utilities: confirmed where the machine or the tool would go away.
  function on(id, action) {
    document.getElementById(id).addEventListener('click', action);
  }
  async function confirmed(id, text) {
    return window.external.show_pemvo_confirm(id, text);
  }
  on('check_for_updates', () => window.external.checkForUpdates());
  on('check_for_updates_pe', () => window.external.checkForUpdates());
  on('net_config_link', () => window.external.showNetworkManagerDialog());
  on('shutdown_link', async () => {
    if (await confirmed(3198, 'Are you sure you want to shut down this machine?')) window.external.systemShutdown(0);
  });
  on('reboot_link', async () => {
    if (await confirmed(3199, 'Are you sure you want to reboot this machine?')) window.external.systemShutdown(1);
  });
  on('exit_link', async () => {
    if (await confirmed(3321, 'Are you sure you want to exit?')) window.external.appExit();
  });

  // The layout of a pre-installation environment.
  window.external.isWinPe().then((pe) => {
    document.getElementById('desktop_tiles').hidden = pe;
    document.getElementById('pe_tiles').hidden = !pe;
    document.getElementById('check_for_updates_pe').hidden = !pe;
    document.getElementById('check_for_updates').hidden = pe;
  });

  fillStringTable();
  window.addEventListener('load', () => {
    window.external.showEulaWIndow();
  });
})();
