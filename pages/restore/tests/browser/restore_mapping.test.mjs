// The restore page's disk mapping view in Debian's chromium, driven by
// Playwright with real mouse presses, moves and releases: the trees and
// layouts native code draws from a backup job of the testbed's service and
// a simulated machine (disk images partitioned by sgdisk and sfdisk, one
// volume formatted by mkntfs), the refusals and acceptances of drops, the
// deletions and formats, the reset, and the open-file dialog of a local
// restore. Nothing reaches the disk images: their SHA-256 stay as they were.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import {
  answerBox,
  chooseForAction,
  chromiumPath,
  clickItem,
  comeBack,
  digests,
  drag,
  dst,
  items,
  phase3 as openPhase3,
  plan,
  screenshot,
  session,
  src,
  trashShown,
  until,
} from './restore_session.mjs';

if (!fs.existsSync(chromiumPath)) {
  console.log("skipped: the browser tests need Debian's chromium at " + chromiumPath + ' (scripts/setup installs it)');
  process.exit(77);
}

const MiB = 1024 * 1024;
const GiB = 1024 * MiB;
const KEY = 'RK-MAP-1';
const EFI_TYPE = '{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}';
const BASIC_TYPE = '{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}';

// --- this machine: disk 0 GPT (an EFI partition, an unmounted NTFS volume
// whose label holds markup, C:), disk 1 MBR (D: holding the local files,
// F:), disk 2 MBR (E:), disk 3 without partitions, disks 4 and 5 spanned by
// one volume.
function makeMachine(root, { winpe }) {
  const image = (n, size) => {
    const file = path.join(root, `disk${n}.img`);
    fs.writeFileSync(file, '');
    fs.truncateSync(file, size);
    return file;
  };
  const disk0 = image(0, 128 * MiB);
  execFileSync(
    'sgdisk',
    [
      '-n',
      '1:2048:+16M',
      '-t',
      '1:ef00',
      '-u',
      '1:0e0e0000-0000-4000-8000-000000000001',
      '-n',
      '2:0:+48M',
      '-t',
      '2:0700',
      '-u',
      '2:1a2b3c4d-0000-4000-8000-000000000002',
      '-n',
      '3:0:0',
      '-t',
      '3:0700',
      disk0,
    ],
    { stdio: 'ignore' },
  );
  const ntfs = path.join(root, 'ntfs.img');
  fs.writeFileSync(ntfs, '');
  fs.truncateSync(ntfs, 48 * MiB);
  execFileSync('mkntfs', ['-q', '-F', '-f', '-L', "Vol <b>'&", ntfs], { stdio: 'ignore' });
  execFileSync('dd', [`if=${ntfs}`, `of=${disk0}`, 'bs=512', 'seek=34816', 'conv=notrunc', 'status=none']);
  fs.rmSync(ntfs);
  execFileSync('sfdisk', ['-q', image(1, 64 * MiB)], {
    input: 'label: dos\nstart=2048, size=40000, type=7\nstart=43008, size=20000, type=7\n',
  });
  execFileSync('sfdisk', ['-q', image(2, 64 * MiB)], { input: 'label: dos\nstart=2048, size=40000, type=7\n' });
  image(3, 96 * MiB);
  image(4, 16 * MiB);
  image(5, 16 * MiB);
  const backups = path.join(root, 'volumes', 'd', 'Backups');
  fs.mkdirSync(backups, { recursive: true });
  for (const name of ['layout.json', 'a.vhdx', 'b.vhdx', 'x.pva', 'y.pva', 'notes.txt']) {
    fs.writeFileSync(path.join(backups, name), name);
  }
  fs.mkdirSync(path.join(root, 'volumes', 'd', 'Other'));
  const state = {
    disks: [
      { number: 0, vendor: 'Ven<d>', product: "Disk 'A' & B" },
      { number: 1 },
      { number: 2 },
      { number: 3 },
      { number: 4 },
      { number: 5 },
    ],
    volumes: [
      { disk: 0, offset: 68157440, mount_paths: ['C:\\'] },
      { disk: 1, offset: MiB, mount_paths: ['D:\\'], folder: 'volumes/d' },
      { disk: 1, offset: 43008 * 512, mount_paths: ['F:\\'] },
      { disk: 2, offset: MiB, mount_paths: ['E:\\'] },
      {
        name: '\\\\?\\Volume{99990000-0000-0000-0000-000000000009}\\',
        label: 'Span',
        mount_paths: ['S:\\'],
        extents: [
          { disk: 4, offset: MiB, length: 8 * MiB },
          { disk: 5, offset: MiB, length: 8 * MiB },
        ],
      },
    ],
    windows_directory: 'C:\\Windows',
  };
  if (winpe) state.registry = { 'HKLM\\System\\ControlSet001\\Control\\MiniNT': {} };
  fs.writeFileSync(path.join(root, 'state.json'), JSON.stringify(state));
}

