'use strict';
// The boot media page's own script: its texts.

fillPageStringTable({
  mcp_page_heading: { IDS_CREATE_BOOTABLE_MEDIA: 3233, default: 'Create Bootable Media For Image Restores' },
  iso_image_txt: { IDS_ISO_IMAGE: 3329, default: 'ISO image' },
  mcp_select_iso: { IDS_BROWSE: 3333, default: 'Browse' },
  usb_flash_txt: { IDS_USB_FLASH_DRIVE: 3330, default: 'USB Flash Drive' },
  mcp_refresh_button: { IDS_REFRESH: 3331, default: 'Refresh' },
  mcp_drivers_txt: { IDS_ADDITIONAL_DRIVERS: 3332, default: 'Additional Drivers (Optional):' },
  mcp_select_drivers: { IDS_BROWSE: 3333, default: 'Browse' },
  mcp_continue_on_err: { IDS_CONTINUE_ON_ERRORS: 3327, default: 'Continue on errors' },
  mcp_create: { IDS_CREATE: 3019, default: 'Create' },
  mcp_cancel: { IDS_CANCEL: 3015, default: 'Cancel' },
  mcp_done: { IDS_DONE: 3074, default: 'Done' },
});
