// The restore page's ad-hoc boot partitions and its review of phase 4 in
// Debian's chromium, with real mouse presses, moves and releases, in the
// pre-installation environment of a simulated machine: a Windows volume
// dropped on a disk that will have no boot partition asks for one, and the
// partition is placed first, refused for room, or taken back out of the
// job's layout with the drop that asked for it; "Clear Current Mappings"
// removes it. The review of a submitted mapping is kept as a screenshot,
// and nothing reaches a disk image through it, back to phase 3 and a second
// submission: sha256sum and sgdisk -v find every image as it was.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { isDeepStrictEqual } from 'node:util';

import {
  answerBox,
  chooseForAction,
  chromiumPath,
  comeBack,
  drag,
  dst,
  items,
  phase3,
  plan,
  screenshot,
  src,
  until,
} from './restore_session.mjs';
import { diskStates } from '../../../../testbed/image_checks.mjs';

if (!fs.existsSync(chromiumPath)) {
  console.log("skipped: the browser tests need Debian's chromium at " + chromiumPath + ' (scripts/setup installs it)');
  process.exit(77);
}

const MiB = 1024 * 1024;
const KEY = 'RK-ADHOC-1';
const BASIC_TYPE = '{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}';
const ASK = 'No boot partition detected. Would you like to automatically add one?';
const DATA_GUID = '3d3d0000-0000-4000-8000-000000000031';

// --- this machine, in the pre-installation environment: disks 0, 1 and 2
// empty (512, 150 and 110 MiB), disk 3 GPT (an EFI system partition and G:),
// disk 4 MBR (H:).
function makeMachine(root) {
  const image = (n, size) => {
    const file = path.join(root, `disk${n}.img`);
    fs.writeFileSync(file, '');
    fs.truncateSync(file, size);
    return file;
  };
  image(0, 512 * MiB);
  image(1, 150 * MiB);
  image(2, 110 * MiB);
  execFileSync(
    'sgdisk',
    [
      '-n',
      '1:2048:+16M',
      '-t',
      '1:ef00',
      '-u',
      '1:3d3d0000-0000-4000-8000-000000000030',
      '-n',
      `2:0:+40M`,
      '-t',
      '2:0700',
      '-u',
      `2:${DATA_GUID}`,
      image(3, 128 * MiB),
    ],
    { stdio: 'ignore' },
  );
  execFileSync('sfdisk', ['-q', image(4, 64 * MiB)], {
    input: 'label: dos\nlabel-id: 0x4d4dcafe\nstart=2048, size=40000, type=7\n',
  });
  const state = {
    disks: [0, 1, 2, 3, 4].map((number) => ({ number })),
    volumes: [
      { disk: 3, offset: 17 * MiB, mount_paths: ['G:\\'] },
      { disk: 4, offset: MiB, mount_paths: ['H:\\'] },
    ],
    // The volume GUID this machine keeps for H:.
    mbr_volume_guids: { '4d4dcafe:1048576': '4d4d0000-0000-4000-8000-000000000041' },
    windows_directory: 'X:\\Windows',
    registry: { 'HKLM\\System\\ControlSet001\\Control\\MiniNT': {} },
  };
  fs.writeFileSync(path.join(root, 'state.json'), JSON.stringify(state));
}