// --- the backup job: disk 0 GPT with its EFI partition and Windows, disk 1
// MBR with two small volumes and a large one, disk 2 GPT with Windows and
// no boot partition.
function volume(
  disk,
  offset,
  size,
  { id, name = '', label = '', fs: fileSystem = 'NTFS', style = 'GPT', windows = false },
) {
  return {
    id,
    name,
    label,
    size,
    file_system: fileSystem,
    serial_number: 0,
    fs_flags: 0,
    multipart: false,
    location: `Disk ${disk}`,
    partitionStyle: style,
    windows_disk: windows,
    disk_extents: [{ disk_number: disk, start_offset: offset, length: size }],
  };
}
function partition(style, number, offset, length, type, boot = false) {
  return {
    guid: style === 1 ? `{0000000${number}-1111-2222-3333-444444444444}` : '',
    name: '',
    start_offset: offset,
    length,
    style,
    type,
    boot,
    number,
    attributes: 0,
    recognized_partition: true,
    hidden_sectors: 0,
  };
}
const jobLayout = {
  backup_type: 1,
  physical_disks: [
    {
      disk_number: 0,
      size: 60 * MiB,
      style: 1,
      partitions_count: 2,
      unallocated_space: 0,
      partitions: [partition(1, 1, MiB, 10 * MiB, EFI_TYPE), partition(1, 2, 11 * MiB, 30 * MiB, BASIC_TYPE)],
    },
    {
      disk_number: 1,
      size: 200 * GiB,
      style: 0,
      partitions_count: 3,
      unallocated_space: 0,
      partitions: [
        partition(0, 1, MiB, 5 * MiB, '7', true),
        partition(0, 2, 6 * MiB, 2 * MiB, '7'),
        partition(0, 3, 8 * MiB, 150 * GiB, '7'),
      ],
    },
    {
      disk_number: 2,
      size: 40 * MiB,
      style: 1,
      partitions_count: 1,
      unallocated_space: 0,
      partitions: [partition(1, 1, MiB, 20 * MiB, BASIC_TYPE)],
    },
  ],
  volumes: [
    volume(0, MiB, 10 * MiB, { id: '\\\\?\\Volume{aaaa0000-0000-0000-0000-000000000001}', label: 'EFI', fs: 'FAT32' }),
    volume(0, 11 * MiB, 30 * MiB, {
      id: '\\\\?\\Volume{bbbb0000-0000-0000-0000-000000000002}',
      name: 'C:\\',
      label: "Win <b>x</b> & 'y'",
      windows: true,
    }),
    volume(1, MiB, 5 * MiB, {
      id: '\\\\?\\Volume{cccc0000-0000-0000-0000-000000000003}',
      name: "X'<&:\\",
      label: 'Small',
      style: 'MBR',
    }),
    volume(1, 6 * MiB, 2 * MiB, {
      id: '\\\\?\\Volume{dddd0000-0000-0000-0000-000000000004}',
      label: 'Tiny',
      style: 'MBR',
    }),
    volume(1, 8 * MiB, 150 * GiB, {
      id: '\\\\?\\Volume{eeee0000-0000-0000-0000-000000000005}',
      name: 'D:\\',
      label: 'Data',
      style: 'MBR',
    }),
    volume(2, MiB, 20 * MiB, {
      id: '\\\\?\\Volume{ffff0000-0000-0000-0000-000000000006}',
      name: 'W:\\',
      label: 'Windows',
      windows: true,
    }),
  ],
};
const scenario = [
  {
    op: 'add_token',
    token: KEY,
    device: { deviceName: 'srv-01', deviceClass: 'WINDOWS', divisionUid: 'div-7', nodeId: 42 },
  },
  { op: 'add_plan', token: KEY, plan_id: 11, uid: 'uid-11', name: 'Local plan', destination: 'LOCAL' },
  {
    op: 'add_job',
    plan_id: 11,
    job_id: 103,
    guid: 'job-good',
    status: 'COMPLETED',
    end_time: 1700000000,
    files_uploaded: 4,
    layout: jobLayout,
    files: [{ id: 1, revisionId: 7, name: 'disk0.vhdx', size: 4096 }],
  },
];

