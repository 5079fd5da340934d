// What every end-to-end scenario shares: the demo launcher started in a
// temporary folder as ./run starts it, Debian's headless chromium on the
// tool's page through the whole-application fixture's openPages, the
// licence accepted as a user accepts it, and after the scenario the process
// table checked for anything of the demo that is left.
//
//   const s = await demoSession(t, { desktop: true });
//   const menu = await s.pages.mainMenu();
//   ...
//   s.machine('volumes/d/ZuvirER_10.iso')      // a path in the machine folder
//   await s.store.holdBlocks(`${kCloudPrefix}/blocks/`)  // the object store's holds
//
// Screenshots and the tool's log go to DXQ_SCREENSHOTS (CTest sets it under
// the build tree).
// The environment CTest sets: DXQ_BUILD_DIR, DXQ_NODE_MODULES.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { chromiumPath, openPages } from '../../app_fixture.mjs';
import {
  checkFat,
  checkRestoreRecord,
  checkRestoredDisk,
  checkRestoredWindows,
  equalPartition,
  extractPartition,
} from '../../image_checks.mjs';
import { objectStoreFaults } from '../../object_store_faults.mjs';
import { markedProcesses } from '../child_processes.mjs';
import { kCloudPlan, kCloudPrefix, kDemoDevice, kSharePlan, startDemo } from '../demo.mjs';
import { until, untilDisplayed } from '../../until.mjs';

export { until };

// Why the scenarios cannot run here, or null: the caller exits with 77,
// CTest's skip code.
export function scenariosMissing() {
  if (!fs.existsSync(chromiumPath)) return `the scenarios need Debian's chromium at ${chromiumPath}`;
  for (const name of ['DXQ_BUILD_DIR', 'DXQ_NODE_MODULES']) {
    if (!process.env[name]) return `the scenarios need ${name}`;
  }
  return null;
}

export function skipWithout(reason) {
  if (!reason) return;
  console.log(`skipped: ${reason}`);
  process.exit(77);
}

// A Debian tool's standard output; a failure throws with its standard error.
export function tool(program, args, options = {}) {
  return execFileSync(program, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...options });
}

export function exitStatus(program, args) {
  return spawnSync(program, args, { stdio: 'ignore' }).status;
}

// The licence dialog over the main menu, its screenshot taken, then
// accepted (the fixture's acceptLicence); the main menu's frame.
export async function agreeLicence(pages) {
  const licence = await pages.waitFrame(181);
  await licence.waitForSelector('#eula_agree');
  await pages.textsFilled(licence);
  await pages.screenshot('licence');
  return pages.acceptLicence();
}

// Whether the page of that resource number is the one shown.
export function shown(pages, id) {
  return pages.page.isVisible(`iframe[src="/res/${id}"]`);
}

// The folder picker (176): opens each folder of the path in turn, from its
// drive ("D:" or "D:\\Drivers\\DemoNet"), then OK.
export async function pickFolder(pages, windowsPath) {
  const picker = await pages.waitFrame(176);
  const parts = windowsPath.replace(/\\+$/, '').split('\\');
  const names = () => picker.$$eval('#dp_tree .name', (all) => all.map((n) => n.textContent));
  for (const part of parts) {
    await until(async () => (await names()).includes(part), `${part} in the folder picker`);
    await picker
      .locator('#dp_tree .name', { hasText: new RegExp(`^${part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`) })
      .first()
      .click();
  }
  await picker.click('#dp_submit');
  await until(() => pages.frame(176) === null, 'the folder picker closed');
}

// A drag as a user's mouse makes it: a press on one element of the frame,
// moves across the page and a release over the other's lower edge (the
// page's own drag handling decides what the drop means).
export async function drag(pages, frame, from, to) {
  // Each tree scrolls on its own: both ends in view first.
  await frame.locator(from).scrollIntoViewIfNeeded();
  await frame.locator(to).scrollIntoViewIfNeeded();
  const a = await frame.locator(from).boundingBox();
  const b = await frame.locator(to).boundingBox();
  const mouse = pages.page.mouse;
  await mouse.move(a.x + 8, a.y + a.height / 2);
  await mouse.down();
  await mouse.move((a.x + b.x) / 2, (a.y + b.y) / 2, { steps: 4 });
  await mouse.move(b.x + b.width / 2, b.y + b.height - 3, { steps: 4 });
  await mouse.up();
}

