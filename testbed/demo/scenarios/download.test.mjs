// Downloads through the whole tool on the demo, as a user makes them: the
// main menu's download link, the restore key the demo printed, D: from the
// folder picker, the cloud plan's job, once as a folder and once as a .pva
// archive; then to F:, an NTFS volume of a loop device the test made.
// qemu-img and 7-Zip read the results; each volume inside equals the
// backed-up one byte for byte, and layout.json names the volumes chosen;
// ntfsfix and ntfsls read the loop device's volume.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import {
  checkDownloadFolder,
  checkNtfs,
  extractPartition,
  layoutVolumeGuids,
  partitionsOf,
  unpackArchive,
} from '../../image_checks.mjs';
import {
  demoSession,
  downloadPhaseOne,
  downloadRun,
  madeOnD,
  ownLoopDevice,
  scenariosMissing,
  shown,
  skipWithout,
  tool,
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

test('download to F:, an NTFS volume of a loop device, as a folder of VHDX files', async (t) => {
  const MiB = 1024 * 1024;
  const part = { start: MiB, size: 1024 * MiB };
  // GPT with one partition, made on the image before it is attached.
  const loop = ownLoopDevice(t, part.start + part.size + MiB, (image) => {
    execFileSync('sfdisk', ['--quiet', image], {
      input: `label: gpt\nstart=${part.start / 512}, size=${part.size / 512}, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n`,
    });
  });
  if (!loop) return;
  // The volume's file system is made and mounted (ntfs-3g), as a
  // technician's target volume is, through a loop device of the test's own
  // over the partition's bytes; the tool sees it as F: on the device's
  // partition.
  const volume = loop.range(part.start, part.size);
  tool('mkntfs', ['-F', '-Q', '-q', '-L', 'LOOPDATA', '-s', '512', '-p', String(part.start / 512), volume]);
  let mountPoint = null;
  const s = await demoSession(t, {
    extraDisk: {
      device: loop.device,
      volumes: [{ offset: part.start, folder: 'volumes/f', label: 'LOOPDATA', mount_paths: ['F:\\'] }],
      prepare: (machine) => {
        mountPoint = path.join(machine, 'volumes', 'f');
        loop.mount(volume, mountPoint, 'ntfs-3g');
      },
    },
  });
  const sourceGuids = s.demo.source.volumes.map((v) => v.guid.toLowerCase()).sort();
  const frame = await downloadPhaseOne(s, { archive: false, drive: 'F:' });
  await downloadRun(s, frame, 'loop-folder');
  const made = fs.readdirSync(mountPoint).filter((n) => n.endsWith('.d'));
  assert.equal(made.length, 1, JSON.stringify(fs.readdirSync(mountPoint)));
  const scratch = path.join(s.parent, 'scratch');
  const checked = checkDownloadFolder(path.join(mountPoint, made[0]), s.demo.source.volumes, scratch);
  assert.deepEqual(checked.volumes, sourceGuids);
  assert.deepEqual(layoutVolumeGuids(checked.layout), sourceGuids);
  await frame.click('#p3_done');
  await until(() => shown(s.pages, 103), 'the main menu again');

  // Unmounted, the device's own sectors: the table as it was, a sound NTFS
  // holding the download.
  loop.unmount(mountPoint);
  assert.deepEqual(
    partitionsOf(loop.device).map((p) => [p.start, p.size]),
    [[part.start, part.size]],
  );
  const file = extractPartition(loop.device, part, path.join(s.parent, 'loop-volume.img'));
  checkNtfs(file);
  const listing = tool('ntfsls', ['-p', `/${made[0]}`, file]).toLowerCase();
  for (const guid of sourceGuids) assert.match(listing, new RegExp(`${guid}\\}?\\.vhdx$`, 'm'));
});
