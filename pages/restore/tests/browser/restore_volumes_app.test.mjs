// A restore by volume mappings inside dxq itself, outside the
// pre-installation environment (the machine has no MiniNT key): the
// whole-application fixture with the testbed's backup service and object
// store, which holds a backup mkbackup made of the demo's Windows-like disk,
// and Debian's chromium dragging the backup's Windows and data volumes one
// by one onto the machine's empty disk with the mouse, then the review, the
// confirmation and the run to its end. The disk is checked with tools that
// are not ours (sgdisk -v, sfdisk, blkid, cmp, ntfsfix, ntfsls, ntfscat),
// and the service's record holds the job and its activities.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { startApp, chromiumMissing } from '../../../../testbed/app_fixture.mjs';
import { backupVolumes, demoTools, jobCommand, sourceLayout } from '../../../../testbed/demo/demo.mjs';
import { makeSourceDisk } from '../../../../testbed/demo/demo_disks.mjs';
import {
  checkGptClean,
  checkRestoreRecord,
  checkRestoredWindows,
  equalPartition,
  extractPartition,
  partitionsOf,
  probeVolume,
} from '../../../../testbed/image_checks.mjs';
import { until } from '../../../../testbed/until.mjs';

const missing =
  chromiumMissing() || (!process.env.DXQ_BUILD_DIR && "the test needs DXQ_BUILD_DIR (the testbed's tools)");
if (missing) {
  console.log('skipped: ' + missing);
  process.exit(77);
}

const MiB = 1024 * 1024;
const KEY = 'RK-VOLUMES-1';
const PLAN_ID = 31;
const JOB_ID = 310;
const BUCKET = 'volumes-bucket';
const REGION = 'us-east-1';
const PREFIX = 'volumes/division-3/3001/node';
const MACHINE_UUID = '4C4C4544-0031-4810-8051-C7C04F333331';
const ACTIVITY = 'BRENNICK_IMAGE_RESTORE_';

// A press on one element, moves across the page and a release over the
// other's lower edge.
async function drag(app, frame, from, to) {
  await frame.locator(from).scrollIntoViewIfNeeded();
  await frame.locator(to).scrollIntoViewIfNeeded();
  const a = await frame.locator(from).boundingBox();
  const b = await frame.locator(to).boundingBox();
  await app.page.mouse.move(a.x + 8, a.y + a.height / 2);
  await app.page.mouse.down();
  await app.page.mouse.move((a.x + b.x) / 2, (a.y + b.y) / 2, { steps: 4 });
  await app.page.mouse.move(b.x + b.width / 2, b.y + b.height - 3, { steps: 4 });
  await app.page.mouse.up();
}

// The demo's source disk, its layout and its backup in the object store's
// data folder, as one restore point of a cloud plan.
function backup(work) {
  const tools = demoTools(process.env.DXQ_BUILD_DIR);
  const folder = path.join(work, 'source');
  fs.mkdirSync(folder, { recursive: true });
  const source = makeSourceDisk(folder, tools);
  const layout = sourceLayout(tools, folder, source);
  const s3Data = path.join(work, 's3');
  fs.mkdirSync(s3Data);
  const made = backupVolumes(tools, source, {
    key: crypto.randomBytes(32).toString('hex'),
    seedBase: 21,
    manifests: path.join(work, 'manifests'),
    place: ['--s3-data', s3Data, '--bucket', BUCKET, '--region', REGION, '--prefix', PREFIX],
  });
  const jobGuid = crypto.randomUUID();
  const now = Math.floor(Date.now() / 1000);
  const scenario = [
    {
      op: 'add_token',
      token: KEY,
      device: {
        companyName: 'Volumes Co',
        organizationName: 'Branch',
        deviceName: 'WS-9',
        deviceClass: 'DESKTOP',
        divisionUid: 'division-3',
        nodeId: 3001,
      },
    },
    {
      op: 'add_plan',
      token: KEY,
      plan_id: PLAN_ID,
      uid: 'plan-uid-31',
      name: 'Nightly',
      type: 'IMAGE',
      destination: 'CLOUD',
    },
    {
      op: 'set_credentials',
      access_key_id: 'ASIAVOLUMES000000001',
      secret_access_key: 'volumes-'.padEnd(40, 'v'),
      session_token: 'VolumesSession',
      expires_in: 86400,
    },
    jobCommand({
      planId: PLAN_ID,
      jobId: JOB_ID,
      guid: jobGuid,
      name: 'Nightly',
      started: now - 3600,
      layout,
      backup: made,
    }),
  ];
  return { source, layout, s3Data, scenario, jobGuid };
}