// --- the cloud backup's blocks

// Every block object of the cloud plan's backup (made with the demo's
// cloudMetaVersion 2, which names each block object by the MD5 of its
// bytes) and where each of its copies lies: key -> [{ guid, index }], the
// volume's GUID in lower case and the block's index in its volume file.
export function cloudBlockKeys(volumes, blockSize) {
  const keys = new Map();
  for (const v of volumes) {
    const bytes = fs.readFileSync(v.file);
    for (let at = 0, index = 0; at < bytes.length; at += blockSize, ++index) {
      const md5 = crypto
        .createHash('md5')
        .update(bytes.subarray(at, at + blockSize))
        .digest('hex');
      const uuid = `${md5.slice(0, 8)}-${md5.slice(8, 12)}-${md5.slice(12, 16)}-${md5.slice(16, 20)}-${md5.slice(20)}`;
      const key = `${kCloudPrefix}/blocks/${uuid}.data`;
      if (!keys.has(key)) keys.set(key, []);
      keys.get(key).push({ guid: v.guid.toLowerCase(), index });
    }
  }
  return keys;
}

// --- a kill mid-volume and its resume

// mkbackup's block size, the demo's; the resume scenarios' tasks are as
// large, so that a stake moves block by block.
export const kBlock = 1024 * 1024;

// A demo session for a kill and its resume: the cloud backup's block
// objects named by their bytes' MD5 (cloudBlockKeys), tasks of one block,
// and the tool's state saved often; s.keys holds the block keys.
export async function resumeSession(t) {
  const s = await demoSession(t, {
    cloudMetaVersion: 2,
    toolSettings: {
      restore_state: { time_unit: 2, save_interval: 50, large_save_interval: 50, bytes_per_task: kBlock },
    },
  });
  s.keys = cloudBlockKeys(s.demo.source.volumes, kBlock);
  return s;
}

// The demo's cloud block keys (cloudBlockKeys) by volume, for a kill inside
// the Windows volume: the EFI volume's keys, the Windows volume's in their
// order (each at its first copy there) and the data volume's, the last two
// without a key the EFI volume shares.
export function blocksByVolume(volumes, keys) {
  const guidOf = (name) => volumes.find((v) => v.name === name).guid.toLowerCase();
  const [efi, windows, data] = ['efi', 'windows', 'data'].map(guidOf);
  const copiesIn = (guid) => (copies) => copies.some((at) => at.guid === guid);
  const efiKeys = new Set([...keys].filter(([, copies]) => copiesIn(efi)(copies)).map(([key]) => key));
  const outside = (guid) => [...keys].filter(([key, copies]) => !efiKeys.has(key) && copiesIn(guid)(copies));
  const firstIn = (copies) => copies.find((at) => at.guid === windows).index;
  return {
    guids: { efi, windows, data },
    efi: efiKeys,
    windows: outside(windows)
      .sort(([, a], [, b]) => firstIn(a) - firstIn(b))
      .map(([key]) => key),
    data: outside(data).map(([key]) => key),
  };
}

// Lets the EFI volume's blocks come whole and the Windows volume's first
// three one by one, a while apart, though the tool asks for several at once:
// it saves its state at a progress step once the save interval has passed,
// and a held request sends none. The rest of the Windows volume and the
// data volume wait until s.store.release().
export async function trickleIntoWindows(s, blocks) {
  assert.ok(blocks.windows.length > 4, `the Windows volume has data blocks to hold: ${blocks.windows.length}`);
  const held = [...new Set([...blocks.windows.slice(3), ...blocks.data])];
  const slow = blocks.windows.slice(0, 3).filter((key) => !held.includes(key));
  await s.store.holdKeys(held);
  await s.store.s3({
    op: 'inject',
    faults: slow.map((key, i) => ({ match: { operation: 'GetObject', key }, count: -1, delay_ms: 500 * (i + 1) })),
  });
}

// Kills the tool with SIGKILL and waits until the demo has started it again.
export async function killTheTool(s) {
  const restarts = s.demo.dxq.restarts;
  process.kill(s.demo.dxq.pid(), 'SIGKILL');
  await until(() => s.demo.dxq.restarts === restarts + 1, 'the demo starting the tool again');
}

