// The kill campaign: cloud restores onto disk0 and downloads to D: through
// the whole tool on the demo, each killed by SIGKILL at a random moment of
// a random phase, then resumed as a user resumes it (the demo starts the
// tool again, the main menu's resume dialog continues the job) and checked
// against the source with the same outside tools as the scenarios
// (sgdisk, blkid, cmp, fsck.fat, ntfsfix for disk0; qemu-img and cmp for
// the downloaded files). Run by bench/kill_campaign.sh, which sets:
//
//   BENCH_WORK      the work folder (the demo's folder is made inside it)
//   KILL_RESTORES   how many restores (30 by default)
//   KILL_DOWNLOADS  how many downloads (10 by default)
//   KILL_SEED       the seed of the moments (the time by default; printed)
//   DXQ_BUILD_DIR, DXQ_NODE_MODULES, DXQ_SCREENSHOTS as for the scenarios
//
// The moments: a restore's format, volume creation or data (a restore from
// the pages validates nothing), a download's data or validation (its check
// of the written files asked for in phase 1), and a random time into it.
// A download's blocks come a while apart (the store delays each), so that
// its moments fall inside it. Rounds go on until each kind has its kills.
//
// One line per round, then the last line:
//   kills=<n> resumed=<n> identical=<n>
// A round whose run ended before its moment came, or before the kill
// (the service holds no unfinished job after it), counts no kill. A round
// that goes wrong (no resume offered, a resume refused, a failed run, a
// copy that differs) is reported with its reason and the next round starts
// on a fresh demo.
import fs from 'node:fs';
import path from 'node:path';

import { checkDownloadFolder } from '../testbed/image_checks.mjs';
import { kCloudPlan } from '../testbed/demo/demo.mjs';
import {
  agreeLicence,
  checkRestoredMachine,
  checkRunWentWell,
  cloudJobPreviewed,
  confirmDiskToDisk,
  downloadPhaseOne,
  killTheTool,
  madeOnD,
  openResumeDialog,
  resumeSession,
  scenariosMissing,
  shown,
  until,
} from '../testbed/demo/scenarios/scenario_support.mjs';

const kRunTimeoutMs = 5 * 60 * 1000;
const kActionValidate = 4;
const kDemoRestarts = 3;
const kRoundTimeoutMs = 6 * 60 * 1000;
// The store's delay of each block a download asks for.
const kDownloadBlockDelayMs = 150;

const restores = Number(process.env.KILL_RESTORES ?? 30);
const downloads = Number(process.env.KILL_DOWNLOADS ?? 10);
const seed = Number(process.env.KILL_SEED ?? Date.now() % 2147483647);

