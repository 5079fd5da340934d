// The download page inside dxq itself, through the whole-application
// fixture: the testbed's backup service with its object store, a backup of
// three small volumes that mkbackup wrote into the store before it started,
// a simulated machine whose D: is a folder, and Debian's chromium on the
// pages. What dxq wrote is checked with tools that share nothing with it:
// qemu-img (check, convert, map), sfdisk, cmp, 7zz, and the object store's
// record of the blocks it was asked for.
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
import { checkVhdx, unpackArchive, vhdxPlaces } from '../../../../testbed/image_checks.mjs';
import { until, untilDisplayed } from '../../../../testbed/until.mjs';
import { ownLoopDevice } from '../../../../testbed/demo/scenarios/scenario_support.mjs';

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
// The smallest block a VHDX holds.
const BLOCK = MiB;
const KEY = 'RK-DL-APP-1';
const PLAN_ID = 21;
const SHARE_PLAN_ID = 22;
const SHARE_JOB_GUID = 'c0ffee00-2222-4222-8222-000000000220';
const BUCKET = 'dl-bucket';
const REGION = 'us-east-1';
const PREFIX = 'dl/division-4/4001/node';
const ENCRYPTION_KEY = 'a5'.repeat(32);
const STARTED = 'BRENNICK_IMAGE_DOWNLOAD_STARTED';
const RESUMED = 'BRENNICK_IMAGE_DOWNLOAD_RESUMED';
const COMPLETED = 'BRENNICK_IMAGE_DOWNLOAD_COMPLETED';
const CANCELED = 'BRENNICK_IMAGE_DOWNLOAD_CANCELED';
const FAILED = 'BRENNICK_IMAGE_DOWNLOAD_FAILED';
// Beside a job folder whose download has not completed.
const INCOMPLETE = '.INCOMPLETE.txt';

// Three volumes of disk 0; the test keeps the first two.
const VOLUMES = [
  { guid: '1a1a1a1a-0000-4000-8000-000000000001', name: 'C:\\', label: 'Windows', size: 6 * MiB, seed: 31 },
  { guid: '2b2b2b2b-0000-4000-8000-000000000002', name: 'D:\\', label: 'Data', size: 4 * MiB + 512 * KiB, seed: 32 },
  { guid: '3c3c3c3c-0000-4000-8000-000000000003', name: 'E:\\', label: 'Spare', size: 2 * MiB, seed: 33 },
];
const KEPT = VOLUMES.slice(0, 2);
const DROPPED = VOLUMES[2];

function run(program, args, options = {}) {
  return execFileSync(program, args, { encoding: 'utf8', maxBuffer: 64 * MiB, ...options });
}

function layoutOf(volumes) {
  let offset = MiB;
  const partitions = volumes.map((v, i) => {
    const partition = {
      guid: `{${v.guid}}`,
      name: 'Basic data partition',
      start_offset: offset,
      length: v.size,
      style: 1,
      type: '{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}',
      boot: false,
      number: i + 1,
    };
    offset += v.size;
    return partition;
  });
  offset = MiB;
  return {
    backup_type: 1,
    physical_disks: [
      {
        disk_number: 0,
        size: 64 * MiB,
        style: 1,
        partitions_count: partitions.length,
        unallocated_space: 0,
        partitions,
      },
    ],
    volumes: volumes.map((v) => {
      const volume = {
        id: `\\\\?\\Volume{${v.guid}}\\`,
        name: v.name,
        label: v.label,
        size: v.size,
        file_system: 'NTFS',
        serial_number: 0,
        fs_flags: 0,
        multipart: false,
        location: 'Disk 0',
        partitionStyle: 'GPT',
        disk_extents: [{ disk_number: 0, start_offset: offset, length: v.size }],
      };
      offset += v.size;
      return volume;
    }),
  };
}

// The volumes' images and their backup in the object store's data folder
// (one restore plan for the three, as one job's backup holds them); with
// place ['--share', DIR] on a share instead. Metadata version 2 names each
// block object by the MD5 of its bytes, which lets the test tell which
// volume block an object request fetched.
function makeBackup(folder, place) {
  let plan = '';
  for (const v of VOLUMES) {
    v.image = path.join(folder, v.guid + '.img');
    if (!fs.existsSync(v.image)) {
      run(process.env.DXQ_MKBACKUP, ['--make-image', v.image, '--size', String(v.size), '--seed', String(v.seed)]);
    }
    const args = [
      '--source',
      v.image,
      '--key',
      ENCRYPTION_KEY,
      '--meta-version',
      '2',
      '--block-size',
      String(BLOCK),
      '--seed',
      String(v.seed),
      '--file-name',
      v.guid,
      '--manifest',
      path.join(folder, v.guid + '.json'),
      '--bucket',
      BUCKET,
      '--region',
      REGION,
      ...place,
    ];
    if (plan) args.push('--add-to-plan', plan);
    const line = run(process.env.DXQ_MKBACKUP, args)
      .split('\n')
      .find((l) => l.startsWith('restore_plan_base64 '));
    assert.ok(line, 'mkbackup printed the restore plan');
    plan = line.slice('restore_plan_base64 '.length).trim();
  }
  return plan;
}

// The object key of each block of each volume, and the block's index.
function blockKeys() {
  const keys = new Map();
  for (const v of VOLUMES) {
    const bytes = fs.readFileSync(v.image);
    for (let at = 0, n = 0; at < bytes.length; at += BLOCK, ++n) {
      const md5 = crypto
        .createHash('md5')
        .update(bytes.subarray(at, at + BLOCK))
        .digest('hex');
      const uuid = `${md5.slice(0, 8)}-${md5.slice(8, 12)}-${md5.slice(12, 16)}-${md5.slice(16, 20)}-${md5.slice(20)}`;
      keys.set(`${PREFIX}/blocks/${uuid}.data`, { volume: v, index: n });
    }
  }
  return keys;
}

