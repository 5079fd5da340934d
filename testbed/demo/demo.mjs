#!/usr/bin/env node
// The demo launcher: everything the tool talks to, on 127.0.0.1, with a
// simulated machine and the tool on it, made fresh in one folder and
// stopped as a whole. `./run` starts it on build/demo; the end-to-end tests
// start the same launcher in a temporary folder.
//
//   import { startDemo } from './testbed/demo/demo.mjs';
//   const demo = await startDemo({ folder, build, browser: 'none' });
//   demo.key, demo.address, demo.endpoints, demo.plans, demo.machine, ...
//   await demo.control({ op: 'record' });   // a command of the backup service
//   const { code, signal } = await demo.dxqExited;  // the tool's last end
//   await demo.stop();                      // no process of it is left
//
// startDemo options:
//   folder        the demo folder (required); removed first when it exists
//   build         the build tree (default: $DXQ_BUILD_DIR, else <repo>/build),
//                 where testbed/demo/demo_tools.json names the programs
//   tools         programs to use in place of those ({samba_server: ...})
//   browser       'auto' (default: Chromium in app mode when there is a
//                 display, else none), 'chromium' or 'none' (the tool prints
//                 its address and the launcher waits for it)
//   desktop       the machine runs a Windows desktop instead of the
//                 pre-installation environment (default false): the main
//                 menu then offers boot media, and no disk-to-disk restore
//   sevenZip      the tool's 7-Zip program (default: Debian's 7zz on PATH);
//                 a path where none is hides it, so that the tool packs and
//                 unpacks archives as zip with its own code
//   removeFolder  stop() also removes the folder (default false: ./run keeps
//                 it for a look at the results until the next start)
//   toolSettings  further sections of the tool's settings file, as nested
//                 objects of scalars ({restore_state: {save_interval: 50}})
//   cloudMetaVersion  the file metadata version of the cloud plan's backup
//                 (default mkbackup's): with 2 each block object is named by
//                 the MD5 of its bytes, which lets a test tell which volume
//                 block a request fetched
//   sourceData    {size, fill}: the source disk's data volume of size bytes
//                 (default 40 MiB) holding fill bytes of bulk files (default
//                 none; 3/5 random, 1/5 zeros, 1/5 one repeated mebibyte),
//                 for a benchmark's large image
//   targetSize    disk0's size in bytes (default 2 GiB)
//   targetDisk    a block device to be disk0 in place of the empty image:
//                 the only device the tool may write (DXQ_BLOCK_DEVICES);
//                 the caller checked it with checkTargetDisk and asked
//                 the technician
//   stickDisk     a block device (a test's loop device) to be the stick,
//                 disk2, in place of its image; partitioned and formatted
//                 as the image is
//   extraDisk     {device, volumes, prepare}: a block device as disk3 with
//                 those `volumes` entries of state.json (disk 3 implied);
//                 prepare(machineFolder), when given, runs after the
//                 machine is made and before the tool starts
//                 (DXQ_BLOCK_DEVICES lists each device named here, and no
//                 other)
//   log           receives the launcher's progress lines (default: none)
//   dxqOutput     receives the tool's standard output lines
//
// It resolves once the tool runs (with browser 'none': once the tool has
// written its address) and rejects, after stopping what it started, when a
// part of it cannot start; only the share may be missing (no smbd), which
// `share.error` then says. The result:
//   folder, key (the restore key), address (the page's launch address, or
//   null while a browser of the tool's own shows it), browser ('chromium' or
//   'none'), endpoints (the backup service's ports line), share (the
//   samba_server line, or {error}), plans ([{plan_id, job_id, job_guid,
//   name, destination, files}]), source ({image, volumes: [{name, label, fs,
//   offset, size, guid, file}]}: the disk the jobs hold and each volume as a
//   file), machine (the simulated machine's folder), settings (the tool's
//   settings file), dxq ({restarts, pid()}), dxqExited (a promise of the
//   tool's end after its last restart: {code, signal, restarts}),
//   control(command), stop() (resolves with {leftovers}: processes of the
//   demo that only the final sweep ended; none is expected).
//
// The tool is started again when it dies by a signal other than SIGINT or
// SIGTERM, at most three times, on the same machine and testbed, so that an
// interrupted job can be resumed from the main menu. When it ends otherwise
// the demo is over: the CLI stops everything and exits with its code.
//
//   node testbed/demo/demo.mjs [--folder DIR] [--build DIR] [--browser auto|chromium|none] [--desktop]
//                              [--target-disk /dev/X]

