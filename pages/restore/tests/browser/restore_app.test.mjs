// The restore page inside dxq itself: the whole-application fixture runs
// the testbed's backup service, a simulated machine whose disks sgdisk and
// sfdisk partition, and dxq with its own navigator; Debian's chromium passes
// the licence gate, opens the restore page from the main menu and enters a
// restore key. The disk images' digests (sha256sum) are unchanged after
// phases 1 and 2.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { startApp, chromiumMissing } from '../../../../testbed/app_fixture.mjs';
import { until } from '../../../../testbed/until.mjs';

const missing = chromiumMissing();
if (missing) {
  console.log('skipped: ' + missing);
  process.exit(77);
}

const MiB = 1024 * 1024;
const GiB = 1024 * MiB;
const KEY = 'RK-APP-1';

function volume(disk, offset, size, { id, name = '', label = '', fs: fileSystem = 'NTFS' }) {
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
    partitionStyle: 'GPT',
    disk_extents: [{ disk_number: disk, start_offset: offset, length: size }],
  };
}
const layout = {
  backup_type: 1,
  physical_disks: [{ disk_number: 0, size: 256 * GiB, style: 1, partitions_count: 0, unallocated_space: 0 }],
  volumes: [
    volume(0, MiB, 100 * MiB, { id: '\\\\?\\Volume{aaaa0000-0000-0000-0000-000000000001}', label: 'EFI', fs: 'FAT32' }),
    volume(0, 101 * MiB, 123456789012, {
      id: '\\\\?\\Volume{bbbb0000-0000-0000-0000-000000000002}',
      name: 'C:\\',
      label: 'Windows <b>x</b>',
    }),
  ],
};
const scenario = [
  {
    op: 'add_token',
    token: KEY,
    device: {
      companyName: 'Acme & Sons',
      organizationName: 'Org <i>1</i>',
      deviceName: 'srv-01',
      deviceClass: 'WINDOWS',
      divisionUid: 'div-7',
      nodeId: 42,
    },
  },
  { op: 'add_plan', token: KEY, plan_id: 11, uid: 'uid-11', name: 'Local plan', destination: 'LOCAL' },
  { op: 'add_plan', token: KEY, plan_id: 12, uid: 'uid-12', name: 'Cloud plan', destination: 'CLOUD' },
  { op: 'add_plan', token: KEY, plan_id: 13, uid: 'uid-13', name: 'Lower plan', destination: 'local' },
  { op: 'add_plan', token: KEY, plan_id: 14, uid: 'uid-14', name: 'Hybrid plan', destination: 'HYBRID' },
  {
    op: 'add_job',
    plan_id: 11,
    job_id: 101,
    guid: 'job-no-files',
    status: 'COMPLETED',
    end_time: 1699990000,
    files_uploaded: 0,
    layout,
  },
  {
    op: 'add_job',
    plan_id: 11,
    job_id: 103,
    guid: 'job-good',
    status: 'COMPLETED',
    end_time: 1700000000,
    files_uploaded: 4,
    layout,
    files: [{ id: 1, revisionId: 7, name: 'disk0.vhdx', size: 4096 }],
  },
];

function digests(folder) {
  const out = {};
  for (const name of fs
    .readdirSync(folder)
    .filter((n) => n.endsWith('.img'))
    .sort()) {
    out[name] = execFileSync('sha256sum', [path.join(folder, name)])
      .toString()
      .split(' ')[0];
  }
  return out;
}

test('dxq: the main menu opens the restore page, whose key lists the device, its plans and the chosen point', async (t) => {
  const app = await startApp({
    scenario,
    viewport: { width: 1024, height: 576 },
    machine: {
      disks: [
        { number: 0, size: 128 * MiB },
        { number: 1, size: 64 * MiB },
      ],
      prepare: async (folder) => {
        execFileSync('sgdisk', [
          '-q',
          '-n',
          '1:2048:+32M',
          '-t',
          '1:ef00',
          '-n',
          '2:0:0',
          '-t',
          '2:0700',
          path.join(folder, 'disk0.img'),
        ]);
        execFileSync('sfdisk', ['-q', path.join(folder, 'disk1.img')], { input: 'label: dos\nstart=2048, type=7\n' });
      },
    },
  });
  t.after(() => app.stop());
  const before = digests(app.machineFolder);

  const page = await app.openRestorePage(KEY);
  await app.screenshot('restore_app_phase_1');
  await page.click('#p1_submit');

  await page.waitForFunction(() => !document.getElementById('phase_2_contain').hidden);
  await page.waitForFunction(() => document.querySelectorAll('#p2_bu_preview_tree li').length === 3);
  assert.equal(await page.textContent('#p2_company_val'), 'Acme & Sons');
  assert.equal(await page.textContent('#p2_org_val'), 'Org <i>1</i>');
  assert.deepEqual(
    await page.evaluate(() => Array.from(document.getElementById('plan_select_box').options).map((o) => o.text)),
    ['Local plan (L)', 'Cloud plan (C)', 'Lower plan (H)', 'Hybrid plan (H)'],
  );
  assert.deepEqual(
    await page.evaluate(() =>
      Array.from(document.getElementById('job_select_box').options).map((o) => [o.value, o.text, o.selected]),
    ),
    [['job-good', 'Completed on 2023/11/14 22:13:20 files: 4', true]],
  );
  assert.deepEqual(
    await page.evaluate(() =>
      Array.from(document.querySelectorAll('#p2_bu_preview_tree li')).map((li) => li.textContent),
    ),
    ['Disk0 (GPT) 256 GiB', ' EFI (FAT32 | 100 MiB)', 'C: Windows <b>x</b> (NTFS | 114.98 GiB)'],
  );
  await page.waitForFunction(() => !document.getElementById('p2_submit').disabled);
  await app.screenshot('restore_app_phase_2');

  const events = (await app.service({ op: 'record' })).events
    .map((e) => (e.side === 'rest' ? `${e.method} ${e.endpoint}` : e.method))
    // What runs beside the page on its own clock: the keep-alive, and the
    // connectivity and clock probes against the resources host.
    .filter((n) => !['PATCH keep-alive', 'GET resource', 'GET clock', 'GET component'].includes(n));
  const fromKey = events.slice(events.indexOf('GET plans'));
  assert.deepEqual(
    fromKey.filter((n) => n !== 'AuthenticateImageRestoreTool'),
    ['GET plans', 'GET plans', 'GetImageJobsWithData'],
  );
  assert.match(app.log(), /Skipping job:, \{[^\n]*"id":"job-no-files"/);
  assert.deepEqual(digests(app.machineFolder), before);
  // The key never reaches the log.
  assert.equal(app.log().includes(KEY), false);
});