function scenario(plan, { jobGuid, sharePlan, share }) {
  const files = VOLUMES.map((v, i) => ({ id: i + 1, revisionId: 7, name: v.guid, date: 1700000000, size: v.size }));
  const total = VOLUMES.reduce((sum, v) => sum + v.size, 0);
  const job = (planId, jobId, guid, restorePlan, extra = {}) => ({
    op: 'add_job',
    plan_id: planId,
    job_id: jobId,
    guid,
    status: 'COMPLETED',
    created_at: 1699990000,
    start_time: 1699990000,
    end_time: 1700000000,
    total_files: VOLUMES.length,
    total_bytes: total,
    files_uploaded: VOLUMES.length,
    bytes_uploaded: total,
    layout: layoutOf(VOLUMES),
    files,
    restore_plan_base64: restorePlan,
    ...extra,
  });
  const commands = [
    {
      op: 'add_token',
      token: KEY,
      device: {
        companyName: 'A/B',
        organizationName: 'Org',
        deviceName: 'PC:1',
        deviceClass: 'Windows 11',
        divisionUid: 'division-4',
        nodeId: 4001,
      },
    },
    { op: 'add_plan', token: KEY, plan_id: PLAN_ID, uid: 'plan-uid-21', name: 'Nightly', destination: 'CLOUD' },
    {
      op: 'set_credentials',
      access_key_id: 'ASIADLTEST0000000001',
      secret_access_key: 'dl-secret-'.padEnd(40, 'x'),
      session_token: 'DlSession',
      expires_in: 86400,
    },
    job(PLAN_ID, 210, jobGuid, plan),
  ];
  if (sharePlan) {
    commands.push({
      op: 'add_plan',
      token: KEY,
      plan_id: SHARE_PLAN_ID,
      uid: 'plan-uid-22',
      name: 'On the share',
      destination: 'LOCAL',
    });
    commands.push(job(SHARE_PLAN_ID, 220, SHARE_JOB_GUID, sharePlan, { network_share: share }));
  }
  return commands;
}

// The machine: D: is the FAT volume of disk 0's one partition, its files
// kept in a folder, with a Downloads folder.
const machine = {
  disks: [{ number: 0, size: 40 * MiB }],
  // Its firmware's id makes the machine's identifier, the same at every start.
  state: {
    volumes: [{ disk: 0, offset: MiB, folder: 'volumes/d', label: 'DATA', mount_paths: ['D:\\'] }],
    firmware: { system_uuid: '4C4C4544-0044-4810-8051-C7C04F444B31' },
  },
  prepare: async (folder) => {
    const image = path.join(folder, 'disk0.img');
    run('sgdisk', ['-n', '1:2048:0', '-t', '1:0700', image]);
    const sectors = JSON.parse(run('sfdisk', ['--json', image])).partitiontable.partitions[0].size;
    run('mkfs.fat', ['-n', 'DATA', '--offset', '2048', image, String(Math.floor(sectors / 2))]);
    fs.mkdirSync(path.join(folder, 'volumes', 'd', 'Downloads'), { recursive: true });
  },
};

async function start(t, options = {}) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'dxq-download-app-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const s3Data = path.join(work, 's3');
  fs.mkdirSync(s3Data);
  const plan = makeBackup(work, ['--s3-data', s3Data, '--prefix', PREFIX]);
  const jobGuid = crypto.randomUUID();
  const app = await startApp({
    s3: true,
    s3Data,
    viewport: { width: 1024, height: 576 },
    machine: options.machine || machine,
    scenario: scenario(plan, { jobGuid, ...options.scenario }),
    // Tasks of a block, so that a file reports its progress as it goes.
    settings: { 'restore_state.bytes_per_task': BLOCK, ...options.settings },
  });
  t.after(() => app.stop());
  const downloads = path.join(app.machineFolder, 'volumes', 'd', 'Downloads');
  return { app, work, jobGuid, downloads, keys: blockKeys() };
}

const store = (app) => objectStoreFaults((command) => app.service(command));
const s3 = (app, command) => store(app).s3(command);

// The object store lets `passed` block requests through and holds every
// later one until release(): the file's first blocks are written and shown
// while the rest waits.
const holdBlocks = (app, passed) => store(app).holdBlocks(PREFIX + '/blocks/', passed);
const release = (app) => store(app).release();
const midFile = (page) =>
  until(async () => (await barWidths(page)).some((w) => w > 0 && w < 100), 'a file partly written');

// The main menu past the licence, then the download page.
async function openDownloadPage(app, { licence = true } = {}) {
  await app.mainMenu();
  if (licence) {
    const dialog = await app.waitFrame(181);
    await dialog.check('#accept_eulas_checkbox');
    await dialog.click('#eula_agree');
  }
  const menu = await app.mainMenu();
  await menu.click('#download_image_link');
  const page = await app.waitFrame(109);
  await until(() => app.page.isVisible('iframe[src="/res/109"]'), 'the download page shown');
  await page.waitForFunction(
    () => !['', '{}'].includes((document.getElementById('p1_submit')?.textContent ?? '').trim()),
  );
  return page;
}

// An option box: its question answered, the box as it then stands.
async function answerOption(app, page, id, answer) {
  await page.click('#' + id);
  const box = await app.box();
  assert.equal(box.icon, 'warning');
  await box.answer(answer);
  await until(async () => app.noBox(), "the option's box gone");
  // The page clears the box after the answer has gone back to dxq, a moment
  // after the message box closed: wait for the state the answer asks for,
  // which the callers then assert.
  const wanted = answer === 'Yes';
  await until(async () => (await page.isChecked('#' + id)) === wanted, `${id} ${wanted ? 'kept' : 'cleared'}`, 10000);
  return page.isChecked('#' + id);
}

// The folder D:\Downloads from phase 1's picker.
async function pickDownloads(app, page) {
  await page.click('#p1_dl_location_file_btn');
  const picker = await app.waitFrame(176);
  await until(async () => (await picker.locator('#dp_tree .name').count()) >= 2, 'the drives');
  await picker.click('text=D:');
  await until(
    async () => (await picker.locator('#dp_tree .name', { hasText: 'Downloads' }).count()) === 1,
    'the folders of D:',
  );
  await picker.click('#dp_tree .name >> text=Downloads');
  await picker.click('#dp_submit');
  await until(
    async () => (await page.inputValue('#p1_dl_location_file_selection_txt')) === 'D:\\Downloads',
    'the picked folder',
  );
}