// --- the backup: disk 0 with a Windows volume only, disk 1 with another and
// a data volume; neither has a boot partition.
function volume(disk, offset, size, { id, name, label, windows }) {
  return {
    id,
    name,
    label,
    size,
    file_system: 'NTFS',
    serial_number: 0,
    fs_flags: 0,
    multipart: false,
    location: `Disk ${disk}`,
    partitionStyle: 'GPT',
    windows_disk: windows,
    disk_extents: [{ disk_number: disk, start_offset: offset, length: size }],
  };
}
function partition(number, offset, length) {
  return {
    guid: `{0000000${number}-1111-2222-3333-444444444444}`,
    name: '',
    start_offset: offset,
    length,
    style: 1,
    type: BASIC_TYPE,
    boot: false,
    number,
    attributes: 0,
    recognized_partition: true,
    hidden_sectors: 0,
  };
}
const vid = (letter) => `Volume{${letter.repeat(4)}0000-0000-0000-0000-000000000000}`;
const jobLayout = {
  backup_type: 1,
  physical_disks: [
    {
      disk_number: 0,
      size: 64 * MiB,
      style: 1,
      partitions_count: 1,
      unallocated_space: 0,
      partitions: [partition(1, MiB, 20 * MiB)],
    },
    {
      disk_number: 1,
      size: 64 * MiB,
      style: 1,
      partitions_count: 2,
      unallocated_space: 0,
      partitions: [partition(1, MiB, 30 * MiB), partition(2, 31 * MiB, 10 * MiB)],
    },
  ],
  volumes: [
    volume(0, MiB, 20 * MiB, { id: `\\\\?\\${vid('a')}`, name: 'C:\\', label: 'Win A', windows: true }),
    volume(1, MiB, 30 * MiB, { id: `\\\\?\\${vid('b')}`, name: 'W:\\', label: 'Win <b>B</b>', windows: true }),
    volume(1, 31 * MiB, 10 * MiB, { id: `\\\\?\\${vid('d')}`, name: 'D:\\', label: 'Data', windows: false }),
  ],
};

// The job's one file, read from the cloud: a restore plan entry encoded by
// protoc from the project's schema, not by our codec.
function restorePlanBase64() {
  const text =
    'virel_restore_plans { file_name: "disk0.vhdx" block_size: 4096 revision_size: 4096 node_s3_storage_path: "node/42/disk0" }\n';
  return execFileSync(
    process.env.DXQ_PROTOC,
    [
      '--encode=vrk.ImageRestorePlan',
      '-I',
      process.env.DXQ_PROTO_DIR,
      path.join(process.env.DXQ_PROTO_DIR, 'rest.proto'),
    ],
    { input: text },
  ).toString('base64');
}
const scenario = [
  {
    op: 'add_token',
    token: KEY,
    device: { deviceName: 'srv-02', deviceClass: 'WINDOWS', divisionUid: 'div-7', nodeId: 42 },
  },
  { op: 'add_plan', token: KEY, plan_id: 21, uid: 'uid-21', name: 'Cloud plan', destination: 'CLOUD' },
  {
    op: 'add_job',
    plan_id: 21,
    job_id: 201,
    guid: 'job-adhoc',
    status: 'COMPLETED',
    end_time: 1700000000,
    files_uploaded: 1,
    layout: jobLayout,
    files: [{ id: 1, revisionId: 7, name: 'disk0.vhdx', size: 4096 }],
    restore_plan_base64: restorePlanBase64(),
  },
];

const open = (t) => phase3(t, { makeMachine, scenario, key: KEY });
const zone = (n) => `#p3_dest_drop_zones #disk_${n}`;
// The source tree has a "disk_1" too.
const zoneItems = (s, n) =>
  s.frame.evaluate(
    (id) =>
      Array.from(document.querySelectorAll(`#p3_dest_drop_zones [id="${id}"] li`))
        .filter((li) => !li.hidden)
        .map((li) => [li.id, li.textContent, li.style.color]),
    `disk_${n}`,
  );
const trees = (s) =>
  s.frame.evaluate(() => [
    document.getElementById('p3_content_review_tree').innerHTML,
    document.getElementById('p3_dest_drop_zones').innerHTML,
  ]);
async function layoutBecomes(s, wanted, what) {
  await until(async () => isDeepStrictEqual(await s.program.send('job_layout'), wanted), what);
}
async function mapped(s, count) {
  await s.frame.waitForFunction((n) => {
    const text = document.getElementById('chozen_plan_data').textContent;
    return text !== '' && JSON.parse(text).volume_add.length === n;
  }, count);
  return plan(s);
}

// The review of phase 4: a line as its mark ("x" or "+") and its text
// after the mark.
const review = (s) =>
  s.frame.evaluate(() => {
    const root = document.getElementById('p4_review_and_confirm');
    return Array.from(root.querySelectorAll('strong, li, br')).map((e) => {
      if (e.localName === 'br') return 'br';
      if (e.localName === 'strong') return e.textContent;
      return (e.querySelector('.x-mark') ? 'x' : '+') + e.textContent.replace(/^\S+/, '');
    });
  });
