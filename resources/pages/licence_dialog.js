'use strict';
// The licence dialog (181): two documents, shown one at a time in a frame
// that runs nothing; Agree only once the box is ticked.
(function () {
  dialogStringTable({
    pemvo_eula_item: { IDS_TXT_PEMVO_EULA_ITEM: 3335, default: 'PemvoDxq EULA' },
    ms_wdk_eula_item: { IDS_TXT_MS_WDK_EULA_ITM: 3336, default: 'Microsoft WDK EULA' },
    eula_agree: { IDS_TXT_EULA_AGREE: 3337, default: 'Agree' },
    eula_decline: { IDS_TXT_EULA_DECLINE: 3338, default: 'Decline' },
    accept_eulas_checkbox_lbl_txt: { IDS_ACCEPT_CHECKBOX_TEXT: 3208, default: 'I have read and accepted' },
  });

  // Native code hands the chosen document over.
  window.setEULA = function (html) {
    document.getElementById('eula_document').srcdoc = String(html);
    return true;
  };

  function choose(id, method) {
    for (const item of document.querySelectorAll('.eula_item')) item.classList.toggle('selected', item.id === id);
    return dialogCall(method);
  }
  document
    .getElementById('pemvo_eula_item')
    .addEventListener('click', () => choose('pemvo_eula_item', 'loadPemvoEula'));
  document
    .getElementById('ms_wdk_eula_item')
    .addEventListener('click', () => choose('ms_wdk_eula_item', 'loadWindowsWDKEula'));

  const box = document.getElementById('accept_eulas_checkbox');
  box.checked = false;
  box.addEventListener('change', () => dialogCall('setElmDisabledState', 'eula_agree', box.checked ? 0 : 1));
  document.getElementById('eula_agree').addEventListener('click', () => {
    if (box.checked) dialogCall('setAcceptedEULA');
  });
  document.getElementById('eula_decline').addEventListener('click', () => dialogCall('declinedEULA'));

  dialogCall('showEulaWIndow');
  setTimeout(() => document.getElementById('pemvo_eula_item').click(), 800);
})();