// Phase 1 to 3: key, the folder D:\Downloads from the picker, the options,
// the job, the first two volumes kept.
async function toPhase3(app, page, { archive = false, hashes = true, plan = PLAN_ID, doubleSelect = false } = {}) {
  await page.fill('#restore_key', KEY);
  await pickDownloads(app, page);
  // No clears the box, Yes keeps it.
  if (archive) {
    assert.equal(await answerOption(app, page, 'create_pva_checkbox', 'Yes'), true);
  } else {
    assert.equal(await answerOption(app, page, 'create_pva_checkbox', 'No'), false);
  }
  if (hashes) {
    assert.equal(await answerOption(app, page, 'compute_hash_validation_checkbox', 'Yes'), true);
  } else {
    assert.equal(await answerOption(app, page, 'compute_hash_validation_checkbox', 'No'), false);
  }
  await page.click('#p1_submit');
  await page.waitForFunction(() => !document.getElementById('phase_2_contain').hidden);
  await page.waitForFunction(() => document.querySelectorAll('#p2_bu_preview_tree .volume_item').length === 3);
  if (plan !== PLAN_ID) {
    // After the first plan's restore points came: a change while they are
    // fetched is refused.
    await page.selectOption('#plan_select_box', String(plan));
    await page.waitForFunction((guid) => document.getElementById('job_select_box')?.value === guid, SHARE_JOB_GUID);
    await page.waitForFunction(() => document.querySelectorAll('#p2_bu_preview_tree .volume_item').length === 3);
  }
  await page.uncheck(`[id="Volume{${DROPPED.guid}}"]`);
  await page.waitForFunction(() => !document.getElementById('p2_submit').disabled);
  if (doubleSelect) {
    await page.dblclick('#p2_submit');
  } else {
    await page.click('#p2_submit');
  }
  await page.waitForFunction(() => !document.getElementById('phase_3_contain').hidden);
  await page.waitForFunction(() => !document.getElementById('p3_submit').disabled);
}

// Every width the bar takes from now on, in order, and every text beside it.
async function watchBar(page) {
  await page.evaluate(() => {
    const bar = document.getElementById('p3_loading_bar_total_progress_move');
    const beside = document.getElementById('p3_total_progress_percent_left');
    window.barWidths = [];
    window.barTexts = [];
    new MutationObserver(() => {
      const width = bar.style.width;
      if (window.barWidths[window.barWidths.length - 1] !== width) window.barWidths.push(width);
    }).observe(bar, { attributes: true, attributeFilter: ['style'] });
    new MutationObserver(() => {
      const text = beside.textContent.replace(/\u00a0/g, ' ');
      if (window.barTexts[window.barTexts.length - 1] !== text) window.barTexts.push(text);
    }).observe(beside, { childList: true, characterData: true, subtree: true });
  });
}
const barWidths = (page) => page.evaluate(() => window.barWidths.map((w) => Number.parseInt(w, 10)));
const barTexts = (page) => page.evaluate(() => window.barTexts);
// "37%    3.00 MiB (1.25 MiB/s)  00:07": the bytes, the rate and the time
// left (--:-- while nothing moves).
const RATE_TEXT = /^\d+% +\d+\.\d\d [KMGT]?i?B \(\d+\.\d\d [KMGT]?i?B\/s\) +(\d\d:\d\d|--:--)$/;
function assertMonotonic(widths) {
  for (let n = 1; n < widths.length; ++n) {
    assert.ok(widths[n] >= widths[n - 1], `the bar went back from ${widths[n - 1]} % to ${widths[n]} %: ${widths}`);
  }
}
// Beside the bar of a download that ended without completing: what it
// wrote, no rate and no time left (a last figure kept would say that it
// still moves and is nearly done).
async function assertStoppedBeside(page) {
  const text = (await page.textContent('#p3_total_progress_percent_left')).replace(/\u00a0/g, ' ');
  assert.match(text, /^\d+%( +\d+\.\d\d [KMGT]?i?B \(0\.00 KiB\/s\) +--:--)?$/, 'beside the bar: ' + text);
}
const display = (page, id) => page.$eval('#' + id, (e) => getComputedStyle(e).display);
const barColour = (page) => page.$eval('#p3_loading_bar_total_progress_move', (e) => e.style.backgroundColor);

async function waitDone(page) {
  await page.waitForFunction(() => getComputedStyle(document.getElementById('p3_done')).display === 'block', null, {
    timeout: 120000,
  });
}

// The service's record: the job's status and resume count, and the
// activities' names from a sequence number on.
// The download jobs the service holds.
async function downloadJobs(app) {
  return (await app.service({ op: 'restore_jobs' })).jobs.filter((j) => j.restore_type === 'DOWNLOAD');
}
// Where a case starts: the record's sequence number and the jobs before it.
async function mark(app) {
  return {
    since: (await app.service({ op: 'record' })).last_seq,
    known: new Set((await downloadJobs(app)).map((j) => j.guid)),
  };
}
// The case's job (the one it registered), and its activities and log
// uploads.
async function serviceOutcome(app, { since, known }) {
  const job = (await downloadJobs(app)).find((j) => !known.has(j.guid));
  const events = (await app.service({ op: 'record', since })).events;
  const activities = events
    .filter((e) => e.name === 'POST create-activity')
    .map((e) => JSON.parse(e.body).activityStatus);
  const signals = events.filter((e) => e.name === 'POST signal').length;
  return { job, activities, signals };
}

function showFolderActions(app) {
  return (app.machineState().shell_actions || []).filter((a) => a.action === 'show_file');
}

