'use strict';
// The restore page's own script: the phase table and its switching
// functions, the phase-1 source controls and check, the phase-2 lists and
// preview, and the phase-4 review. Native code calls the functions by name;
// the page reaches native code through window.external.

(function () {
  const byId = (id) => document.getElementById(id);
  const shown = (id, visible) => {
    const e = byId(id);
    if (e) e.hidden = !visible;
  };
  const external = () => window.external || {};

  function alertOf(id, text) {
    if (typeof external().show_pemvo_alert === 'function') return external().show_pemvo_alert(id, text);
    return Promise.resolve(null);
  }
  function confirmOf(id, text) {
    if (typeof external().show_pemvo_confirm === 'function') return external().show_pemvo_confirm(id, text);
    return Promise.resolve(false);
  }

  // --- the phase table
  const phases = {
    1: { forward: () => window.p1moveToPhase2(), back: () => byId('p1_cancel').click() },
    2: { forward: () => window.p2moveToPhase3(), back: () => window.p2moveToPhase1() },
    3: { forward: () => window.p3moveToPhase4(), back: () => window.p3moveToPhase2() },
  };
  let active = 1;
  window.activePhase = function () {
    return active;
  };

  byId('nav_control_back').addEventListener('click', () => {
    const phase = phases[active];
    if (!phase) return;
    phase.back();
    window.toggleNavForwardVisibility('block');
  });
  byId('nav_control_forward').addEventListener('click', () => {
    const phase = phases[active];
    if (phase) phase.forward();
  });

  const showPhase = (n, visible) => shown('phase_' + n + '_contain', visible);

  window.p1moveToPhase2 = function () {
    active = 0;
    if (byId('p2_submit').disabled) window.toggleNavForwardVisibility('none');
    active = 2;
    showPhase(1, false);
    showPhase(2, true);
    byId('p1_status_msg').textContent = '';
    return true;
  };
  window.p1moveToPhase3 = function () {
    active = 0;
    window.navCtlRest();
    active = 3;
    showPhase(1, false);
    showPhase(2, false);
    showPhase(3, true);
    return true;
  };
  window.p2moveToPhase1 = function () {
    active = 1;
    showPhase(2, false);
    showPhase(1, true);
    return true;
  };
  window.p2moveToPhase3 = function () {
    window.toggleNavForwardVisibility('none');
    active = 3;
    showPhase(2, false);
    showPhase(3, true);
    return true;
  };
  window.p3moveToPhase2 = function () {
    active = 2;
    showPhase(3, false);
    showPhase(2, true);
    return true;
  };
  window.p3moveToPhase4 = function () {
    active = 0;
    window.navCtlRest();
    showPhase(3, false);
    showPhase(4, true);
    return true;
  };
  window.resumeRunningPhase = function () {
    active = 0;
    window.navCtlRest();
    showPhase(1, false);
    showPhase(2, false);
    showPhase(3, false);
    shown('p4_review_and_confirm_contain', false);
    shown('phase_4_exe_contain', true);
    showPhase(4, true);
    return true;
  };
  window.p4moveToPhase3 = function () {
    window.p2moveToPhase3();
    window.toggleNavBackVisibility('block');
    showPhase(4, false);
    shown('p4_review_and_confirm_contain', true);
    shown('phase_4_exe_contain', false);
    const box = byId('p4_review_agree_chkbox');
    box.disabled = false;
    box.checked = false;
    return true;
  };
  window.disableLogoNav = function () {
    window.logoNavDisabled = true;
    return true;
  };
  // Once a run started, the header logo no longer leaves the page.
  byId('header_icon_left_img').addEventListener('click', (e) => {
    if (window.logoNavDisabled) e.stopPropagation();
  });

  // --- the page's state in native code
  // What only this script knows (the phase shown, the source choice, the
  // mapping view) goes to native code as it changes; a document made again
  // before a run (the browser came back) gets it back through
  // restorePageState once native code has filled the phases' contents.
  const shownPhase = () => [1, 2, 3, 4].find((n) => !byId('phase_' + n + '_contain').hidden) || 1;
  window.keepPageState = function () {
    if (typeof external().keepPageState !== 'function') return;
    const state = {
      phase: shownPhase(),
      source: byId('restore_source').value,
      localEntry: !byId('loc_select_val_nas_entry_txt_contain').hidden,
      mapping: typeof window.DndMappingState === 'function' ? window.DndMappingState() : null,
    };
    external().keepPageState(JSON.stringify(state));
  };
  // Every phase switch, whoever asked for it.
  const phaseWatch = new MutationObserver(() => window.keepPageState());
  for (const n of [1, 2, 3, 4]) phaseWatch.observe(byId('phase_' + n + '_contain'), { attributeFilter: ['hidden'] });

  window.restorePageState = function (text) {
    let state = null;
    try {
      state = JSON.parse(String(text));
    } catch (e) {
      return false;
    }
    showSource(state.source);
    shown('loc_select_val_nas_entry_txt_contain', state.localEntry === true);
    if (state.mapping && typeof window.DndMappingRestore === 'function') window.DndMappingRestore(state.mapping);
    // The way the page went there, so that the navigation shows as it did.
    if (state.phase >= 2) {
      window.toggleNavBackVisibility('block');
      window.p1moveToPhase2();
    }
    if (state.phase >= 3) window.p2moveToPhase3();
    if (state.phase === 4) window.p3moveToPhase4();
    return true;
  };

  // --- phase 1
  function showSource(value) {
    const select = byId('restore_source');
    if (value !== undefined) select.value = value;
    const cloud = select.value === 'cloud';
    shown('restore_key_contain', cloud);
    shown('restore_nas_contain', !cloud);
  }
  byId('restore_source').addEventListener('change', () => {
    showSource();
    window.keepPageState();
  });
  byId('restore_source_local').addEventListener('change', (e) => {
    if (e.target.value === 'browse') {
      shown('loc_select_val_nas_entry_txt_contain', true);
      byId('loc_restore_file_browser').click();
      e.target.value = 'none';
    } else {
      shown('loc_select_val_nas_entry_txt_contain', false);
    }
    window.keepPageState();
  });
  byId('loc_restore_file_browser').addEventListener('click', () => {
    if (typeof external().on_select_restore_file === 'function') external().on_select_restore_file();
  });
  // The check before native code sees the click: nothing to restore from
  // stops the event here.
  byId('p1_submit').addEventListener('click', (e) => {
    window.navCtlRest();
    const key = byId('restore_key').value.trim();
    const files = byId('loc_select_val_nas_entry_txt').value.trim();
    // A local source needs its file, whatever the hidden key field holds.
    if (byId('restore_source').value !== 'cloud' && files === '') {
      e.stopPropagation();
      alertOf(3099, 'Select a Restore File');
      return;
    }
    if (key === '' && files === '') {
      e.stopPropagation();
      alertOf(3290, 'You must supply a restore key or valid .pva file.');
      return;
    }
    window.toggleNavBackVisibility('block');
  });

  // --- phase 2
  byId('p2_submit').addEventListener('click', () => {
    if (typeof external().OnCollectDriveData === 'function') external().OnCollectDriveData();
  });
  byId('p2_move_to_phase_3').addEventListener('click', () => {
    window.p2moveToPhase3();
    if (typeof window.DndMappingReset === 'function') window.DndMappingReset();
  });
  window.add_plan_to_list = function (planid, planname) {
    byId('plan_select_box').add(new Option(String(planname), String(planid)));
    return true;
  };
  window.add_job_to_list = function (jobid, jobdesc) {
    byId('job_select_box').add(new Option(String(jobdesc), String(jobid)));
    return true;
  };
  window.clear_preview = function () {
    byId('p2_bu_preview_tree').replaceChildren();
    return true;
  };
  window.clear_job_list = function () {
    byId('job_select_box').replaceChildren();
    window.clear_preview();
    return true;
  };
  window.clear_plan_list = function () {
    window.clear_job_list();
    byId('plan_select_box').replaceChildren();
    return true;
  };
  window.clear_preview_no_content = function () {
    byId('p2_bu_preview_tree').textContent = 'No Content to Preview';
    return true;
  };
  // diskdesc and volumedesc are HTML that native code wrote from
  // references; the volume key becomes the element's id property.
  window.add_disk_to_preview = function (diskdesc) {
    const item = document.createElement('li');
    item.className = 'preview-disk';
    const bold = document.createElement('b');
    bold.innerHTML = String(diskdesc);
    item.appendChild(bold);
    byId('p2_bu_preview_tree').appendChild(item);
    return true;
  };
  window.add_volume_to_preview = function (volumeid, volumedesc) {
    const item = document.createElement('li');
    item.className = 'preview-volume';
    item.innerHTML = String(volumedesc);
    item.id = String(volumeid);
    item.addEventListener('click', () =>
      window.setNotificationAreaFade(item.id.replace(/[&<>"']/g, (c) => '&#' + c.charCodeAt(0) + ';')),
    );
    byId('p2_bu_preview_tree').appendChild(item);
    return true;
  };

  // --- phase 4
  // The execution log follows its last line, where a failure's reason is.
  const ticker = byId('p4_restore_msg_ticker');
  new MutationObserver(() => {
    ticker.scrollTop = ticker.scrollHeight;
  }).observe(ticker, { childList: true, subtree: true, characterData: true });
  // Native code clicks it once the plans and the review are built.
  byId('p3_move_to_phase_4').addEventListener('click', () => window.p3moveToPhase4());
  byId('p4_cancel').addEventListener('click', () => window.p4moveToPhase3());
  byId('p4_review_agree_chkbox').addEventListener('click', () => {
    const ticked = byId('p4_review_agree_chkbox').checked;
    if (typeof external().setElmDisabledState === 'function') external().setElmDisabledState('p4_confirm', !ticked);
    else byId('p4_confirm').disabled = !ticked;
  });
  byId('p4_confirm').addEventListener('click', () => {
    if (!byId('p4_review_agree_chkbox').checked) {
      alertOf(3296, 'You must check the agree to selected policy check box');
      return;
    }
    confirmOf(3298, '').then((yes) => {
      if (!yes) return;
      shown('p4_review_and_confirm_contain', false);
      shown('phase_4_exe_contain', true);
      byId('p4_review_agree_chkbox').disabled = true;
      byId('p4_submit').click();
    });
  });

  // --- texts
  function fillStringTable() {
    const table = byId('load-stringtable');
    table.textContent = JSON.stringify({
      page_heading_phase_1: { IDS: 3245, default: 'Restore an Image - Select a Source' },
      restore_source_lbl: { IDS: 3040 },
      select_val_cloud: { IDS: 3246 },
      select_val_nas: { IDS: 3247 },
      restore_key_lbl: { IDS: 3096, default: 'Enter a Restore Authorization Key' },
      restore_nas_lbl: { IDS: 3099 },
      loc_select_val_cloud: { IDS: 3248 },
      loc_select_val_nas_entry_txt_lbl: { IDS: 3413 },
      p1_submit: { IDS: 3014, default: 'Select' },
      p1_cancel: { IDS: 3015, default: 'Cancel' },
      page_heading_phase_2: { IDS: 3251, default: 'Restore an Image - Select Plan and Restore Point' },
      p2_company: { IDS: 3252 },
      p2_org: { IDS: 3253 },
      p2_device: { IDS: 3254 },
      p2_os: { IDS: 3255 },
      p2_submit: { IDS: 3014 },
      p2_cancel: { IDS: 3015 },
      plan_select_box_contain_lbl: { IDS: 3257 },
      job_select_box_contain_lbl: { IDS: 3258 },
      p2_bu_preview_contain_lbl: { IDS: 3259 },
      p3_top_left_header: { IDS: 3261 },
      p3_instruct: { IDS: 3286 },
      p3_left_header: { IDS: 3263 },
      p3_right_header: { IDS: 3264 },
      p3_submit: { IDS: 3014 },
      p3_cancel: { IDS: 3015 },
      p3_disk_init_type_lbl_txt: { IDS: 3299 },
      p3_disk_action_confirm: { IDS: 3340 },
      p3_disk_action_reject: { IDS: 3341 },
      dnd_reset_trigger: { IDS: 3361 },
      p4_top_left_header: { IDS: 3265 },
      p4_instruct: { IDS: 3266 },
      p4_right_header: { IDS: 3267 },
      p4_confirm: { IDS: 3014 },
      p4_abort: { IDS: 3015 },
      p4_cancel: { IDS: 3015 },
      p4_company: { IDS: 3252 },
      p4_org: { IDS: 3253 },
      p4_device: { IDS: 3254 },
      p4_plan: { IDS: 3257 },
      p4_left_header: { IDS: 3040 },
      p4_total_loading_header: { IDS: 3043 },
      p4_item_loading_header_part_1: { IDS: 3046 },
      p4_item_loading_header_part_3: { IDS: 3268 },
      p4_of_1: { IDS: 3269 },
      p4_of_2: { IDS: 3269 },
      p4_review_agree_text: { IDS: 3282 },
      p4_done: { IDS: 3074 },
    });
    table.click();
  }
  fillStringTable();
})();
