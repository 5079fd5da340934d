// How a restore run through dxq itself ends when it does not complete: a
// stop confirmed while a volume is written, a stop while the target disk
// is formatted, a format the machine refuses, and a share whose password
// changed after the plans were made. The whole-application fixture runs the
// testbed's backup service with its object store, a simulated machine
// outside the pre-installation environment (C: on disk 0, disk 1 empty) and
// Debian's chromium; the backup's blocks lie in the object store or on a
// loopback Samba share. The outcome is read from the service's record (jobs,
// activities), from the page, and from the target disk with sfdisk and cmp.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { test } from '../../../../testbed/test_shard.mjs';
import { startApp, startShare, chromiumMissing } from '../../../../testbed/app_fixture.mjs';
import {
  STORE_OUTAGES,
  objectStoreFaults,
  storeAnswerShown,
  storeWaitRepainted,
  storeWaitShown,
} from '../../../../testbed/object_store_faults.mjs';
import { until, untilDisplayed } from '../../../../testbed/until.mjs';
import { localTime } from '../../../../testbed/local_time.mjs';

const missing =
  chromiumMissing() ||
  (['DXQ_MKBACKUP', 'DXQ_SAMBA_SERVER'].find((n) => !process.env[n] || !fs.existsSync(process.env[n])) &&
    "the test needs the testbed's mkbackup and samba_server");
if (missing) {
  console.log('skipped: ' + missing);
  process.exit(77);
}

const KiB = 1024;
const MiB = 1024 * KiB;
const BLOCK = MiB;
const TASK = 256 * KiB;
const KEY = 'RK-RUN-OUT-1';
const CLOUD_PLAN = 31;
const SHARE_PLAN = 32;
const JOBS = {
  [CLOUD_PLAN]: 'c1c1c1c1-0000-4000-8000-000000000310',
  [SHARE_PLAN]: 'c2c2c2c2-0000-4000-8000-000000000320',
};
const BUCKET = 'run-bucket';
const REGION = 'us-east-1';
const PREFIX = 'run/division-3/3001/node';
const ENCRYPTION_KEY = '3c'.repeat(32);
const STARTED = 'BRENNICK_IMAGE_RESTORE_STARTED';
const CANCELED = 'BRENNICK_IMAGE_RESTORE_CANCELED';
const COMPLETED = 'BRENNICK_IMAGE_RESTORE_COMPLETED';
const FAILED = 'BRENNICK_IMAGE_RESTORE_FAILED';
// More blocks than the restore fetches at once, so that a stop finds some
// still to fetch.
const VOLUME = { guid: '5d5d5d5d-0000-4000-8000-000000000005', label: 'Data', size: 40 * MiB };
const VID = `Volume{${VOLUME.guid}}`;

function run(program, args, options = {}) {
  return execFileSync(program, args, { encoding: 'utf8', maxBuffer: 64 * MiB, ...options });
}

// The backed-up disk 0: one NTFS data volume after 1 MiB.
const LAYOUT = {
  backup_type: 1,
  physical_disks: [
    {
      disk_number: 0,
      size: 48 * MiB,
      style: 1,
      partitions_count: 1,
      unallocated_space: 0,
      partitions: [
        {
          guid: `{${VOLUME.guid}}`,
          name: 'Basic data partition',
          start_offset: MiB,
          length: VOLUME.size,
          style: 1,
          type: '{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}',
          boot: false,
          number: 1,
        },
      ],
    },
  ],
  volumes: [
    {
      id: `\\\\?\\${VID}`,
      name: 'E:\\',
      label: VOLUME.label,
      size: VOLUME.size,
      file_system: 'NTFS',
      serial_number: 0,
      fs_flags: 0,
      multipart: false,
      location: 'Disk 0',
      partitionStyle: 'GPT',
      disk_extents: [{ disk_number: 0, start_offset: MiB, length: VOLUME.size }],
    },
  ],
};

