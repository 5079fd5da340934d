'use strict';
// The download page's own script (HTML 109): the phase switches, the lists
// and previews native code fills, the selection it reads back, and the two
// checks before a request (no key, no folder).
(function () {
  const $ = (id) => document.getElementById(id);

  // The shared page chrome brings these; the page keeps working without it.
  if (typeof window.setNotificationArea !== 'function') {
    let fadeTimer = null;
    window.setNotificationArea = function (text) {
      clearTimeout(fadeTimer);
      $('global_notification_area').textContent = text || '';
      return true;
    };
    window.setNotificationAreaFade = function (text) {
      window.setNotificationArea(text);
      fadeTimer = setTimeout(() => {
        $('global_notification_area').textContent = '';
      }, 5000);
      return true;
    };
  }
  window.logoNavDisabled = false;
  if (typeof window.disableLogoNav !== 'function') {
    window.disableLogoNav = function () {
      window.logoNavDisabled = true;
      return true;
    };
  }
  // A disabled header icon goes nowhere: its click stops here, before the
  // shim forwards it.
  $('header_icon_left_img').addEventListener('click', (e) => {
    if (window.logoNavDisabled) e.stopPropagation();
  });

  function show(phase) {
    for (const n of [1, 2, 3]) $('phase_' + n + '_contain').hidden = n !== phase;
  }
  window.p1MoveToPhase2 = function () {
    show(2);
    return true;
  };
  window.p2MoveToPhase3 = function () {
    show(3);
    return true;
  };
  window.resumeRunningPhase = function () {
    show(3);
    return true;
  };

  // Texts native code hands in for lists are option texts; preview texts are
  // built by native code from character references, so they go in as HTML.
  window.add_plan_to_list = function (id, text) {
    $('plan_select_box').add(new Option(text, id));
    return true;
  };
  window.clear_job_list = function () {
    $('job_select_box').replaceChildren();
    window.clear_preview();
    return true;
  };
  window.add_job_to_list = function (guid, text) {
    $('job_select_box').add(new Option(text, guid));
    return true;
  };
  window.clear_preview = function () {
    $('p2_bu_preview_tree').replaceChildren();
    return true;
  };
  window.clear_preview_no_content = function (message) {
    const item = document.createElement('li');
    item.textContent = message;
    $('p2_bu_preview_tree').replaceChildren(item);
    return true;
  };

  function checkItem(id, html, className) {
    const item = document.createElement('li');
    item.className = className;
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.checked = true;
    box.id = id;
    const label = document.createElement('label');
    label.htmlFor = id;
    label.innerHTML = html;
    item.append(box, label);
    return { item: item, box: box };
  }

  window.add_disk_to_preview = function (disk, text) {
    const made = checkItem('disk_' + disk, text, 'disk_item');
    made.item.dataset.disk = disk;
    made.box.addEventListener('click', () => {
      for (const volume of document.getElementsByName('parent_disk_' + disk)) volume.checked = made.box.checked;
    });
    $('p2_bu_preview_tree').append(made.item);
    return true;
  };
  window.add_volume_to_preview = function (disk, id, text) {
    const made = checkItem(id, text, 'volume_item');
    made.box.name = 'parent_disk_' + disk;
    made.item.addEventListener('click', () => window.setNotificationAreaFade(id, ''));
    $('p2_bu_preview_tree').append(made.item);
    return true;
  };
  window.get_selected_partitions = function () {
    const selection = {};
    for (let n = 0; n < 500; ++n) {
      const volumes = document.getElementsByName('parent_disk_' + n);
      if (!volumes.length) continue;
      selection['disk_' + n] = Array.from(volumes)
        .filter((v) => v.checked)
        .map((v) => v.id);
    }
    return JSON.stringify(selection);
  };

  window.p3_add_disk_to_preview = function (text) {
    const item = document.createElement('li');
    item.className = 'disk_item';
    item.innerHTML = text;
    $('p3_content_review_tree').append(item);
    return true;
  };
  window.p3_add_volume_to_preview = function (id, text) {
    const item = document.createElement('li');
    item.className = 'volume_item';
    item.id = 'p3_' + id;
    item.innerHTML = text;
    item.addEventListener('click', () => window.setNotificationAreaFade(id, ''));
    $('p3_content_review_tree').append(item);
    return true;
  };

  // Phase 1: no key or no folder asks native code to say so, and the click
  // goes no further.
  $('p1_submit').addEventListener('click', (e) => {
    if ($('restore_key').value === '') {
      e.stopPropagation();
      window.external.AlertNoRestoreKey();
    } else if ($('p1_dl_location_file_selection_txt').value === '') {
      e.stopPropagation();
      window.external.AlertNoDlLoc();
    } else {
      $('p3_dl_location_file_selection').textContent = $('p1_dl_location_file_selection_txt').value;
    }
  });
  $('p2_submit').addEventListener('click', () => {
    if (!$('p2_submit').disabled) window.external.onLoadPhase3();
  });
  window.planValidate = function () {
    if ($('p3_dl_location_file_selection').textContent === '') {
      window.external.AlertNoDlLoc();
      return false;
    }
    $('p3_submit').disabled = true;
    $('p3_execute').click();
    return true;
  };
  $('p3_submit').addEventListener('click', () => window.planValidate());

  function fillStringTable() {
    const table = $('load-stringtable');
    table.textContent = JSON.stringify({
      page_heading_phase_1: { IDS_DOWNLOAD: 3101, default: '' },
      restore_key_lbl: { IDS_DOWNLOAD: 3096, default: '' },
      p1_submit: { IDS_DOWNLOAD: 3014, default: '' },
      p1_cancel: { IDS_DOWNLOAD: 3015, default: '' },
      p1_dl_image_archive_to_header: { IDS_DOWNLOAD: 3287, default: '' },
      create_pva_archive_lbl: { IDS_DOWNLOAD: 3399, default: '' },
      compute_hash_validation_lbl: { IDS_DOWNLOAD: 3419, default: '' },
      page_heading_phase_2: { IDS_DOWNLOAD: 3237, default: '' },
      p2_company: { IDS_DOWNLOAD: 3252, default: '' },
      p3_company: { IDS_DOWNLOAD: 3252, default: '' },
      p2_org: { IDS_DOWNLOAD: 3253, default: '' },
      p3_org: { IDS_DOWNLOAD: 3253, default: '' },
      p2_device: { IDS_DOWNLOAD: 3254, default: '' },
      p3_device: { IDS_DOWNLOAD: 3254, default: '' },
      p2_os: { IDS_DOWNLOAD: 3255, default: '' },
      p3_os: { IDS_DOWNLOAD: 3255, default: '' },
      p2_submit: { IDS_DOWNLOAD: 3014, default: '' },
      p2_cancel: { IDS_DOWNLOAD: 3015, default: '' },
      plan_select_box_contain_lbl: { IDS_DOWNLOAD: 3257, default: '' },
      p3_plan: { IDS_DOWNLOAD: 3257, default: '' },
      job_select_box_contain_lbl: { IDS_DOWNLOAD: 3258, default: '' },
      p3_rest_point: { IDS_DOWNLOAD: 3258, default: '' },
      p2_bu_preview_contain_lbl: { IDS_DOWNLOAD: 3259, default: '' },
      p3_top_left_header: { IDS_DOWNLOAD: 3088, default: '' },
      p3_submit: { IDS_DOWNLOAD: 3025, default: '' },
      p3_cancel: { IDS_DOWNLOAD: 3015, default: '' },
      p3_total_loading_header: { IDS_DOWNLOAD: 3043, default: '' },
      p3_done: { IDS_DOWNLOAD: 3074, default: '' },
      p3_abort: { IDS_DOWNLOAD: 3015, default: '' },
      p3_dl_image_archive_to_header: { IDS_DOWNLOAD: 3041, default: '' },
      p3_files: { IDS_DOWNLOAD: 3412, default: '' },
    });
    table.click();
  }
  fillStringTable();
})();
