// A download on the demo killed by SIGKILL mid-file and resumed, as a user
// meets it: the demo starts the killed tool again on the same machine, the
// main menu offers the job and the resume dialog continues it. The tool
// saves its state often here (a short save interval), and the kill waits
// until the service holds a state with a staked offset. qemu-img reads the
// files, each volume equals the backed-up one byte for byte, and the object
// store's record shows that no block lying wholly below the stake was
// fetched again (the cloud backup names each block object by the MD5 of its
// bytes, so a request tells which volume block it fetched).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { checkDownloadFolder, volumeBlockPlaces } from '../../image_checks.mjs';
import { kCloudPlan, kCloudPrefix } from '../demo.mjs';
import {
  blocksByVolume,
  downloadPhaseOne,
  kBlock,
  killTheTool,
  openResumeDialog,
  resumeDialogOwner,
  resumeSession,
  scenariosMissing,
  shown,
  skipWithout,
  trickleIntoWindows,
  until,
} from './scenario_support.mjs';

skipWithout(scenariosMissing());

const RESUMED = 'BRENNICK_IMAGE_DOWNLOAD_RESUMED';
const COMPLETED = 'BRENNICK_IMAGE_DOWNLOAD_COMPLETED';

// Block requests wait from the (passed + 1)th on, until released.
const holdBlocks = (s, passed) => s.store.holdBlocks(`${kCloudPrefix}/blocks/`, passed);
const letBlocksGo = (s) => s.store.release();
const s3 = (s, command) => s.store.s3(command);

async function downloadJobs(s) {
  return (await s.demo.control({ op: 'restore_jobs' })).jobs.filter((j) => j.restore_type === 'DOWNLOAD');
}

// The job's saved DownloadFile action with a staked offset inside its file.
// An action's step once it is complete, in a saved document.
const STEP_COMPLETE = 5;

async function stakedDownload(s, file) {
  const jobs = await downloadJobs(s);
  const job = jobs[jobs.length - 1];
  if (!job || !job.state || job.state === '{}') return null;
  const state = JSON.parse(job.state);
  // The action names its file by the volume's GUID, braced or not.
  const named = (a) => a.filename.replace(/[{}]/g, '').toLowerCase();
  const action = (state.actions || []).find(
    (a) =>
      a.desc === 'DownloadFile' &&
      a.action_state &&
      named(a) === file &&
      a.action_state.staked_offset > 0 &&
      a.action_state.staked_offset < a.action_state.total_bytes,
  );
  // The files the document holds done: the resumed page counts them in.
  const done = (state.actions || [])
    .filter((a) => a.desc === 'DownloadFile' && a.action_state && a.action_state.step === STEP_COMPLETE)
    .reduce((sum, a) => sum + Math.max(a.filesize || 0, a.action_state.total_bytes || 0), 0);
  return action
    ? {
        guid: job.guid,
        file: named(action),
        staked: action.action_state.staked_offset,
        total: action.action_state.total_bytes,
        done,
      }
    : null;
}

// The bytes written that the progress text shows ("41% &nbsp; 6.25 MiB ..."),
// to its two decimals; null while it shows none.
async function writtenBytes(frame) {
  const text = (await frame.textContent('#p3_total_progress_percent_left')).replace(/\u00a0/g, ' ');
  const match = /%\s+(\d+\.\d\d) (KiB|MiB|GiB)/.exec(text);
  if (!match) return null;
  return Number(match[1]) * { KiB: 1024, MiB: 1024 ** 2, GiB: 1024 ** 3 }[match[2]];
}