const vid = (letters) =>
  `Volume{${letters}0000-0000-0000-0000-00000000000${
    { aaaa: 1, bbbb: 2, cccc: 3, dddd: 4, eeee: 5, ffff: 6 }[letters]
  }}`;
// --- a session in phase 3
const phase3 = (t, { winpe, beforeSubmit }) =>
  openPhase3(t, { makeMachine: (root) => makeMachine(root, { winpe }), scenario, key: KEY, beforeSubmit });

test('the trees and layouts as drawn, outside the pre-installation environment: texts as text, sizes, disks left out', async (t) => {
  const s = await phase3(t, { winpe: false });
  const source = await items(s, 'p3_content_review_tree');
  assert.deepEqual(source, [
    ['disk_0', 'Disk0 (GPT) 60 MiB'],
    [vid('aaaa'), ' EFI (FAT32 | 10 MiB)'],
    [vid('bbbb'), "C: Win <b>x</b> & 'y' (NTFS | 30 MiB)"],
    ['disk_1', 'Disk1 (MBR) 200 GiB'],
    [vid('cccc'), "X'<&: Small (NTFS | 5 MiB)"],
    [vid('dddd'), ' Tiny (NTFS | 2 MiB)'],
    [vid('eeee'), 'D: Data (NTFS | 150 GiB)'],
    ['disk_2', 'Disk2 (GPT) 40 MiB'],
    [vid('ffff'), 'W: Windows (NTFS | 20 MiB)'],
  ]);
  const c = s.volumeOf('C:\\');
  const d = s.volumeOf('D:\\');
  const f = s.volumeOf('F:\\');
  const e = s.volumeOf('E:\\');
  const target = await items(s, 'p3_dest_drop_zones');
  assert.deepEqual(target, [
    ['disk_object_0', "Ven<d> Disk 'A' & BDisk0 (GPT) 128 MiB / 1.0161 MiB Available"],
    ['Volume{0e0e0000-0000-4000-8000-000000000001}', 'Volume{0e0e  ( | 16 MiB)'],
    ['Volume{1a2b3c4d-0000-4000-8000-000000000002}', "Volume{1a2b Vol <b>'& (NTFS | 48 MiB)"],
    [s.elementId(c), 'C: ( | 62.984 MiB)'],
    ['disk_object_1', 'Simulated DiskDisk1 (MBR) 64 MiB / 34.703 MiB Available'],
    [s.elementId(d), 'D: ( | 19.531 MiB)'],
    [s.elementId(f), 'F: ( | 9.7656 MiB)'],
    ['disk_object_2', 'Simulated DiskDisk2 (MBR) 64 MiB / 44.469 MiB Available'],
    [s.elementId(e), 'E: ( | 19.531 MiB)'],
    ['disk_object_3', 'Simulated DiskDisk3 (RAW) 96 MiB / 96 MiB Available'],
  ]);
  // "<br />" after the first disk's list only; the spanned disks 4 and 5
  // are left out.
  assert.deepEqual(
    await s.frame.evaluate(() =>
      Array.from(document.getElementById('p3_dest_drop_zones').children).map(
        (e) => e.localName + (e.id ? '#' + e.id : ''),
      ),
    ),
    ['ul#disk_0', 'br', 'ul#disk_1', 'ul#disk_2', 'ul#disk_3'],
  );
  // No text of the backup or the machine made an element.
  assert.deepEqual(
    await s.frame.evaluate(() =>
      Array.from(document.querySelectorAll('#p3_content_review_tree li *, #p3_dest_drop_zones li *'))
        .map((e) => e.localName)
        .filter((n) => n !== 'strong' && n !== 'span' && n !== 'br'),
    ),
    [],
  );
  // The layouts as text: the job's volumes (by the start of their extents,
  // as the page sorts them) and the machine's disks.
  const jobs = JSON.parse(await s.frame.textContent('#json_jobs_layouts'));
  assert.deepEqual(
    jobs.volumes.map((v) => v.label),
    ['EFI', 'Small', 'Windows', 'Tiny', 'Data', "Win <b>x</b> & 'y'"],
  );
  assert.deepEqual(
    s.layout.physical_disks.map((k) => k.disk_number),
    [0, 1, 2, 3, 4, 5],
  );
  assert.equal(await s.frame.textContent('#chozen_plan_data'), '');
  await screenshot(s.page, 'restore-phase-3.png');
  assert.deepEqual(digests(s.machine), s.before);
  assert.deepEqual(s.cspReports, []);
});

