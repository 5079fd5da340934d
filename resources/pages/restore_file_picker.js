'use strict';
// The open-file dialog of a local restore (178): this machine's drives with
// their folders on the left (a folder lists its sub-folders once, when it is
// first opened), the files of the open folder that pass the filter on the
// right. Files are chosen and unchosen by a click, in one folder at a time;
// the choice keeps the order of the clicks.
(function () {
  dialogStringTable({
    fp_submit: { IDS_OPEN: 3014, default: 'Select' },
    fp_cancel: { IDS_CANCEL: 3015, default: 'Cancel' },
  });

  const tree = document.getElementById('fp_tree');
  const files = document.getElementById('fp_files');
  const chosenText = document.getElementById('fp_chosen');
  let selectedNode = null;
  let folder = '';
  let chosen = [];

  function pathOf(item) {
    const names = [];
    for (let at = item; at; at = at.parentElement.closest('.node')) names.unshift(at.dataset.name);
    return names.join('\\');
  }
  function showChosen() {
    chosenText.textContent = chosen.length ? folder + '\\ ' + chosen.join(', ') : '';
  }

  function node(name, parentList) {
    const item = document.createElement('li');
    item.className = 'node';
    item.dataset.name = name;
    const label = document.createElement('span');
    label.className = 'name';
    label.textContent = name;
    item.appendChild(label);
    item.appendChild(document.createElement('ul'));
    parentList.appendChild(item);
    label.addEventListener('click', () => open(item));
    return item;
  }

  async function open(item) {
    if (selectedNode) selectedNode.classList.remove('selected');
    selectedNode = item;
    item.classList.add('selected', 'open');
    const path = pathOf(item);
    const listed = (await dialogCall('listFolder', path)) || { folders: [], files: [] };
    if (!item.dataset.listed) {
      item.dataset.listed = 'yes';
      for (const name of listed.folders || []) node(String(name), item.querySelector('ul'));
    }
    if (path !== folder) {
      chosen = [];
      folder = path;
    }
    files.replaceChildren();
    for (const name of listed.files || []) {
      const li = document.createElement('li');
      li.textContent = String(name);
      li.dataset.name = String(name);
      if (chosen.includes(li.dataset.name)) li.classList.add('chosen');
      li.addEventListener('click', () => {
        const at = chosen.indexOf(li.dataset.name);
        if (at >= 0) chosen.splice(at, 1);
        else chosen.push(li.dataset.name);
        li.classList.toggle('chosen', at < 0);
        showChosen();
      });
      files.appendChild(li);
    }
    showChosen();
  }

  window.clearTree = function () {
    tree.replaceChildren();
    files.replaceChildren();
    chosen = [];
    folder = '';
    showChosen();
    return true;
  };
  window.addDrive = function (name) {
    node(String(name), tree);
    return true;
  };
  window.setFilter = function (text) {
    document.getElementById('fp_filter').textContent = String(text);
    return true;
  };
  window.getChosenFiles = function () {
    return { folder: folder, files: chosen.slice() };
  };

  dialogCall('initDialog');
})();
