'use strict';
// Shared by the boot media and driver installation pages: their string
// table. The notification line is the shared chrome's (page_common.js).

window.fillPageStringTable = function (table) {
  const element = document.getElementById('load-stringtable');
  element.textContent = JSON.stringify(table);
  element.click();
};