// The volume's image (mkntfs) and its backup, in the object store's data
// folder or, with place ['--share', DIR], on a share.
function makeBackup(work, place) {
  VOLUME.image = path.join(work, 'data.img');
  if (!fs.existsSync(VOLUME.image)) {
    fs.writeFileSync(VOLUME.image, '');
    fs.truncateSync(VOLUME.image, VOLUME.size);
    run(
      'mkntfs',
      ['-F', '-Q', '-q', '-L', VOLUME.label, '-s', '512', '-p', '2048', '-H', '255', '-S', '63', VOLUME.image],
      { stdio: ['ignore', 'pipe', 'pipe'] },
    );
    // Random bytes over most of its blocks, so that each block is an
    // object of its own and the restore takes several.
    const payload = path.join(work, 'payload.bin');
    fs.writeFileSync(payload, crypto.randomBytes(32 * MiB));
    run('ntfscp', ['-f', VOLUME.image, payload, 'payload.bin'], { stdio: ['ignore', 'pipe', 'pipe'] });
  }
  const out = run(process.env.DXQ_MKBACKUP, [
    '--source',
    VOLUME.image,
    '--key',
    ENCRYPTION_KEY,
    '--meta-version',
    '2',
    '--block-size',
    String(BLOCK),
    '--seed',
    '7',
    '--file-name',
    VOLUME.guid,
    '--manifest',
    path.join(work, 'manifest-' + crypto.randomUUID() + '.json'),
    '--bucket',
    BUCKET,
    '--region',
    REGION,
    ...place,
  ]);
  const line = out.split('\n').find((l) => l.startsWith('restore_plan_base64 '));
  assert.ok(line, 'mkbackup printed the restore plan');
  return line.slice('restore_plan_base64 '.length).trim();
}

function scenario(cloudPlan, share, resources) {
  const job = (planId, jobId, guid, plan, extra = {}) => ({
    op: 'add_job',
    plan_id: planId,
    job_id: jobId,
    guid,
    status: 'COMPLETED',
    created_at: 1699990000,
    start_time: 1699990000,
    end_time: 1700000000,
    total_files: 1,
    total_bytes: VOLUME.size,
    files_uploaded: 1,
    bytes_uploaded: VOLUME.size,
    layout: LAYOUT,
    restore_plan_base64: plan,
    files: [{ id: 1, revisionId: 7, name: VOLUME.guid, date: 1700000000, size: VOLUME.size }],
    ...extra,
  });
  const commands = [
    {
      op: 'add_token',
      token: KEY,
      device: {
        companyName: 'Run Co',
        organizationName: 'Run Org',
        deviceName: 'RUN-PC',
        deviceClass: 'Windows 11',
        divisionUid: 'division-3',
        nodeId: 3001,
      },
    },
    { op: 'add_plan', token: KEY, plan_id: CLOUD_PLAN, uid: 'plan-uid-31', name: 'Nightly', destination: 'CLOUD' },
    {
      op: 'set_credentials',
      access_key_id: 'ASIARUNTEST000000001',
      secret_access_key: 'run-secret-'.padEnd(40, 'x'),
      session_token: 'RunSession',
      expires_in: 86400,
    },
    job(CLOUD_PLAN, 310, JOBS[CLOUD_PLAN], cloudPlan),
    // The file of the tool's connection test: the machine is online.
    { op: 'set_resources_folder', path: resources },
  ];
  if (share) {
    commands.push({
      op: 'add_plan',
      token: KEY,
      plan_id: SHARE_PLAN,
      uid: 'plan-uid-32',
      name: 'On the share',
      destination: 'LOCAL',
    });
    commands.push(job(SHARE_PLAN, 320, JOBS[SHARE_PLAN], share.plan, { network_share: share.record }));
  }
  return commands;
}

// The machine outside the pre-installation environment: C: (its files in
// a folder) on disk 0, the running system's disk; disk 1 without
// partitions, the target. faults: the machine's scripted failures.
function machine(faults) {
  return {
    disks: [
      { number: 0, size: 64 * MiB },
      { number: 1, size: 64 * MiB },
    ],
    state: {
      volumes: [{ disk: 0, offset: MiB, folder: 'volumes/c', label: 'Windows', mount_paths: ['C:\\'] }],
      windows_directory: 'C:\\Windows',
      firmware: { system_uuid: '4C4C4544-0052-5510-804E-B4C04F525531' },
      ...(faults ? { faults } : {}),
    },
    prepare: async (folder) => {
      run('sgdisk', ['-n', '1:2048:0', '-t', '1:0700', path.join(folder, 'disk0.img')]);
      fs.mkdirSync(path.join(folder, 'volumes', 'c', 'Windows'), { recursive: true });
    },
  };
}

async function start(t, { faults, share, settings, viewport = { width: 1280, height: 800 } } = {}) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'dxq-restore-run-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const s3Data = path.join(work, 's3');
  fs.mkdirSync(s3Data);
  const cloudPlan = makeBackup(work, ['--s3-data', s3Data, '--prefix', PREFIX]);
  const resources = path.join(work, 'resources');
  fs.mkdirSync(path.join(resources, 'Brennick', 'connection_test'), { recursive: true });
  fs.writeFileSync(path.join(resources, 'Brennick', 'connection_test', 'readme.txt'), 'connected\n');
  const app = await startApp({
    s3: true,
    s3Data,
    viewport,
    machine: machine(faults),
    scenario: scenario(
      cloudPlan,
      share && {
        plan: makeBackup(work, ['--share', share.share_folder, '--node-path', 'node1']),
        record: share.record,
      },
      resources,
    ),
    settings: { 'restore_state.bytes_per_task': BLOCK, ...(share ? { 'nas.smb_port': share.port } : {}), ...settings },
  });
  t.after(() => app.stop());
  return { app, work };
}

