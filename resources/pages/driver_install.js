'use strict';
// The driver installation page's own script: its texts.

fillPageStringTable({
  dip_page_heading: { IDS_INSTALL_DRIVERS: 3061, default: 'Install Drivers' },
  dip_page_heading_sub: { IDS_INTO_EXISTING_WINDOWS: 3324, default: 'Into an existing Windows installation.' },
  dip_install: { IDS_INSTALL: 3021, default: 'Install' },
  dip_cancel: { IDS_CANCEL: 3015, default: 'Cancel' },
  dip_inject_drivers_wfp: { IDS_WINDOWS_PATH: 3325, default: 'Path for existing Windows installation:' },
  dip_inject_drivers_dfp: { IDS_DRIVER_PATH: 3326, default: 'Path containing drivers to install:' },
  dip_continue_on_err: { IDS_CONTINUE_ON_ERRORS: 3327, default: 'Continue on errors' },
  dip_include_sub_txt: { IDS_INCLUDE_SUB_FOLDERS: 3328, default: 'Include sub-folders' },
  dip_done: { IDS_DONE: 3074, default: 'Done' },
});

// Enter installs and Escape cancels, as on the other forms.
registerFormCtlKeys('driver_install_form', 'dip_install', 'dip_cancel');
