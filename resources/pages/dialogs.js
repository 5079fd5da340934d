'use strict';
// What the small dialogs share: their string table handed to native code,
// which writes the localised texts into the listed elements, and the
// default texts when the page runs outside the tool (no window.external).
(function () {
  const insideTool = () => window.useRC();

  window.dialogStringTable = function (table) {
    const holder = document.getElementById('load-stringtable');
    holder.textContent = JSON.stringify(table);
    if (insideTool()) {
      holder.click();
      return;
    }
    for (const [id, entry] of Object.entries(table)) {
      const element = document.getElementById(id);
      if (element) element.textContent = entry.default;
    }
  };

  // A native method of the dialog; nothing (a resolved promise) outside the
  // tool or when the page has no such method.
  window.dialogCall = function (name, ...args) {
    const fn = insideTool() ? window.external[name] : undefined;
    return typeof fn === 'function' ? fn(...args) : Promise.resolve(null);
  };
})();