// The licence, the restore tile, the key, the plan's job, phase 3 with the
// volume dropped onto disk 1 (a format of it and the volume), up to the
// review; startRun then confirms it.
async function confirmRun(app, { plan = CLOUD_PLAN } = {}) {
  const page = await app.openRestorePage(KEY);
  await page.click('#p1_submit');
  await page.waitForFunction(() => !document.getElementById('phase_2_contain').hidden);
  if (plan !== CLOUD_PLAN) {
    // Once the first plan's restore points came (a change while they are
    // fetched is refused); the preview then is still the first plan's.
    await page.waitForFunction(() => !document.getElementById('p2_submit').disabled);
    await page.selectOption('#plan_select_box', String(plan));
    await page.waitForFunction((guid) => document.getElementById('job_select_box')?.value === guid, JOBS[plan]);
  }
  await page.waitForFunction(() => document.querySelectorAll('#p2_bu_preview_tree li').length === 2);
  await page.waitForFunction(() => !document.getElementById('p2_submit').disabled);
  await page.click('#p2_submit');
  await page.waitForFunction(
    () =>
      !document.getElementById('phase_3_contain').hidden &&
      document.querySelectorAll('#p3_dest_drop_zones ul').length > 0,
  );
  await drag(app, page, `#p3_content_review_tree [id="${VID}"]`, '#p3_dest_drop_zones #disk_1');
  await page.waitForFunction(() => document.getElementById('chozen_plan_data').textContent !== '');
  assert.deepEqual(JSON.parse(await page.textContent('#chozen_plan_data')), {
    volume_remove: [],
    volume_add: [{ disk_num: '1', volume_guid: VID }],
    disk_format: [{ disk_num: '1', init_type: 1 }],
    disk_to_disk: [],
  });
  await page.click('#p3_submit');
  await page.waitForFunction(
    () =>
      !document.getElementById('p4_review_and_confirm_contain').hidden &&
      document.getElementById('p4_review_and_confirm').textContent.trim() !== '',
  );
  return page;
}

async function startRun(app, page) {
  await page.check('#p4_review_agree_chkbox');
  await page.waitForFunction(() => !document.getElementById('p4_confirm').disabled);
  await page.click('#p4_confirm');
  const box = await app.box();
  await box.answer('Yes');
}

// A press on one element, moves across the page and a release on another.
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

// --- what the run left

const store = (app) => objectStoreFaults((command) => app.service(command));
const s3 = (app, command) => store(app).s3(command);
// The object store lets `passed` block requests through and holds every
// later one until release().
const holdBlocks = (app, passed) => store(app).holdBlocks(PREFIX + '/blocks/', passed);
const release = (app) => store(app).release();

const barWidth = (page, id) => page.$eval('#' + id, (e) => Number.parseInt(e.style.width, 10) || 0);
const barColours = (page) =>
  page.$$eval(['#p4_loading_bar_total_progress_move', '#p4_loading_bar_item_progress_move'].join(), (bars) =>
    bars.map((b) => b.style.backgroundColor),
  );
// The execution log's paragraphs, as their inner HTML. A system text's
// "\r\n" reads back as "\n" once the log was rewritten after it.
const logLines = (page) =>
  page.$$eval('#p4_restore_msg_ticker p', (all) => all.map((p) => p.innerHTML.replace(/\r\n/g, '\n')));
const GREY = (text) => `<span style="color: rgb(85, 85, 85);">${text}</span> `;
const STOPPED = '<br><strong>User Canceled Operation</strong> ';

async function waitDone(page) {
  await page.waitForFunction(() => getComputedStyle(document.getElementById('p4_done')).display === 'block', null, {
    timeout: 120000,
  });
  assert.equal(await page.$eval('#p4_abort', (e) => getComputedStyle(e).display), 'none');
}

// The stop asked for and confirmed: the box, then the page's answer to it.
async function confirmStop(app, page) {
  await page.click('#p4_abort');
  const box = await app.box();
  assert.equal(box.text, 'Cancel Restore?');
  assert.equal(box.icon, 'warning');
  await box.answer('Yes');
  await page.waitForFunction(() => document.getElementById('p4_abort').disabled);
  assert.equal(await page.textContent('#global_notification_area'), 'User Canceled Operation');
}