// The job's folder of VHDX files: the kept volumes' files pass the checks,
// and layout.json lists only them, with the division and node.
function checkJobFolder(folder, scratch) {
  const names = fs.readdirSync(folder).sort();
  assert.deepEqual(names, [...KEPT.map((v) => v.guid + '.vhdx'), 'layout.json'].sort());
  for (const v of KEPT) checkVhdx(path.join(folder, v.guid + '.vhdx'), { file: v.image }, scratch);
  const layout = JSON.parse(fs.readFileSync(path.join(folder, 'layout.json'), 'utf8'));
  assert.deepEqual(
    layout.volumes.map((v) => v.id),
    KEPT.map((v) => `\\\\?\\Volume{${v.guid}}\\`),
  );
  assert.equal(layout.divisionUid, 'division-4');
  assert.equal(layout.nodeId, 4001);
}

test('dxq downloads the kept volumes into a folder of VHDX files and shows it', async (t) => {
  const { app, work, jobGuid, downloads } = await start(t);
  const page = await openDownloadPage(app);
  // A double click on Select lists the summary once.
  await toPhase3(app, page, { archive: false, hashes: true, doubleSelect: true });

  // The summary: the plan, the count and the kept volumes under their disk.
  assert.equal(await page.textContent('#p3_plan_val'), 'Nightly');
  assert.equal(await page.textContent('#p3_files_val'), '2');
  assert.equal(await page.textContent('#p3_dl_location_file_selection'), 'D:\\Downloads');
  assert.deepEqual(await page.$$eval('#p3_content_review_tree li', (all) => all.map((li) => li.textContent)), [
    'Disk0 (GPT) 10.5 MiB',
    'C: Windows (NTFS | 6.000 MiB)',
    'D: Data (NTFS | 4.500 MiB)',
  ]);
  await app.screenshot('download_phase_3');

  // Blocks held after the third: the running form and the bar part way.
  await holdBlocks(app, 3);
  const since = await mark(app);
  await watchBar(page);
  await page.click('#p3_submit');
  await page.waitForFunction(() => getComputedStyle(document.getElementById('p3_abort')).display === 'block');
  assert.equal(await display(page, 'p3_submit'), 'none');
  assert.equal(await display(page, 'p3_cancel'), 'none');
  await midFile(page);
  await app.screenshot('download_running');
  await release(app);
  await waitDone(page);
  await app.screenshot('download_done');

  const widths = await barWidths(page);
  assert.ok(
    widths.some((w) => w > 0 && w < 100),
    'the bar moved through the file: ' + widths,
  );
  // One bar for both files and their checks, never going back, whole at
  // the end; beside it the rate and the time left.
  assertMonotonic(widths);
  assert.equal(widths[widths.length - 1], 100, 'the bar at the end: ' + widths);
  const texts = await barTexts(page);
  assert.ok(
    texts.some((text) => RATE_TEXT.test(text)),
    'the rate and time left beside the bar: ' + JSON.stringify(texts),
  );
  assert.equal(await display(page, 'p3_abort'), 'none');
  assert.notEqual(await barColour(page), 'red');

  const outcome = await serviceOutcome(app, since);
  assert.equal(outcome.job.status, 'COMPLETED');
  assert.deepEqual(outcome.activities, [STARTED, COMPLETED]);
  // The folder is shown once Done is: wait for the machine's record of it.
  await until(() => showFolderActions(app).length > 0, 'the download folder shown');
  assert.deepEqual(showFolderActions(app), [{ action: 'show_file', path: 'D:\\Downloads\\' }]);

  // "A/B" and "PC:1" name the job's folder with "~" for what no name holds.
  assert.deepEqual(fs.readdirSync(downloads), [`A~B-PC~1-${jobGuid}.d`]);
  checkJobFolder(path.join(downloads, `A~B-PC~1-${jobGuid}.d`), work);
});

// Three blocks come, then the store goes away until the case lets it
// answer: the page says that it waits and, once the store answers, that
// the run goes on; the download then completes whole.
// The store goes away after three blocks came, or as the download begins,
// before anything of the backup was read (no progress report comes then to
// repaint the page).
const OUTAGE_STARTS = [
  { when: 'mid-file', keys: PREFIX + '/blocks/', passed: 3 },
  { when: 'as the download begins', keys: PREFIX + '/', passed: 0 },
];
for (const outage of STORE_OUTAGES) {
  for (const { when, keys, passed } of OUTAGE_STARTS) {
    test(`dxq's download from an object store that ${outage.name} ${when} is shown as waited for and completes`, async (t) => {
      const { app, work, jobGuid, downloads } = await start(t);
      const page = await openDownloadPage(app);
      await toPhase3(app, page, { hashes: false });
      await outage.begin(store(app), keys, passed);
      const since = await mark(app);
      await watchBar(page);
      await page.click('#p3_submit');
      await outage.underway(store(app));
      const waiting = await storeWaitShown(page);
      // The seconds count down while nothing moves.
      await storeWaitRepainted(page, waiting);
      // No time left while the store is waited for, and once no byte has come
      // for a while no rate either (before the first byte, neither is shown).
      const beside = async () => (await page.textContent('#p3_total_progress_percent_left')).replace(/\u00a0/g, ' ');
      await until(
        async () => (passed ? / \(0\.00 KiB\/s\) +--:--$/ : /^\d+%$/).test(await beside()),
        'no rate and no time left while nothing moves',
      );
      await app.screenshot(`download_waiting_for_a_${outage.tag}_store`);
      await storeAnswerShown(page, () => outage.end(store(app)));
      await waitDone(page);
      assertMonotonic(await barWidths(page));
      assert.notEqual(await barColour(page), 'red');
      const outcome = await serviceOutcome(app, since);
      assert.equal(outcome.job.status, 'COMPLETED');
      assert.deepEqual(outcome.activities, [STARTED, COMPLETED]);
      assert.deepEqual(fs.readdirSync(downloads), [`A~B-PC~1-${jobGuid}.d`]);
      checkJobFolder(path.join(downloads, `A~B-PC~1-${jobGuid}.d`), work);
      t.diagnostic(`shown: "${waiting}" beside "${await beside()}"`);
    });
  }
}