// Select in phase 3, and the review it leads to.
async function submitted(s) {
  await s.frame.click('#p3_submit');
  await s.frame.waitForFunction(
    () => !document.getElementById('phase_4_contain').hidden && document.getElementById('phase_3_contain').hidden,
  );
  return review(s);
}

test('ad-hoc boot partitions: placed first, refused for room, taken back with a refused drop, gone with the reset', async (t) => {
  const s = await open(t);
  const firstDrawn = await trees(s);
  const original = await s.program.send('job_layout');
  assert.equal(original.physical_disks[1].partitions.length, 2);

  // Asked for and added, then the drop itself is refused for room (110 MiB
  // less 100 leaves 10 for 20): the partition leaves the job's layout again
  // and no later drop places its item.
  await drag(s, src(vid('a')), zone(2));
  await answerBox(s.page, ASK, 'Yes');
  await answerBox(s.page, 'Disk 2 Needs an additional 10 MiB');
  await layoutBecomes(s, original, 'the refused partition out of the job layout');
  assert.equal(await plan(s), null);
  await drag(s, src(vid('d')), zone(2));
  assert.deepEqual((await mapped(s, 1)).volume_add, [{ disk_num: '2', volume_guid: vid('d') }]);
  assert.deepEqual(
    (await zoneItems(s, 2)).map(([id]) => id),
    ['disk_object_2', vid('d') + '_moved'],
  );

  // 200 MiB asked with 150 free: the alert names the 50 MiB missing, the
  // request gives 0 and the drop goes on without a partition.
  await s.program.send('adhoc_size', { bytes: 200 * MiB });
  await drag(s, src(vid('a')), zone(1));
  await answerBox(s.page, ASK, 'Yes');
  await answerBox(s.page, 'Disk 1 Needs an additional 50 MiB');
  const afterRefusal = await mapped(s, 2);
  assert.deepEqual(afterRefusal.volume_add, [
    { disk_num: '2', volume_guid: vid('d') },
    { disk_num: '1', volume_guid: vid('a') },
  ]);
  assert.equal(await s.frame.textContent('#disk_1_bytes_free'), '130 MiB');
  assert.deepEqual(
    (await zoneItems(s, 1)).map(([id]) => id),
    ['disk_object_1', vid('a') + '_moved'],
  );
  assert.deepEqual(await s.program.send('job_layout'), original);

  // 100 MiB onto the empty 512 MiB disk: the partition's item, placed
  // first in the mapping, and the partition first on the job's disk 1.
  await s.program.send('adhoc_size', { bytes: 100 * MiB });
  await drag(s, src(vid('b')), zone(0));
  await answerBox(s.page, ASK, 'Yes');
  const placed = await mapped(s, 4);
  const adhocId = placed.volume_add[0].volume_guid;
  assert.match(adhocId, /^Volume\{[0-9a-f-]{36}\}$/);
  assert.deepEqual(placed.volume_add, [
    { disk_num: '0', volume_guid: adhocId },
    { disk_num: '2', volume_guid: vid('d') },
    { disk_num: '1', volume_guid: vid('a') },
    { disk_num: '0', volume_guid: vid('b') },
  ]);
  assert.deepEqual(placed.disk_format, [
    { disk_num: '2', init_type: 1 },
    { disk_num: '1', init_type: 1 },
    { disk_num: '0', init_type: 1 },
  ]);
  assert.deepEqual(await zoneItems(s, 0), [
    ['disk_object_0', 'Simulated DiskDisk0 (RAW) 512 MiB / 382 MiB Available', ''],
    [adhocId, 'EFI system partition (FAT32 | 100.00 MiB)', 'rgb(123, 210, 247)'],
    [vid('b') + '_moved', 'W: Win <b>B</b> (NTFS | 30 MiB)', 'rgb(0, 167, 241)'],
  ]);
  const withAdhoc = await s.program.send('job_layout');
  const disk1 = withAdhoc.physical_disks[1];
  assert.equal(disk1.partitions_count, 3);
  assert.deepEqual(
    disk1.partitions.map((p) => [p.name, p.start_offset, p.length]),
    [
      ['EFI system partition', 0, 100 * MiB],
      ['', MiB, 30 * MiB],
      ['', 31 * MiB, 10 * MiB],
    ],
  );
  assert.equal('Volume{' + disk1.partitions[0].guid + '}', adhocId);
  assert.equal(withAdhoc.volumes[0].id, `\\\\?\\${adhocId}`);
  assert.equal(withAdhoc.volumes[0].is_adhoc_partition, true);
  assert.deepEqual(withAdhoc.physical_disks[0], original.physical_disks[0]);
  await screenshot(s.page, 'restore-phase-3-adhoc.png');

  // "Clear Current Mappings": the trees as first drawn, the partition out
  // of the job's layout, nothing left pending for the next drop.
  await s.frame.click('#dnd_reset_trigger');
  assert.deepEqual(await trees(s), firstDrawn);
  assert.equal(await s.frame.textContent('#chozen_plan_data'), '');
  await layoutBecomes(s, original, 'the job layout as it came');
  await drag(s, src(vid('b')), zone(0));
  await answerBox(s.page, ASK, 'No');
  assert.deepEqual((await mapped(s, 1)).volume_add, [{ disk_num: '0', volume_guid: vid('b') }]);
  assert.deepEqual(
    (await zoneItems(s, 0)).map(([id]) => id),
    ['disk_object_0', vid('b') + '_moved'],
  );
  assert.deepEqual(await s.program.send('job_layout'), original);
  assert.deepEqual(s.cspReports, []);
});