test('outside the pre-installation environment: refused drops, a drop on an empty disk, a format, a removal, the reset', async (t) => {
  const s = await phase3(t, { winpe: false });
  const firstDrawn = await s.frame.evaluate(() => [
    document.getElementById('p3_content_review_tree').innerHTML,
    document.getElementById('p3_dest_drop_zones').innerHTML,
  ]);
  const f = s.volumeOf('F:\\');

  // The running system's disk takes no drop and offers no trash.
  await drag(s, src(vid('aaaa')), '#p3_dest_drop_zones #disk_0');
  await answerBox(s.page, 'Not permitted outside the WinPE environment.');
  await clickItem(s, '#disk_object_0');
  assert.equal(await trashShown(s), false);
  await s.frame.click(dst(s.elementId(s.volumeOf('C:\\'))));
  assert.equal(await trashShown(s), false);
  // A whole disk: never outside it.
  await drag(s, src('disk_0'), '#p3_dest_drop_zones #disk_3');
  await answerBox(s.page, 'Not permitted outside the WinPE environment.');
  // A GPT volume onto an MBR disk.
  await drag(s, src(vid('aaaa')), '#p3_dest_drop_zones #disk_1');
  await answerBox(
    s.page,
    "The volume's partition style (GPT) does not match the partition style of the destination " + 'disk (MBR).',
  );
  // Larger than the free space: the missing amount, five digits.
  const free2 = s.layout.physical_disks.find((k) => k.disk_number === 2).unallocated_space;
  const missing = Number(((150 * GiB - free2) / GiB).toPrecision(5));
  await drag(s, src(vid('eeee')), '#p3_dest_drop_zones #disk_2');
  await answerBox(s.page, `Disk 2 Needs an additional ${missing} GiB`);
  assert.equal(await plan(s), null);

  // Onto a disk without partitions: the volume and a format of its style.
  await drag(s, src(vid('cccc')), '#p3_dest_drop_zones #disk_3');
  await s.frame.waitForFunction(() => (document.getElementById('chozen_plan_data')?.textContent ?? '') !== '');
  assert.deepEqual(await plan(s), {
    volume_remove: [],
    volume_add: [{ disk_num: '3', volume_guid: vid('cccc') }],
    disk_format: [{ disk_num: '3', init_type: 0 }],
    disk_to_disk: [],
  });
  assert.equal(await s.frame.textContent('#disk_3_bytes_free'), '91 MiB');
  assert.equal(
    await s.frame.evaluate(
      (id) => document.querySelector(`#p3_content_review_tree [id="${id}"]`).style.color,
      vid('cccc'),
    ),
    'rgb(207, 207, 207)',
  );
  assert.equal(
    await s.frame.evaluate((id) => document.getElementById(id).textContent, vid('cccc') + '_moved'),
    "X'<&: Small (NTFS | 5 MiB)",
  );
  // A mapped volume is dragged no more.
  await drag(s, src(vid('cccc')), '#p3_dest_drop_zones #disk_2');
  assert.equal((await plan(s)).volume_add.length, 1);

  // Disk 2 to be formatted as GPT: an MBR volume is refused with 3436.
  await chooseForAction(s, '#disk_object_2', 'GPT');
  assert.equal(await s.frame.textContent('#disk_num_style_2'), 'GPT');
  assert.equal(await s.frame.textContent('#disk_2_bytes_free'), '64 MiB');
  await drag(s, src(vid('dddd')), '#p3_dest_drop_zones #disk_2');
  await answerBox(
    s.page,
    "The destination disk is scheduled to be formatted as GPT, which does not match the volume's " +
      'partition style (MBR).',
  );
  // F: deleted: its space comes back.
  await chooseForAction(s, dst(s.elementId(f)));
  assert.equal(await s.frame.evaluate((id) => document.getElementById(id).hidden, s.elementId(f)), true);
  assert.equal(await s.frame.textContent('#disk_1_bytes_free'), '44.469 MiB');
  assert.deepEqual(await plan(s), {
    volume_remove: [{ disk_num: '1', volume_guid: s.elementId(f) }],
    volume_add: [{ disk_num: '3', volume_guid: vid('cccc') }],
    disk_format: [
      { disk_num: '3', init_type: 0 },
      { disk_num: '2', init_type: 1 },
    ],
    disk_to_disk: [],
  });
  await screenshot(s.page, 'restore-phase-3-mapped.png');

  await s.frame.click('#dnd_reset_trigger');
  assert.deepEqual(
    await s.frame.evaluate(() => [
      document.getElementById('p3_content_review_tree').innerHTML,
      document.getElementById('p3_dest_drop_zones').innerHTML,
    ]),
    firstDrawn,
  );
  assert.equal(await s.frame.textContent('#chozen_plan_data'), '');
  // Select with nothing mapped says what to do, and stays in phase 3.
  await s.frame.click('#p3_submit');
  await answerBox(s.page, 'Drag each backup volume or disk on the left onto a destination disk on the right.');
  assert.equal(await s.frame.evaluate(() => document.getElementById('phase_3_contain').hidden), false);
  // The trees work again after the reset.
  await drag(s, src(vid('dddd')), '#p3_dest_drop_zones #disk_2');
  await s.frame.waitForFunction(() => (document.getElementById('chozen_plan_data')?.textContent ?? '') !== '');
  assert.deepEqual((await plan(s)).volume_add, [{ disk_num: '2', volume_guid: vid('dddd') }]);
  assert.deepEqual(await s.program.send('boxes'), [
    'Not permitted outside the WinPE environment.',
    'Not permitted outside the WinPE environment.',
    "The volume's partition style (GPT) does not match the partition style of the destination disk (MBR).",
    `Disk 2 Needs an additional ${missing} GiB`,
    "The destination disk is scheduled to be formatted as GPT, which does not match the volume's partition style (MBR).",
    'Drag each backup volume or disk on the left onto a destination disk on the right.',
  ]);
  assert.deepEqual(digests(s.machine), s.before);
  assert.deepEqual(s.cspReports, []);
});

