'use strict';
document.getElementById('close_dialog').addEventListener('click', () => {
  if (window.external.closeDialog) window.external.closeDialog(4);
});
