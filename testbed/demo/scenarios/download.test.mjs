// Downloads through the whole tool on the demo, as a user makes them: the
// main menu's download link, the restore key the demo printed, D: from the
// folder picker, the cloud plan's job, once as a folder and once as a .pva
// archive. qemu-img and 7-Zip read the results; each volume inside equals
// the backed-up one byte for byte, and layout.json names the volumes chosen.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';

import { checkDownloadFolder, layoutVolumeGuids, unpackArchive } from '../../image_checks.mjs';
import {
  demoSession,
  downloadPhaseOne,
  downloadRun,
  madeOnD,
  scenariosMissing,
  shown,
  skipWithout,
  until,
} from './scenario_support.mjs';

skipWithout(scenariosMissing());

test('download to D: as a folder of VHDX files, then as a .pva archive', async (t) => {
  const s = await demoSession(t);
  const sourceGuids = s.demo.source.volumes.map((v) => v.guid.toLowerCase()).sort();
  const scratch = path.join(s.parent, 'scratch');

  let frame = await downloadPhaseOne(s, { archive: false });
  await downloadRun(s, frame, 'folder');
  const folders = madeOnD(s);
  t.diagnostic(`made on D: ${JSON.stringify(folders)}`);
  assert.equal(folders.length, 1, JSON.stringify(folders));
  assert.match(folders[0], /\.d$/);
  const folder = s.machine(path.join('volumes', 'd', folders[0]));
  const checked = checkDownloadFolder(folder, s.demo.source.volumes, scratch);
  assert.deepEqual(checked.volumes, sourceGuids);
  assert.deepEqual(layoutVolumeGuids(checked.layout), sourceGuids);

  await frame.click('#p3_done');
  await until(() => shown(s.pages, 103), 'the main menu again');
  frame = await downloadPhaseOne(s, { archive: true });
  await downloadRun(s, frame, 'pva');
  const archives = madeOnD(s).filter((n) => n.endsWith('.pva'));
  assert.equal(archives.length, 1, JSON.stringify(madeOnD(s)));
  const unpacked = unpackArchive(s.machine(path.join('volumes', 'd', archives[0])), scratch);
  const inside = checkDownloadFolder(unpacked, s.demo.source.volumes, scratch);
  assert.deepEqual(inside.volumes, sourceGuids);
  assert.deepEqual(layoutVolumeGuids(inside.layout), sourceGuids);
});