test("the pre-installation environment: the local source's disk and volume stay, a disk-to-disk target is not formatted", async (t) => {
  const s = await phase3(t, {
    winpe: true,
    beforeSubmit: (session) =>
      session.program.send('local_source', { folder: 'D:\\Backups', files: ['layout.json', 'a.vhdx'] }),
  });
  const d = s.elementId(s.volumeOf('D:\\'));
  const f = s.elementId(s.volumeOf('F:\\'));
  assert.equal(await s.frame.evaluate((id) => document.getElementById(id).style.color, d), 'rgb(207, 207, 207)');
  // No disk onto the source's disk.
  await drag(s, src('disk_0'), '#p3_dest_drop_zones #disk_1');
  await answerBox(
    s.page,
    'To protect your data, the option to select the disk that contains the restore source has been ' + 'disabled. ...',
  );
  // The disk offers no format; the source's volume is not deleted, the
  // disk's other volume is.
  await clickItem(s, '#disk_object_1');
  assert.equal(await trashShown(s), false);
  await chooseForAction(s, dst(d));
  await answerBox(s.page, 'Operation aborted!');
  assert.equal(await s.frame.evaluate((id) => document.getElementById(id).hidden, d), false);
  assert.equal(await plan(s), null);
  await chooseForAction(s, dst(f));
  assert.deepEqual((await plan(s)).volume_remove, [{ disk_num: '1', volume_guid: f }]);

  // A whole disk onto disk 3; formatting it then is refused.
  await drag(s, src('disk_0'), '#p3_dest_drop_zones #disk_3');
  await s.frame.waitForFunction(() =>
    document.getElementById('chozen_plan_data').textContent.includes('disk_to_disk":[{'),
  );
  assert.deepEqual((await plan(s)).disk_to_disk, [{ dest_disk_number: '3', src_disk_number: '0' }]);
  assert.deepEqual(
    (await items(s, 'p3_dest_drop_zones')).filter(([id]) => id.endsWith('_moved')).map(([id]) => id),
    ['disk_0_moved', vid('aaaa') + '_moved', vid('bbbb') + '_moved'],
  );
  assert.equal(await s.frame.textContent('#disk_3_bytes_free'), '36 MiB');
  await chooseForAction(s, '#disk_object_3', 'MBR');
  await answerBox(s.page, 'Operation aborted!');
  assert.equal((await plan(s)).disk_format.length, 0);
  // In the pre-installation environment the running system's disk is a
  // disk like any other; its unmounted volume is chosen as the mouse goes
  // down, before any release.
  await clickItem(s, '#disk_object_0');
  assert.equal(await trashShown(s), true);
  await s.frame.click('#p3_disk_action_trash');
  await s.frame.click('#p3_disk_action_reject');
  assert.equal(await trashShown(s), false);
  await s.frame.locator(dst('Volume{1a2b3c4d-0000-4000-8000-000000000002}')).scrollIntoViewIfNeeded();
  const unmounted = await s.frame.locator(dst('Volume{1a2b3c4d-0000-4000-8000-000000000002}')).boundingBox();
  await s.page.mouse.move(unmounted.x + 10, unmounted.y + unmounted.height / 2);
  await s.page.mouse.down();
  await s.frame.waitForFunction(() => !document.getElementById('p3_disk_action_trash').hidden);
  await s.page.mouse.up();
  assert.equal(
    await s.frame.evaluate(
      () => document.getElementById('Volume{1a2b3c4d-0000-4000-8000-000000000002}').style.backgroundColor,
    ),
    'rgb(204, 207, 255)',
  );
  assert.deepEqual(digests(s.machine), s.before);
  assert.deepEqual(s.cspReports, []);
});