test('dxq packs the download into a .pva archive, the bar at 80 % after the last file', async (t) => {
  const { app, work, jobGuid, downloads } = await start(t);
  const page = await openDownloadPage(app);
  await toPhase3(app, page, { archive: true, hashes: false });
  await watchBar(page);
  await page.click('#p3_submit');
  await waitDone(page);

  // Each file fills the bar to 80 %; the archive takes it from there to 100.
  const widths = await barWidths(page);
  assertMonotonic(widths);
  const eighty = widths.lastIndexOf(80);
  assert.ok(eighty >= 0, 'the bar stood at 80 %: ' + widths);
  assert.ok(
    widths.slice(0, eighty).every((w) => w <= 80),
    'no file went past 80 %: ' + widths,
  );
  assert.equal(widths[widths.length - 1], 100);
  assert.deepEqual((await serviceOutcome(app, { since: 0, known: new Set() })).activities.slice(-1), [COMPLETED]);

  const archive = path.join(downloads, `A~B-PC~1-${jobGuid}.pva`);
  // What the archive holds went from the folder, and the folder with it.
  assert.deepEqual(fs.readdirSync(downloads), [path.basename(archive)]);
  checkJobFolder(unpackArchive(archive, work), work);
});

test("dxq's download outcomes: abort mid-file, a replaced block, a refused share sign-in", async (t) => {
  const share = await startShare(t);
  const shareWork = fs.mkdtempSync(path.join(os.tmpdir(), 'dxq-download-share-'));
  t.after(() => fs.rmSync(shareWork, { recursive: true, force: true }));
  // The share plan's job lies only on the share; its record carries a
  // password the share refuses.
  const sharePlan = makeBackup(shareWork, ['--share', share.share_folder, '--node-path', 'node1']);
  const { app, downloads, keys, jobGuid } = await start(t, {
    scenario: {
      sharePlan,
      share: { path: share.unc, username: share.user, password: 'not-' + share.password, domain: share.domain },
    },
    settings: { 'nas.smb_port': share.port },
  });

  // Abort confirmed mid-file: CANCELED, no folder, no failure text, no log upload.
  {
    const page = await openDownloadPage(app);
    await toPhase3(app, page, { hashes: false });
    await holdBlocks(app, 2);
    const since = await mark(app);
    await watchBar(page);
    await page.click('#p3_submit');
    await midFile(page);
    await page.click('#p3_abort');
    const box = await app.box();
    assert.equal(box.text, 'Cancel Download?');
    await box.answer('Yes');
    await release(app);
    await waitDone(page);
    const outcome = await serviceOutcome(app, since);
    assert.equal(outcome.job.status, 'CANCELED');
    assert.deepEqual(outcome.activities, [STARTED, CANCELED]);
    assert.equal(outcome.signals, 0, 'no log upload');
    assert.deepEqual(showFolderActions(app), []);
    assert.equal(await page.textContent('#global_notification_area'), '');
    await assertStoppedBeside(page);
    assert.ok(await app.noBox());
    // What the stopped download wrote stays, marked as incomplete.
    const folder = `A~B-PC~1-${jobGuid}.d`;
    assert.deepEqual(fs.readdirSync(downloads).sort(), [folder, folder + INCOMPLETE]);
    assert.match(fs.readFileSync(path.join(downloads, folder + INCOMPLETE), 'utf8'), /^This download has not finished/);
    await app.screenshot('download_aborted');
    await page.click('#p3_done');
    fs.rmSync(downloads, { recursive: true });
    fs.mkdirSync(downloads);
  }

  // A block object replaced in the store, hashes on: FAILED, the error's
  // text in a box and the notification area, the red bar, no folder.
  {
    const [key] = [...keys].find(([, at]) => at.volume === KEPT[1] && at.index === 3);
    await s3(app, {
      op: 'put_object',
      bucket: BUCKET,
      key,
      content_base64: crypto.randomBytes(BLOCK).toString('base64'),
    });
    const page = await openDownloadPage(app, { licence: false });
    await toPhase3(app, page, { hashes: true });
    const since = await mark(app);
    await page.click('#p3_submit');
    const box = await app.box();
    assert.equal(box.icon, 'error');
    const failure = box.text;
    assert.ok(failure.length > 1);
    await box.answer('OK');
    await waitDone(page);
    const outcome = await serviceOutcome(app, since);
    assert.equal(outcome.job.status, 'FAILED');
    assert.deepEqual(outcome.activities, [STARTED, FAILED]);
    assert.equal(await page.textContent('#global_notification_area'), failure);
    assert.equal(await barColour(page), 'red');
    await assertStoppedBeside(page);
    assert.deepEqual(showFolderActions(app), []);
    await app.screenshot('download_failed');
    await page.click('#p3_done');
  }

  // The share's job with a refused sign-in: FAILED, 3380's box, the red bar.
  {
    const page = await openDownloadPage(app, { licence: false });
    await toPhase3(app, page, { hashes: false, plan: SHARE_PLAN_ID });
    const since = await mark(app);
    await page.click('#p3_submit');
    const box = await app.box();
    assert.equal(box.text, 'Failed to authenticate against specified NAS server.');
    await box.answer('OK');
    await waitDone(page);
    const outcome = await serviceOutcome(app, since);
    assert.equal(outcome.job.status, 'FAILED');
    assert.deepEqual(outcome.activities, [STARTED, FAILED]);
    assert.equal(await barColour(page), 'red');
    assert.deepEqual(showFolderActions(app), []);
  }
});

// The tool's English texts, as it shows them.
const TEXT = JSON.parse(fs.readFileSync(new URL('../../../../resources/strings/en.json', import.meta.url), 'utf8'));

// Each file is altered after its copy, before its check (dxq's test setting
// on the simulated machine): the download is complete, its check fails.
// Writes zeros into file until its file system is full.
function fillUp(file) {
  const chunk = Buffer.alloc(256 * KiB);
  const fd = fs.openSync(file, 'w');
  try {
    for (;;) fs.writeSync(fd, chunk);
  } catch (error) {
    if (error.code !== 'ENOSPC') throw error;
  } finally {
    fs.closeSync(fd);
  }
}