// Where a case starts: the service record's sequence number.
async function mark(app) {
  return (await app.service({ op: 'record' })).last_seq;
}
// Which phase a job's last state is of: the destructive one begins with
// formats and deletions (the restoration's actions follow them), the
// restoration's holds none.
function phaseOf(job) {
  let actions = [];
  try {
    actions = JSON.parse(job.state).actions || [];
  } catch {
    /* no document */
  }
  if (!actions.length) return 'no state';
  return ['FormatDisk', 'DeleteVolume'].includes(actions[0].desc) ? 'destructive' : 'restoration';
}
// What the service saw from then on: the job registrations, the restore
// jobs as [phase, status, type] (the destructive phase's first) and the
// activities' names.
async function serviceOutcome(app, since) {
  const events = (await app.service({ op: 'record', since })).events;
  const registered = events.filter((e) => e.side === 'grpc' && e.method === 'StartImageRestoreJob');
  const jobs = (await app.service({ op: 'restore_jobs' })).jobs
    .map((j) => [phaseOf(j), j.status, j.restore_type])
    .sort((a, b) => (a[0] === 'destructive' ? -1 : b[0] === 'destructive' ? 1 : 0));
  const activities = events
    .filter((e) => e.name === 'POST create-activity')
    .map((e) => JSON.parse(e.body).activityStatus);
  return { registrations: registered.length, jobs, activities };
}

function sha256(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}
// The target disk's partition table as sfdisk reads it, or null without one.
function partitionTable(app) {
  try {
    return JSON.parse(
      run('sfdisk', ['--json', path.join(app.machineFolder, 'disk1.img')], { stdio: ['ignore', 'pipe', 'pipe'] }),
    ).partitiontable;
  } catch {
    return null;
  }
}

// Every paint of the volume's progress block from now on, by the page's
// clock: native code rewrites its texts at each progress message.
async function watchPaints(page) {
  await page.evaluate(() => {
    window.paints = [];
    new MutationObserver(() => window.paints.push(performance.now())).observe(
      document.getElementById('p4_item_progress_bytes_1'),
      { childList: true, subtree: true },
    );
  });
}

