// Downloads through the whole tool on the demo, as a user makes them: the
// main menu's download link, the restore key the demo printed, D: from the
// folder picker, the cloud plan's job, once as a folder and once as a .pva
// archive. qemu-img and 7-Zip read the results; each volume inside equals
// the backed-up one byte for byte, and layout.json names the volumes chosen.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { checkDownloadFolder, layoutVolumeGuids, unpackArchive } from '../../image_checks.mjs';
import { kCloudPlan } from '../demo.mjs';
import { demoSession, pickFolder, scenariosMissing, shown, skipWithout, until } from './scenario_support.mjs';

skipWithout(scenariosMissing());

// The download page from the main menu, its key and folder filled, the
// archive box as asked, up to phase 2.
async function phaseOne(s, { archive }) {
  const { pages } = s;
  const menu = await pages.mainMenu();
  await menu.click('#download_image_link');
  await until(() => shown(pages, 109), 'the download page');
  const frame = await pages.waitFrame(109);
  await frame.waitForSelector('#restore_key');
  await frame.fill('#restore_key', s.demo.key);
  await frame.click('#p1_dl_location_file_btn');
  await pickFolder(pages, 'D:');
  await until(async () => (await frame.inputValue('#p1_dl_location_file_selection_txt')) !== '', 'the chosen folder');
  if (archive) {
    await frame.check('#create_pva_checkbox');
    const question = await pages.box();
    await question.answer('Yes');
    await until(() => frame.isChecked('#create_pva_checkbox'), 'the archive box kept');
  }
  await pages.screenshot(`download-${archive ? 'pva' : 'folder'}-phase-1`);
  await frame.click('#p1_submit');
  await until(() => frame.isVisible('#phase_2_contain'), 'phase 2');
  return frame;
}

// Phase 2 on the cloud plan's job, phase 3, the run to Done.
async function run(s, frame, name) {
  const { pages } = s;
  await until(async () => (await frame.$$eval('#plan_select_box option', (o) => o.length)) > 0, 'the plans');
  await frame.selectOption('#plan_select_box', String(kCloudPlan));
  await until(async () => (await frame.$$eval('#job_select_box option', (o) => o.length)) > 0, 'the restore points');
  await until(async () => (await frame.$$eval('#p2_bu_preview_tree .volume_item', (o) => o.length)) > 0,
              'the preview');
  await pages.screenshot(`download-${name}-phase-2`);
  await until(async () => !(await frame.isDisabled('#p2_submit')), 'phase 2 ready');
  await frame.click('#p2_submit');
  await until(() => frame.isVisible('#phase_3_contain'), 'phase 3');
  await pages.screenshot(`download-${name}-phase-3`);
  await frame.click('#p3_submit');
  await until(() => frame.isVisible('#p3_done'), 'the end of the download', 240000);
  await pages.screenshot(`download-${name}-done`);
  return frame;
}

// The folders and files the download made on D:.
function made(s) {
  return fs.readdirSync(s.machine(path.join('volumes', 'd'))).filter((n) => n !== 'Drivers').sort();
}

test('download to D: as a folder of VHDX files, then as a .pva archive', async (t) => {
  const s = await demoSession(t);
  const sourceGuids = s.demo.source.volumes.map((v) => v.guid.toLowerCase()).sort();
  const scratch = path.join(s.parent, 'scratch');

  let frame = await phaseOne(s, { archive: false });
  await run(s, frame, 'folder');
  const folders = made(s);
  t.diagnostic(`made on D: ${JSON.stringify(folders)}`);
  assert.equal(folders.length, 1, JSON.stringify(folders));
  assert.match(folders[0], /\.d$/);
  const folder = s.machine(path.join('volumes', 'd', folders[0]));
  const checked = checkDownloadFolder(folder, s.demo.source.volumes, scratch);
  assert.deepEqual(checked.volumes, sourceGuids);
  assert.deepEqual(layoutVolumeGuids(checked.layout), sourceGuids);

  await frame.click('#p3_done');
  await until(() => shown(s.pages, 103), 'the main menu again');
  frame = await phaseOne(s, { archive: true });
  await run(s, frame, 'pva');
  const archives = made(s).filter((n) => n.endsWith('.pva'));
  assert.equal(archives.length, 1, JSON.stringify(made(s)));
  const unpacked = unpackArchive(s.machine(path.join('volumes', 'd', archives[0])), scratch);
  const inside = checkDownloadFolder(unpacked, s.demo.source.volumes, scratch);
  assert.deepEqual(inside.volumes, sourceGuids);
  assert.deepEqual(layoutVolumeGuids(inside.layout), sourceGuids);
});
