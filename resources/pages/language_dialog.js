'use strict';
// The language dialog (183): the languages by their English names; Select
// applies the chosen one at once and leaves the dialog open.
(function () {
  dialogStringTable({
    lang_change_header: {
      IDS_TXT_LANG_SELECT_HEADER: 3377,
      default: 'Please select the language you wish to translate the application to.',
    },
    lang_select_close: { IDS_CLOSE: 3068, default: 'Close' },
    lang_select_submit: { IDS_SELECT: 3014, default: 'Select' },
  });

  const list = document.getElementById('lang_select_list');
  window.addLangNode = function (langid, name) {
    list.add(new Option(String(name), String(langid)));
    if (list.selectedIndex < 0) list.selectedIndex = 0;
    return true;
  };

  document.getElementById('lang_select_submit').addEventListener('click', () => {
    if (list.selectedIndex >= 0) dialogCall('changeAppLanguage', Number(list.value));
  });
  document.getElementById('lang_select_close').addEventListener('click', () => dialogCall('close'));

  dialogCall('buildLanguageSelectList');
})();
