'use strict';
// Phase 3 of the restore page: mapping the backup's volumes and disks onto
// this machine's disks. Native code draws both trees and writes both
// layouts as JSON text; this script lets the user drag a source volume or
// disk onto a destination disk with the mouse (its own handling: the drop
// goes to the registered zone whose rectangle holds the mouse at mouseup),
// delete destination volumes and format destination disks, and records
// every change in the mapping document, which it writes as text into
// chozen_plan_data for native code to read at submission.
//
// The rules that protect data are checked here so that the user learns at
// once; native code checks the document again when it is submitted.

(function () {
  const byId = (id) => document.getElementById(id);
  const external = () => window.external || {};
  // A native method's answer (a promise); null when the page has none.
  const call = (name, ...args) => {
    const fn = external()[name];
    return typeof fn === 'function' ? Promise.resolve(fn(...args)) : Promise.resolve(null);
  };
  const alertOf = (id, text) => call('show_pemvo_alert', id, text || '');
  const alertFmt = (id, args) => call('show_pemvo_alert_fmt', id, args);
  const confirmOf = (id, text) => call('show_pemvo_confirm', id, text || '').then((yes) => yes === true);

  const EFI_TYPE = '{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}';
  const GREY = '#CFCFCF';
  const MOVED = '#00A7F1';
  const ADHOC = '#7bd2f7';
  const SELECTED = '#CCCFFF';

  // --- state (see the header)
  let DISKS__ = null;
  let DISKS_READONLY__ = null;
  let JOBS__ = null;
  let CHOZEN_PLAN__ = emptyPlan();
  let PENDING_ADHOC_PARTITION = null;
  let BOOT_ROOT = '';
  let local_restore_source_disk_number = -1;
  let local_restore_source_volume_id = '';
  let CUR_SELECTED_DISK_OBJ = null;
  let DROP_ZONES_RESET_SRC = null;
  let DRAG_TARGETS_RESET_SRC = null;
  let dropZones = [];
  // Ad-hoc items placed by an accepted drop: boot partitions of their disk.
  let placedAdhoc = [];
  // A click on a span inside a disk item is no click on the disk.
  let skipDiskMenu = false;

  function emptyPlan() {
    return { volume_remove: [], volume_add: [], disk_format: [], disk_to_disk: [] };
  }

  // The same rule as native code's element id of a volume.
  function elementIdOf(volumeId) {
    return String(volumeId)
      .replace(/\\+$/, '')
      .replace(/\\{1,}(.*)?\\/, '');
  }
  const styleName = (style) => (style === 0 ? 'MBR' : style === 1 ? 'GPT' : style === 2 ? 'RAW' : '???');
  // "disk_3" (a zone or a source disk), "disk_object_3" (a disk item).
  const diskNumberOf = (id) => {
    const m = /^disk_(?:object_)?(\d+)/.exec(String(id));
    return m ? Number(m[1]) : -1;
  };
  const parse = (id) => {
    const text = byId(id).textContent;
    if (!text) return null;
    try {
      return JSON.parse(text);
    } catch (e) {
      return null;
    }
  };
  const targetDisk = (n) => ((DISKS__ && DISKS__.physical_disks) || []).find((d) => d.disk_number === n) || null;
  const wholeDisk = (n) =>
    ((DISKS_READONLY__ && DISKS_READONLY__.physical_disks) || []).find((d) => d.disk_number === n) || targetDisk(n);
  const targetVolumes = (n) =>
    ((DISKS__ && DISKS__.volumes) || []).filter(
      (v) => v.disk_extents && v.disk_extents.length && v.disk_extents[0].disk_number === n,
    );
  const jobDisk = (n) => ((JOBS__ && JOBS__.disks) || []).find((d) => d.disk_number === n) || null;
  const jobVolume = (elementId) =>
    ((JOBS__ && JOBS__.volumes) || []).find((v) => elementIdOf(v.id) === elementId) || null;
  const scheduledFormat = (n) => {
    const entry = CHOZEN_PLAN__.disk_format.find((f) => Number(f.disk_num) === n);
    return entry ? (entry.init_type === 0 ? 'MBR' : 'GPT') : null;
  };
  const removed = (n, elementId) =>
    CHOZEN_PLAN__.volume_remove.some((r) => Number(r.disk_num) === n && r.volume_guid === elementId);
  const diskToDiskTarget = (n) => CHOZEN_PLAN__.disk_to_disk.some((d) => Number(d.dest_disk_number) === n);

  // The free space as the trees show it: five significant digits.
  function readable(bytes) {
    if (bytes <= 1048575) return [bytes / 1024, 'KiB'];
    if (bytes <= 1073741823) return [bytes / 1048576, 'MiB'];
    if (bytes > 1099511627775) return [bytes / 1099511627776, 'TiB'];
    return [bytes / 1073741824, 'GiB'];
  }
  const fiveDigits = (value) => String(Number(Number(value).toPrecision(5)));
  function showFree(n, bytes) {
    const disk = targetDisk(n);
    if (disk) disk.unallocated_space = bytes;
    const span = byId('disk_' + n + '_bytes_free');
    if (span) {
      const [value, unit] = readable(Math.max(bytes, 0));
      span.textContent = fiveDigits(value) + ' ' + unit;
    }
  }
  // The missing amount of the space alert: the first unit whose value is
  // not above 1000.
  function missingAmount(bytes) {
    const units = ['KiB', 'MiB', 'GiB', 'TiB'];
    let value = bytes / 1024;
    let unit = 0;
    while (value > 1000 && unit < units.length - 1) {
      value /= 1024;
      unit += 1;
    }
    return [Number(Number(value).toPrecision(5)), units[unit]];
  }
  function writePlan() {
    byId('chozen_plan_data').textContent = JSON.stringify(CHOZEN_PLAN__);
    keep();
  }
  const keep = () => {
    if (typeof window.keepPageState === 'function') window.keepPageState();
  };

  // The running system's disk, outside the pre-installation environment.
  function holdsBootRoot(n) {
    if (!BOOT_ROOT) return false;
    const letter = String(BOOT_ROOT).split(':')[0].toUpperCase();
    if (!letter) return false;
    return ((DISKS__ && DISKS__.volumes) || []).some(
      (v) =>
        v.location === 'Disk ' + n &&
        String(v.name || '')
          .split(':')[0]
          .toUpperCase() === letter &&
        String(v.name || '').includes(':'),
    );
  }

  // --- native code's calls
  window.setBootRoot = function (root) {
    BOOT_ROOT = String(root);
    return true;
  };
  window.setLocalRestoreSourceDiskInfo = function (disk, volumeId) {
    local_restore_source_disk_number = Number(disk);
    local_restore_source_volume_id = String(volumeId);
    return true;
  };
  // The list item of an ad-hoc boot partition native code added; the next
  // accepted drop places it.
  window.appendEfiToObject = function (text) {
    let item = null;
    try {
      item = JSON.parse(String(text));
    } catch (e) {
      return false;
    }
    const li = document.createElement('li');
    li.id = String(item.id);
    li.textContent = String(item.body);
    li.style.color = ADHOC;
    li.className = 'adhoc-partition';
    PENDING_ADHOC_PARTITION = li;
    return true;
  };

  // A refused drop takes back the ad-hoc partition it asked for.
  function dropPendingAdhoc() {
    if (!PENDING_ADHOC_PARTITION) return Promise.resolve();
    const id = PENDING_ADHOC_PARTITION.id;
    PENDING_ADHOC_PARTITION = null;
    return call('dropAdhocPartition', id);
  }

  // --- the trees as first drawn, and the reset
  function registerZones() {
    dropZones = Array.from(byId('p3_dest_drop_zones').querySelectorAll('.dz_register'));
  }
  byId('p3_dnd_force_dz_register').addEventListener('click', () => {
    registerZones();
    DISKS__ = parse('json_disk_layouts');
    DISKS_READONLY__ = parse('json_disk_layouts');
    JOBS__ = parse('json_jobs_layouts');
    DROP_ZONES_RESET_SRC = byId('p3_dest_drop_zones').cloneNode(true);
    DRAG_TARGETS_RESET_SRC = byId('p3_content_review_tree').cloneNode(true);
    keep();
  });

  // --- the view as native code keeps it for a document made again
  // The trees as shown and as first drawn, the layouts' texts and the
  // mapping with what the checks above read. A drag under way, a selected
  // item and an ad-hoc partition asked for by a drop not yet accepted are
  // not part of it: they belong to the document that went.
  const TREES = ['p3_dest_drop_zones', 'p3_content_review_tree'];
  // Inline styles are markup the pages' policy refuses; they travel as
  // data and go back through the style object.
  function markupOf(root) {
    const copy = root.cloneNode(true);
    for (const e of copy.querySelectorAll('[style]')) {
      e.setAttribute('data-kept-style', e.style.cssText);
      e.removeAttribute('style');
    }
    return copy.innerHTML;
  }
  function nodesOf(markup) {
    const template = document.createElement('template');
    template.innerHTML = String(markup);
    for (const e of template.content.querySelectorAll('[data-kept-style]')) {
      e.style.cssText = e.getAttribute('data-kept-style');
      e.removeAttribute('data-kept-style');
      // Only a selection colours an item's background.
      e.style.backgroundColor = '';
    }
    return template.content;
  }
  window.DndMappingState = function () {
    if (!DROP_ZONES_RESET_SRC || !DRAG_TARGETS_RESET_SRC) return null;
    return {
      shown: TREES.map((id) => markupOf(byId(id))),
      drawn: [markupOf(DROP_ZONES_RESET_SRC), markupOf(DRAG_TARGETS_RESET_SRC)],
      texts: ['json_disk_layouts', 'json_jobs_layouts', 'chozen_plan_data'].map((id) => byId(id).textContent),
      plan: CHOZEN_PLAN__,
      disks: DISKS__,
      placed: placedAdhoc,
      bootRoot: BOOT_ROOT,
      sourceDisk: local_restore_source_disk_number,
      sourceVolume: local_restore_source_volume_id,
    };
  };
  window.DndMappingRestore = function (state) {
    ['json_disk_layouts', 'json_jobs_layouts', 'chozen_plan_data'].forEach((id, i) => {
      byId(id).textContent = state.texts[i];
    });
    TREES.forEach((id, i) => byId(id).replaceChildren(nodesOf(state.shown[i])));
    [DROP_ZONES_RESET_SRC, DRAG_TARGETS_RESET_SRC] = TREES.map((id, i) => {
      const holder = byId(id).cloneNode(false);
      holder.replaceChildren(nodesOf(state.drawn[i]));
      return holder;
    });
    CHOZEN_PLAN__ = state.plan;
    DISKS__ = state.disks;
    DISKS_READONLY__ = parse('json_disk_layouts');
    JOBS__ = parse('json_jobs_layouts');
    placedAdhoc = state.placed;
    BOOT_ROOT = state.bootRoot;
    local_restore_source_disk_number = state.sourceDisk;
    local_restore_source_volume_id = state.sourceVolume;
    PENDING_ADHOC_PARTITION = null;
    clearSelection();
    registerZones();
    return true;
  };

  function clearSelection() {
    if (CUR_SELECTED_DISK_OBJ) CUR_SELECTED_DISK_OBJ.style.backgroundColor = '';
    CUR_SELECTED_DISK_OBJ = null;
    byId('p3_disk_action_trash').hidden = true;
    byId('p3_disk_action').hidden = true;
  }

  window.DndMappingReset = function () {
    if (DROP_ZONES_RESET_SRC)
      byId('p3_dest_drop_zones').replaceChildren(...DROP_ZONES_RESET_SRC.cloneNode(true).childNodes);
    if (DRAG_TARGETS_RESET_SRC) {
      byId('p3_content_review_tree').replaceChildren(...DRAG_TARGETS_RESET_SRC.cloneNode(true).childNodes);
    }
    byId('chozen_plan_data').textContent = '';
    CHOZEN_PLAN__ = emptyPlan();
    PENDING_ADHOC_PARTITION = null;
    placedAdhoc = [];
    clearSelection();
    registerZones();
    DISKS__ = parse('json_disk_layouts');
    JOBS__ = parse('json_jobs_layouts');
    call('resetSelectedLayout');
    keep();
    return true;
  };
  byId('dnd_reset_trigger').addEventListener('click', () => window.DndMappingReset());

  // --- dragging
  let drag = null;
  const shadow = byId('p3_drag_shadow');
  window.setVolumeDragShadow = function (element) {
    shadow.className = 'drag-shadow volume';
    shadow.textContent = element.textContent;
  };
  window.setDiskDragShadow = function (element) {
    shadow.className = 'drag-shadow disk';
    shadow.textContent = element.textContent;
  };
  function placeShadow() {
    if (!drag) return;
    shadow.style.left = drag.x + 12 + 'px';
    shadow.style.top = drag.y + 8 + 'px';
  }
  window.dnd_dragObjectRegister = function (element, setShadow, event) {
    if (drag || !element || !element.classList.contains('drag-source')) return false;
    if (event && event.button !== undefined && event.button !== 0) return false;
    if (event) event.preventDefault(); // no text selection while dragging
    drag = { element: element, x: event ? event.clientX : 0, y: event ? event.clientY : 0 };
    if (typeof setShadow === 'function') setShadow(element);
    placeShadow();
    shadow.hidden = false;
    drag.timer = setInterval(placeShadow, 10);
    return true;
  };
  document.addEventListener('mousemove', (e) => {
    if (!drag) return;
    drag.x = e.clientX;
    drag.y = e.clientY;
  });
  function release() {
    if (!drag) return;
    clearInterval(drag.timer);
    shadow.hidden = true;
    drag = null;
  }
  document.addEventListener('mouseup', (e) => {
    if (!drag) return;
    const element = drag.element;
    const x = e.clientX;
    const y = e.clientY;
    release();
    const zone = dropZones.find((z) => {
      const r = z.getBoundingClientRect();
      return x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;
    });
    if (!zone) return;
    const n = diskNumberOf(zone.id);
    if (/^disk_\d+$/.test(element.id)) onDiskToDisk(diskNumberOf(element.id), n, element, zone);
    else onDropEventCB(element, n, zone);
  });
  // A drag that lost its mouseup (the pointer left the frame) ends.
  window.addEventListener('blur', release);

  // The copy a mapped item leaves behind: grey, no longer draggable.
  function greyCopy(element) {
    const copy = element.cloneNode(true);
    copy.classList.remove('drag-source');
    copy.removeAttribute('data-dxq-onmousedown');
    copy.style.color = GREY;
    return copy;
  }
  function movedCopy(element) {
    const copy = element.cloneNode(true);
    copy.id = element.id + '_moved';
    copy.classList.remove('drag-source');
    copy.removeAttribute('data-dxq-onmousedown');
    copy.style.color = MOVED;
    return copy;
  }

  // A partition of the job's layout matching a volume's first extent.
  function jobPartitionOf(volume) {
    const extent = volume.disk_extents && volume.disk_extents[0];
    if (!extent) return null;
    const disk = jobDisk(extent.disk_number);
    return (
      ((disk && disk.partitions) || []).find(
        (p) => p.start_offset === extent.start_offset && p.length === extent.length,
      ) || null
    );
  }
  const bootKind = (style) => (style === 'GPT' ? (p) => p.type === EFI_TYPE : (p) => p.boot === true);

  async function adhocRequest(style, n, sourceDisk, free) {
    if (!(await confirmOf(3402, 'No boot partition detected. Would you like to automatically add one?'))) return 0;
    const method = style === 'GPT' ? 'addAdhocEfiPartition' : 'addAdhocMbrPartition';
    const added = Number(await call(method, n, sourceDisk, free)) || 0;
    return added > 0 ? added : 0;
  }

  async function refuse() {
    await dropPendingAdhoc();
  }

  // A source volume dropped on destination disk n.
  async function onDropEventCB(element, n, zone) {
    const winpe = (await call('isWinPE')) === true;
    if (!winpe && holdsBootRoot(n)) {
      await alertOf(3362, 'Not permitted outside the WinPE environment.');
      return refuse();
    }
    const volume = jobVolume(element.id);
    const disk = targetDisk(n);
    const volumeStyle = volume && volume.partitionStyle === 'MBR' ? 'MBR' : 'GPT';
    const diskStyle = disk ? styleName(disk.style) : '???';
    const scheduled = scheduledFormat(n);
    // A disk without partitions takes the volume's style: it is formatted
    // with it below.
    const empty = disk && Number(disk.partitions_count) === 0;
    const compatible =
      volume && disk && (scheduled === null ? empty || diskStyle === volumeStyle : scheduled === volumeStyle);
    if (!compatible) {
      if (volume && disk && diskStyle !== volumeStyle) await alertFmt(3435, volumeStyle + ',' + diskStyle);
      else if (volume && disk && scheduled !== null) await alertFmt(3436, scheduled + ',' + volumeStyle);
      else await alertOf(3297, 'Error with drag operation');
      return refuse();
    }

    const style = scheduled || (empty ? volumeStyle : diskStyle);
    const isBoot = bootKind(style);
    let hasBoot = false;
    let hasWindows = volume.windows_disk === true;
    if (scheduled === null) {
      for (const p of disk.partitions || []) {
        if (!isBoot(p)) continue;
        const on = targetVolumes(n).find((v) => v.disk_extents[0].start_offset === p.start_offset);
        if (!on || !removed(n, elementIdOf(on.id))) hasBoot = true;
      }
      hasWindows =
        hasWindows || targetVolumes(n).some((v) => v.windows_disk === true && !removed(n, elementIdOf(v.id)));
    }
    for (const entry of CHOZEN_PLAN__.volume_add) {
      if (Number(entry.disk_num) !== n) continue;
      if (placedAdhoc.includes(entry.volume_guid)) {
        hasBoot = true;
        continue;
      }
      const mapped = jobVolume(entry.volume_guid);
      const mappedStyle = mapped && mapped.partitionStyle === 'MBR' ? 'MBR' : 'GPT';
      const partition = mapped && mappedStyle === style ? jobPartitionOf(mapped) : null;
      if (partition && isBoot(partition)) hasBoot = true;
    }
    const ownPartition = jobPartitionOf(volume);
    const selfBoot = ownPartition !== null && isBoot(ownPartition);

    let free = Number(disk.unallocated_space) || 0;
    if (!hasBoot && !selfBoot && hasWindows && winpe) {
      free -= await adhocRequest(style, n, volume.disk_extents[0].disk_number, free);
    }
    if (free - volume.size < 0) {
      const [amount, unit] = missingAmount(volume.size - free);
      await call('show_disk_space_needed_alert', n, amount, unit);
      return refuse();
    }

    // Accepted.
    element.replaceWith(greyCopy(element));
    if (PENDING_ADHOC_PARTITION) {
      zone.appendChild(PENDING_ADHOC_PARTITION);
      CHOZEN_PLAN__.volume_add.unshift({ disk_num: String(n), volume_guid: PENDING_ADHOC_PARTITION.id });
      placedAdhoc.push(PENDING_ADHOC_PARTITION.id);
      PENDING_ADHOC_PARTITION = null;
    }
    zone.appendChild(movedCopy(element));
    CHOZEN_PLAN__.volume_add.push({ disk_num: String(n), volume_guid: element.id });
    if (empty && scheduled === null) {
      CHOZEN_PLAN__.disk_format.push({ disk_num: String(n), init_type: volumeStyle === 'MBR' ? 0 : 1 });
    }
    showFree(n, free - volume.size);
    writePlan();
  }

  // Source disk s dropped on destination disk n.
  async function onDiskToDisk(s, n, element, zone) {
    if ((await call('isWinPE')) !== true) {
      await alertOf(3362, 'Not permitted outside the WinPE environment.');
      return refuse();
    }
    const whole = wholeDisk(n);
    let free = whole ? Number(whole.size) : 0;
    if (n === local_restore_source_disk_number) {
      await alertOf(
        3422,
        'To protect your data, the option to select the disk that contains the restore source has ' +
          'been disabled. ...',
      );
      return refuse();
    }
    const source = jobDisk(s);
    if (!source) {
      await alertOf(3434, "The restore source disk doesn't contain any valid partition objects.");
      return refuse();
    }
    const style = source.style === 0 ? 'MBR' : 'GPT';
    const hasBoot = (source.partitions || []).some(bootKind(style));
    const hasWindows = ((JOBS__ && JOBS__.volumes) || []).some(
      (v) => v.location === 'Disk ' + s && v.windows_disk === true,
    );
    if (!hasBoot && hasWindows) free -= await adhocRequest(style, n, s, free);
    if (free - source.size < 0) {
      const [amount, unit] = missingAmount(source.size - free);
      await call('show_disk_space_needed_alert', n, amount, unit);
      return refuse();
    }

    // Accepted: the source's list goes over, a grey copy stays.
    const list = element.closest('ul');
    const copy = list.cloneNode(true);
    copy.className = 'tree-root';
    for (const item of copy.querySelectorAll('li')) {
      item.classList.remove('drag-source');
      item.removeAttribute('data-dxq-onmousedown');
      item.style.color = GREY;
    }
    list.replaceWith(copy);
    Array.from(zone.children)
      .slice(1)
      .forEach((child) => child.remove());
    for (const item of Array.from(list.children)) {
      item.classList.remove('drag-source');
      item.removeAttribute('data-dxq-onmousedown');
      item.id = item.id + '_moved';
      item.style.color = MOVED;
      zone.appendChild(item);
    }
    if (PENDING_ADHOC_PARTITION) {
      zone.appendChild(PENDING_ADHOC_PARTITION);
      PENDING_ADHOC_PARTITION = null;
    }
    CHOZEN_PLAN__.disk_to_disk.push({ dest_disk_number: String(n), src_disk_number: String(s) });
    showFree(n, free - source.size);
    writePlan();
  }

  // --- deleting a destination volume, formatting a destination disk
  window.noShowDiskCtxMenu = function () {
    skipDiskMenu = true;
    return true;
  };
  function select(node) {
    clearSelection();
    CUR_SELECTED_DISK_OBJ = node;
    node.style.backgroundColor = SELECTED;
    byId('p3_disk_action_trash').hidden = false;
  }
  window.existingDiskCtxMenu = function (event, node) {
    if (skipDiskMenu) {
      skipDiskMenu = false;
      return false;
    }
    const n = diskNumberOf(node.id);
    if (n === local_restore_source_disk_number || holdsBootRoot(n)) return false;
    select(node);
    return true;
  };
  window.existingVolumeCtxMenu = function (event, node) {
    const zone = node.closest('.dz_register');
    if (!zone) return false;
    const n = diskNumberOf(zone.id);
    if (holdsBootRoot(n) || scheduledFormat(n) !== null || diskToDiskTarget(n)) return false;
    select(node);
    return true;
  };
  byId('p3_disk_action_trash').addEventListener('click', () => {
    const node = CUR_SELECTED_DISK_OBJ;
    if (!node) return;
    const disk = /^disk_object_\d+$/.test(node.id);
    byId('p3_disk_init_type_contain').hidden = !disk;
    call(disk ? 'setDiskActionDiskFormatHeader' : 'setDiskActionVolumeHeader', 'p3_disk_action_header');
    byId('p3_disk_action').hidden = false;
  });
  byId('p3_disk_action_reject').addEventListener('click', () => clearSelection());
  byId('p3_disk_action_confirm').addEventListener('click', async () => {
    const node = CUR_SELECTED_DISK_OBJ;
    if (!node) return;
    if (/^disk_object_\d+$/.test(node.id)) {
      const n = diskNumberOf(node.id);
      if (diskToDiskTarget(n) || n === local_restore_source_disk_number) {
        clearSelection();
        await alertOf(3004, 'Operation aborted!');
        return;
      }
      const style = byId('p3_disk_init_type').value === 'MBR' ? 'MBR' : 'GPT';
      const zone = node.closest('.dz_register');
      Array.from(zone.children)
        .slice(1)
        .forEach((item) => {
          item.style.color = GREY;
        });
      byId('disk_num_style_' + n).textContent = style;
      CHOZEN_PLAN__.disk_format.push({ disk_num: String(n), init_type: style === 'GPT' ? 1 : 0 });
      const whole = wholeDisk(n);
      showFree(n, whole ? Number(whole.size) : 0);
    } else {
      const zone = node.closest('.dz_register');
      const n = diskNumberOf(zone.id);
      // The volume the local restore source lies on never goes.
      if (node.id === local_restore_source_volume_id) {
        clearSelection();
        await alertOf(3004, 'Operation aborted!');
        return;
      }
      const disk = targetDisk(n);
      let gained = 0;
      if (disk && disk.style === 1) {
        const partition = (disk.partitions || []).find((p) => 'Volume' + p.guid === node.id);
        gained = partition ? Number(partition.length) : 0;
      } else {
        const volume = targetVolumes(n).find((v) => elementIdOf(v.id) === node.id);
        gained = volume ? Number(volume.size) : 0;
      }
      node.hidden = true;
      CHOZEN_PLAN__.volume_remove.push({ disk_num: String(n), volume_guid: node.id });
      showFree(n, (Number(disk && disk.unallocated_space) || 0) + gained);
    }
    clearSelection();
    writePlan();
  });
})();
