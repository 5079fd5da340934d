// One cloud restore of a large generated disk through the whole tool on the
// demo, as a user makes it through the pages, beside the restorer bench on
// the same backup from the same kind of object store. Run by
// bench/tool_restore.sh, which sets the environment below; no test runs it.
//
//   BENCH_WORK    the work folder (the demo's folder is made inside it)
//   SIZE_MIB      the source disk's size in MiB (the data volume takes all
//                 but the EFI and Windows volumes' 112 MiB and the table's 2)
//   TOOL_SETTINGS further sections of the tool's settings as JSON (the
//                 demo's toolSettings), e.g. {"backup": {"io_threads": 8}}
//   IO_PRIORITY   background (the tool's default) or normal: the priority
//                 of the object-store client's I/O threads in the tool and
//                 in restore_bench alike, which also starts as many as the
//                 tool (the setting backup.io_threads)
//   DXQ_BUILD_DIR, DXQ_NODE_MODULES, DXQ_SCREENSHOTS as for the scenarios
//
// Prints what it measured (with a timeline of the tool's run from its log),
// then one line:
//   tool=<MiB/s> restore_bench=<MiB/s> tool/bench=<ratio> VmHWM=<MiB> requests/GiB=<n>
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';

import { demoTools, kBucket, kCloudPlan } from '../testbed/demo/demo.mjs';
import {
  checkRestoredMachine,
  checkRunWentWell,
  confirmDiskToDisk,
  demoSession,
  restoreKeyToPhaseTwo,
  scenariosMissing,
  until,
} from '../testbed/demo/scenarios/scenario_support.mjs';

const MiB = 1024 * 1024;
const GiB = 1024 * MiB;
// The EFI and Windows volumes and the partition table's first and last MiB.
const kFixedMiB = 40 + 72 + 2;
// Room the data volume's file system keeps for itself beside the bulk files.
const kFileSystemMiB = 64;
// A run of a 2 GiB disk on a loaded machine ends well within this.
const kRunTimeoutMs = 30 * 60 * 1000;

const work = process.env.BENCH_WORK;
const sizeMiB = Number(process.env.SIZE_MIB);
const build = process.env.DXQ_BUILD_DIR;
const ioPriority = process.env.IO_PRIORITY || 'background';

const now = () => performance.now();
const mibs = (bytes, ms) => bytes / MiB / (ms / 1000);
const fixed = (x, digits = 1) => (Number.isFinite(x) ? x.toFixed(digits) : 'unmeasured');

// A field of /proc/<pid>/status in KiB (VmHWM, VmRSS), or null once the
// process is gone.
function statusKiB(pid, field) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const match = text.match(new RegExp(`^${field}:\\s+(\\d+) kB$`, 'm'));
    return match ? Number(match[1]) : null;
  } catch {
    return null;
  }
}

// Dirty and under-writeback page cache of the machine, in MiB.
function unwrittenMiB() {
  const text = fs.readFileSync('/proc/meminfo', 'utf8');
  const kib = (field) => Number((text.match(new RegExp(`^${field}:\\s+(\\d+) kB$`, 'm')) || [0, 0])[1]);
  return (kib('Dirty') + kib('Writeback')) / 1024;
}

// Both restores start with the work folder's file system written back:
// the demo's set-up leaves gigabytes of its images unwritten, whose
// write-back would otherwise slow the first restore's flushes alone.
// Asynchronous, so that the pages' connection is served meanwhile.
async function settle(what) {
  const before = unwrittenMiB();
  await promisify(execFile)('sync', ['--file-system', work]);
  console.log(`before ${what}: ${fixed(before)} MiB of the page cache unwritten, written back`);
}

// The object store's record of the run: requests by operation, the block
// reads with their ranges, and each range asked for more than once.
function summariseRequests(requests) {
  const byOperation = {};
  for (const r of requests) byOperation[r.operation] = (byOperation[r.operation] || 0) + 1;
  const reads = requests.filter((r) => r.operation === 'GetObject');
  const header = (r, name) => {
    const found = Object.entries(r.headers || {}).find(([k]) => k.toLowerCase() === name);
    return found ? String(found[1]) : '';
  };
  const seen = new Map();
  for (const r of reads) {
    const place = `${r.key} ${header(r, 'range')}`;
    seen.set(place, (seen.get(place) || 0) + 1);
  }
  const again = [...seen.values()].reduce((sum, n) => sum + n - 1, 0);
  const failed = requests.filter((r) => r.status === null || r.status >= 400).length;
  const times = reads.map((r) => r.time_ms);
  const span = times.length > 1 ? Math.max(...times) - Math.min(...times) : NaN;
  return { total: requests.length, byOperation, reads: reads.length, again, failed, span };
}