import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Child, describeEnd, kDemoMarker, markedProcesses } from './child_processes.mjs';
import { makeMachine, makeSourceDisk, run } from './demo_disks.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repository = path.resolve(here, '..', '..');

export const kBucket = 'dxq-demo-backups';
export const kRegion = 'us-east-1';
export const kShareName = 'demo';
export const kCloudPlan = 5;
export const kSharePlan = 6;
// Where the cloud plan's backup lies in the bucket.
export const kCloudPrefix = 'dxqdemo/division-1/1001/node';
// The device the demo's restore key belongs to, as the service lists it.
export const kDemoDevice = {
  companyName: 'Demo Company',
  organizationName: 'Demo Office',
  deviceName: 'DEMO-PC',
  deviceType: 'WORKSTATION',
  deviceClass: 'DESKTOP',
  deviceBackupStatus: 'OK',
  divisionUid: 'dxq-demo-division',
  nodeId: 1001,
};
const kBackendHost = 'app.backup.dxq.test';
const kAgentHost = 'agent-app.backup.dxq.test';
const kResourcesHost = 'resources.backup.dxq.test';
const kToolComponent = 'BRENNICK_IMAGETOOL_WINDOWS';
const kMaxRestarts = 3;
const kSourceMachineUuid = '4C4C4544-0057-3410-8034-B4C04F535831';

// The programs of a build tree, as CMake wrote them down.
export function demoTools(build) {
  const file = path.join(build, 'testbed', 'demo', 'demo_tools.json');
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (error) {
    throw new Error(`no demo tools in ${build} (${error.message}); build the target demo first`);
  }
}

function defaultBuild() {
  return process.env.DXQ_BUILD_DIR || path.join(repository, 'build');
}

function hasDisplay() {
  return Boolean(process.env.DISPLAY || process.env.WAYLAND_DISPLAY);
}

function randomText(length, alphabet) {
  const bytes = crypto.randomBytes(length);
  return Array.from(bytes, (b) => alphabet[b % alphabet.length]).join('');
}
const kMixed = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';

// A YAML scalar: JSON's string form is one of YAML's.
const yaml = (value) => JSON.stringify(String(value));

// The tool's settings: where the backend, the object store, the share and
// the resources host really are, the test CA, and the browser.
function settingsText({
  endpoints,
  share,
  resourcesHost,
  browser,
  launchUrlFile,
  recoveryDigests,
  sevenZip,
  toolSettings,
}) {
  // The clock is asked over plain HTTP of the backend's host.
  const [clockIp, clockPort] = endpoints.clock_host.split(':');
  const connectTo = [
    ...endpoints.connect_to,
    `${kBackendHost}:80:${clockIp}:${clockPort}`,
    `${kAgentHost}:80:${clockIp}:${clockPort}`,
  ];
  const lines = [
    "# The demo's settings (written by testbed/demo/demo.mjs at every start).",
    'http:',
    `  connect_to: ${yaml(connectTo.join(' '))}`,
    'tls:',
    `  extra_ca_file: ${yaml(endpoints.ca)}`,
    's3:',
    `  connect_override: ${yaml(endpoints.s3_connect_override)}`,
    'resources:',
    `  host: ${yaml(resourcesHost)}`,
    'bootmedia:',
    `  recovery_10_sha256: ${yaml(recoveryDigests[0])}`,
    `  recovery_11_sha256: ${yaml(recoveryDigests[1])}`,
    'ui:',
    `  browser: ${yaml(browser === 'chromium' ? 'chromium' : 'none')}`,
    `  launch_url_file: ${yaml(launchUrlFile)}`,
  ];
  if (share.port) lines.push('nas:', `  smb_port: ${share.port}`);
  if (sevenZip) lines.push('archive:', `  seven_zip: ${yaml(sevenZip)}`);
  const section = (node, indent) => {
    for (const [key, value] of Object.entries(node)) {
      if (value !== null && typeof value === 'object') {
        lines.push(`${indent}${key}:`);
        section(value, `${indent}  `);
      } else {
        lines.push(`${indent}${key}: ${typeof value === 'string' ? yaml(value) : String(value)}`);
      }
    }
  };
  section(toolSettings || {}, '');
  return lines.join('\n') + '\n';
}