// The machine with D: on an ext4 file system of `size` bytes, on a loop
// device of the test's own (null when the test was skipped without one).
function smallMachine(t, size) {
  const loop = ownLoopDevice(t, size, (image) =>
    run('mkfs.ext4', ['-q', '-F', '-O', '^has_journal', '-m', '0', '-b', '1024', '-L', 'SMALL', image]),
  );
  if (!loop) return null;
  return {
    ...machine,
    prepare: async (folder) => {
      await machine.prepare(folder);
      const d = path.join(folder, 'volumes', 'd');
      loop.mount(loop.device, d, 'ext4');
      fs.mkdirSync(path.join(d, 'Downloads'));
    },
  };
}

test('dxq says that a destination which filled up during the download has not enough space, and marks what it left', async (t) => {
  // D: is a file system of 32 MiB on a loop device of the test's own, room
  // enough for the check before the run; the test fills it while the first
  // file waits for its blocks.
  const small = smallMachine(t, 32 * MiB);
  if (!small) return;
  const { app, jobGuid, downloads } = await start(t, { machine: small });
  const page = await openDownloadPage(app);
  await toPhase3(app, page, { hashes: false });
  const since = await mark(app);
  await watchBar(page);
  await holdBlocks(app, 3);
  await page.click('#p3_submit');
  await midFile(page);
  fillUp(path.join(app.machineFolder, 'volumes', 'd', 'filler'));
  await release(app);
  const box = await app.box();
  t.diagnostic(box.text);
  const SIZE = '\\d+\\.\\d\\d [KMG]?i?B';
  const SHORT = new RegExp(`^Not enough space in D:\\\\Downloads: ${SIZE} free, ${SIZE} more needed\\.$`);
  assert.equal(box.icon, 'error');
  assert.match(box.text, SHORT);
  await app.screenshot('download_disk_full');
  await box.answer('OK');
  await waitDone(page);
  assert.match(await page.textContent('#global_notification_area'), SHORT);
  assert.equal(await barColour(page), 'red');
  await assertStoppedBeside(page);
  const outcome = await serviceOutcome(app, since);
  assert.equal(outcome.job.status, 'FAILED');
  assert.deepEqual(outcome.activities, [STARTED, FAILED]);
  // What it wrote stays, marked as incomplete.
  const folder = `A~B-PC~1-${jobGuid}.d`;
  assert.deepEqual(fs.readdirSync(downloads).sort(), [folder, folder + INCOMPLETE]);
});

test('dxq refuses a destination too small before the run with the free and the needed size', async (t) => {
  // D: is a file system of 16 MiB on a loop device of the test's own:
  // less than the images need, so the check before the run refuses it.
  const small = smallMachine(t, 16 * MiB);
  if (!small) return;
  const { app } = await start(t, { machine: small });
  const page = await openDownloadPage(app);
  await toPhase3(app, page, { hashes: false });
  await page.click('#p3_submit');
  const box = await app.box();
  t.diagnostic(box.text);
  const size = '(\\d+\\.\\d\\d) ([KMG]?i?B)';
  const short = new RegExp(`^Not enough space in D:\\\\Downloads: ${size} free, ${size} more needed\\.$`);
  const match = short.exec(box.text);
  assert.ok(match, box.text);
  const bytes = (value, unit) => Number(value) * { B: 1, KiB: KiB, MiB: MiB, GiB: 1024 * MiB }[unit];
  // The check refused because the download needs more than is free.
  assert.ok(bytes(match[3], match[4]) > bytes(match[1], match[2]), box.text);
  await box.answer('OK');
  await waitDone(page);
});

test("dxq completes a download whose files fail their check, with the check's box and notification", async (t) => {
  const { app, jobGuid, downloads } = await start(t, { settings: { 'testing.spoil_download_before_check': true } });
  const page = await openDownloadPage(app);
  await toPhase3(app, page, { hashes: true });
  const since = await mark(app);
  await page.click('#p3_submit');
  const box = await app.box();
  assert.equal(box.text, TEXT['3440']);
  assert.equal(box.icon, 'warning');
  // The worker waits for the answer: nothing of the outcome is out yet.
  assert.deepEqual((await serviceOutcome(app, since)).activities, [STARTED]);
  await box.answer('OK');
  await waitDone(page);
  const outcome = await serviceOutcome(app, since);
  assert.equal(outcome.job.status, 'COMPLETED');
  assert.deepEqual(outcome.activities, [STARTED, COMPLETED]);
  await until(
    async () => (await page.textContent('#global_notification_area')) === TEXT['3440'],
    "the check's notification",
  );
  assert.notEqual(await barColour(page), 'red');
  assert.ok(await app.noBox());
  // The folder is shown once Done is: wait for the machine's record of it.
  await until(() => showFolderActions(app).length > 0, 'the download folder shown');
  assert.deepEqual(showFolderActions(app), [{ action: 'show_file', path: 'D:\\Downloads\\' }]);
  // The files are there, whole but for what the test setting turned.
  const folder = path.join(downloads, `A~B-PC~1-${jobGuid}.d`);
  assert.deepEqual(fs.readdirSync(folder).sort(), [...KEPT.map((v) => v.guid + '.vhdx'), 'layout.json'].sort());
  await app.screenshot('download_check_failed');
});

