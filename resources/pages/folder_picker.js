'use strict';
// The folder picker (176): a tree under the root "WinPE" with one node per
// drive; opening a node asks native code for its sub-folders once. The
// selection is the node names below the root joined by "\", a drive alone
// with a trailing "\".
(function () {
  dialogStringTable({
    dp_submit: { IDS_SELECT: 3014, default: 'Select' },
    dp_cancel: { IDS_CANCEL: 3015, default: 'Cancel' },
  });

  const tree = document.getElementById('dp_tree');
  let root = null;
  let selected = null;
  let opening = null; // the node whose sub-folders native code is adding

  function node(name, parentList) {
    const item = document.createElement('li');
    item.className = 'node';
    const label = document.createElement('span');
    label.className = 'name';
    label.textContent = name;
    item.appendChild(label);
    const children = document.createElement('ul');
    item.appendChild(children);
    item.dataset.name = name;
    parentList.appendChild(item);
    label.addEventListener('click', () => select(item));
    return item;
  }

  // The Windows path of a node: the names below the root.
  function pathOf(item) {
    const names = [];
    for (let at = item; at && at !== root; at = at.parentElement.closest('.node')) names.unshift(at.dataset.name);
    return names.length === 1 ? names[0] + '\\' : names.join('\\');
  }

  function select(item) {
    if (selected) selected.classList.remove('selected');
    selected = item;
    item.classList.add('selected');
    if (item === root || item.dataset.listed) return;
    item.dataset.listed = 'yes';
    item.classList.add('open');
    opening = item;
    dialogCall('setSubTree', pathOf(item)).finally(() => {
      opening = null;
    });
  }

  window.addRoot = function () {
    tree.replaceChildren();
    root = node('WinPE', tree);
    root.classList.add('open');
    return true;
  };
  window.addDriveRoot = function (name) {
    node(String(name), root.querySelector('ul'));
    return true;
  };
  window.addNodeSubTree = function (name) {
    if (opening) node(String(name), opening.querySelector('ul'));
    return true;
  };
  window.getSelection = function () {
    return selected && selected !== root ? pathOf(selected) : '';
  };

  dialogCall('initDialog');
})();