// The tool started again after a kill, as a user meets it: the licence,
// then the main menu's resume button and its dialog, whose frame it returns
// with its texts filled.
export async function openResumeDialog(s) {
  const { pages } = s;
  await pages.reconnect();
  const menu = await pages.mainMenu();
  await agreeLicence(pages);
  await untilDisplayed(menu, 'resume_dialog_open_btn');
  await menu.click('#resume_dialog_open_btn');
  const dialog = await pages.waitFrame(195);
  await pages.textsFilled(dialog);
  return dialog;
}

// Whom the resume dialog says the shown job belongs to, once its record's
// own values are there (the count comes after the service's names), beside
// what the demo's service holds for the plan's job.
export async function resumeDialogOwner(s, dialog, planId) {
  await until(async () => (await dialog.textContent('#resume_count_ts_val')) !== '', "the record's values");
  const shown = {};
  for (const id of ['company', 'org', 'device', 'plan']) shown[id] = await dialog.textContent(`#resume_${id}_val`);
  const plan = s.demo.plans.find((p) => p.plan_id === planId);
  const expected = {
    company: kDemoDevice.companyName,
    org: kDemoDevice.organizationName,
    device: kDemoDevice.deviceName,
    plan: `${plan.name} (${plan.destination === 'CLOUD' ? 'C' : 'L'})`,
  };
  return { shown, expected };
}

// --- loop devices

// A loop device over an image of the test's own folder (size bytes, sparse;
// prepare(image) runs on the file before it is attached), or null after
// the test was skipped with the reason (failed when CI=true) on a machine
// that makes none. Everything it made goes when the test ends, also after a
// failed assertion: the mounts, then the range devices, then the device,
// then the folder. The result:
//   device           the loop device, e.g. /dev/loop3
//   image            the file behind it
//   range(o, n)      another loop device of the test's own over bytes o to
//                    o + n of the same image (a partition, to mount it)
//   partitions()     the kernel told of the device's partition table
//                    (partx -a: loop devices here scan none), its nodes
//                    ['/dev/loop3p1', ...]; null when the kernel made no
//                    node under /dev (no devtmpfs). Removed from the
//                    kernel at the end, before the device is detached
//   mount(dev, dir, type, {readOnly})  mounts dev on dir (made; type as
//                    mount -t takes it, or the kernel's guess; read-only
//                    when asked), unmounted at the end;
//   unmount(dir)     which the test may do earlier
export function ownLoopDevice(t, size, prepare = null) {
  const folder = fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), 'dxq-loop-'));
  const image = path.join(folder, 'disk.img');
  const made = { devices: [], mounts: [], partitioned: [] };
  const quiet = { stdio: ['ignore', 'pipe', 'pipe'] };
  const attach = (args) =>
    execFileSync('losetup', ['-f', '--show', ...args, image], { encoding: 'utf8', ...quiet }).trim();
  t.after(() => {
    for (const dir of made.mounts.reverse())
      spawnSync('umount', [dir], quiet).status && spawnSync('umount', ['-l', dir]);
    // A detach leaves partitions that partx added on a device without
    // partition scanning.
    for (const device of made.partitioned) spawnSync('partx', ['-d', device], quiet);
    for (const device of made.devices.reverse()) spawnSync('losetup', ['-d', device], quiet);
    fs.rmSync(folder, { recursive: true, force: true });
  });
  const fd = fs.openSync(image, 'w');
  fs.ftruncateSync(fd, size);
  fs.closeSync(fd);
  if (prepare) prepare(image);
  let device;
  try {
    device = attach([]);
  } catch (error) {
    const reason = `no loop device: ${String(error.stderr || error.message).trim()}`;
    assert.notEqual(process.env.CI, 'true', reason);
    t.skip(reason);
    return null;
  }
  made.devices.push(device);
  return {
    device,
    image,
    range(offset, length) {
      const part = attach(['-o', String(offset), '--sizelimit', String(length)]);
      made.devices.push(part);
      return part;
    },
    partitions() {
      made.partitioned.push(device);
      execFileSync('partx', ['-a', device], quiet);
      const numbers = execFileSync('partx', ['-g', '-o', 'NR', device], { encoding: 'utf8', ...quiet }).split(/\s+/);
      const nodes = numbers.filter(Boolean).map((n) => `${device}p${n}`);
      return nodes.every((node) => fs.existsSync(node) && fs.statSync(node).isBlockDevice()) ? nodes : null;
    },
    mount(dev, dir, type = null, { readOnly = false } = {}) {
      fs.mkdirSync(dir, { recursive: true });
      execFileSync('mount', [...(type ? ['-t', type] : []), ...(readOnly ? ['-o', 'ro'] : []), dev, dir], quiet);
      made.mounts.push(dir);
    },
    unmount(dir) {
      execFileSync('umount', [dir], quiet);
      made.mounts = made.mounts.filter((m) => m !== dir);
    },
  };
}