// The restorer bench on each volume of the cloud job, from the demo's
// object store folder, onto a disk of its own at the source's offsets;
// each volume compared with the source's. Gives the bytes, the seconds of
// the restores alone, the bench's peak memory and the store's requests.
function restoreBench(demo) {
  const bench = path.join(build, 'bench', 'restore_bench');
  const scenario = JSON.parse(fs.readFileSync(path.join(demo.folder, 'scenario.json'), 'utf8'));
  const job = scenario.find((c) => c.op === 'add_job' && c.plan_id === kCloudPlan);
  const planFile = path.join(work, 'cloud-plan.txt');
  fs.writeFileSync(planFile, job.restore_plan_base64 + '\n');
  const machine = path.join(work, 'bench-machine');
  const logs = path.join(work, 'bench-logs');
  fs.mkdirSync(machine, { recursive: true });
  fs.mkdirSync(logs, { recursive: true });
  fs.writeFileSync(path.join(machine, 'state.json'), '{"disks": [{"number": 0}]}\n');
  const disk = path.join(machine, 'disk0.img');
  fs.writeFileSync(disk, '');
  fs.truncateSync(disk, fs.statSync(demo.source.image).size);
  let bytes = 0;
  let seconds = 0;
  let peakKiB = 0;
  let requests = 0;
  let again = 0;
  try {
    for (const v of demo.source.volumes) {
      const timeFile = path.join(logs, `${v.name}.maxrss`);
      const out = execFileSync(
        '/usr/bin/time',
        [
          '-f',
          '%M',
          '-o',
          timeFile,
          bench,
          '--machine',
          machine,
          '--s3-data',
          path.join(demo.folder, 's3-data'),
          '--bucket',
          kBucket,
          '--log-dir',
          logs,
          '--plan',
          planFile,
          '--file-name',
          `{${v.guid}}`,
          '--offset',
          String(v.offset),
          '--size',
          String(v.size),
          '--threads',
          '0',
          '--io-priority',
          ioPriority,
        ],
        { encoding: 'utf8' },
      );
      const line = out.split('\n').find((l) => l.startsWith('threads='));
      assert.ok(line, `restore_bench gave no figure for ${v.name}: ${out}`);
      seconds += Number(line.match(/seconds=([0-9.]+)/)[1]);
      const served = out.split('\n').find((l) => l.startsWith('requests '));
      requests += Number(served.match(/ total=(\d+)/)[1]);
      again += Number(served.match(/ again=(\d+)/)[1]);
      bytes += v.size;
      peakKiB = Math.max(peakKiB, Number(fs.readFileSync(timeFile, 'utf8').trim().split('\n').pop()));
      execFileSync('cmp', ['-n', String(v.size), '-i', `${v.offset}:${v.offset}`, disk, demo.source.image]);
      console.log(`restore_bench ${v.name}: ${line}`);
    }
  } finally {
    fs.rmSync(machine, { recursive: true, force: true });
  }
  return { bytes, seconds, peakKiB, requests, again };
}