test("dxq: a stop confirmed while the volume is written ends the run CANCELED, with the stop's line and red bars", async (t) => {
  // Small tasks: many more than the restore runs at once.
  const { app } = await start(t, { settings: { 'restore_state.bytes_per_task': TASK } });
  const page = await confirmRun(app);
  const since = await mark(app);
  await holdBlocks(app, 2);
  await startRun(app, page);
  await until(async () => {
    const width = await barWidth(page, 'p4_loading_bar_item_progress_move');
    return width > 0 && width < 100;
  }, 'the volume partly written');
  await s3(app, { op: 'clear_requests' });
  await watchPaints(page);
  await until(() => page.evaluate(() => window.paints.length > 0), 'a progress report while the blocks are held');
  await confirmStop(app, page);
  const confirmed = await page.evaluate(() => performance.now());
  // While the blocks are held the restore reports itself every two seconds
  // and each report carries the stop to it; after the first that did, it
  // reports no more. A paint after the confirmation that came a second or
  // more after the one before is such a report's, not a late paint of one
  // from before the stop.
  await until(
    () =>
      page.evaluate(
        (after) => window.paints.some((at, i) => i > 0 && at >= after && at - window.paints[i - 1] >= 1000),
        confirmed,
      ),
    'a progress report after the stop',
  );
  await app.screenshot('restore_stop_mid_volume_asked');
  await release(app);
  await waitDone(page);
  await app.screenshot('restore_stop_mid_volume_done');
  // The run thread sends its last activity once the plan's run returned,
  // which may be after the page shows the end.
  await app.service({ op: 'wait_record', name: 'POST create-activity', count: 2, since });

  const outcome = await serviceOutcome(app, since);
  // The destructive phase's job, then the restoration's.
  assert.equal(outcome.registrations, 2);
  assert.deepEqual(outcome.jobs, [
    ['destructive', 'COMPLETED', 'STREAMING'],
    ['restoration', 'CANCELED', 'STREAMING'],
  ]);
  assert.deepEqual(outcome.activities, [STARTED, CANCELED]);
  const lines = await logLines(page);
  // The volume's restore ended unfinished, then the plan with the stop's line.
  assert.match(
    lines[lines.length - 2],
    /^Action Failed {2}- Restore Volume : <br> &nbsp;&nbsp;&nbsp;&nbsp;Data Volume\{5d5d \| error 0x/,
  );
  assert.equal(lines[lines.length - 1], GREY('Operation aborted!') + STOPPED);
  // The volume stopped part way: the held blocks came, no task after them
  // asked for more, and no volume was checked.
  const fetched = (await s3(app, { op: 'requests' })).requests.filter(
    (r) => r.operation === 'GetObject' && r.key.startsWith(PREFIX + '/blocks/'),
  );
  assert.ok(fetched.length < VOLUME.size / TASK / 2, `${fetched.length} block requests after the stop`);
  assert.equal(lines.filter((l) => l.includes('Checking for destination volume')).length, 0);
  assert.deepEqual(await barColours(page), ['red', 'red']);
  // Nothing moves any more: no rate and no time left beside the volume.
  assert.equal((await page.textContent('#p4_item_progress_bytes_left')).replace(/\u00a0/g, ' '), '0.00 KiB/s  --:--');
  await page.click('#p4_done');
  await until(() => app.page.isVisible('iframe[src="/res/103"]'), 'back at the main menu');
});

// The store goes away after two of the volume's blocks came, or as the
// volume begins, before its restorer has read what it needs of the backup
// (no progress report comes then to repaint the page), until the case lets
// it answer.
const OUTAGE_STARTS = [
  { when: 'mid-volume', keys: PREFIX + '/blocks/', passed: 2 },
  { when: 'as the volume begins', keys: PREFIX + '/', passed: 0 },
];
for (const outage of STORE_OUTAGES) {
  for (const { when, keys, passed } of OUTAGE_STARTS) {
    test(`dxq: an object store that ${outage.name} ${when} is shown as waited for, and the run goes on once it answers`, async (t) => {
      // At the tool's own window size.
      const { app } = await start(t, { viewport: { width: 1024, height: 576 } });
      const page = await confirmRun(app);
      const since = await mark(app);
      await outage.begin(store(app), keys, passed);
      await startRun(app, page);
      await outage.underway(store(app));
      const waiting = await storeWaitShown(page);
      // The seconds count down while nothing moves.
      await storeWaitRepainted(page, waiting);
      // No time left while the store is waited for, and once no byte has come
      // for a while no rate either.
      await until(
        async () =>
          (await page.textContent('#p4_item_progress_bytes_left')).replace(/\u00a0/g, ' ') === '0.00 KiB/s  --:--',
        'no rate and no time left while nothing moves',
      );
      const shownAt = await page.textContent('#p4_item_progress_bytes_1');
      await app.screenshot(`restore_waiting_for_a_${outage.tag}_store`);
      await storeAnswerShown(page, () => outage.end(store(app)));
      await waitDone(page);
      await app.screenshot(`restore_after_the_${outage.tag}_store_answered`);
      await app.service({ op: 'wait_record', name: 'POST create-activity', count: 2, since });
      const outcome = await serviceOutcome(app, since);
      assert.deepEqual(outcome.jobs, [
        ['destructive', 'COMPLETED', 'STREAMING'],
        ['restoration', 'COMPLETED', 'STREAMING'],
      ]);
      assert.deepEqual(outcome.activities, [STARTED, COMPLETED]);
      assert.notDeepEqual(await barColours(page), ['red', 'red']);
      t.diagnostic(`shown: "${waiting}" at ${shownAt}`);
    });
  }
}

test('dxq: a lost connection stands beside the wait for the object store and leaves when the connection is back', async (t) => {
  // The tool checks its connection every second while it has one, and
  // tries the store again a second after a failure.
  const { app } = await start(t, {
    viewport: { width: 1024, height: 576 },
    settings: { 'network.connection_check_interval': 1, 's3.retry_delay': 1 },
  });
  const page = await confirmRun(app);
  await store(app).failBlocks(PREFIX + '/blocks/', 2, { error: 'InternalError' });
  // The connection test fails too: the machine is offline.
  await app.service({ op: 'fail_next', endpoint: 'resource', count: -1, status: 503 });
  await startRun(app, page);
  const area = () =>
    page.$eval('#global_notification_area', (e) => ({
      text: e.textContent.trim(),
      condition: (e.querySelector('.notification_condition') || { textContent: '' }).textContent,
      notice: (e.querySelector('.notification_notice') || { textContent: '' }).textContent,
    }));
  const waiting = /^Waiting for the object store, retrying in \d+ s$/;
  // Both at once, each on its own: neither replaces the other.
  await until(async () => {
    const shown = await area();
    return shown.condition === 'Cannot connect to internet.' && waiting.test(shown.notice);
  }, 'the lost connection beside the wait for the store');
  await app.screenshot('restore_offline_and_waiting_for_the_store');
  // The connection back, the store still failing: the connection's message
  // goes, the store's notice stays.
  await app.service({ op: 'fail_next', endpoint: 'resource', count: 0 });
  const online = await until(async () => {
    const shown = await area();
    return !shown.text.includes('Cannot connect to internet.') && shown;
  }, 'the lost connection no longer shown');
  assert.match(online.text, waiting);
  await s3(app, { op: 'clear_faults' });
  await waitDone(page);
  assert.equal((await area()).condition, '');
});

test('dxq: a stop while the target disk is formatted starts no restoration phase', async (t) => {
  // The machine holds the format's disk creation until the test lets it go.
  const { app } = await start(t, {
    faults: [{ interface: 'disk', operation: 'create_disk', disk: 1, hold: 'go-format', error: 0 }],
  });
  const page = await confirmRun(app);
  const since = await mark(app);
  await startRun(app, page);
  await until(() => fs.existsSync(path.join(app.machineFolder, 'go-format.held')), 'the format under way');
  await confirmStop(app, page);
  fs.writeFileSync(path.join(app.machineFolder, 'go-format'), '');
  await waitDone(page);
  await app.screenshot('restore_stop_while_formatting');

  const outcome = await serviceOutcome(app, since);
  assert.equal(outcome.registrations, 1, 'no second job for a restoration');
  assert.deepEqual(outcome.jobs, [['destructive', 'CANCELED', 'STREAMING']]);
  assert.deepEqual(outcome.activities, [], 'no STARTED');
  assert.deepEqual(await logLines(page), [
    GREY('Restore Begin'),
    'Action Begin  - Format Disk : <br> &nbsp;&nbsp;&nbsp;&nbsp;Disk 1',
    'Action Complete  - Format Disk : <br> &nbsp;&nbsp;&nbsp;&nbsp;Disk 1',
    GREY('Restore End') + STOPPED,
  ]);
  // The disk was formatted and nothing more: GPT without partitions.
  const table = partitionTable(app);
  assert.equal(table.label, 'gpt');
  assert.deepEqual(table.partitions || [], []);
  assert.equal(run('sgdisk', ['-v', path.join(app.machineFolder, 'disk1.img')]).includes('No problems found'), true);
});

test('dxq: a format the machine refuses ends the run FAILED before any restoration', async (t) => {
  const { app } = await start(t, { faults: [{ interface: 'disk', operation: 'create_disk', disk: 1, error: 5 }] });
  const before = sha256(path.join(app.machineFolder, 'disk1.img'));
  const page = await confirmRun(app);
  const since = await mark(app);
  await startRun(app, page);
  await waitDone(page);
  await app.screenshot('restore_format_failed');

  const outcome = await serviceOutcome(app, since);
  assert.equal(outcome.registrations, 1);
  assert.deepEqual(outcome.jobs, [['destructive', 'FAILED', 'STREAMING']]);
  assert.deepEqual(outcome.activities, []);
  const failed = ' - Format Disk : <br> &nbsp;&nbsp;&nbsp;&nbsp;Disk 1 | error 0x5, Access is denied.\n';
  assert.deepEqual(await logLines(page), [
    GREY('Restore Begin'),
    'Action Begin  - Format Disk : <br> &nbsp;&nbsp;&nbsp;&nbsp;Disk 1',
    'Action Failed ' + failed,
    GREY('Operation aborted!') + failed,
  ]);
  assert.deepEqual(await barColours(page), ['red', 'red']);
  assert.equal(sha256(path.join(app.machineFolder, 'disk1.img')), before, 'the target disk as it was');
});

test('dxq: a share password changed after the plans were made fails the run with the sign-in box', async (t) => {
  const share = await startShare(t);
  const record = { path: share.unc, username: share.user, password: share.password, domain: share.domain };
  const { app } = await start(t, { share: { ...share, record } });
  const page = await confirmRun(app, { plan: SHARE_PLAN });
  // The share's account gets a new password (pdbedit on the server's own
  // passdb); the job's record keeps the old one.
  run('pdbedit', ['-s', share.smb_conf, '-t', '-a', '-u', share.user], {
    input: 'Changed-1\nChanged-1\n',
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const since = await mark(app);
  await startRun(app, page);
  const box = await app.box();
  assert.equal(box.text, 'Failed to authenticate against specified NAS server.');
  assert.equal(box.icon, 'error');
  await app.screenshot('restore_share_sign_in_refused');
  await box.answer('OK');
  await waitDone(page);
  // The run thread sends its last activity once the box is closed.
  await app.service({ op: 'wait_record', name: 'POST create-activity', count: 2, since });

  const outcome = await serviceOutcome(app, since);
  assert.equal(outcome.registrations, 2);
  assert.deepEqual(outcome.jobs, [
    ['destructive', 'COMPLETED', 'STREAMING'],
    ['restoration', 'FAILED', 'STREAMING'],
  ]);
  assert.deepEqual(outcome.activities, [STARTED, FAILED]);
  assert.deepEqual(await barColours(page), ['red', 'red']);
  // The format ran; the share was the restoration's first step.
  const table = partitionTable(app);
  assert.equal(table.label, 'gpt');
  assert.deepEqual(table.partitions || [], []);
});

// The object key of each block of the volume (metadata version 2 names a
// block object by the MD5 of its bytes), and where its copies lie.
function volumeBlockKeys() {
  const keys = new Map();
  const bytes = fs.readFileSync(VOLUME.image);
  for (let at = 0, index = 0; at < bytes.length; at += BLOCK, ++index) {
    const md5 = crypto
      .createHash('md5')
      .update(bytes.subarray(at, at + BLOCK))
      .digest('hex');
    const key = `${PREFIX}/blocks/${md5.slice(0, 8)}-${md5.slice(8, 12)}-${md5.slice(12, 16)}-${md5.slice(16, 20)}-${md5.slice(20)}.data`;
    if (!keys.has(key)) keys.set(key, []);
    keys.get(key).push(index);
  }
  return keys;
}

// The restoration's saved RestoreVolume action with a staked offset inside
// the volume, and its job.
async function stakedRestore(app) {
  for (const job of (await app.service({ op: 'restore_jobs' })).jobs) {
    let state;
    try {
      state = JSON.parse(job.state);
    } catch {
      continue;
    }
    const action = (state.actions || []).find(
      (a) =>
        a.desc === 'RestoreVolume' &&
        a.action_state &&
        a.action_state.staked_offset > 0 &&
        a.action_state.staked_offset < a.action_state.total_bytes,
    );
    if (action) return { guid: job.guid, staked: action.action_state.staked_offset };
  }
  return null;
}

test('dxq: a restore killed by SIGKILL mid-volume resumes from the resume dialog at its stake', async (t) => {
  const { app } = await start(t, {
    settings: {
      'restore_state.time_unit': 2,
      'restore_state.save_interval': 50,
      'restore_state.large_save_interval': 50,
    },
  });
  const keys = volumeBlockKeys();
  const page = await confirmRun(app);
  // Sixteen blocks come, each after a while (the state is saved at a
  // progress step once the save interval passed), the rest waits; the kill
  // once a stake is saved.
  await s3(app, {
    op: 'inject',
    faults: [
      { match: { operation: 'GetObject', key_prefix: PREFIX + '/blocks/' }, count: 16, delay_ms: 300 },
      { match: { operation: 'GetObject', key_prefix: PREFIX + '/blocks/' }, count: -1, stall: true },
    ],
  });
  await startRun(app, page);
  const stake = await until(() => stakedRestore(app), 'a saved state with a staked offset');
  assert.equal(await app.kill('SIGKILL'), 128 + 9);
  await release(app);
  await s3(app, { op: 'clear_requests' });
  const since = await mark(app);

  await app.relaunch();
  const menu = await app.acceptLicence();
  await untilDisplayed(menu, 'resume_dialog_open_btn');
  await menu.click('#resume_dialog_open_btn');
  const dialog = await app.waitFrame(195);
  await app.textsFilled(dialog);
  // The dialog says when the job started and when it was last stored, as
  // the service keeps them.
  const listed = (await app.service({ op: 'restore_jobs' })).jobs.find((j) => j.guid === stake.guid);
  assert.ok(listed.start_time > 0 && listed.updated_time >= listed.start_time, JSON.stringify(listed));
  await until(async () => (await dialog.textContent('#started_ts_val')) === localTime(listed.start_time), 'Started');
  assert.equal(await dialog.textContent('#last_updated_ts_val'), localTime(listed.updated_time));
  // The blocks come slowly again, so that the item bar's first paints of
  // the resumed volume can be read.
  await s3(app, {
    op: 'inject',
    fault: { match: { operation: 'GetObject', key_prefix: PREFIX + '/blocks/' }, count: 4, delay_ms: 300 },
  });
  await dialog.click('#resume_manager_action_confirm');
  const resumed = await app.waitFrame(106);
  await until(() => app.page.isVisible('iframe[src="/res/106"]'), 'the restore page shown');
  await resumed.evaluate(() => {
    window.itemBytes = [];
    const shown = document.getElementById('p4_item_progress_bytes_1');
    new MutationObserver(() => window.itemBytes.push(shown.textContent)).observe(shown, {
      childList: true,
      subtree: true,
      characterData: true,
    });
  });
  await waitDone(resumed);
  await app.screenshot('restore_resumed');

  // The item bar went on from the stake: its first bytes after the resume.
  const painted = (await resumed.evaluate(() => window.itemBytes))
    .map((text) => /^(\d+\.\d\d) (KiB|MiB|GiB)$/.exec(text.trim()))
    .filter(Boolean)
    .map(([, value, unit]) => Number(value) * { KiB: KiB, MiB, GiB: 1024 * MiB }[unit])
    .filter((b) => b > 0);
  assert.ok(painted.length && painted[0] >= stake.staked - 0.006 * MiB, `${painted} from ${stake.staked}`);
  const job = (await app.service({ op: 'restore_jobs' })).jobs.find((j) => j.guid === stake.guid);
  assert.equal(job.status, 'COMPLETED');
  assert.equal(job.resume_count, 1);
  const events = (await app.service({ op: 'record', since })).events;
  assert.deepEqual(
    events.filter((e) => e.side === 'grpc' && e.method === 'UpdateImageRestoreJobResumeCount').map((e) => e.status),
    [0],
  );
  assert.deepEqual(
    events.filter((e) => e.name === 'POST create-activity').map((e) => JSON.parse(e.body).activityStatus),
    ['BRENNICK_IMAGE_RESTORE_RESUMED', 'BRENNICK_IMAGE_RESTORE_COMPLETED'],
  );

  // The volume on disk 1 equals the backed-up one.
  const partition = partitionTable(app).partitions.find((p) => p.size * 512 === VOLUME.size);
  assert.ok(partition, "the volume's partition on disk 1");
  run('cmp', [
    '-n',
    String(VOLUME.size),
    '-i',
    `${partition.start * 512}:0`,
    path.join(app.machineFolder, 'disk1.img'),
    VOLUME.image,
  ]);
  // No block whose every copy lies wholly below the stake was fetched again.
  const below = new Set(
    [...keys].filter(([, copies]) => copies.every((i) => (i + 1) * BLOCK <= stake.staked)).map(([key]) => key),
  );
  assert.ok(below.size > 0, 'blocks below the stake ' + stake.staked);
  const fetched = (await s3(app, { op: 'requests' })).requests
    .filter((r) => r.operation === 'GetObject')
    .map((r) => r.key);
  assert.deepEqual(
    fetched.filter((k) => below.has(k)),
    [],
  );
  assert.ok(
    fetched.some((k) => keys.has(k)),
    'the rest of the volume was fetched',
  );
});

// What a crashed run's destructive phase left (its formats alone) is not
// run again from the resume dialog: the box says why, and the job is set
// ABANDONED on the service.
test("dxq: the resume dialog refuses a crashed destructive phase's record and abandons its job", async (t) => {
  const { app } = await start(t);
  const state = {
    actions: [
      {
        action_state: { step: 3 },
        desc: 'FormatDisk',
        id: 'f0f0f0f0-0000-4000-8000-000000000001',
        style: 1,
        target_disk: { disk_number: 1, partitions_count: 0, size: 64 * MiB, style: 2, unallocated_space: 64 * MiB },
        type: 2,
      },
    ],
    execution_info: [],
    job_guid: 'c1c1c1c1-0000-4000-8000-000000000310',
    plan_dest: 'CLOUD',
    plan_guid: 'plan-uid-31',
    plan_id: CLOUD_PLAN,
    validate: false,
  };
  await app.service({
    op: 'add_restore_job',
    guid: 'crashed-format',
    machine_uuid: '{4c4c4544-0052-5510-804e-b4c04f525531}',
    restore_type: 'STREAMING',
    status: 'RUNNING',
    state: JSON.stringify(state),
    token: KEY,
    plan_id: CLOUD_PLAN,
    job_id: 310,
  });
  const menu = await app.acceptLicence();
  await untilDisplayed(menu, 'resume_dialog_open_btn');
  await menu.click('#resume_dialog_open_btn');
  const dialog = await app.waitFrame(195);
  await app.textsFilled(dialog);
  await dialog.click('#resume_manager_action_confirm');
  const box = await app.box();
  assert.equal(box.text, 'resume record of job [ crashed-format ] holds only volume deletions and disk formats');
  assert.equal(box.icon, 'error');
  await box.answer('OK');
  const job = (await app.service({ op: 'restore_jobs' })).jobs.find((j) => j.guid === 'crashed-format');
  assert.equal(job.status, 'ABANDONED');
  assert.equal(fs.statSync(path.join(app.machineFolder, 'disk1.img')).blocks, 0, 'the target disk was not written');
});