test('dxq restores a cloud job by volume drops onto an empty disk outside the pre-installation environment', async (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'dxq-restore-volumes-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const { source, layout, s3Data, scenario, jobGuid } = backup(work);
  const windows = source.volumes.find((v) => v.name === 'windows');
  const data = source.volumes.find((v) => v.name === 'data');
  const app = await startApp({
    s3: true,
    s3Data,
    scenario,
    viewport: { width: 1024, height: 576 },
    // A running Windows desktop: no MiniNT key. disk0 is the empty target.
    machine: { disks: [{ number: 0, size: 256 * MiB }], state: { firmware: { system_uuid: MACHINE_UUID } } },
  });
  t.after(() => app.stop());

  const page = await app.openRestorePage(KEY);
  await page.click('#p1_submit');
  await page.waitForFunction((guid) => document.getElementById('job_select_box')?.value === guid, jobGuid);
  await page.waitForFunction(() => !document.getElementById('p2_submit').disabled);
  await page.click('#p2_submit');
  await page.waitForFunction(
    () =>
      !document.getElementById('phase_3_contain').hidden &&
      document.querySelectorAll('#p3_dest_drop_zones ul').length > 0,
  );
  await page.waitForFunction(() => !document.getElementById('p3_submit').disabled);

  // The Windows and the data volume of the job's layout, one drop each,
  // onto the empty disk.
  const elementId = (v) => v.id.replace(/\\+$/, '').replace(/\\{1,}(.*)?\\/, '');
  const volumeOf = (label) => layout.volumes.find((v) => v.label === label);
  for (const label of ['Windows', 'Data']) {
    await drag(
      app,
      page,
      `#p3_content_review_tree [id="${elementId(volumeOf(label))}"]`,
      '#p3_dest_drop_zones [id="disk_0"]',
    );
    await page.waitForFunction(
      (id) => document.getElementById('chozen_plan_data').textContent.includes(id),
      elementId(volumeOf(label)),
    );
  }
  const mapping = JSON.parse(await page.textContent('#chozen_plan_data'));
  assert.deepEqual(
    mapping.volume_add,
    ['Windows', 'Data'].map((l) => ({ disk_num: '0', volume_guid: elementId(volumeOf(l)) })),
  );
  assert.deepEqual(mapping.disk_format, [{ disk_num: '0', init_type: 1 }]);
  assert.deepEqual(mapping.disk_to_disk, []);
  await app.screenshot('restore_volumes_mapped');

  const since = (await app.service({ op: 'record' })).last_seq;
  await page.click('#p3_submit');
  await until(() => page.isVisible('#p4_review_and_confirm'), 'the review');
  // A format and, per volume, an allocation, a restore and a creation, and
  // the agent's step; no boot step is made outside the environment.
  assert.equal(await page.textContent('#p4_total_progress_ops_2'), String(1 + 2 * 3 + 1));
  await app.screenshot('restore_volumes_review');
  await page.check('#p4_review_agree_chkbox');
  await until(async () => !(await page.isDisabled('#p4_confirm')), 'Confirm enabled');
  await page.click('#p4_confirm');
  await (await app.box()).answer('Yes');
  await until(() => page.isVisible('#p4_done'), 'the end of the run', 240000);
  await app.screenshot('restore_volumes_done');
  const ticker = await page.$$eval('#p4_restore_msg_ticker p', (l) =>
    l.map((p) => p.textContent.replace(/\s+/g, ' ').trim()),
  );
  assert.equal(
    await page.$eval('#p4_loading_bar_total_progress_move', (e) => e.style.width),
    '100%',
    ticker.join('\n'),
  );
  assert.equal(ticker[ticker.length - 1], 'Restore End', ticker.join('\n'));
  // The log box shows its last line: the run's end, or a failure's reason.
  const box = await page.$eval('#p4_restore_msg_ticker', (e) => ({
    scrollTop: e.scrollTop,
    clientHeight: e.clientHeight,
    scrollHeight: e.scrollHeight,
  }));
  assert.ok(box.scrollHeight > box.clientHeight, 'more lines than the box holds: ' + JSON.stringify(box));
  assert.ok(box.scrollTop + box.clientHeight >= box.scrollHeight - 1, 'scrolled to the end: ' + JSON.stringify(box));
  // A rate reads per second; the time left of a whole volume is nil.
  assert.match(
    (await page.textContent('#p4_item_progress_bytes_left')).replace(/\u00a0/g, ' '),
    /^\d+\.\d\d [KMGT]iB\/s {2}00:00$/,
  );
  // The item block keeps the last volume, the data one, shown whole: it is
  // restored before its restorer reports a second time.
  const item = await page.$eval('#p4_loading_bar_item_progress_move', (e) => ({
    width: e.style.width,
    done: document.getElementById('p4_item_progress_bytes_1').textContent,
    total: document.getElementById('p4_item_progress_bytes_2').textContent,
  }));
  assert.deepEqual(item, {
    width: '100%',
    done: `${(data.size / MiB).toFixed(2)} MiB`,
    total: `${(data.size / MiB).toFixed(2)} MiB`,
  });

  // The disk: a clean GPT of two basic data partitions, the volumes' sizes,
  // file systems and labels; the data volume as it was backed up, the
  // Windows volume with the agent's markers.
  const image = path.join(app.machineFolder, 'disk0.img');
  checkGptClean(image);
  const partitions = partitionsOf(image);
  assert.deepEqual(
    partitions.map((p) => p.size),
    [windows.size, data.size],
  );
  for (const [i, v] of [windows, data].entries()) {
    const tags = probeVolume(image, partitions[i].start);
    assert.deepEqual([tags.TYPE, tags.LABEL], ['ntfs', v.label]);
  }
  equalPartition(image, partitions[1], data.file);
  const restoredWindows = extractPartition(image, partitions[0], path.join(work, 'windows.img'));
  checkRestoredWindows(restoredWindows, windows.file, `{${MACHINE_UUID.toLowerCase()}}`);
  // No boot step ran: the machine's boot tools were never asked.
  assert.doesNotMatch(app.log(), /Adding step AdjustBCD/);

  await checkRestoreRecord((command) => app.service(command), {
    since,
    planId: PLAN_ID,
    restoreType: 'STREAMING',
    activities: [`${ACTIVITY}STARTED`, `${ACTIVITY}COMPLETED`],
  });
  // The blocks came from the object store.
  const served = (await app.service({ op: 's3', command: { op: 'requests' } })).requests;
  assert.ok(served.some((r) => r.operation === 'GetObject' && r.key.startsWith(`${PREFIX}/blocks/`)));
});