// --- downloads

// The download page from the main menu, its key and the drive (D: unless
// told) filled, the archive box and the check of the written files as asked, up to phase 2.
export async function downloadPhaseOne(s, { archive, validate = false, drive = 'D:' }) {
  const { pages } = s;
  const menu = await pages.mainMenu();
  await menu.click('#download_image_link');
  await until(() => shown(pages, 109), 'the download page');
  const frame = await pages.waitFrame(109);
  await frame.waitForSelector('#restore_key');
  await frame.fill('#restore_key', s.demo.key);
  await frame.click('#p1_dl_location_file_btn');
  await pickFolder(pages, drive);
  await until(async () => (await frame.inputValue('#p1_dl_location_file_selection_txt')) !== '', 'the chosen folder');
  if (archive) {
    await frame.check('#create_pva_checkbox');
    const question = await pages.box();
    await question.answer('Yes');
    await until(() => frame.isChecked('#create_pva_checkbox'), 'the archive box kept');
  }
  if (validate) {
    await frame.check('#compute_hash_validation_checkbox');
    const question = await pages.box();
    await question.answer('Yes');
    await until(() => frame.isChecked('#compute_hash_validation_checkbox'), 'the check kept');
  }
  await pages.screenshot(`download-${archive ? 'pva' : 'folder'}-phase-1`);
  await frame.click('#p1_submit');
  await until(() => frame.isVisible('#phase_2_contain'), 'phase 2');
  return frame;
}

// Phase 2 on the plan's job (the cloud plan's unless told), phase 3, the
// run to Done; the page stays on Done.
export async function downloadRun(s, frame, name, plan = kCloudPlan) {
  const { pages } = s;
  await until(async () => (await frame.$$eval('#plan_select_box option', (o) => o.length)) > 0, 'the plans');
  await frame.selectOption('#plan_select_box', String(plan));
  await until(async () => (await frame.$$eval('#job_select_box option', (o) => o.length)) > 0, 'the restore points');
  await until(async () => (await frame.$$eval('#p2_bu_preview_tree .volume_item', (o) => o.length)) > 0, 'the preview');
  await pages.screenshot(`download-${name}-phase-2`);
  await until(async () => !(await frame.isDisabled('#p2_submit')), 'phase 2 ready');
  await frame.click('#p2_submit');
  await until(() => frame.isVisible('#phase_3_contain'), 'phase 3');
  await pages.screenshot(`download-${name}-phase-3`);
  // Download is enabled once the restore point's backup files are collected.
  await until(async () => !(await frame.isDisabled('#p3_submit')), 'the backup files');
  await frame.click('#p3_submit');
  await until(() => frame.isVisible('#p3_done'), 'the end of the download', 240000);
  await pages.screenshot(`download-${name}-done`);
  return frame;
}

// The folders and files downloads made on D: (its driver folder aside).
export function madeOnD(s) {
  return fs
    .readdirSync(s.machine(path.join('volumes', 'd')))
    .filter((n) => n !== 'Drivers')
    .sort();
}

// The cloud plan's job downloaded to D: from the main menu, as a folder or
// as a .pva archive, back on the main menu; the name the download added
// on D:.
export async function downloadToD(s, { archive }) {
  const before = madeOnD(s);
  const frame = await downloadPhaseOne(s, { archive });
  await downloadRun(s, frame, archive ? 'pva' : 'folder');
  await frame.click('#p3_done');
  await until(() => shown(s.pages, 103), 'the main menu again');
  const added = madeOnD(s).filter((n) => !before.includes(n) && (archive ? n.endsWith('.pva') : !n.endsWith('.pva')));
  assert.equal(added.length, 1, `made on D: ${JSON.stringify(madeOnD(s))}`);
  return added[0];
}

// --- restores