test('a download to D: killed by SIGKILL mid-file resumes from the resume dialog at its stake', async (t) => {
  const s = await resumeSession(t);
  const { pages, keys } = s;
  const volumes = s.demo.source.volumes;
  const scratch = path.join(s.parent, 'scratch');

  // The cloud plan's job to D:, as a folder, up to the run.
  let frame = await downloadPhaseOne(s, { archive: false });
  await until(async () => (await frame.$$eval('#plan_select_box option', (o) => o.length)) > 0, 'the plans');
  await frame.selectOption('#plan_select_box', String(kCloudPlan));
  await until(async () => !(await frame.isDisabled('#p2_submit')), 'phase 2 ready');
  await frame.click('#p2_submit');
  await until(() => frame.isVisible('#phase_3_contain'), 'phase 3');
  const destination = await frame.textContent('#p3_dl_location_file_selection');

  // The EFI volume comes whole and the Windows volume's first blocks a
  // while apart; the kill comes once a stake inside the Windows volume's
  // file is saved.
  const blocks = blocksByVolume(volumes, keys);
  const { windows } = blocks.guids;
  await trickleIntoWindows(s, blocks);
  await frame.click('#p3_submit');
  const stake = await until(() => stakedDownload(s, windows), 'a saved state with a staked offset');
  await pages.screenshot('download-resume-before-the-kill');
  await killTheTool(s);
  await letBlocksGo(s);
  await s3(s, { op: 'clear_requests' });
  const since = (await s.demo.control({ op: 'record' })).last_seq;

  const dialog = await openResumeDialog(s);
  const owner = await resumeDialogOwner(s, dialog, kCloudPlan);
  assert.deepEqual(owner.shown, owner.expected);
  await pages.screenshot('download-resume-dialog');
  // Every block waits at first: the counters are read at the stake.
  await holdBlocks(s, 0);
  await dialog.click('#resume_manager_action_confirm');
  await until(() => shown(pages, 109), 'the download page again');
  frame = await pages.waitFrame(109);
  await until(
    async () => (await frame.textContent('#p3_dl_location_file_selection')) === destination,
    `the destination ${destination} shown again`,
  );
  // The counters went on from the stake: the bytes written that the page
  // shows come to the files done before the kill and the stake's (to the
  // text's two decimals of a MiB). The page may count the files done a
  // moment before the staked file's start adds its stake; with every block
  // held nothing more can come, so the count never passes that sum.
  assert.ok(stake.done > 0, 'a file done before the kill');
  const atTheStake = stake.done + stake.staked;
  const tolerance = 0.006 * 1024 * 1024;
  const seen = [];
  const atStake = async () => {
    const written = await writtenBytes(frame);
    if (written !== null && seen[seen.length - 1] !== written) seen.push(written);
    assert.ok(
      written === null || written <= atTheStake + tolerance,
      `${written} bytes shown, past the files done ${stake.done} and the stake ${stake.staked}`,
    );
    return written !== null && Math.abs(written - atTheStake) <= tolerance;
  };
  await until(atStake, 'the resumed counters').catch((e) => {
    throw new Error(
      `${e.message}: shown ${seen.join(', ')} bytes, the files done ${stake.done} and the stake ${stake.staked}`,
    );
  });
  await pages.screenshot('download-resume-at-the-stake');
  await letBlocksGo(s);
  await until(() => frame.isVisible('#p3_done'), 'the end of the resumed download', 240000);
  await pages.screenshot('download-resume-done');

  const job = (await downloadJobs(s)).find((j) => j.guid === stake.guid);
  assert.equal(job.status, 'COMPLETED');
  assert.equal(job.resume_count, 1);
  const activities = (await s.demo.control({ op: 'record', since })).events
    .filter((e) => e.name === 'POST create-activity')
    .map((e) => JSON.parse(e.body).activityStatus);
  assert.deepEqual(activities, [RESUMED, COMPLETED]);

  const made = fs.readdirSync(s.machine(path.join('volumes', 'd'))).filter((n) => n.endsWith('.d'));
  assert.equal(made.length, 1, JSON.stringify(made));
  const folder = s.machine(path.join('volumes', 'd', made[0]));
  const checked = checkDownloadFolder(folder, volumes, scratch);
  assert.deepEqual(checked.volumes, volumes.map((v) => v.guid.toLowerCase()).sort());

  // No block whose every copy lies wholly below the stake in the staked
  // file was fetched again, and the rest of that file was.
  const staked = volumes.find((v) => v.guid.toLowerCase() === stake.file);
  assert.ok(staked, `the staked file ${stake.file} names a volume`);
  const vhdx = checked.vhdx.find((n) => n.replace(/[{}]/g, '').toLowerCase() === `${stake.file}.vhdx`);
  assert.ok(vhdx, `the staked file's VHDX among ${checked.vhdx}`);
  const places = volumeBlockPlaces(path.join(folder, vhdx), staked.size, kBlock, scratch);
  const below = (at) =>
    at.guid === stake.file && places[at.index] !== null && places[at.index] + kBlock <= stake.staked;
  const whollyBelow = new Set([...keys].filter(([, copies]) => copies.every(below)).map(([key]) => key));
  assert.ok(whollyBelow.size > 0, `blocks below the stake ${stake.staked}`);
  const fetched = (await s3(s, { op: 'requests' })).requests
    .filter((r) => r.operation === 'GetObject')
    .map((r) => r.key);
  assert.deepEqual(
    fetched.filter((k) => whollyBelow.has(k)),
    [],
  );
  assert.ok(
    fetched.some((k) => (keys.get(k) || []).some((at) => at.guid === stake.file && !below(at))),
    'the rest of the staked file was fetched',
  );
});