// Nothing that is refused in phases 1 to 3 reaches the service's plans or
// starts a download.
test("dxq's download page refuses bad input and starts nothing", async (t) => {
  const { app } = await start(t);
  const page = await openDownloadPage(app);
  await app.textsFilled(page);
  const plansAsked = async () =>
    (await app.service({ op: 'record' })).events.filter((e) => e.name === 'GET plans').length;
  const refused = async (text) => {
    const box = await app.box();
    assert.equal(box.text, text);
    await box.answer('OK');
    await until(async () => app.noBox(), 'the box gone');
  };
  const phase = () => page.evaluate(() => [1, 2, 3].find((n) => !document.getElementById(`phase_${n}_contain`).hidden));

  // No key; then a key but no folder.
  await page.click('#p1_submit');
  await refused(TEXT['3290']);
  await page.fill('#restore_key', KEY);
  await page.click('#p1_submit');
  await refused(TEXT['3289']);
  // A key of blanks, with a folder: the status line says the key is wrong.
  await pickDownloads(app, page);
  await page.fill('#restore_key', ' \t  ');
  await page.click('#p1_submit');
  await until(async () => (await page.textContent('#p1_status_msg')) === TEXT['3256'], 'the key refused');
  assert.equal(await phase(), 1);
  assert.equal(await plansAsked(), 0);

  // A second submit while the first one's plans are on their way.
  await page.fill('#restore_key', KEY);
  await app.service({ op: 'fail_next', endpoint: 'plans', delay_ms: 8000 });
  await page.click('#p1_submit');
  await until(async () => (await page.textContent('#p1_status_msg')) === TEXT['3285'], 'the first submit under way');
  await page.click('#p1_submit');
  await refused(TEXT['3285']);
  await page.waitForFunction(() => !document.getElementById('phase_2_contain').hidden, null, { timeout: 30000 });
  // The first submit's requests alone: the key's check and the device's plans.
  const asked = await plansAsked();
  assert.equal(asked, 2);

  // Every volume unticked: no files, and the start stays disabled.
  await page.waitForFunction(() => document.querySelectorAll('#p2_bu_preview_tree .volume_item').length === 3);
  await page.uncheck('#disk_0');
  assert.deepEqual(await page.$$eval('#p2_bu_preview_tree .volume_item input', (all) => all.map((b) => b.checked)), [
    false,
    false,
    false,
  ]);
  const since = await mark(app);
  await page.click('#p2_submit');
  await until(async () => (await page.textContent('#global_notification_area')) === TEXT['3382'], 'no files');
  assert.equal(await phase(), 3);
  assert.equal(await page.isDisabled('#p3_submit'), true);
  await page.click('#p3_submit', { force: true });
  assert.equal(await page.isDisabled('#p3_submit'), true);
  assert.equal(await display(page, 'p3_abort'), 'none');
  assert.equal(await plansAsked(), asked);
  assert.equal((await serviceOutcome(app, since)).job, undefined);
  assert.deepEqual((await serviceOutcome(app, since)).activities, []);
  await app.screenshot('download_no_volume');
});

// A process of this host as /proc shows it: 'gone' once it ended (a zombie
// nobody reaped has ended too), else its state letter.
function processState(pid) {
  let stat;
  try {
    stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  } catch {
    return 'gone';
  }
  const state = stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
  return state === 'Z' || state === 'X' ? 'gone' : state;
}

// dxq killed while the archive is packed: its 7-Zip (a stand-in that
// notes its process id and sleeps, in place of packing) goes with it.
test('dxq killed by SIGKILL while it packs leaves no 7-Zip running', async (t) => {
  const tools = fs.mkdtempSync(path.join(os.tmpdir(), 'dxq-download-7zz-'));
  t.after(() => fs.rmSync(tools, { recursive: true, force: true }));
  const noted = path.join(tools, 'packing.pid');
  const sevenZip = path.join(tools, '7zz');
  // Run without arguments it answers as a 7-Zip that works; packing, it
  // becomes the sleep with the same process id.
  fs.writeFileSync(
    sevenZip,
    `#!/bin/sh\n[ $# -eq 0 ] && exit 0\necho $$ > '${noted}.tmp'\n` + `mv '${noted}.tmp' '${noted}'\nexec sleep 300\n`,
    { mode: 0o700 },
  );
  const { app } = await start(t, { settings: { 'archive.seven_zip': sevenZip } });
  const page = await openDownloadPage(app);
  await toPhase3(app, page, { archive: true, hashes: false });
  await page.click('#p3_submit');
  const pid = Number(
    await until(() => fs.existsSync(noted) && fs.readFileSync(noted, 'utf8').trim(), 'the packing started', 120000),
  );
  assert.equal(processState(pid) === 'gone', false, 'the packing runs');
  t.after(() => {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      /* gone */
    }
  });
  assert.equal(await app.kill('SIGKILL'), 128 + 9);
  await until(() => processState(pid) === 'gone', `7-Zip (process ${pid}) gone with dxq`, 10000);
});

// The saved state's DownloadFile action that has a staked offset: its file,
// offset and size.
async function stakedDownload(app, guid) {
  const job = (await downloadJobs(app)).find((j) => j.guid === guid);
  if (!job || !job.state) return null;
  let state;
  try {
    state = JSON.parse(job.state);
  } catch {
    return null;
  }
  const action = (state.actions || []).find(
    (a) =>
      a.desc === 'DownloadFile' &&
      a.action_state &&
      a.action_state.staked_offset > 0 &&
      a.action_state.staked_offset < a.action_state.total_bytes,
  );
  // The bar's whole: every file's size as the plan or its copy knows it.
  const all = (state.actions || [])
    .filter((a) => a.desc === 'DownloadFile')
    .reduce((sum, a) => sum + Math.max(a.filesize || 0, (a.action_state && a.action_state.total_bytes) || 0), 0);
  return action
    ? { file: action.filename, staked: action.action_state.staked_offset, total: action.action_state.total_bytes, all }
    : null;
}

// Each volume block's place in a VHDX file: the file offset of the block's
// first byte (the file's own block table), null for a block not in it.
function blockPlaces(vhdx, volume, scratch) {
  const raw = path.join(scratch, 'table.raw');
  run('qemu-img', ['convert', '-f', 'vhdx', '-O', 'raw', vhdx, raw]);
  const table = JSON.parse(run('sfdisk', ['--json', raw])).partitiontable;
  fs.rmSync(raw);
  const start =
    table.partitions.find((p) => p.type.toUpperCase() === 'EBD0A0A2-B9E5-4433-87C0-68B6B72699C7').start * 512;
  const place = vhdxPlaces(vhdx);
  const places = [];
  for (let at = 0; at < volume.size; at += BLOCK) places.push(place(start + at));
  return places;
}

// The first file's first three blocks come; its others and the second
// file's wait (held: those blocks' keys).
function heldBlocks(keys) {
  return [...keys]
    .filter(([, at]) => (at.volume === KEPT[0] && at.index >= 3) || at.volume === KEPT[1])
    .map(([key]) => key);
}
const hold = (app, held) => store(app).holdKeys(held);