// The restore page from the main menu's pre-installation tile, in phase 1.
export async function openRestorePage(s) {
  const { pages } = s;
  const menu = await pages.mainMenu();
  await until(() => menu.isVisible('#tile_restore_pe'), 'the pre-installation tiles');
  await menu.click('#tile_restore_pe');
  await until(() => shown(pages, 106), 'the restore page');
  const frame = await pages.waitFrame(106);
  await frame.waitForFunction(() => document.getElementById('p1_submit').textContent === 'Select');
  return frame;
}

// The restore page from the main menu to phase 2 with the demo's restore
// key: the device, its company and office, and both plans, the cloud
// plan's first.
export async function restoreKeyToPhaseTwo(s) {
  const frame = await openRestorePage(s);
  await frame.fill('#restore_key', s.demo.key);
  await s.pages.screenshot('restore-phase-1');
  await frame.click('#p1_submit');
  await until(() => frame.isVisible('#phase_2_contain'), 'phase 2');
  await until(async () => (await frame.textContent('#p2_device_val')) === 'DEMO-PC', 'the device');
  assert.equal(await frame.textContent('#p2_company_val'), 'Demo Company');
  assert.equal(await frame.textContent('#p2_org_val'), 'Demo Office');
  const plans = await frame.$$eval('#plan_select_box option', (all) => all.map((o) => Number(o.value)));
  assert.deepEqual(plans, [kCloudPlan, kSharePlan]);
  return frame;
}

// Phase 2 with the key, the cloud plan's job listed and its preview's four
// volumes shown: where a restore of the cloud plan goes on to its mapping.
export async function cloudJobPreviewed(s) {
  const frame = await restoreKeyToPhaseTwo(s);
  const job = s.demo.plans.find((p) => p.plan_id === kCloudPlan).job_guid;
  await until(
    async () => (await frame.$$eval('#job_select_box option', (all) => all.map((o) => o.value))).includes(job),
    "the cloud plan's job",
  );
  await until(async () => (await frame.$$eval('#p2_bu_preview_tree li', (l) => l.length)) === 4, 'the preview');
  return frame;
}

// Phase 1's local source: the open-file dialog (178) from "Browse ...",
// the folders of the Windows path opened in turn from its drive, then the
// files of `names` chosen there and Select.
export async function chooseLocalFiles(s, frame, windowsFolder, names) {
  const { pages } = s;
  await frame.selectOption('#restore_source', 'nas');
  await frame.selectOption('#restore_source_local', 'browse');
  const dialog = await pages.waitFrame(178);
  await dialog.waitForSelector('#fp_tree .node');
  let node = '#fp_tree';
  for (const part of windowsFolder.replace(/\\+$/, '').split('\\')) {
    node = `${node} .node[data-name="${part}"]`;
    await dialog.waitForSelector(node);
    await dialog.click(`${node} > .name`);
  }
  for (const name of names) {
    await dialog.waitForSelector(`#fp_files li[data-name="${name}"]`);
    await dialog.click(`#fp_files li[data-name="${name}"]`);
  }
  await dialog.click('#fp_submit');
  await until(() => pages.frame(178) === null, 'the open-file dialog closed');
  await until(async () => (await frame.inputValue('#loc_select_val_nas_entry_txt')) !== '', 'the chosen files shown');
}

// From phase 2 with its plan chosen: the backup's disk 0 dragged onto the
// machine's disk0, the review confirmed and the run begun. Gives the
// review's text.
export async function confirmDiskToDisk(s, frame, name) {
  const { pages } = s;
  await until(async () => !(await frame.isDisabled('#p2_submit')), 'phase 2 ready');
  await pages.screenshot(`restore-${name}-phase-2`);
  await frame.click('#p2_submit');
  await until(() => frame.isVisible('#phase_3_contain'), 'phase 3');
  await until(
    async () => (await frame.$$eval('#p3_content_review_tree [id="disk_0"]', (l) => l.length)) > 0,
    "the backup's tree",
  );
  await until(
    async () => (await frame.$$eval('#p3_dest_drop_zones [id="disk_0"]', (l) => l.length)) > 0,
    "the machine's tree",
  );
  await drag(pages, frame, '#p3_content_review_tree [id="disk_0"]', '#p3_dest_drop_zones [id="disk_0"]');
  await frame.waitForFunction(() =>
    document.getElementById('chozen_plan_data').textContent.includes('disk_to_disk":[{'),
  );
  await pages.screenshot(`restore-${name}-phase-3`);
  await until(async () => !(await frame.isDisabled('#p3_submit')), 'phase 3 ready');
  await frame.click('#p3_submit');
  await until(() => frame.isVisible('#p4_review_and_confirm_contain'), 'the review');
  const review = await frame.textContent('#p4_review_and_confirm');
  await pages.screenshot(`restore-${name}-review`);
  await frame.check('#p4_review_agree_chkbox');
  await until(async () => !(await frame.isDisabled('#p4_confirm')), 'Confirm enabled');
  await frame.click('#p4_confirm');
  const question = await pages.box();
  await question.answer('Yes');
  await until(() => frame.isVisible('#phase_4_exe_contain'), 'the run');
  return review;
}