test('the review of phase 4, and nothing written through it, back to phase 3 and a second submission', async (t) => {
  const s = await open(t);
  const before = diskStates(s.machine);
  assert.match(before['disk3.img'].sgdisk, /No problems found/);
  await s.frame.waitForFunction(() => !document.getElementById('p3_submit').disabled);

  // The ad-hoc partition and Windows onto disk 0, G: deleted on disk 3,
  // disk 4 to be formatted as GPT.
  await drag(s, src(vid('b')), zone(0));
  await answerBox(s.page, ASK, 'Yes');
  await mapped(s, 2);
  await chooseForAction(s, dst(`Volume{${DATA_GUID}}`));
  await chooseForAction(s, '#disk_object_4', 'GPT');
  const mapping = await s.frame.textContent('#chozen_plan_data');
  assert.equal(JSON.parse(mapping).volume_remove.length, 1);
  assert.equal(JSON.parse(mapping).disk_format.length, 2);

  const submit = () => submitted(s);
  const first = await submit();
  const adhocShort = JSON.parse(mapping).volume_add[0].volume_guid.slice(0, 11);
  assert.deepEqual(first, [
    'Disk0 (RAW) 512 MiB',
    `+  ${adhocShort}  (FAT32 | 100 MiB)`,
    '+ W: Volume{bbbb Win <b>B</b> (NTFS | 30 MiB)',
    'br',
    'Disk3 (GPT) 128 MiB',
    // The file systems' texts are empty: neither partition was formatted.
    'x G: Volume{3d3d  ( | 40 MiB)',
    'Disk4 (MBR) 64 MiB',
    'x H: Volume{4d4d  ( | 19.531 MiB)',
  ]);
  assert.equal(await s.frame.evaluate(() => document.getElementById('p4_confirm').disabled), true);
  assert.equal(await s.frame.textContent('#p4_device_val'), 'srv-02');
  await screenshot(s.page, 'restore-phase-4-review.png');
  assert.deepEqual(diskStates(s.machine), before);

  // Back to phase 3 with the mapping kept, submitted again: the same review.
  await s.frame.click('#p4_cancel');
  await s.frame.waitForFunction(
    () => !document.getElementById('phase_3_contain').hidden && document.getElementById('phase_4_contain').hidden,
  );
  assert.equal(await s.frame.textContent('#chozen_plan_data'), mapping);
  assert.deepEqual(diskStates(s.machine), before);
  assert.deepEqual(await submit(), first);
  assert.deepEqual(diskStates(s.machine), before);
  assert.deepEqual(await s.program.send('boxes'), [ASK]);
  assert.deepEqual(s.cspReports, []);
});

const shown = (s, id) => s.frame.evaluate((i) => !document.getElementById(i).hidden, id);
// The tool's own size dialog over the page, its proposal in.
async function sizeDialog(s) {
  const pattern = /\/res\/190$/;
  const dialog = await until(
    () => s.page.frames().find((f) => pattern.test(f.url()) && !f.isDetached()),
    'the size dialog',
  );
  await until(async () => (await dialog.inputValue('#adhoc_partition_size_val')) === '100', 'the proposal');
  return dialog;
}
async function answerSizeDialog(s) {
  const dialog = await sizeDialog(s);
  await dialog.click('#partition_manager_action_confirm');
}