test('the open-file dialog: drives and folders, relative names, the refusals, and an accepted choice without a key', async (t) => {
  const s = await session(t, { makeMachine: (root) => makeMachine(root, { winpe: true }), scenario });
  const before = digests(s.machine);
  await s.program.send('open');
  const frame = await s.frameOf(106);
  await frame.waitForFunction(() => document.getElementById('p1_submit')?.textContent === 'Select');
  await frame.fill('#restore_key', KEY);
  await frame.selectOption('#restore_source', 'nas');

  async function choose(names) {
    await frame.selectOption('#restore_source_local', 'browse');
    const dialog = await s.frameOf(178);
    await dialog.waitForSelector('#fp_tree .node');
    assert.equal(await dialog.textContent('#fp_submit'), 'Select');
    assert.deepEqual(await dialog.$$eval('#fp_tree > .node > .name', (l) => l.map((e) => e.textContent)), [
      'C:',
      'D:',
      'E:',
      'F:',
      'S:',
    ]);
    assert.equal(await dialog.textContent('#fp_filter'), 'Image Archives files (*.pva; *.json; *.vhdx)');
    await dialog.click('#fp_tree .node[data-name="D:"] > .name');
    await dialog.waitForSelector('.node[data-name="Backups"]');
    await dialog.click('.node[data-name="Backups"] > .name');
    await dialog.waitForSelector('#fp_files li[data-name="layout.json"]');
    assert.deepEqual(await dialog.$$eval('#fp_files li', (l) => l.map((e) => e.textContent)), [
      'a.vhdx',
      'b.vhdx',
      'layout.json',
      'x.pva',
      'y.pva',
    ]);
    for (const name of names) await dialog.click(`#fp_files li[data-name="${name}"]`);
    await dialog.click('#fp_submit');
    await until(async () => dialog.isDetached(), 'the dialog closed');
  }

  await choose(['x.pva', 'layout.json']);
  await answerBox(s.page, 'You may only select the PVA archive or the layout.json and one or more VHDX files.');
  await choose(['x.pva', 'y.pva']);
  await answerBox(s.page, 'You may only select the PVA archive or the layout.json and one or more VHDX files.');
  let members = await s.program.send('members');
  assert.deepEqual(members.local_image_files, []);
  assert.equal(members.archive_path, '');
  assert.equal(await s.program.send('key'), KEY);
  await choose(['a.vhdx']);
  await answerBox(
    s.page,
    'To use RAW VHDX files you must select at minimum the layout.json file and one or more vhdx ' + 'files.',
  );
  assert.equal(await frame.inputValue('#loc_select_val_nas_entry_txt'), '');
  assert.equal(await frame.inputValue('#restore_key'), KEY);

  await choose(['layout.json', 'a.vhdx', 'b.vhdx']);
  await frame.waitForFunction(() => document.getElementById('loc_select_val_nas_entry_txt').value !== '');
  assert.equal(await frame.inputValue('#loc_select_val_nas_entry_txt'), 'layout.json, a.vhdx, b.vhdx, ');
  members = await s.program.send('members');
  assert.deepEqual(members.local_image_files, ['layout.json', 'a.vhdx', 'b.vhdx']);
  assert.equal(members.local_folder, 'D:\\Backups');
  assert.equal(members.restore_token, '');
  assert.equal(await s.program.send('key'), '');
  assert.equal(await frame.inputValue('#restore_key'), '');

  await choose(['y.pva']);
  await frame.waitForFunction(() => document.getElementById('loc_select_val_nas_entry_txt').value.endsWith('y.pva'));
  members = await s.program.send('members');
  assert.equal(members.archive_path, 'D:\\Backups\\y.pva');
  assert.equal(members.local_folder, 'D:\\Backups');
  assert.deepEqual(members.local_image_files, ['D:\\Backups\\y.pva']);
  assert.equal(await frame.inputValue('#loc_select_val_nas_entry_txt'), 'D:\\Backups\\y.pva');
  await screenshot(s.page, 'restore-phase-1-local-files.png');
  assert.deepEqual(digests(s.machine), before);
  assert.deepEqual(s.cspReports, []);
});