// The run's end as the page shows it, which must have gone well: the total
// bar full and not red, no stop offered, every action begun, the log ending
// with the end of a plan and naming no failure. Gives the log's lines
// (blanks folded).
export async function checkRunWentWell(frame) {
  const ticker = await frame.$$eval('#p4_restore_msg_ticker p', (l) => l.map((p) => p.textContent));
  const lines = ticker.map((l) => l.replace(/\s+/g, ' ').trim());
  const bar = await frame.$eval('#p4_loading_bar_total_progress_move', (e) => [e.style.width, e.style.backgroundColor]);
  assert.deepEqual(
    bar.map((x, i) => (i === 1 ? x === 'red' : x)),
    ['100%', false],
    lines.join('\n'),
  );
  assert.equal(await frame.isVisible('#p4_abort'), false);
  // Done is there whole: the page's area hides what overflows it.
  const doneCut = await frame.$eval('#p4_done', (done) => {
    const [b, area] = [done, done.closest('main')].map((e) => e.getBoundingClientRect());
    return b.bottom > area.bottom || b.right > area.right;
  });
  assert.equal(doneCut, false, 'Done is cut off by the bottom of the page');
  assert.equal(
    await frame.textContent('#p4_total_progress_ops_1'),
    await frame.textContent('#p4_total_progress_ops_2'),
  );
  assert.equal(lines[lines.length - 1], 'Restore End', lines.join('\n'));
  assert.equal(lines.filter((l) => /Failed|aborted/.test(l)).length, 0, lines.join('\n'));
  return lines;
}

// From phase 2 with its plan chosen: confirmDiskToDisk, then the run to
// Done, which must have gone well with both plans ended. Gives the review's
// text and the execution log's lines.
export async function restoreDiskToDisk(s, frame, name) {
  const review = await confirmDiskToDisk(s, frame, name);
  await until(() => frame.isVisible('#p4_done'), 'the end of the restore', 240000);
  await s.pages.screenshot(`restore-${name}-done`);
  const lines = await checkRunWentWell(frame);
  assert.equal(lines.filter((l) => l === 'Restore End').length, 2, lines.join('\n'));
  return { review, lines };
}

// disk0 against the backup's disk, with tools that are not ours. The data
// volume no later step writes holds the source's bytes; the EFI volume
// holds the boot store the boot step wrote; the Windows volume holds the
// agent's markers and no database, every other file as it was.
export function checkRestoredMachine(s, scratch) {
  const { source } = s.demo;
  const image = s.disk0;
  const restored = checkRestoredDisk(image, source.image);
  const byName = Object.fromEntries(source.volumes.map((v, i) => [v.name, { volume: v, partition: restored[i] }]));
  equalPartition(image, byName.data.partition, byName.data.volume.file);

  fs.mkdirSync(scratch, { recursive: true });
  const efi = extractPartition(image, byName.efi.partition, path.join(scratch, 'efi.img'));
  checkFat(efi);
  const store = tool('mtype', ['-i', efi, '::EFI/Microsoft/Boot/BCD']);
  assert.match(store, /Windows Boot Manager/, store);
  assert.match(store, /\\EFI\\Microsoft\\Boot\\bootmgfw\.efi/, store);
  assert.match(store, /winload\.efi/, store);
  assert.ok(tool('mdir', ['-b', '-i', efi, '::EFI/Microsoft/Boot']).includes('bootmgfw.efi'));

  const windows = extractPartition(image, byName.windows.partition, path.join(scratch, 'windows.img'));
  checkRestoredWindows(
    windows,
    byName.windows.volume.file,
    `{${s.demo.machineState.firmware.system_uuid.toLowerCase()}}`,
  );
  fs.rmSync(scratch, { recursive: true, force: true });
}

