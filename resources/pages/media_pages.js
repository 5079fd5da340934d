'use strict';
// Shared by the boot media and driver installation pages: their string
// table, and the notification line until the shared chrome gives one.

window.fillPageStringTable = function (table) {
  const element = document.getElementById('load-stringtable');
  element.textContent = JSON.stringify(table);
  element.click();
};

(function () {
  const area = () => document.getElementById('global_notification_area');
  let fade = null;
  if (typeof window.setNotificationArea !== 'function') {
    window.setNotificationArea = function (text) {
      if (fade) { clearTimeout(fade); fade = null; }
      area().textContent = String(text);
      return true;
    };
  }
  if (typeof window.setNotificationAreaFade !== 'function') {
    window.setNotificationAreaFade = function (text) {
      window.setNotificationArea(text);
      fade = setTimeout(() => { area().textContent = ''; fade = null; }, 5000);
      return true;
    };
  }
})();