// A download with a short save interval, killed by SIGKILL once the service
// holds a saved state with a staked offset in the first file; the object
// store then forgets its faults, stalls and requests. Resolves to the job's
// guid and the stake.
async function killMidFile(app, keys) {
  const page = await openDownloadPage(app);
  await toPhase3(app, page, { hashes: false });
  await hold(app, heldBlocks(keys));
  await page.click('#p3_submit');
  const resumable = await until(async () => {
    const jobs = await downloadJobs(app);
    return jobs.length ? jobs[jobs.length - 1].guid : null;
  }, 'the resumable job');
  const stake = await until(() => stakedDownload(app, resumable), 'a saved state with a staked offset');
  assert.equal(stake.file, KEPT[0].guid);
  assert.equal(await app.kill('SIGKILL'), 128 + 9);
  await release(app);
  await s3(app, { op: 'clear_requests' });
  return { resumable, stake };
}

// dxq started again on the same machine and service: the licence, the main
// menu's resume button, the resume dialog up to its Continue.
async function resumeDialog(app) {
  await app.relaunch();
  const menu = await app.mainMenu();
  const licence = await app.waitFrame(181);
  await licence.check('#accept_eulas_checkbox');
  await licence.click('#eula_agree');
  await untilDisplayed(menu, 'resume_dialog_open_btn');
  await menu.click('#resume_dialog_open_btn');
  const dialog = await app.waitFrame(195);
  await app.textsFilled(dialog);
  return dialog;
}

// Continue: the download page shown again, its destination the folder the
// killed run wrote into.
async function continueDownload(app, dialog) {
  await dialog.click('#resume_manager_action_confirm');
  const resumed = await app.waitFrame(109);
  await until(() => app.page.isVisible('iframe[src="/res/109"]'), 'the download page shown');
  await watchBar(resumed);
  await resumed.waitForFunction(
    () => document.getElementById('p3_dl_location_file_selection').textContent === 'D:\\Downloads',
  );
  return resumed;
}

const shortSaves = {
  'restore_state.time_unit': 2,
  'restore_state.save_interval': 50,
  'restore_state.large_save_interval': 50,
};

test('dxq resumes a download killed mid-file from its staked offset', async (t) => {
  const { app, work, jobGuid, downloads, keys } = await start(t, { settings: shortSaves });
  const { resumable, stake } = await killMidFile(app, keys);
  const since = await mark(app);
  assert.ok(fs.existsSync(path.join(downloads, `A~B-PC~1-${jobGuid}.d${INCOMPLETE}`)), 'the killed download marked');
  const dialog = await resumeDialog(app);
  // The same blocks wait again: the resumed run stops where the killed one
  // did, so that its bar can be read there.
  await hold(app, heldBlocks(keys));
  const resumed = await continueDownload(app, dialog);
  // The counters went on from the stake: the bar's first width, of both
  // files.
  const first = await until(async () => (await barWidths(resumed)).find((w) => w > 0), 'the resumed bar');
  assert.ok(first >= Math.floor((100 * stake.staked) / stake.all) && first < 100, `${first}% from ${stake.staked}`);
  await app.screenshot('download_resumed_at_the_stake');
  await release(app);
  await waitDone(resumed);
  await app.screenshot('download_resumed');
  // The main menu's resume button follows the records the run left: the
  // job completed, nothing is left to resume.
  const menu = await app.mainMenu();
  await untilDisplayed(menu, 'resume_dialog_open_btn', 'none');

  const job = (await downloadJobs(app)).find((j) => j.guid === resumable);
  assert.equal(job.status, 'COMPLETED');
  assert.equal(job.resume_count, 1);
  assert.deepEqual((await serviceOutcome(app, { since: since.since, known: new Set() })).activities, [
    RESUMED,
    COMPLETED,
  ]);

  const folder = path.join(downloads, `A~B-PC~1-${jobGuid}.d`);
  checkJobFolder(folder, work);
  // Complete: its mark went.
  assert.deepEqual(fs.readdirSync(downloads), [path.basename(folder)]);
  // No block lying wholly below the stake was fetched again.
  const places = blockPlaces(path.join(folder, KEPT[0].guid + '.vhdx'), KEPT[0], work);
  const below = new Set(
    [...keys]
      .filter(
        ([, at]) => at.volume === KEPT[0] && places[at.index] !== null && places[at.index] + BLOCK <= stake.staked,
      )
      .map(([key]) => key),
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
    fetched.some((k) => keys.get(k) && keys.get(k).volume === KEPT[0]),
    'the rest of the file was fetched',
  );
});

// The resumed run breaks off where the second file's blocks are gone from
// the store: FAILED after RESUMED, the failure's text in a box and the
// notification area, the red bar, no folder shown.
test('a resumed download that fails shows its failure', async (t) => {
  const { app, keys } = await start(t, { settings: shortSaves });
  const { resumable } = await killMidFile(app, keys);
  const since = await mark(app);
  const dialog = await resumeDialog(app);
  const gone = [...keys].filter(([, at]) => at.volume === KEPT[1]).map(([key]) => key);
  await s3(app, {
    op: 'inject',
    faults: gone.map((key) => ({ match: { operation: 'GetObject', key }, count: -1, error: 'NoSuchKey' })),
  });
  const resumed = await continueDownload(app, dialog);
  const box = await app.box();
  assert.ok(box.text.length > 1, "the failure's text: " + box.text);
  await app.screenshot('download_resumed_failed');
  await box.answer('OK');
  await waitDone(resumed);
  assert.equal(await resumed.textContent('#global_notification_area'), box.text);
  assert.equal(await barColour(resumed), 'red');
  await assertStoppedBeside(resumed);
  assert.deepEqual(showFolderActions(app), []);
  const job = (await downloadJobs(app)).find((j) => j.guid === resumable);
  assert.equal(job.status, 'FAILED');
  assert.equal(job.resume_count, 1);
  assert.deepEqual((await serviceOutcome(app, { since: since.since, known: new Set() })).activities, [RESUMED, FAILED]);
});