// What a disk-to-disk restore onto disk0 must have left: disk0 as
// checkRestoredMachine checks it, and the service's record of the run as
// checkRestoreRecord checks it (record: its options, since, planId,
// restoreType, activities, ...). Gives the record's jobs.
export async function checkDiskZeroRestore(s, record) {
  checkRestoredMachine(s, path.join(s.parent, 'scratch'));
  return checkRestoreRecord((command) => s.demo.control(command), record);
}

// The demo in a fresh temporary folder with the tool's page open in
// chromium and the licence accepted. The test's end stops it (the browser,
// then the demo), checks that no process of the demo is left and removes
// the folder (close() does it earlier). options go to startDemo (desktop, ...).
export async function demoSession(t, options = {}) {
  const parent = fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), 'dxq-scenario-'));
  const folder = path.join(parent, 'demo');
  let demo = null;
  let pages = null;
  const artefacts = process.env.DXQ_SCREENSHOTS || path.join(parent, 'screenshots');
  let closed = null;
  const close = () => {
    if (!closed) closed = finish();
    return closed;
  };
  t.after(close);
  const finish = async () => {
    if (pages) await pages.close();
    let stopped = null;
    if (demo) stopped = await demo.stop();
    // The tool's log, its crash reports and the demo's logs beside the
    // screenshots, for a look after a failure.
    const name = t.name.replace(/[^A-Za-z0-9]+/g, '-');
    const bin = path.join(folder, 'bin');
    if (fs.existsSync(bin)) {
      fs.mkdirSync(artefacts, { recursive: true });
      const logs = fs
        .readdirSync(bin)
        .filter((n) => n.endsWith('.log'))
        .sort();
      fs.writeFileSync(
        path.join(artefacts, `${name}.log`),
        logs.map((n) => fs.readFileSync(path.join(bin, n), 'utf8')).join(''),
      );
    }
    // Standard error of every process the demo started.
    const logs = path.join(folder, 'logs');
    if (fs.existsSync(logs)) fs.cpSync(logs, path.join(artefacts, `${name}-logs`), { recursive: true });
    const crashes = path.join(folder, 'machine', 'crash');
    if (fs.existsSync(crashes)) {
      for (const dump of fs.readdirSync(crashes).filter((n) => /\.dmp(\.zip)?$/.test(n))) {
        fs.copyFileSync(path.join(crashes, dump), path.join(artefacts, `${name}-${dump}`));
      }
    }
    try {
      if (stopped) assert.deepEqual(stopped.leftovers, [], 'the final sweep had to end a process of the demo');
      assert.deepEqual(markedProcesses(folder), [], 'a process of the demo is left');
    } finally {
      fs.rmSync(parent, { recursive: true, force: true });
    }
  };
  demo = await startDemo({ folder, build: process.env.DXQ_BUILD_DIR, browser: 'none', ...options });
  const launchUrlFile = path.join(folder, 'launch-url');
  pages = await openPages({
    launchUrl: demo.address,
    readLaunchUrl: () => (fs.existsSync(launchUrlFile) && fs.readFileSync(launchUrlFile, 'utf8').trim()) || null,
    profile: path.join(parent, 'profile'),
    screenshots: artefacts,
  });
  await pages.mainMenu();
  await agreeLicence(pages);
  return {
    demo,
    pages,
    // The object store's holds (testbed/object_store_faults.mjs).
    store: objectStoreFaults((command) => demo.control(command)),
    // What the test's end does, earlier (a scenario that skips itself
    // calls it before it exits); safe to call twice.
    close,
    folder,
    parent,
    machine: (relative = '') => path.join(demo.machine, relative),
    // What holds disk0's sectors: the target device, or the image.
    disk0: options.targetDisk || path.join(demo.machine, 'disk0.img'),
    machineState: () => JSON.parse(fs.readFileSync(path.join(demo.machine, 'state.json'), 'utf8')),
    log: () => {
      const bin = path.join(folder, 'bin');
      return fs
        .readdirSync(bin)
        .filter((n) => n.endsWith('.log'))
        .sort()
        .map((n) => fs.readFileSync(path.join(bin, n), 'utf8'))
        .join('');
    },
  };
}
