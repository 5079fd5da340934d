'use strict';
// The main test page's own script: what a page does for itself.

window.add = function (a, b) {
  return Number(a) + Number(b);
};
window.echoTypes = function () {
  return Array.from(arguments).map((a) => typeof a + ':' + a);
};
window.returnsObject = function () {
  return { n: 1.5, b: true, s: 'x', none: null, list: [1, 'two'] };
};
window.returnsNothing = function () {};
window.later = function (value) {
  return new Promise((resolve) => setTimeout(() => resolve('later ' + value), 10));
};
window.neverAnswers = function () {
  return new Promise(() => {});
};
// Calls native code from inside native code's own call; native code serves
// it nested, and this call's reply carries what it gave.
window.callsExternalInside = function () {
  return window.external.nestedProbe('from inside').then((inner) => 'outer saw ' + inner);
};
window.resizeCount = 0;
window.resizeObjectsAfaterLanguageSelection = function () {
  window.resizeCount += 1;
  return true;
};

// The handler native HTML names, and the shadow function it passes.
window.setVolumeDragShadow = function () {};
window.dnd_dragObjectRegister = function (element, shadow) {
  element.dataset.dragged = shadow === window.setVolumeDragShadow ? 'with shadow' : 'without shadow';
};
window.probeInjected = false;

document.getElementById('stopper').addEventListener('click', (e) => e.stopPropagation());

function fillStringTable() {
  const table = document.getElementById('load-stringtable');
  table.innerHTML = JSON.stringify({
    heading: { IDS_RESTORE: 3016, default: 'Restore' },
    sub_heading: { IDS_PROGRESS: 3043, default: 'Progress:' },
  });
  table.click();
}
fillStringTable();