// A browser that comes back before the run (the tab closed, the next
// address opened) finds phase 3 as the technician left it: the trees, the
// mapping and the job's layout, and Select builds the same plans as a
// mapping made without it. A drop whose size dialog was open when the
// browser went belonged to the document that went: the dialog comes back
// and takes its answer, the mapping stays as it was before that drop, and
// the drop is made again.
const comebacks = [
  { name: 'with the mapping made', dialog: false },
  { name: "while a drop's size dialog is open", dialog: true },
];
for (const c of comebacks) {
  test(`a browser that comes back in phase 3 ${c.name} finds the mapping, and Select builds the same plans`, async (t) => {
    const s = await open(t);
    await s.frame.waitForFunction(() => !document.getElementById('p3_submit').disabled);
    const original = await s.program.send('job_layout');
    const formats = (n) =>
      s.frame.waitForFunction((count) => {
        const text = document.getElementById('chozen_plan_data').textContent;
        return text !== '' && JSON.parse(text).disk_format.length === count;
      }, n);
    // The data volume onto disk 2, disk 4 to be formatted as GPT.
    const mapData = async () => {
      await drag(s, src(vid('d')), zone(2));
      await mapped(s, 1);
      await chooseForAction(s, '#disk_object_4', 'GPT');
      await formats(2);
    };
    // Windows B onto disk 0, with the ad-hoc partition it asks for.
    const mapWindows = async (dialog) => {
      await drag(s, src(vid('b')), zone(0));
      await answerBox(s.page, ASK, 'Yes');
      if (dialog) await answerSizeDialog(s);
      return mapped(s, 3);
    };
    const view = async () => ({
      trees: await trees(s),
      mapping: await s.frame.textContent('#chozen_plan_data'),
      layout: await s.program.send('job_layout'),
    });
    // The review, the count of actions and the partitions of the job's
    // layout, with the ad-hoc partition's GUID (new with every drop) named.
    const plans = async (mapping) => {
      const adhoc = mapping.volume_add[0].volume_guid.slice(0, 11);
      const lines = (await submitted(s)).map((line) => line.replace(adhoc, 'ADHOC'));
      const partitions = (await s.program.send('job_layout')).physical_disks.map((d) =>
        d.partitions.map((p) => [p.name, p.start_offset, p.length]),
      );
      return { lines, actions: await s.frame.textContent('#p4_total_progress_ops_2'), partitions };
    };

    // Without a reconnect, then cleared.
    await mapData();
    const expected = await plans(await mapWindows(false));
    assert.match(expected.lines.join('\n'), /ADHOC/);
    await s.frame.click('#p4_cancel');
    await s.frame.click('#dnd_reset_trigger');
    await layoutBecomes(s, original, 'the job layout as it came');

    await s.program.send('adhoc_dialog', { shown: c.dialog });
    await mapData();
    if (!c.dialog) {
      const mapping = await mapWindows(false);
      const before = await view();
      await comeBack(s);
      await until(() => shown(s, 'phase_3_contain'), 'phase 3 shown again');
      assert.deepEqual(await view(), before);
      assert.deepEqual(await plans(mapping), expected);
    } else {
      const before = await view();
      await drag(s, src(vid('b')), zone(0));
      await answerBox(s.page, ASK, 'Yes');
      await sizeDialog(s);
      await comeBack(s);
      await until(() => shown(s, 'phase_3_contain'), 'phase 3 shown again');
      assert.deepEqual(await view(), before);
      // The dialog is there again and takes its answer; the drop that asked
      // for it went with its document.
      await answerSizeDialog(s);
      await until(async () => s.page.frames().every((f) => !/\/res\/190$/.test(f.url()) || f.isDetached()), 'closed');
      assert.deepEqual(await view(), before);
      assert.deepEqual(await plans(await mapWindows(true)), expected);
    }
    assert.equal(await s.frame.evaluate(() => document.getElementById('p4_confirm').disabled), true);
    assert.deepEqual(s.cspReports, []);
  });
}