// The tool's run from its log: each step with its start (from the first
// step's) and its length. A step whose marks the log lacks is left out.
function timeline(logText) {
  const lines = [];
  for (const line of logText.split('\n')) {
    const m = line.match(/^(\d\d):(\d\d):(\d\d)\.(\d{3}) \S+\s+\S*:\d+\s+(.*)$/);
    if (m)
      lines.push({ ms: ((Number(m[1]) * 60 + Number(m[2])) * 60 + Number(m[3])) * 1000 + Number(m[4]), text: m[5] });
  }
  const find = (pattern, from = 0) => {
    for (let i = from; i < lines.length; ++i) if (pattern.test(lines[i].text)) return i;
    return -1;
  };
  const steps = [];
  const step = (name, begin, end) => {
    if (begin >= 0 && end >= begin) steps.push({ name, begin: lines[begin].ms, end: lines[end].ms });
  };
  const signIn = find(/^Attempting to GET from .*\/plans$/);
  step('sign-in', signIn, find(/successfully authenticated with replication server/, Math.max(signIn, 0)));
  const jobs = find(/^Jobs from server/);
  step('plan fetch', jobs, find(/^Got \d+ files for plan/, Math.max(jobs, 0)));
  const built = find(/^Adding step /);
  let lastStep = built;
  for (let i = built; i >= 0 && i < lines.length; i = find(/^Adding step /, i + 1)) lastStep = i;
  step('plan built', built, lastStep);
  const format = find(/^Attempting to perform restore action FormatDisk/);
  step('job registered, format', find(/initialization for destructive phase/), format);
  step('format', format, find(/^restore action FormatDisk completed/, Math.max(format, 0)));
  let at = Math.max(format, 0);
  let volume = 0;
  let lastVolumeEnd = -1;
  for (;;) {
    const begin = find(/^Attempting to perform restore action RestoreVolume/, at);
    if (begin < 0) break;
    ++volume;
    const threads = find(/^using max_hardware_threads/, begin);
    const copied = find(/^all threads have completed/, begin);
    const end = find(/^restore action RestoreVolume completed/, begin);
    const previous = lastVolumeEnd >= 0 ? lastVolumeEnd : find(/^restore action FormatDisk completed/, 0);
    step(`volume ${volume}: partition steps before it`, previous, begin);
    step(`volume ${volume}: storage lock and metadata`, begin, threads);
    step(`volume ${volume}: data`, threads, copied);
    step(`volume ${volume}: validation and finish`, copied, end);
    if (end < 0) break;
    lastVolumeEnd = end;
    at = end + 1;
  }
  let lastActivity = -1;
  for (let i = find(/^activity report complete/); i >= 0; i = find(/^activity report complete/, i + 1))
    lastActivity = i;
  step('final records', lastVolumeEnd, lastActivity);
  if (!steps.length) return [];
  const origin = steps[0].begin;
  return steps.map(
    (x) =>
      `timeline: +${((x.begin - origin) / 1000).toFixed(3).padStart(7)} s ${((x.end - x.begin) / 1000).toFixed(3).padStart(7)} s  ${x.name}`,
  );
}