// The backup service's child with its control line: one JSON command a
// line, each answered by one line with its id.
class ServiceControl {
  constructor() {
    this.next = 1;
    this.waiting = new Map();
  }
  line(text) {
    let reply;
    try {
      reply = JSON.parse(text);
    } catch {
      return;
    }
    const waiter = reply && this.waiting.get(reply.id);
    if (!waiter) return;
    this.waiting.delete(reply.id);
    if (reply.ok) waiter.resolve(reply);
    else waiter.reject(new Error(`backup service refused ${waiter.op}: ${reply.error}`));
  }
  send(child, command) {
    const id = this.next++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject, op: command.op });
      child.proc.stdin.write(JSON.stringify({ ...command, id }) + '\n');
      child.exited.then(() => {
        if (this.waiting.delete(id)) reject(new Error(`backup service ended before it answered ${command.op}`));
      });
    });
  }
}

// Backs up each volume of the source disk with mkbackup into one plan (the
// volumes share the job's key), in the object store's data folder or on
// the share; returns the plan text and the job's file list.
export function backupVolumes(tools, source, { key, place, seedBase, manifests, metaVersion }) {
  let plan = '';
  const files = [];
  source.volumes.forEach((volume, i) => {
    // A volume's backed-up file is named by its braced GUID, the part of
    // the volume's id after "\\?\Volume" that a disk-to-disk restore and a
    // restore from downloaded files look for.
    const name = `{${volume.guid}}`;
    // No --repeat-share or --patch-share: they change the image's bytes,
    // and a restore must give back the volumes as they are.
    const args = [
      '--source',
      volume.file,
      '--key',
      key,
      '--compression',
      'mixed',
      '--seed',
      String(seedBase + i),
      '--file-name',
      name,
      '--manifest',
      path.join(manifests, `${volume.name}.json`),
      ...place,
    ];
    if (metaVersion !== undefined) args.push('--meta-version', String(metaVersion));
    if (plan) args.push('--add-to-plan', plan);
    const output = run(tools.mkbackup, args);
    const line = output.split('\n').find((l) => l.startsWith('restore_plan_base64 '));
    if (!line) throw new Error(`mkbackup gave no restore plan for ${volume.name}: ${output}`);
    plan = line.slice('restore_plan_base64 '.length).trim();
    files.push({ id: i + 1, name, size: volume.size });
  });
  return { plan, files };
}

// The source disk's layout as the backed-up machine's agent gave it:
// Windows on C:, data on D:, the EFI system partition without a letter, the
// machine's own UUID (not the demo machine's: a restore re-registers the
// agent). Also written to <folder>/layout.json.
export function sourceLayout(tools, folder, source) {
  const letters = { windows: 'C:\\', data: 'D:\\' };
  const sourceState = {
    disks: [{ number: 0 }],
    volumes: source.volumes
      .filter((v) => letters[v.name])
      .map((v) => ({ disk: 0, offset: v.offset, mount_paths: [letters[v.name]] })),
    firmware: { system_uuid: kSourceMachineUuid },
  };
  fs.writeFileSync(path.join(folder, 'state.json'), JSON.stringify(sourceState, null, 2) + '\n');
  const layout = JSON.parse(run(tools.layoutdump, ['--machine', folder]));
  layout.machine_uuid = kSourceMachineUuid.toLowerCase();
  fs.writeFileSync(path.join(folder, 'layout.json'), JSON.stringify(layout, null, 2) + '\n');
  return layout;
}

// The backup service's command that adds a plan's backup job.
export function jobCommand({ planId, jobId, guid, name, started, layout, backup, networkShare }) {
  const total = backup.files.reduce((sum, f) => sum + f.size, 0);
  const command = {
    op: 'add_job',
    plan_id: planId,
    job_id: jobId,
    guid,
    status: 'COMPLETED',
    created_at: started,
    start_time: started,
    end_time: started + 600,
    total_files: backup.files.length,
    total_bytes: total,
    files_uploaded: backup.files.length,
    bytes_uploaded: total,
    plan_name: name,
    layout_json: JSON.stringify(layout),
    files: backup.files.map((f) => ({ id: f.id, revisionId: jobId, name: f.name, date: started, size: f.size })),
    restore_plan_base64: backup.plan,
  };
  if (networkShare) command.network_share = networkShare;
  return command;
}