// A small seeded generator (mulberry32), so that a campaign can be run again
// with the same moments.
function generator(state) {
  return () => {
    state = (state + 0x6d2b79f5) | 0;
    let t = Math.imul(state ^ (state >>> 15), 1 | state);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const random = generator(seed);
const pick = (list) => list[Math.floor(random() * list.length)];
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The run's log on the restore page (blanks folded).
async function tickerLines(frame) {
  const lines = await frame.$$eval('#p4_restore_msg_ticker p', (l) => l.map((p) => p.textContent));
  return lines.map((l) => l.replace(/\s+/g, ' ').trim());
}

// An action of the job's saved state at the validation step.
async function validating(s, type) {
  for (const job of (await s.demo.control({ op: 'restore_jobs' })).jobs) {
    if (!job.state || job.state === '{}') continue;
    const state = JSON.parse(job.state);
    if ((state.actions || []).some((a) => a.desc === type && a.action_state?.step === kActionValidate)) return true;
  }
  return false;
}

// Whether an unfinished job of the service holds a stored document: from then on a
// kill leaves a job to resume. (The download page shows its percentage
// before its job is registered; a kill then leaves nothing to resume, and
// no moment of the data.)
async function jobStored(s) {
  return (await s.demo.control({ op: 'restore_jobs' })).jobs.some(
    (job) => ['PROCESSING', 'RUNNING'].includes(job.status) && job.state && job.state !== '{}',
  );
}

// Whether the service still holds an unfinished job: when it holds none
// after a kill, the run had ended between the last look at the page and
// the kill, and the kill cut nothing short.
async function jobUnfinished(s) {
  return (await s.demo.control({ op: 'restore_jobs' })).jobs.some((job) =>
    ['PROCESSING', 'RUNNING'].includes(job.status),
  );
}

// After a kill that came once the run had ended: the tool started again,
// its licence agreed, the main menu shown.
async function backAtTheMainMenu(s) {
  await s.pages.reconnect();
  await s.pages.mainMenu();
  await agreeLicence(s.pages);
}

// Waits for the phase of a restore to begin; false when the run ended (or
// never showed it) first.
async function restorePhaseBegun(s, frame, phase) {
  const patterns = {
    format: /^Action Begin - Format Disk/,
    creation: /^Action Begin - (Allocate|Create|Checking)/,
    data: /^Action Begin - Restore Volume/,
  };
  try {
    await until(
      async () => {
        if (await frame.isVisible('#p4_done')) return 'ended';
        if (phase === 'validation') return (await validating(s, 'RestoreVolume')) || null;
        return (await tickerLines(frame)).some((l) => patterns[phase].test(l)) || null;
      },
      `the ${phase} phase`,
      kRunTimeoutMs,
    );
  } catch {
    return false;
  }
  return !(await frame.isVisible('#p4_done'));
}

async function restoreRound(s, round, result) {
  const { pages } = s;
  // A restore from the pages validates nothing: its moments are the
  // format, the volume creation and the data.
  const phase = pick(['format', 'creation', 'data']);
  const delay = Math.floor(random() * (phase === 'data' ? 3000 : 400));
  let frame = await cloudJobPreviewed(s);
  result.what = `restore ${round}: ${phase} +${delay} ms`;
  await confirmDiskToDisk(s, frame, `kill-${round}`);
  const begun = await restorePhaseBegun(s, frame, phase);
  if (begun) await pause(delay);
  if (!begun || (await frame.isVisible('#p4_done'))) {
    await until(() => frame.isVisible('#p4_done'), 'the end of the run', kRunTimeoutMs);
    await frame.click('#p4_done');
    await until(() => shown(pages, 103), 'the main menu again');
    result.what += ': ended before the kill';
    return;
  }
  await killTheTool(s);
  if (!(await jobUnfinished(s))) {
    await backAtTheMainMenu(s);
    checkRestoredMachine(s, path.join(s.parent, 'scratch'));
    result.what += ': ended before the kill';
    return;
  }
  result.what = `restore ${round}: killed in ${phase} +${delay} ms`;
  result.killed = true;
  const dialog = await openResumeDialog(s);
  await dialog.click('#resume_manager_action_confirm');
  // A box instead of the run: the resume was refused.
  const refusal = async () => {
    const box = await pages.box();
    throw new Error(`resume refused: ${box.text.replace(/\s+/g, ' ').trim()}`);
  };
  const answer = await until(
    async () => ((await pages.noBox()) ? (shown(pages, 106) ? 'page' : null) : 'box'),
    'the restore page or a refusal',
    kRunTimeoutMs,
  );
  if (answer === 'box') await refusal();
  frame = await pages.waitFrame(106);
  const end = await until(
    async () => ((await pages.noBox()) ? ((await frame.isVisible('#p4_done')) ? 'done' : null) : 'box'),
    'the end of the resumed restore',
    kRunTimeoutMs,
  );
  if (end === 'box') await refusal();
  result.resumed = true;
  await checkRunWentWell(frame);
  checkRestoredMachine(s, path.join(s.parent, 'scratch'));
  result.identical = true;
  await frame.click('#p4_done');
  await until(() => shown(pages, 103), 'the main menu again');
}

async function downloadRound(s, round, result) {
  const { pages } = s;
  const phase = pick(['data', 'validation']);
  // The data lasts some seconds with the store's delay; the check of the
  // written files a fraction of one.
  const delay = Math.floor(random() * (phase === 'data' ? 3000 : 150));
  const before = madeOnD(s);
  let frame = await downloadPhaseOne(s, { archive: false, validate: phase === 'validation' });
  await until(async () => (await frame.$$eval('#plan_select_box option', (o) => o.length)) > 0, 'the plans');
  await frame.selectOption('#plan_select_box', String(kCloudPlan));
  await until(async () => !(await frame.isDisabled('#p2_submit')), 'phase 2 ready');
  await frame.click('#p2_submit');
  await until(() => frame.isVisible('#phase_3_contain'), 'phase 3');
  result.what = `download ${round}: ${phase} +${delay} ms`;
  await s.store.s3({
    op: 'inject',
    fault: { match: { operation: 'GetObject' }, count: -1, delay_ms: kDownloadBlockDelayMs },
  });
  await frame.click('#p3_submit');
  let begun = true;
  try {
    await until(
      async () => {
        if (await frame.isVisible('#p3_done')) return 'ended';
        if (phase === 'validation') return (await validating(s, 'DownloadFile')) || null;
        return ((await jobStored(s)) && /%/.test(await frame.textContent('#p3_total_progress_percent_left'))) || null;
      },
      `the ${phase} phase`,
      kRunTimeoutMs,
    );
  } catch {
    begun = false;
  }
  if (begun) await pause(delay);
  const ended = async () => frame.isVisible('#p3_done');
  let killed = false;
  if (begun && !(await ended())) {
    await killTheTool(s);
    await s.store.s3({ op: 'clear_faults' });
    killed = await jobUnfinished(s);
    if (!killed) {
      await backAtTheMainMenu(s);
      frame = null;
    }
  } else {
    await until(ended, 'the end of the download', kRunTimeoutMs);
  }
  if (!killed) {
    result.what += ': ended before the kill';
  } else {
    result.what = `download ${round}: killed in ${phase} +${delay} ms`;
    result.killed = true;
    const dialog = await openResumeDialog(s);
    await dialog.click('#resume_manager_action_confirm');
    await until(() => shown(pages, 109), 'the download page again');
    frame = await pages.waitFrame(109);
    await until(ended, 'the end of the resumed download', kRunTimeoutMs);
    result.resumed = true;
  }
  await s.store.s3({ op: 'clear_faults' });
  const made = madeOnD(s).filter((n) => !before.includes(n) && n.endsWith('.d'));
  if (made.length !== 1) throw new Error(`the download made ${JSON.stringify(made)} on D:`);
  const folder = s.machine(path.join('volumes', 'd', made[0]));
  checkDownloadFolder(folder, s.demo.source.volumes, path.join(s.parent, 'scratch'));
  if (result.killed) result.identical = true;
  fs.rmSync(folder, { recursive: true, force: true });
  if (!frame) return;
  await frame.click('#p3_done');
  await until(() => shown(pages, 103), 'the main menu again');
}

async function main() {
  const missing = scenariosMissing();
  if (missing) throw new Error(missing);
  console.log(`seed ${seed}: ${restores} restores, ${downloads} downloads`);
  const counts = { kills: 0, resumed: 0, identical: 0 };
  let session = null;
  let afterwards = [];
  const close = async () => {
    for (const fn of afterwards.reverse()) await fn().catch((e) => console.log(`closing: ${e.message}`));
    afterwards = [];
    session = null;
  };
  stopAll = close;
  // Rounds go on until each kind has its kills (a run may end before its
  // moment comes), at most three times as many rounds as kills wanted.
  const wanted = { restore: restores, download: downloads };
  const killed = { restore: 0, download: 0 };
  const rounds = function* () {
    for (const kind of ['restore', 'download']) {
      for (let round = 1; killed[kind] < wanted[kind] && round <= 3 * wanted[kind]; ++round) yield [kind, round];
    }
  };
  for (const [kind, round] of rounds()) {
    // The demo starts a killed tool again three times at most.
    if (session && session.demo.dxq.restarts >= kDemoRestarts) await close();
    if (!session) {
      const t = { name: `kill-campaign-${kind}-${round}`, after: (fn) => afterwards.push(fn), diagnostic: () => {} };
      session = await resumeSession(t);
    }
    const started = performance.now();
    const result = { what: `${kind} ${round}`, killed: false, resumed: false, identical: false };
    try {
      // A round that hangs (a page that stops answering) ends as failed.
      let timer;
      const hung = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`the round took over ${kRoundTimeoutMs / 1000} s`)), kRoundTimeoutMs);
      });
      try {
        await Promise.race([(kind === 'restore' ? restoreRound : downloadRound)(session, round, result), hung]);
      } finally {
        clearTimeout(timer);
      }
    } catch (error) {
      // The round counts what it reached; its kill was counted if it came.
      result.failure = error.message.split('\n')[0];
      result.detail = error.message.split('\n').slice(1);
      await close();
    }
    counts.kills += result.killed ? 1 : 0;
    killed[kind] += result.killed ? 1 : 0;
    counts.resumed += result.resumed ? 1 : 0;
    counts.identical += result.identical ? 1 : 0;
    const seconds = ((performance.now() - started) / 1000).toFixed(0);
    console.log(`${result.what}${result.failure ? `: FAILED: ${result.failure}` : ''} (${seconds} s)`);
    // The rest of a failure's reason (a page's execution log, a diff),
    // indented under its round.
    for (const line of result.detail ?? []) console.log(`    ${line}`);
  }
  await close();
  console.log(`kills=${counts.kills} resumed=${counts.resumed} identical=${counts.identical}`);
}

// A stop from outside still stops the demo of the round.
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, async () => {
    console.log(`stopped by ${signal}`);
    await stopAll();
    process.exit(130);
  });
}
let stopAll = async () => {};

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