async function main() {
  const missing = scenariosMissing();
  if (missing) throw new Error(missing);
  assert.ok(work && fs.existsSync(work), 'BENCH_WORK names no folder');
  const dataMiB = sizeMiB - kFixedMiB;
  // Below this the file system (libntfs-3g) fills up before the bulk files fit.
  assert.ok(sizeMiB >= 512, `SIZE_MIB ${sizeMiB} is below the smallest size, 512`);
  const sourceData = { size: dataMiB * MiB, fill: (dataMiB - kFileSystemMiB) * MiB };
  const targetSize = (sizeMiB + 64) * MiB;
  demoTools(build);

  const afterwards = [];
  const t = { name: 'tool-restore-bench', after: (fn) => afterwards.push(fn) };
  const started = now();
  assert.ok(
    ['background', 'normal'].includes(ioPriority),
    `IO_PRIORITY ${ioPriority} is neither background nor normal`,
  );
  const toolSettings = process.env.TOOL_SETTINGS ? JSON.parse(process.env.TOOL_SETTINGS) : {};
  toolSettings.backup = { ...toolSettings.backup, io_thread_background_priority: ioPriority === 'background' };
  console.log(`I/O threads of the tool and of restore_bench: ${ioPriority} priority`);
  const s = await demoSession(t, { sourceData, targetSize, toolSettings });
  try {
    const { demo } = s;
    const volumeBytes = demo.source.volumes.reduce((sum, v) => sum + v.size, 0);
    console.log(
      `demo started in ${fixed((now() - started) / 1000)} s: source disk ${sizeMiB} MiB, volumes ` +
        demo.source.volumes.map((v) => `${v.name} ${v.size / MiB} MiB`).join(', '),
    );

    const frame = await restoreKeyToPhaseTwo(s);
    const job = demo.plans.find((p) => p.plan_id === kCloudPlan).job_guid;
    await until(
      async () => (await frame.$$eval('#job_select_box option', (all) => all.map((o) => o.value))).includes(job),
      "the cloud plan's job",
    );
    await until(async () => (await frame.$$eval('#p2_bu_preview_tree li', (l) => l.length)) === 4, 'the preview');

    const since = (await demo.control({ op: 'record' })).last_seq;
    await demo.control({ op: 's3', command: { op: 'clear_requests' } });
    // The run's start is the first job the tool registers, its end the
    // COMPLETED activity after both phases; the service answers a wait as
    // soon as what it waits for is recorded.
    const wait = (name, count) => demo.control({ op: 'wait_record', name, count, since, timeout_ms: kRunTimeoutMs });
    const marks = (async () => {
      const start = await wait('StartImageRestoreJob', 1);
      assert.ok(start.found, 'the tool registered no job');
      const begun = now();
      const end = await wait('POST create-activity', 2);
      assert.ok(end.found, 'no COMPLETED activity');
      return { begun, completed: now() };
    })();
    // The tool's resident memory every second of the run.
    const pid = demo.dxq.pid();
    const rss = [];
    const sampler = setInterval(() => {
      const kib = statusKiB(pid, 'VmRSS');
      if (kib !== null) rss.push(kib);
    }, 1000);
    let done;
    try {
      await settle("the tool's restore");
      await confirmDiskToDisk(s, frame, 'bench');
      await until(() => frame.isVisible('#p4_done'), 'the end of the restore', kRunTimeoutMs);
      done = now();
      await s.pages.screenshot('restore-bench-done');
      await checkRunWentWell(frame);
    } finally {
      clearInterval(sampler);
    }
    const { begun, completed } = await marks;
    // Read while the tool still runs: the high-water mark of this process,
    // which has done nothing but this restore since it started.
    const hwmKiB = statusKiB(pid, 'VmHWM');
    assert.equal(demo.dxq.pid(), pid, 'the tool was started again during the run');

    const requests = (await demo.control({ op: 's3', command: { op: 'requests' } })).requests;
    const served = summariseRequests(requests);
    const events = (await demo.control({ op: 'record', since })).events;
    // For a look afterwards (KEEP=1): what the store served and the
    // service saw, with the run's marks on the store's clock.
    fs.writeFileSync(
      path.join(work, 'run-record.json'),
      JSON.stringify(
        {
          marks: {
            begun: performance.timeOrigin + begun,
            completed: performance.timeOrigin + completed,
            done: performance.timeOrigin + done,
          },
          requests: requests.map(({ headers, ...r }) => ({ ...r, range: headers && (headers.range || headers.Range) })),
          events,
          updates: (await demo.control({ op: 'restore_job_updates' })).updates,
        },
        null,
        1,
      ),
    );
    const byName = {};
    for (const e of events) byName[e.name] = (byName[e.name] || 0) + 1;
    const steps = timeline(s.log());

    console.log('checking disk0 against the source (sgdisk, blkid, cmp, fsck.fat, ntfsfix)');
    checkRestoredMachine(s, path.join(work, 'scratch'));

    await settle('the restorer bench');
    const bench = restoreBench(demo);

    const runMs = completed - begun;
    const tool = mibs(volumeBytes, runMs);
    const benchRate = mibs(bench.bytes, bench.seconds * 1000);
    const perGiB = served.total / (volumeBytes / GiB);
    const quartile = (q) =>
      rss.length ? (rss[Math.min(rss.length - 1, Math.floor(q * rss.length))] / 1024).toFixed(0) : 'unmeasured';
    console.log(
      `tool: ${volumeBytes} bytes from the first job to COMPLETED in ${fixed(runMs / 1000, 2)} s = ` +
        `${fixed(tool)} MiB/s; the page showed Done ${fixed((done - completed) / 1000, 2)} s later`,
    );
    console.log(
      `tool memory: VmHWM ${fixed(hwmKiB / 1024)} MiB; VmRSS at a quarter, half, three quarters and ` +
        `the end of the run: ${[0.25, 0.5, 0.75, 1].map(quartile).join(', ')} MiB`,
    );
    console.log(
      `object store: ${served.total} requests (${fixed(perGiB)} per GiB), by operation ` +
        `${JSON.stringify(served.byOperation)}; ${served.again} reads of a range read before, ` +
        `${served.failed} failed or unanswered; block reads over ${fixed(served.span / 1000, 2)} s ` +
        `(${fixed(mibs(volumeBytes, served.span))} MiB/s)`,
    );
    console.log(`service during the run: ${JSON.stringify(byName)}`);
    for (const line of steps) console.log(line);
    console.log(
      `restore_bench: ${bench.bytes} bytes in ${fixed(bench.seconds, 2)} s = ${fixed(benchRate)} MiB/s ` +
        `(restores alone), peak RSS ${fixed(bench.peakKiB / 1024)} MiB; ${bench.requests} requests ` +
        `(${fixed(bench.requests / (bench.bytes / GiB))} per GiB), ${bench.again} reads of a range read before`,
    );
    console.log(
      `tool=${fixed(tool)} restore_bench=${fixed(benchRate)} tool/bench=${fixed(tool / benchRate, 2)} ` +
        `VmHWM=${fixed(hwmKiB / 1024)} requests/GiB=${fixed(perGiB)}`,
    );
  } finally {
    await s.close();
    for (const fn of afterwards) await fn();
  }
}

main().then(
  () => process.exit(0),
  (error) => {
    console.error(`tool_restore: ${error.stack || error.message}`);
    process.exit(1);
  },
);
