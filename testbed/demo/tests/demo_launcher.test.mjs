// The demo launcher, started as ./run starts it (its command line) and as
// the end-to-end tests start it (startDemo), in temporary folders, checked
// from outside: curl against the backup service and the object store with
// the tool's own settings file, smbclient against the share with the
// credentials the service hands out, sfdisk for the volume names the jobs
// carry, and the process table for what is left once it stopped.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';

import { chromiumPath, openPages } from '../../app_fixture.mjs';
import { checkNtfs, ntfsFiles } from '../../image_checks.mjs';
import { markedProcesses } from '../child_processes.mjs';
import { checkTargetDisk, demoTools, kBucket, kCloudPlan, kRegion, kSharePlan, startDemo } from '../demo.mjs';
import { makeMachine, makeSourceDisk, partitions } from '../demo_disks.mjs';
import { ownLoopDevice } from '../scenarios/scenario_support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const launcher = path.resolve(here, '..', 'demo.mjs');
const build = process.env.DXQ_BUILD_DIR;
const kBasePath = '/ws/backup/api/image-restore';

function temporaryFolder() {
  return fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), 'dxq-demo-test-'));
}

// The connect-to lines and the extra CA of the tool's settings file.
function toolSettings(file) {
  const text = fs.readFileSync(file, 'utf8');
  const field = (name) => JSON.parse(text.match(new RegExp(`^  ${name}: (".*")$`, 'm'))[1]);
  return {
    connectTo: field('connect_to').split(' '),
    ca: field('extra_ca_file'),
    smbPort: Number((text.match(/^  smb_port: (\d+)$/m) || [])[1]),
  };
}

function curl(settings, url, extra = []) {
  const args = ['-sS', '--max-time', '30', '--noproxy', '*', '--cacert', settings.ca, '-w', '\n%{http_code}'];
  for (const line of settings.connectTo) args.push('--connect-to', line);
  const output = execFileSync('curl', [...args, ...extra, url], { encoding: 'utf8' });
  const cut = output.lastIndexOf('\n');
  return { status: Number(output.slice(cut + 1)), body: output.slice(0, cut) };
}

function service(settings, key, route) {
  const reply = curl(settings, `https://app.backup.dxq.test${kBasePath}/${key}${route}`);
  assert.equal(reply.status, 200, `${route}: ${reply.body}`);
  return JSON.parse(reply.body);
}

// The GPT partition GUIDs of the source disk as sfdisk reads them.
function partitionGuids(image) {
  return JSON.parse(execFileSync('sfdisk', ['--json', image], { encoding: 'utf8' })).partitiontable.partitions.map(
    (p) => p.uuid.toLowerCase(),
  );
}

// What the backup service says of the demo's device, plans and jobs.
function checkService(settings, key, folder) {
  const device = service(settings, key, '/plans');
  assert.equal(device.deviceName, 'DEMO-PC');
  assert.deepEqual(
    device.plans.map((p) => [p.planId, p.destination]),
    [
      [kCloudPlan, 'CLOUD'],
      [kSharePlan, 'LOCAL'],
    ],
  );
  const guids = partitionGuids(path.join(folder, 'source', 'disk0.img'));
  assert.equal(guids.length, 3);
  const files = {};
  for (const plan of [kCloudPlan, kSharePlan]) {
    const jobs = service(settings, key, `/plans/${plan}/jobs`);
    assert.equal(jobs.length, 1);
    assert.equal(jobs[0].status, 'completed(2)');
    const layout = typeof jobs[0].layout === 'string' ? JSON.parse(jobs[0].layout) : jobs[0].layout;
    assert.deepEqual(
      layout.physical_disks[0].partitions.map((p) => p.guid.replace(/[{}]/g, '')),
      guids,
    );
    assert.deepEqual(
      layout.volumes.map((v) => [v.file_system, v.label, v.name, v.windows_disk]),
      [
        ['FAT32', 'SYSTEM', '', false],
        ['NTFS', 'Windows', 'C:\\', true],
        ['NTFS', 'Data', 'D:\\', false],
      ],
    );
    const jobId = plan === kCloudPlan ? 50 : 60;
    files[plan] = service(settings, key, `/plans/${plan}/jobs/${jobId}/files?compress=true`);
    // One backed-up file per volume, named by its partition's braced GUID:
    // the part of the volume's id after its first ten characters, which a
    // disk-to-disk restore looks the file up by.
    assert.deepEqual(
      files[plan].files.map((f) => f.name),
      guids.map((g) => `{${g}}`),
    );
    assert.deepEqual(
      files[plan].files.map((f) => f.name),
      layout.volumes.map((v) => v.id.slice(10)),
    );
    assert.ok(files[plan].protobuf.length > 0);
  }
  assert.equal(files[kCloudPlan].backupNetworkStorage.path, '');
  assert.equal(files[kSharePlan].backupNetworkStorage.path, '\\\\127.0.0.1\\demo');
  return files;
}