test('a damaged or fake .pva: phase 1 says that the file is no backup archive', async (t) => {
  const s = await session(t, { makeMachine: (root) => makeMachine(root, { winpe: true }), scenario });
  const backups = path.join(s.machine, 'volumes', 'd', 'Backups');
  await s.program.send('open');
  const frame = await s.frameOf(106);
  await frame.waitForFunction(() => document.getElementById('p1_submit')?.textContent === 'Select');
  await frame.selectOption('#restore_source', 'nas');
  await frame.selectOption('#restore_source_local', 'browse');
  const dialog = await s.frameOf(178);
  await dialog.waitForSelector('#fp_tree .node');
  await dialog.click('#fp_tree .node[data-name="D:"] > .name');
  await dialog.waitForSelector('.node[data-name="Backups"]');
  await dialog.click('.node[data-name="Backups"] > .name');
  await dialog.waitForSelector('#fp_files li[data-name="x.pva"]');
  await dialog.click('#fp_files li[data-name="x.pva"]');
  await dialog.click('#fp_submit');
  await until(async () => dialog.isDetached(), 'the dialog closed');
  await frame.waitForFunction(() => document.getElementById('loc_select_val_nas_entry_txt').value.endsWith('x.pva'));

  await frame.click('#p1_submit');
  const damaged = 'The file is damaged or is not a backup archive. Choose another .pva file.';
  await frame.waitForFunction((text) => document.getElementById('p1_status_msg')?.textContent === text, damaged);
  await frame.waitForFunction(() => !document.getElementById('p1_submit').disabled);
  assert.equal((await s.program.send('members')).exchange_phase, 0);
  // The file stays as it was, and its unpack leaves nothing behind.
  assert.equal(fs.readFileSync(path.join(backups, 'x.pva'), 'utf8'), 'x.pva');
  assert.equal(fs.existsSync(path.join(backups, 'pva_restore_tmp')), false);
  await screenshot(s.page, 'restore-phase-1-damaged-archive.png');

  // A browser that comes back finds phase 1 as it was: the local source,
  // the chosen file and the reason.
  await comeBack(s);
  const phase1 = () =>
    s.frame.evaluate(() => ({
      shown: ['phase_1_contain', 'restore_key_contain', 'restore_nas_contain', 'loc_select_val_nas_entry_txt_contain']
        .filter((id) => !document.getElementById(id).hidden)
        .join(' '),
      source: document.getElementById('restore_source').value,
      file: document.getElementById('loc_select_val_nas_entry_txt').value,
      status: document.getElementById('p1_status_msg').textContent,
    }));
  const wanted = {
    shown: 'phase_1_contain restore_nas_contain loc_select_val_nas_entry_txt_contain',
    source: 'nas',
    file: 'D:\\Backups\\x.pva',
    status: damaged,
  };
  await until(async () => JSON.stringify(await phase1()) === JSON.stringify(wanted), 'phase 1 as it was');
  assert.deepEqual(await phase1(), wanted);
  assert.deepEqual(s.cspReports, []);
});