async function waitForFile(file, stillWaiting) {
  for (;;) {
    try {
      const text = fs.readFileSync(file, 'utf8').trim();
      if (text) return text;
    } catch {}
    if (!stillWaiting()) return null;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

export async function startDemo(options = {}) {
  if (!options.folder) throw new Error('startDemo needs a folder');
  const folder = path.resolve(options.folder);
  const build = path.resolve(options.build || defaultBuild());
  const log = options.log || (() => {});
  const tools = { ...demoTools(build), ...(options.tools || {}) };
  const browser = options.browser === 'chromium' || (options.browser !== 'none' && hasDisplay()) ? 'chromium' : 'none';

  fs.rmSync(folder, { recursive: true, force: true });
  const dirs = {};
  for (const name of ['logs', 'tmp', 'bin', 'source', 'machine', 's3-data', 'resources', 'pki', 'manifests']) {
    dirs[name] = path.join(folder, name);
    fs.mkdirSync(dirs[name], { recursive: true, mode: 0o700 });
  }
  const env = { ...process.env, TMPDIR: dirs.tmp, [kDemoMarker]: folder };
  delete env.DXQ_MACHINE;
  delete env.DXQ_SETTINGS;
  // No device of this host but those named here is ever offered.
  const devices = [options.targetDisk, options.stickDisk, options.extraDisk && options.extraDisk.device];
  if (devices.some(Boolean)) env.DXQ_BLOCK_DEVICES = devices.filter(Boolean).join(':');
  else delete env.DXQ_BLOCK_DEVICES;

  const children = [];
  let stopping = false;
  const start = (name, argv, extra = {}) => {
    const child = new Child(name, argv, { env, logFolder: dirs.logs, ...extra });
    children.push(child);
    return child;
  };
  const state = { dxq: null, restarts: 0 };
  // One stop, however often it is asked for (a signal and the tool's end
  // may both ask): every caller waits for the same one.
  let stopped = null;
  const stop = () => {
    if (!stopped) stopped = stopAll();
    return stopped;
  };
  const stopAll = async () => {
    stopping = true;
    // The tool first: it may still talk to the others while it ends.
    if (state.dxq) await state.dxq.stop();
    for (const child of [...children].reverse()) await child.stop();
    const leftovers = markedProcesses(folder);
    for (const p of leftovers) {
      try {
        process.kill(p.pid, 'SIGKILL');
      } catch {}
    }
    if (options.removeFolder) fs.rmSync(folder, { recursive: true, force: true });
    return { leftovers };
  };

  try {
    log(`making the source disk and the machine in ${folder}`);
    const data = options.sourceData || {};
    const source = makeSourceDisk(dirs.source, tools, { dataSize: data.size, dataFill: data.fill });
    const layout = sourceLayout(tools, dirs.source, source);
    const machine = makeMachine(dirs.machine, tools, {
      desktop: Boolean(options.desktop),
      targetSize: options.targetSize,
      targetDisk: options.targetDisk || null,
      stickDisk: options.stickDisk || null,
      extraDisk: options.extraDisk || null,
    });
    if (options.extraDisk && options.extraDisk.prepare) await options.extraDisk.prepare(dirs.machine);

    log('starting the share');
    let share;
    const samba = start('samba_server', [tools.samba_server, '--share', kShareName]);
    try {
      share = await samba.announcement;
    } catch (error) {
      share = { error: `the share is not served: ${error.message.split('\n')[0]}` };
      log(share.error);
    }

    log('backing up the source disk for both plans');
    const key = crypto.randomBytes(32).toString('hex');
    const cloud = backupVolumes(tools, source, {
      key,
      seedBase: 1,
      manifests: path.join(dirs.manifests, 'cloud'),
      metaVersion: options.cloudMetaVersion,
      place: ['--s3-data', dirs['s3-data'], '--bucket', kBucket, '--region', kRegion, '--prefix', kCloudPrefix],
    });
    const shareRoot = share.share_folder || path.join(folder, 'share');
    const onShare = backupVolumes(tools, source, {
      key,
      seedBase: 11,
      manifests: path.join(dirs.manifests, 'share'),
      place: ['--share', shareRoot, '--node-path', 'node1', '--bucket', kBucket, '--region', kRegion],
    });

    const connectivity = path.join(dirs.resources, 'Brennick', 'connection_test');
    fs.mkdirSync(connectivity, { recursive: true });
    fs.writeFileSync(path.join(connectivity, 'readme.txt'), 'connected\n');
    // The recovery-environment archives of both Windows generations, where
    // the tool looks for them when the backend names none, with their
    // digests in the settings.
    const recoveryDigests = [10, 11].map((version) =>
      run(tools.mkrecovery, [
        path.join(
          dirs.resources,
          'Brennick',
          'PemvoBoot_WinRE',
          `WinRE-${version}`,
          '20230804',
          'Pemvo_WinRE_amd64.zip',
        ),
        '--version',
        String(version),
      ]).trim(),
    );

    const restoreKey = 'dxq-' + randomText(28, kMixed);
    const now = Math.floor(Date.now() / 1000);
    const plans = [
      {
        plan_id: kCloudPlan,
        job_id: 50,
        job_guid: crypto.randomUUID(),
        name: 'Nightly cloud image',
        destination: 'CLOUD',
        files: cloud.files,
      },
      {
        plan_id: kSharePlan,
        job_id: 60,
        job_guid: crypto.randomUUID(),
        name: 'Weekly share image',
        destination: 'LOCAL',
        files: onShare.files,
      },
    ];
    const scenario = [
      {
        op: 'add_token',
        token: restoreKey,
        device: kDemoDevice,
      },
      ...plans.map((p, i) => ({
        op: 'add_plan',
        token: restoreKey,
        plan_id: p.plan_id,
        uid: `5f0c7d3e-1b2a-4c5d-8e9f-00000000000${i + 5}`,
        name: p.name,
        type: 'IMAGE',
        destination: p.destination,
      })),
      {
        op: 'set_credentials',
        access_key_id: 'ASIA' + randomText(16, 'ABCDEFGHIJKLMNOPQRSTUVWXYZ'),
        secret_access_key: randomText(40, kMixed),
        session_token: 'DxqSession' + randomText(64, kMixed),
        expires_in: 86400,
      },
      jobCommand({
        planId: kCloudPlan,
        jobId: 50,
        guid: plans[0].job_guid,
        name: plans[0].name,
        started: now - 86400,
        layout,
        backup: cloud,
      }),
      jobCommand({
        planId: kSharePlan,
        jobId: 60,
        guid: plans[1].job_guid,
        name: plans[1].name,
        started: now - 3 * 86400,
        layout,
        backup: onShare,
        networkShare: {
          path: `\\\\127.0.0.1\\${kShareName}`,
          username: share.user || '',
          password: share.password || '',
          domain: share.domain || '',
        },
      }),
      { op: 'set_resources_folder', path: dirs.resources },
    ];
    const scenarioFile = path.join(folder, 'scenario.json');
    fs.writeFileSync(scenarioFile, JSON.stringify(scenario, null, 2) + '\n', { mode: 0o600 });

    log('starting the backup service and the object store');
    const control = new ServiceControl();
    const service = start(
      'backup_service',
      [
        tools.backup_service,
        '--pki',
        dirs.pki,
        '--scenario',
        scenarioFile,
        '--s3',
        '--s3-data',
        dirs['s3-data'],
        '--bucket',
        kBucket,
        '--region',
        kRegion,
      ],
      { onLine: (line) => control.line(line) },
    );
    const endpoints = await service.announcement;
    const send = (command) => control.send(service, command);

    // The tool's copy that talks to this backend, beside its FIPS files
    // and its log in bin/.
    const built = path.join(dirs.bin, 'dxq-build');
    // Without its debug sections: the boot media carry the running program,
    // and its line tables (twenty times the code) would make every boot
    // image slow to build and the demo folder large.
    run('strip', ['--strip-debug', '-o', built, tools.dxq]);
    fs.chmodSync(built, 0o755);
    const settings = path.join(folder, 'settings.yaml');
    const launchUrlFile = path.join(folder, 'launch-url');
    fs.writeFileSync(
      settings,
      settingsText({
        endpoints,
        share,
        resourcesHost: kResourcesHost,
        browser,
        launchUrlFile,
        recoveryDigests,
        sevenZip: options.sevenZip,
        toolSettings: options.toolSettings,
      }),
      { mode: 0o600 },
    );
    const dxqEnv = { ...env, DXQ_MACHINE: dirs.machine, DXQ_SETTINGS: settings };
    execFileSync(
      built,
      ['set_agent_env', `https://${kBackendHost}`, 'set_grpc_env', `${endpoints.grpc_host}:${endpoints.grpc_port}`],
      { env: dxqEnv, cwd: dirs.bin, stdio: ['ignore', 'ignore', 'pipe'] },
    );
    const dxq = path.join(dirs.bin, 'dxq');
    if (!fs.existsSync(dxq)) throw new Error("the tool wrote no copy with the demo's endpoints");
    // The backend's default build of the tool is the one running: no
    // update is offered.
    const digest = crypto.createHash('sha256').update(fs.readFileSync(dxq)).digest('hex');
    fs.mkdirSync(path.join(dirs.resources, 'tools'), { recursive: true });
    fs.copyFileSync(dxq, path.join(dirs.resources, 'tools', 'dxq'));
    await send({
      op: 'set_component',
      component: kToolComponent,
      reply: {
        json: {
          version: tools.version,
          url_64: `https://${kResourcesHost}/tools/dxq`,
          url_64_sha256: digest,
          url_64_md5: '',
        },
      },
    });

    // The tool, started again after a crash.
    let lastEnd = null;
    let over = false;
    let resolveExited;
    const dxqExited = new Promise((resolve) => {
      resolveExited = resolve;
    });
    const launch = () => {
      try {
        fs.rmSync(launchUrlFile, { force: true });
      } catch {}
      const child = new Child('dxq', [dxq], {
        env: dxqEnv,
        cwd: dirs.bin,
        logFolder: dirs.logs,
        stdin: 'ignore',
        onLine: options.dxqOutput,
      });
      state.dxq = child;
      child.exited.then((end) => {
        lastEnd = end;
        const crashed = end.signal && end.signal !== 'SIGINT' && end.signal !== 'SIGTERM';
        if (crashed && !stopping && state.restarts < kMaxRestarts) {
          state.restarts += 1;
          log(`the tool ended by ${end.signal}; starting it again (${state.restarts} of ${kMaxRestarts})`);
          launch();
          return;
        }
        over = true;
        resolveExited({ ...end, restarts: state.restarts });
      });
      return child;
    };
    log('starting the tool');
    launch();

    let address = null;
    if (browser === 'none') {
      address = await waitForFile(launchUrlFile, () => !over);
      if (!address) log(`the tool ended before it gave its address (${describeEnd(lastEnd)})`);
    }

    return {
      folder,
      key: restoreKey,
      address,
      browser,
      endpoints,
      share,
      plans,
      source,
      layout,
      machine: dirs.machine,
      machineState: machine.state,
      settings,
      logs: dirs.logs,
      dxq: {
        get restarts() {
          return state.restarts;
        },
        pid: () => state.dxq && state.dxq.pid,
      },
      dxqExited,
      control: send,
      stop,
    };
  } catch (error) {
    await stop();
    throw error;
  }
}

function parseArguments(argv) {
  const options = { browser: 'auto' };
  for (let i = 0; i < argv.length; ++i) {
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${argv[i]} needs a value`);
      return argv[++i];
    };
    if (argv[i] === '--folder') options.folder = value();
    else if (argv[i] === '--build') options.build = value();
    else if (argv[i] === '--browser') options.browser = value();
    else if (argv[i] === '--desktop') options.desktop = true;
    else if (argv[i] === '--target-disk') options.targetDisk = value();
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!['auto', 'chromium', 'none'].includes(options.browser))
    throw new Error('--browser takes auto, chromium or none');
  options.build = path.resolve(options.build || defaultBuild());
  options.folder = path.resolve(options.folder || path.join(options.build, 'demo'));
  return options;
}

// Asks the tool's own guards about the device (testbed/targetdisk), then
// the technician on the terminal, naming its size and model; throws unless
// both agree.
export function checkTargetDisk(tools, device) {
  let text;
  try {
    text = execFileSync(tools.targetdisk, [device], {
      env: { ...process.env, DXQ_BLOCK_DEVICES: device },
      encoding: 'utf8',
    });
  } catch (error) {
    text = String(error.stdout || '');
    if (!text.trim()) throw new Error(`${device} cannot be checked: ${error.message}`);
  }
  const answer = JSON.parse(text.trim());
  if (answer.refused) throw new Error(`refused: ${answer.refused}`);
  return answer;
}

async function confirmTargetDisk(options) {
  const facts = checkTargetDisk(demoTools(options.build), options.targetDisk);
  const model = [facts.vendor, facts.product].filter(Boolean).join(' ') || 'no model name';
  const size = `${(facts.length / 2 ** 30).toFixed(2)} GiB (${facts.length} bytes)`;
  if (!process.stdin.isTTY) throw new Error('--target-disk asks for confirmation on a terminal');
  const readline = await import('node:readline/promises');
  const prompt = readline.createInterface({ input: process.stdin, output: process.stdout });
  const reply = await prompt.question(
    `Target disk ${facts.device}: ${size}, ${model}. A restore overwrites all of it. Type yes to go on: `,
  );
  prompt.close();
  if (reply.trim() !== 'yes') throw new Error(`${facts.device} not confirmed; nothing was written`);
}

async function main() {
  let options;
  try {
    options = parseArguments(process.argv.slice(2));
  } catch (error) {
    console.error(`demo: ${error.message}`);
    console.error(
      'usage: demo.mjs [--folder DIR] [--build DIR] [--browser auto|chromium|none] [--desktop] [--target-disk /dev/X]',
    );
    process.exit(2);
  }
  if (options.targetDisk) {
    try {
      await confirmTargetDisk(options);
    } catch (error) {
      console.error(`demo: ${error.message}`);
      process.exit(1);
    }
  }
  console.log(`Demo folder: ${options.folder} (made fresh; kept after the demo until the next start)`);
  let demo = null;
  let interrupted = false;
  // A signal while the demo starts is served once it has started.
  const onSignal = async () => {
    if (interrupted) return;
    interrupted = true;
    if (demo) await demo.stop();
  };
  // A closed terminal's SIGHUP reaches the launcher alone (its children
  // are in groups of their own): it stops them as Ctrl+C does.
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(signal, onSignal);
  // The tool prints a new address each time a browser leaves its page, and
  // after a restart: once the summary below is out, each one is the tool's
  // page from then on, printed as the summary's line is.
  let summaryOut = false;
  let lastAddress = null;
  const printAddress = (address) => {
    if (address === lastAddress) return;
    lastAddress = address;
    console.log(`The tool's page: ${address}`);
  };
  try {
    demo = await startDemo({
      ...options,
      log: (line) => console.log(`demo: ${line}`),
      dxqOutput: (line) => {
        console.log(`dxq: ${line}`);
        const opened = line.match(/^Open (http:\/\/127\.0\.0\.1:\d+\/\S+) in a browser/);
        if (opened && summaryOut) printAddress(opened[1]);
      },
    });
  } catch (error) {
    console.error(`demo: ${error.message}`);
    process.exit(1);
  }
  if (interrupted) {
    await demo.stop();
    process.exit(130);
  }
  const e = demo.endpoints;
  console.log(`Restore key: ${demo.key}`);
  console.log(
    `Backup service: https://${e.backend_host} (REST on 127.0.0.1:${e.rest_port}, gRPC on ` +
      `127.0.0.1:${e.grpc_port}), object store on 127.0.0.1:${e.s3_port}`,
  );
  for (const p of demo.plans) console.log(`Plan ${p.plan_id} "${p.name}" (${p.destination}): job ${p.job_id}`);
  if (demo.share.error) console.log(`Share: none, ${demo.share.error}`);
  else console.log(`Share: ${demo.share.unc} on port ${demo.share.port} (user ${demo.share.user})`);
  console.log(`Machine: ${demo.machine}`);
  if (demo.address) printAddress(demo.address);
  else if (demo.browser === 'chromium') console.log('The tool opens its page in Chromium.');
  summaryOut = true;
  const end = await demo.dxqExited;
  await demo.stop();
  console.log(`demo: the tool ended (${describeEnd(end)}); everything the demo started is stopped`);
  process.exit(end.code ?? 1);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) main();