// The share's listing of the node's store with the service's credentials.
function shareListing(folder, port, storage) {
  const config = path.join(folder, 'smbclient.conf');
  const auth = path.join(folder, 'smbclient.auth');
  fs.writeFileSync(config, '[global]\n');
  fs.writeFileSync(
    auth,
    `username = ${storage.username}\npassword = ${storage.password}\n` + `domain = ${storage.domain}\n`,
    { mode: 0o600 },
  );
  return execFileSync(
    'smbclient',
    [
      `--configfile=${config}`,
      `--port=${port}`,
      '//127.0.0.1/demo',
      `--authentication-file=${auth}`,
      '-c',
      'recurse ON; ls node1',
    ],
    { encoding: 'utf8' },
  );
}

// Waits, bounded, for probe() to give something.
async function eventually(probe, what, timeoutMs = 60000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const value = probe();
    if (value) return value;
    if (Date.now() > until) throw new Error(`no ${what} within ${timeoutMs} ms`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

function assertNothingLeft(folder) {
  assert.deepEqual(markedProcesses(folder), [], 'a process of the demo is left');
}

// The launcher's command line as ./run starts it, in a temporary folder of
// the test: the process, its end, and each line it prints as it comes.
function startCommandLine(t, onLine) {
  const parent = temporaryFolder();
  t.after(() => fs.rmSync(parent, { recursive: true, force: true }));
  const folder = path.join(parent, 'demo');
  const cli = spawn(process.execPath, [launcher, '--folder', folder, '--browser', 'none', '--build', build], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const ended = new Promise((resolve) => cli.on('exit', (code, signal) => resolve({ code, signal })));
  readline.createInterface({ input: cli.stdout }).on('line', onLine);
  return { parent, folder, cli, ended };
}

test('the command line prints the folder, the key and the address, and Ctrl+C leaves no process', async (t) => {
  const printed = [];
  let addressPrinted;
  const address = new Promise((resolve) => {
    addressPrinted = resolve;
  });
  const { folder, cli, ended } = startCommandLine(t, (line) => {
    printed.push(line);
    if (line.startsWith("The tool's page: ")) addressPrinted();
  });
  await Promise.race([address, ended]);
  try {
    const text = printed.join('\n');
    assert.ok(printed.includes(`Demo folder: ${folder} (made fresh; kept after the demo until the next start)`), text);
    const key = printed.map((line) => line.match(/^Restore key: (dxq-[A-Za-z0-9]{28})$/)).find(Boolean);
    assert.ok(key, text);
    // The key printed is the one the service knows.
    const scenario = JSON.parse(fs.readFileSync(path.join(folder, 'scenario.json'), 'utf8'));
    assert.equal(scenario.find((c) => c.op === 'add_token').token, key[1]);
    assert.ok(printed.includes(`Machine: ${path.join(folder, 'machine')}`), text);
    // The tool answers on the address printed.
    const address = printed
      .map((line) => line.match(/^The tool's page: (http:\/\/127\.0\.0\.1:\d+\/\S+)$/))
      .find(Boolean);
    assert.ok(address, text);
    const reply = execFileSync(
      'curl',
      ['-sS', '--max-time', '30', '--noproxy', '*', '-o', '/dev/null', '-w', '%{http_code}', address[1]],
      { encoding: 'utf8' },
    );
    assert.equal(reply, '200');
  } finally {
    // Ctrl+C reaches the launcher alone: its children are in groups of
    // their own.
    cli.kill('SIGINT');
    const end = await ended;
    assert.equal(end.signal, null, `the launcher itself died by ${end.signal}`);
  }
  assertNothingLeft(folder);
  // The folder stays for a look at the results.
  assert.ok(fs.existsSync(path.join(folder, 'source', 'disk0.img')));
});

test('startDemo serves both plans, the share and the object store, and removes its folder', async (t) => {
  const parent = temporaryFolder();
  t.after(() => fs.rmSync(parent, { recursive: true, force: true }));
  const folder = path.join(parent, 'demo');
  // An allow list in the caller's environment does not reach the tool: the
  // demo names every device it may write itself (here none).
  const inherited = process.env.DXQ_BLOCK_DEVICES;
  process.env.DXQ_BLOCK_DEVICES = '/dev/null';
  let demo;
  try {
    demo = await startDemo({ folder, build, browser: 'none', removeFolder: true });
  } finally {
    if (inherited === undefined) delete process.env.DXQ_BLOCK_DEVICES;
    else process.env.DXQ_BLOCK_DEVICES = inherited;
  }
  let stopped = null;
  try {
    assert.equal(demo.folder, folder);
    const environment = fs.readFileSync(`/proc/${demo.dxq.pid()}/environ`, 'utf8').split('\0');
    assert.deepEqual(
      environment.filter((v) => v.startsWith('DXQ_BLOCK_DEVICES=')),
      [],
    );
    // What the demo runs is found by its marker, so that the check after
    // the stop below can see a process that was left.
    assert.ok(markedProcesses(folder).length >= 3, JSON.stringify(markedProcesses(folder)));
    assert.match(demo.key, /^dxq-[A-Za-z0-9]{28}$/);
    const settings = toolSettings(demo.settings);
    const files = checkService(settings, demo.key, folder);
    if (demo.share.error) {
      t.diagnostic(`no share to check: ${demo.share.error}`);
    } else {
      assert.equal(settings.smbPort, demo.share.port);
      const listing = shareListing(parent, settings.smbPort, files[kSharePlan].backupNetworkStorage);
      // The metadata object of every volume's file is in the node's store.
      const manifests = path.join(folder, 'manifests', 'share');
      const stored = fs.readdirSync(manifests).map((n) => JSON.parse(fs.readFileSync(path.join(manifests, n), 'utf8')));
      assert.equal(stored.length, 3);
      for (const manifest of stored) {
        assert.ok(listing.includes(manifest.file_id), `${manifest.file_id} not on the share:\n${listing}`);
      }
    }
    // What the share job stores is each volume byte for byte, as the
    // storage layer's reader restores it.
    const shareRoot = demo.share.share_folder || path.join(folder, 'share');
    for (const v of demo.source.volumes) {
      const out = path.join(parent, `${v.name}.restored`);
      execFileSync(demoTools(build).storecat, [
        '--store',
        path.join(shareRoot, 'node1'),
        '--manifest',
        path.join(folder, 'manifests', 'share', `${v.name}.json`),
        '--out',
        out,
        '--quiet',
      ]);
      execFileSync('cmp', [out, v.file]);
      fs.rmSync(out);
    }
    assert.equal(demo.source.volumes.length, 3);
    // The volumes as they are inside the source disk, byte for byte.
    for (const v of demo.source.volumes) {
      execFileSync('cmp', ['-n', String(v.size), '-i', `${v.offset}:0`, demo.source.image, v.file]);
    }
    const blkid = demo.source.volumes.map((v) =>
      execFileSync(
        'blkid',
        ['-p', '-O', String(v.offset), '-s', 'TYPE', '-s', 'LABEL', '-o', 'value', demo.source.image],
        { encoding: 'utf8' },
      )
        .trim()
        .split('\n'),
    );
    assert.deepEqual(blkid, [
      ['SYSTEM', 'vfat'],
      ['Windows', 'ntfs'],
      ['Data', 'ntfs'],
    ]);
    assert.match(execFileSync('ntfsls', [demo.source.volumes[1].file], { encoding: 'utf8' }), /^Windows$/m);

    // The cloud job's objects, listed from the object store with the
    // credentials of the job's restore plan.
    const plan = await demo.control({ op: 'restore_plan', plan_id: kCloudPlan, job_id: 50 });
    assert.equal(plan.bucket, kBucket);
    assert.equal(plan.virel_restore_plans, 3);
    const s3 = { ...settings, connectTo: [...settings.connectTo, ...demo.endpoints.s3_connect_to] };
    const listing = curl(s3, `https://${kBucket}.s3.${kRegion}.amazonaws.com/?list-type=2&prefix=dxqdemo`, [
      '--aws-sigv4',
      `aws:amz:${kRegion}:s3`,
      '--user',
      `${plan.access_key_id}:${plan.secret_access_key}`,
      '-H',
      `x-amz-security-token: ${plan.session_token}`,
      '-H',
      'x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855',
    ]);
    assert.equal(listing.status, 200, listing.body);
    assert.match(listing.body, /<Key>dxqdemo\/division-1\/1001\/node\//);

    // The simulated machine: pre-installation mode, the empty target, the
    // stick and the folder-backed volumes.
    assert.ok('HKEY_LOCAL_MACHINE\\System\\ControlSet001\\Control\\MiniNT' in demo.machineState.registry);
    const image = (n) => path.join(demo.machine, `disk${n}.img`);
    assert.equal(fs.statSync(image(0)).size, 2 * 1024 ** 3);
    assert.ok(fs.statSync(image(0)).blocks === 0, 'the target disk is not sparse and empty');
    const stick = JSON.parse(execFileSync('sfdisk', ['--json', image(2)], { encoding: 'utf8' })).partitiontable;
    assert.equal(stick.label, 'dos');
    assert.equal(fs.statSync(image(2)).size, 8 * 1024 ** 3);
    assert.equal(
      execFileSync(
        'blkid',
        ['-p', '-O', String(stick.partitions[0].start * 512), '-s', 'TYPE', '-o', 'value', image(2)],
        { encoding: 'utf8' },
      ).trim(),
      'vfat',
    );
    assert.ok(fs.statSync(path.join(demo.machine, 'volumes', 'c', 'Windows', 'System32', 'drivers')).isDirectory());
    assert.match(
      fs.readFileSync(path.join(demo.machine, 'volumes', 'd', 'Drivers', 'DemoNet', 'demonet.inf'), 'utf8'),
      /^\[Version\]/,
    );

    // The tool's page in Chromium shows the main menu; after a crash the
    // tool started again shows it on a fresh address. A crash starts the
    // tool again, on the same machine, three times in a row at most; the
    // fourth ends the demo's tool for good.
    const launchUrlFile = path.join(folder, 'launch-url');
    const readLaunchUrl = () => (fs.existsSync(launchUrlFile) && fs.readFileSync(launchUrlFile, 'utf8').trim()) || null;
    assert.ok(demo.address);
    let pages = null;
    if (fs.existsSync(chromiumPath)) {
      pages = await openPages({
        launchUrl: demo.address,
        readLaunchUrl,
        profile: path.join(parent, 'profile'),
        screenshots: process.env.DXQ_SCREENSHOTS || path.join(parent, 'screenshots'),
      });
      await pages.mainMenu();
      await pages.screenshot('demo-main-menu');
    } else {
      t.diagnostic(`no page to look at without ${chromiumPath}`);
    }
    let address = demo.address;
    try {
      for (let crash = 1; crash <= 4; ++crash) {
        const pid = demo.dxq.pid();
        process.kill(pid, 'SIGKILL');
        if (crash === 4) break;
        address = await eventually(() => {
          const written = readLaunchUrl();
          return written && written !== address && demo.dxq.pid() !== pid ? written : null;
        }, `the tool's start after crash ${crash}`);
        assert.equal(demo.dxq.restarts, crash);
        if (pages && crash === 1) {
          await pages.reconnect();
          await pages.mainMenu();
        }
      }
    } finally {
      if (pages) await pages.close();
    }
    const end = await demo.dxqExited;
    assert.deepEqual([end.signal, end.restarts], ['SIGKILL', 3]);
  } finally {
    stopped = await demo.stop();
  }
  assert.deepEqual(stopped.leftovers, [], 'the final sweep had to end a process');
  assertNothingLeft(folder);
  assert.equal(fs.existsSync(folder), false);
});

// What a technician follows on the terminal: every address the tool gives
// (after a browser left its page, after a crash) is printed as the tool's
// page; a used one answers in words; and a page whose tool died says so.
test('the command line prints each new address; a used one and a dead tool are told in words', async (t) => {
  if (!fs.existsSync(chromiumPath)) {
    t.skip(`needs ${chromiumPath}`);
    return;
  }
  const addresses = [];
  const { parent, folder, cli, ended } = startCommandLine(t, (line) => {
    const printed = line.match(/^The tool's page: (http:\/\/127\.0\.0\.1:\d+\/\S+)$/);
    if (printed) addresses.push(printed[1]);
  });
  const latest = () => addresses[addresses.length - 1] || null;
  const nextAddress = (after, what) => eventually(() => (latest() && latest() !== after ? latest() : null), what);
  let pages = null;
  try {
    const first = await nextAddress(null, 'the first address');
    pages = await openPages({ launchUrl: first, readLaunchUrl: latest, profile: path.join(parent, 'profile') });
    await pages.mainMenu();

    // The browser leaves: the new address is printed as the tool's page,
    // and it opens the tool again.
    await pages.page.close();
    const second = await nextAddress(first, 'the address after the browser left');
    await pages.reconnect();
    await pages.mainMenu();

    // The used address, opened again, says so in words.
    const stale = await pages.context.newPage();
    const refused = await stale.goto(first);
    assert.equal(refused.status(), 403);
    assert.equal(await stale.textContent('h1'), 'This address can no longer be used');
    assert.match(await stale.textContent('p'), /open the one it printed last/);
    await stale.close();

    // The tool dies: the open page says that it no longer answers, and the
    // tool started again is printed with its new address.
    const tool = markedProcesses(folder).find((p) => /\/dxq( |$)/.test(p.command));
    assert.ok(tool, "the tool among the demo's processes");
    process.kill(tool.pid, 'SIGKILL');
    await pages.page.waitForSelector('#dxq_gone', { state: 'visible' });
    assert.match(
      await pages.page.textContent('#dxq_gone'),
      /no longer answers this page.*resume an interrupted restore/,
    );
    const third = await nextAddress(second, 'the address after the restart');
    await pages.reconnect();
    await pages.mainMenu();
    assert.equal(await pages.page.isVisible('#dxq_gone'), false);
    assert.notEqual(third, second);
  } finally {
    if (pages) await pages.close();
    cli.kill('SIGINT');
    await ended;
  }
  assertNothingLeft(folder);
});

test('without a share server the demo starts without the share and says so', async (t) => {
  const parent = temporaryFolder();
  t.after(() => fs.rmSync(parent, { recursive: true, force: true }));
  const folder = path.join(parent, 'demo');
  // A share server that cannot start, as smbd where it is missing.
  const demo = await startDemo({
    folder,
    build,
    browser: 'none',
    removeFolder: true,
    tools: { samba_server: '/bin/false' },
  });
  try {
    assert.match(demo.share.error, /^the share is not served: samba_server ended before it announced itself/);
    const settings = toolSettings(demo.settings);
    assert.ok(Number.isNaN(settings.smbPort), 'a share port without a share');
    // Both plans are offered all the same; the share plan names the share
    // that is missing.
    checkService(settings, demo.key, folder);
    assert.ok(demo.address);
  } finally {
    await demo.stop();
  }
  assertNothingLeft(folder);
});

test('a source disk with bulk data and a larger target, as the benchmark asks for', async (t) => {
  const parent = temporaryFolder();
  t.after(() => fs.rmSync(parent, { recursive: true, force: true }));
  const MiB = 1024 * 1024;
  const tools = demoTools(build);
  // Five bulk files: three random, one of zeros, one of a repeated mebibyte.
  const source = makeSourceDisk(path.join(parent, 'source'), tools, { dataSize: 400 * MiB, dataFill: 320 * MiB });
  const table = partitions(source.image);
  assert.deepEqual(
    table.map((p) => p.size / MiB),
    [40, 72, 400],
  );
  for (const [i, v] of source.volumes.entries()) {
    assert.equal(table[i].start, v.offset);
    execFileSync('cmp', ['-n', String(v.size), '-i', `${v.offset}:0`, source.image, v.file]);
  }
  const data = source.volumes[2].file;
  checkNtfs(data);
  const files = ntfsFiles(data);
  assert.ok(files['/Shared/notes.txt'], 'the data volume lost its notes');
  const bulk = Object.keys(files)
    .filter((n) => n.startsWith('/Bulk/') && files[n])
    .sort();
  assert.deepEqual(
    bulk.map((n) => files[n].length),
    Array(5).fill(64 * MiB),
  );
  const [a, b, c, zeros, repeats] = bulk.map((n) => files[n]);
  const once = repeats.subarray(0, MiB);
  assert.ok(!once.equals(Buffer.alloc(MiB)));
  for (let at = MiB; at < repeats.length; at += MiB) assert.ok(repeats.subarray(at, at + MiB).equals(once));
  assert.ok(zeros.equals(Buffer.alloc(64 * MiB)));
  // Random files: all different, none of them compressible.
  assert.ok(!a.equals(b) && !b.equals(c) && !a.equals(c));
  for (const random of [a, b, c]) assert.ok(zlib.deflateRawSync(random, { level: 1 }).length > random.length);

  const machine = makeMachine(path.join(parent, 'machine'), tools, { targetSize: 3 * 1024 * MiB });
  assert.equal(fs.statSync(path.join(machine.folder, 'disk0.img')).size, 3 * 1024 * MiB);
});

// ./run --target-disk asks the tool's guards first: what no restore may go
// onto is refused with its reason before the technician is asked anything,
// and a loop device of the test's own is named with its size.
test('the target disk check refuses what is no disk to restore onto and sizes one that is', (t) => {
  const tools = demoTools(build);
  const folder = temporaryFolder();
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  const file = path.join(folder, 'plain.img');
  fs.writeFileSync(file, Buffer.alloc(4096));
  const refuses = (device, reason) =>
    assert.throws(() => checkTargetDisk(tools, device), { message: `refused: ${reason}` }, device);
  refuses(file, `${file} is not a block device`);
  refuses(folder, `${folder} is not a block device`);
  // A mistyped name: nothing there at all.
  const missing = path.join(folder, 'sdz');
  refuses(missing, `${missing} does not exist`);
  const empty = ownLoopDevice(t, 0);
  if (!empty) return;
  refuses(empty.device, `${empty.device} has no media (0 bytes)`);
  const disk = ownLoopDevice(t, 64 * 1024 * 1024);
  if (!disk) return;
  const facts = checkTargetDisk(tools, disk.device);
  assert.equal(facts.device, disk.device);
  assert.equal(facts.length, 64 * 1024 * 1024);
});
