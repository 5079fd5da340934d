// Checks of downloaded images with tools that are not ours, for the tests
// of downloads and of restores from them: qemu-img reads each VHDX, the
// volume inside it is compared with the backed-up volume byte for byte, 7-Zip
// tests and unpacks an archive, and layout.json says which volumes it holds;
// diskStates shows that a machine's disk images were not written, and
// vhdxPlaces reads where a VHDX file keeps each disk byte.
//
//   import { checkDownloadFolder, unpackArchive } from '<source>/testbed/image_checks.mjs';
//   const found = checkDownloadFolder(folder, volumes, scratch);
//
// volumes: [{ guid, file }] the backed-up volumes (the partition GUID that
// names the volume's backed-up file, and a file of the volume's bytes, as
// the demo's source.volumes give them);
// scratch: a folder for the raw images, emptied again after each check.
// Every failure throws (an assertion or the tool's error).
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

function tool(program, args) {
  return execFileSync(program, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

// The partitions of a raw image as sfdisk reads them (bytes).
export function partitionsOf(image) {
  return JSON.parse(tool('sfdisk', ['--json', image])).partitiontable.partitions.map((p) => ({
    uuid: (p.uuid || '').toLowerCase(),
    start: p.start * 512,
    size: p.size * 512,
  }));
}

// One VHDX of the backed-up volume `volume`: qemu-img check finds no error,
// and the partition inside it (its table is the tool's own, with fresh
// GUIDs) holds the volume's bytes exactly.
export function checkVhdx(vhdx, volume, scratch) {
  const check = tool('qemu-img', ['check', '-f', 'vhdx', '--output', 'json', vhdx]);
  const report = JSON.parse(check);
  assert.equal(report['check-errors'], 0, `${vhdx}: ${check}`);
  assert.ok(!report.corruptions && !report.leaks, `${vhdx}: ${check}`);
  fs.mkdirSync(scratch, { recursive: true });
  const raw = path.join(scratch, `${path.basename(vhdx)}.raw`);
  try {
    tool('qemu-img', ['convert', '-f', 'vhdx', '-O', 'raw', vhdx, raw]);
    const size = fs.statSync(volume.file).size;
    const partitions = partitionsOf(raw).filter((p) => p.size === size);
    assert.equal(partitions.length, 1, `${vhdx}: no single partition of the volume's ${size} bytes`);
    tool('cmp', ['-n', String(size), '-i', `${partitions[0].start}:0`, raw, volume.file]);
  } finally {
    fs.rmSync(raw, { force: true });
  }
}

// A download folder: its layout.json and one VHDX per backed-up volume,
// named by the volume's file (its partition GUID, braced or not), each
// checked as above.
// Gives { layout, vhdx: [file names], volumes: [GUIDs of the volumes found] }.
export function checkDownloadFolder(folder, volumes, scratch) {
  const layout = JSON.parse(fs.readFileSync(path.join(folder, 'layout.json'), 'utf8'));
  const vhdx = fs
    .readdirSync(folder)
    .filter((n) => n.toLowerCase().endsWith('.vhdx'))
    .sort();
  assert.ok(vhdx.length > 0, `no VHDX in ${folder}`);
  const found = [];
  for (const name of vhdx) {
    // Named by the volume's GUID, braced as the backup names its file.
    const bare = name.toLowerCase().replace(/[{}]/g, '');
    const volume = volumes.find((v) => bare === `${v.guid.toLowerCase()}.vhdx`);
    assert.ok(volume, `${name} names no backed-up volume`);
    checkVhdx(path.join(folder, name), volume, scratch);
    found.push(volume.guid.toLowerCase());
  }
  return { layout, vhdx, volumes: found.sort() };
}

// 7-Zip tests the archive and unpacks it into a fresh folder of scratch;
// gives that folder.
export function unpackArchive(archive, scratch) {
  tool('7zz', ['t', archive]);
  const out = path.join(scratch, `${path.basename(archive)}.unpacked`);
  fs.rmSync(out, { recursive: true, force: true });
  tool('7zz', ['x', '-y', `-o${out}`, archive]);
  return out;
}

// The partition GUIDs that a layout's volumes name (lower case, no braces).
export function layoutVolumeGuids(layout) {
  const guids = [];
  for (const disk of layout.physical_disks || []) {
    for (const p of disk.partitions || []) if (p.guid) guids.push(p.guid.replace(/[{}]/g, '').toLowerCase());
  }
  return guids.sort();
}

// What each disk image of a machine folder holds, to show that nothing
// wrote to it: { 'diskN.img': { sha256, sgdisk } } with the image's SHA-256
// (sha256sum) and what `sgdisk -v` finds in its partition table (its report
// and exit status; sgdisk reads the image only).
export function diskStates(folder) {
  const states = {};
  for (const name of fs
    .readdirSync(folder)
    .filter((n) => /^disk\d+\.img$/.test(n))
    .sort()) {
    const image = path.join(folder, name);
    const sha256 = tool('sha256sum', [image]).split(' ')[0];
    const verify = spawnSync('sgdisk', ['-v', image], { encoding: 'utf8' });
    states[name] = { sha256, sgdisk: `${verify.stdout}${verify.stderr}exit ${verify.status}` };
  }
  return states;
}

// Where a VHDX file keeps the disk's bytes, read from the file's own
// tables as the VHDX format lays them out (qemu-img map gives no file
// offsets for VHDX): returns place(virtualOffset), the file offset of that
// disk byte, or null where the disk has no block in the file.
export function vhdxPlaces(vhdx) {
  const bytes = fs.readFileSync(vhdx);
  const guid = (at) => {
    const b = bytes.subarray(at, at + 16);
    const hex = (from, to, reverse) => {
      const part = [...b.subarray(from, to)];
      return (reverse ? part.reverse() : part).map((x) => x.toString(16).padStart(2, '0')).join('');
    };
    return `${hex(0, 4, true)}-${hex(4, 6, true)}-${hex(6, 8, true)}-${hex(8, 10)}-${hex(10, 16)}`;
  };
  // The region table (its first copy at 192 KiB).
  const table = 192 * 1024;
  assert.equal(bytes.toString('latin1', table, table + 4), 'regi', `${vhdx}: no region table`);
  const regions = {};
  for (let i = 0, count = bytes.readUInt32LE(table + 8); i < count; ++i) {
    const entry = table + 16 + 32 * i;
    regions[guid(entry)] = Number(bytes.readBigUInt64LE(entry + 16));
  }
  const bat = regions['2dc27766-f623-4200-9d64-115e9bfd4a08'];
  const metadata = regions['8b7ca206-4790-4b9a-b8fe-575f050f886e'];
  assert.ok(bat !== undefined && metadata !== undefined, `${vhdx}: no BAT or metadata region`);
  assert.equal(bytes.toString('latin1', metadata, metadata + 8), 'metadata', `${vhdx}: no metadata table`);
  const items = {};
  for (let i = 0, count = bytes.readUInt16LE(metadata + 10); i < count; ++i) {
    const entry = metadata + 32 + 32 * i;
    items[guid(entry)] = metadata + bytes.readUInt32LE(entry + 16);
  }
  const blockSize = bytes.readUInt32LE(items['caa16737-fa36-4d43-b3b6-33f0aa44e76b']);
  const sectorSize = bytes.readUInt32LE(items['8141bf1d-a96f-4709-ba47-f233a8faab5f']);
  // A sector-bitmap entry follows every chunk of payload entries.
  const chunk = (2 ** 23 * sectorSize) / blockSize;
  return (virtual) => {
    const block = Math.floor(virtual / blockSize);
    const entry = bytes.readBigUInt64LE(bat + 8 * (block + Math.floor(block / chunk)));
    const state = Number(entry & 7n);
    // Fully present (6) or partially present (7): the block is in the file.
    if (state !== 6 && state !== 7) return null;
    return Number(entry >> 20n) * 1024 * 1024 + (virtual % blockSize);
  };
}

// --- restored disks
//
//   const parts = checkRestoredDisk(image, source.image);   // sgdisk -v, blkid, sizes
//   equalPartition(image, parts[2], volume.file);           // cmp over one partition
//   const files = ntfsFiles(volumeImage);                   // ntfsls/ntfscat listing
//
// A restored disk's partitions are matched to the source disk's in table
// order: a disk-to-disk restore lays the volumes out in the order the
// backup's table had them.

// The probe of the file system at offset (blkid -p, low level, no cache):
// { TYPE, LABEL, ... } as blkid exports them.
export function probeVolume(image, offset) {
  const out = tool('blkid', ['-p', '-O', String(offset), '-o', 'export', image]);
  const tags = {};
  for (const line of out.split('\n')) {
    const at = line.indexOf('=');
    if (at > 0) tags[line.slice(0, at)] = line.slice(at + 1);
  }
  return tags;
}

// sgdisk's verification of a GPT disk image finds nothing to mend.
export function checkGptClean(image) {
  const out = tool('sgdisk', ['-v', image]);
  assert.match(out, /No problems found\./, `${image}: ${out}`);
}

// The restored disk against the source disk: a clean GPT, as many
// partitions, each of the same size, type and file system (type and label
// as blkid reads them) as its source. Gives the restored partitions
// ({uuid, start, size}, bytes).
export function checkRestoredDisk(image, sourceImage) {
  checkGptClean(image);
  const restored = partitionsOf(image);
  const source = partitionsOf(sourceImage);
  assert.equal(restored.length, source.length, `${image}: ${JSON.stringify(restored)}`);
  const types = (file) => JSON.parse(tool('sfdisk', ['--json', file])).partitiontable.partitions.map((p) => p.type);
  assert.deepEqual(types(image), types(sourceImage), `${image}: the partition types`);
  source.forEach((s, i) => {
    assert.equal(restored[i].size, s.size, `${image}: the size of partition ${i + 1}`);
    const want = probeVolume(sourceImage, s.start);
    const got = probeVolume(image, restored[i].start);
    assert.equal(got.TYPE, want.TYPE, `${image}: the file system of partition ${i + 1}`);
    assert.equal(got.LABEL, want.LABEL, `${image}: the label of partition ${i + 1}`);
  });
  return restored;
}

// The partition holds exactly the bytes of the volume file.
export function equalPartition(image, partition, volumeFile) {
  const size = fs.statSync(volumeFile).size;
  assert.equal(partition.size, size, `${image}: the partition at ${partition.start} is not the volume's size`);
  tool('cmp', ['-n', String(size), '-i', `${partition.start}:0`, image, volumeFile]);
}

// One partition of a disk image as a file of its own (sparse), for the
// tools that read a whole file only (fsck.fat, ntfsfix, ntfsls, ntfscat).
export function extractPartition(image, partition, file) {
  fs.rmSync(file, { force: true });
  tool('dd', [
    `if=${image}`,
    `of=${file}`,
    'bs=1M',
    `skip=${partition.start}`,
    `count=${partition.size}`,
    'iflag=skip_bytes,count_bytes',
    'conv=sparse',
    'status=none',
  ]);
  return file;
}

// fsck.fat in its read-only mode finds nothing wrong.
export function checkFat(volumeFile) {
  tool('fsck.fat', ['-n', volumeFile]);
}

// ntfsfix in its read-only mode finds nothing wrong.
export function checkNtfs(volumeFile) {
  const out = tool('ntfsfix', ['-n', volumeFile]);
  assert.match(out, /processed successfully/, `${volumeFile}: ${out}`);
}

// Every file of an NTFS volume image, as ntfsls lists them, with its bytes
// as ntfscat reads them: { '/Windows/win.ini': Buffer, ... }; folders map
// to null ('/ProgramData/Brennick/': null).
export function ntfsFiles(volumeFile) {
  const listing = tool('ntfsls', ['-F', '-R', volumeFile]);
  const files = {};
  let folder = null;
  for (const line of listing.split('\n')) {
    if (!line) continue;
    if (line.endsWith(':') && line.startsWith('/')) {
      folder = line.slice(0, -1).replace(/\/?$/, '/');
      continue;
    }
    if (folder === null || line === './' || line === '../') continue;
    const name = folder + line;
    files[name] = null;
  }
  for (const name of Object.keys(files)) {
    if (name.endsWith('/')) continue;
    files[name] = execFileSync('ntfscat', [volumeFile, name], {
      stdio: ['ignore', 'pipe', 'pipe'],
      maxBuffer: 256 * 1024 * 1024,
    });
  }
  return files;
}

// A restored Windows volume (a file of its own) against the backed-up one:
// ntfsfix -n finds nothing wrong; the management agent's two markers are
// new in its folder, written as the restore writes them, its database is
// gone, and every other file is as it was (ntfsls, ntfscat). machine: the
// restored-onto machine's identifier ("{uuid}", lower case), which differs
// from the backed-up machine's, so the agent is told to register again.
export function checkRestoredWindows(restoredFile, sourceFile, machine) {
  checkNtfs(restoredFile);
  const before = ntfsFiles(sourceFile);
  const after = ntfsFiles(restoredFile);
  const agent = '/ProgramData/PemvoRMMAgent/';
  const markers = Object.keys(after)
    .filter((n) => !(n in before))
    .sort();
  assert.deepEqual(markers, [`${agent}.forcedataresubmit`, `${agent}.registerflag`]);
  // The resubmission marker holds a time; the registration marker the raw
  // SHA-256 of the machine's identifier, written as text (LF as CR LF).
  assert.match(after[`${agent}.forcedataresubmit`].toString(), /^\d{4}-\d{2}-\d{2}/);
  const digest = crypto.createHash('sha256').update(machine).digest();
  const asText = Buffer.from([...digest].flatMap((b) => (b === 0x0a ? [0x0d, 0x0a] : [b])));
  assert.ok(after[`${agent}.registerflag`].equals(asText), after[`${agent}.registerflag`].toString('hex'));
  const gone = Object.keys(before).filter((n) => !(n in after));
  assert.deepEqual(gone, ['/ProgramData/Brennick/brennick.db']);
  for (const [name, bytes] of Object.entries(before)) {
    if (bytes === null || !(name in after)) continue;
    assert.ok(after[name] !== null && bytes.equals(after[name]), `${name} differs from the backed-up file`);
  }
}

// --- the service's record of a restore
//
//   await checkRestoreRecord((cmd) => demo.control(cmd), { since, planId,
//     restoreType: 'STREAMING', activities: ['..._STARTED', '..._COMPLETED'] });
//
// control sends one command to the testbed's backup service. A run
// registers two jobs (each PROCESSING at its start): the destructive
// phase's, whose document holds its deletions and formats, completed, and
// after them the restoration's actions, not begun (a kill in that phase
// resumes to a restored disk); then the restoration's, after the restore
// point's number was asked for, with no deletion or format. Both end
// COMPLETED; their updates go RUNNING first and COMPLETED last, and their
// documents name the plan and hold every action of their phase completed. activities: the
// activities sent since `since` (a sequence number of the service's
// record), in order. A restore from local files has no restore point on
// the service to number (jobNumbered false). earlier: guids of jobs an
// earlier run of the same plan registered, left out. Gives { destructive,
// restoration } (the job records).
const kDestructiveTypes = new Set([0, 2]); // DeleteVolume, FormatDisk
const kActionComplete = 5;
export async function checkRestoreRecord(
  control,
  { since, planId, restoreType, activities, jobNumbered = true, earlier = [] },
) {
  const { jobs } = await control({ op: 'restore_jobs' });
  const { updates } = await control({ op: 'restore_job_updates' });
  const { events } = await control({ op: 'record', since });
  const started = events.filter((e) => e.name === 'StartImageRestoreJob');
  assert.equal(started.length, 2, 'one job for each phase');
  // The restore point's number came from the service before the run.
  if (jobNumbered)
    assert.deepEqual(
      events.filter((e) => e.name === 'GetJobIdByGuid').map((e) => e.status),
      [0],
    );
  const ours = jobs.filter((j) => j.plan_id === planId && !earlier.includes(j.guid));
  const actions = (job) => (job.state ? JSON.parse(job.state).actions || [] : []);
  const destructive = ours.filter((j) => actions(j).length && kDestructiveTypes.has(actions(j)[0].type));
  const restoration = ours.filter((j) => actions(j).length && !actions(j).some((a) => kDestructiveTypes.has(a.type)));
  const summary = JSON.stringify(ours.map((j) => [j.guid, j.status, actions(j).map((a) => a.type)]));
  assert.equal(destructive.length, 1, summary);
  assert.equal(restoration.length, 1, summary);
  for (const job of [...destructive, ...restoration]) {
    assert.equal(job.status, 'COMPLETED', summary);
    assert.equal(job.restore_type, restoreType, summary);
    const statuses = updates.filter((u) => u.guid === job.guid).map((u) => u.status);
    assert.equal(statuses[0], 'RUNNING', JSON.stringify(statuses));
    assert.equal(statuses[statuses.length - 1], 'COMPLETED', JSON.stringify(statuses));
    assert.deepEqual(
      statuses.filter((x) => !['PROCESSING', 'RUNNING'].includes(x)),
      ['COMPLETED'],
      JSON.stringify(statuses),
    );
    const document = JSON.parse(job.state);
    assert.equal(document.plan_id, planId);
    const phase =
      job === destructive[0] ? document.actions.filter((a) => kDestructiveTypes.has(a.type)) : document.actions;
    for (const action of phase) assert.equal(action.action_state.step, kActionComplete, job.state);
    if (job === destructive[0]) {
      const rest = document.actions.slice(phase.length);
      assert.deepEqual(
        rest.map((a) => a.type),
        actions(restoration[0]).map((a) => a.type),
        'the destructive job goes on with the restoration',
      );
      for (const action of rest) assert.notEqual(action.action_state.step, kActionComplete, job.state);
    }
  }
  const sent = events.filter((e) => e.name === 'POST create-activity').map((e) => JSON.parse(e.body).activityStatus);
  assert.deepEqual(sent, activities);
  return { destructive: destructive[0], restoration: restoration[0] };
}

// The file offset of each blockSize block of the volume (size bytes) inside
// a downloaded VHDX, in its one partition of that size (as checkVhdx finds
// it); null for a block the file does not hold.
export function volumeBlockPlaces(vhdx, size, blockSize, scratch) {
  fs.mkdirSync(scratch, { recursive: true });
  const raw = path.join(scratch, `${path.basename(vhdx)}.table.raw`);
  let partitions;
  try {
    tool('qemu-img', ['convert', '-f', 'vhdx', '-O', 'raw', vhdx, raw]);
    partitions = partitionsOf(raw).filter((p) => p.size === size);
  } finally {
    fs.rmSync(raw, { force: true });
  }
  assert.equal(partitions.length, 1, `${vhdx}: no single partition of the volume's ${size} bytes`);
  const place = vhdxPlaces(vhdx);
  const places = [];
  for (let at = 0; at < size; at += blockSize) places.push(place(partitions[0].start + at));
  return places;
}
