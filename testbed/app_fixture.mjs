// The whole application under test: the testbed's backup service (with the
// object store when asked), a simulated machine folder, the real dxq with
// a settings file that points it at them and starts no browser, and Debian's
// chromium driven by Playwright on the pages dxq serves.
//
//   import { startApp, chromiumMissing } from '<source>/testbed/app_fixture.mjs';
//
//   if (chromiumMissing()) process.exit(77);          // CTest's skip code
//   const app = await startApp({ s3: true, machine: { state: {...}, disks: [...] } });
//   t.after(() => app.stop());
//   await app.mainMenu();                              // the main menu's frame, texts filled
//   await app.frame(106).click('#...');                // the frame of document /res/106
//   await app.service({ op: 'add_restore_job', ... }); // a control command of the backup service
//   app.log();                                         // dxq's log so far
//
// startApp(options): every option may be left out.
//   s3: true         the backup service also runs the object store (its
//                    connect override goes into the settings)
//   s3Data: folder   the object store's data folder (its --s3-data): objects
//                    written there before the start (mkbackup) are served
//   scenario: [...]  control commands the backup service runs before it
//                    serves (its --scenario); without it the demo scenario
//                    (restore token ports.token, plan 5 with jobs 50 and 51)
//   machine: { state, disks, prepare }
//                    state: the machine's state.json (object);
//                    disks: [{ number, size }] sparse diskN.img files of
//                    `size` bytes (listed in state.disks unless state names
//                    disks itself); prepare(folder): async, runs after the
//                    files exist and before dxq starts (partition the
//                    images with sgdisk, add volume folders, ...)
//   settings: { 'key.sub': value }  further dotted settings (YAML scalars)
//   env: { NAME: value }            further environment of dxq
//   arguments: [...]                dxq's command line
//   viewport: { width, height }     the browser window (1280 by 800)
//   language: 1031                  the machine's user-default LANGID
//                                   (state.ui_language.user_default)
//   clock: true                     Playwright's fake clock installed in
//                                   the browser before the pages load (time
//                                   flows until app.context.clock pauses it)
//
// The started application (all members are plain values or functions):
//   ports            the backup service's ports line (token, connect_to, ...)
//   service(cmd)     sends one control command, resolves to its reply (a
//                    refused command rejects)
//   folder           the run's temporary folder; machineFolder inside it
//   programFolder    where dxq and its log files are
//   launchUrl        the URL the browser was sent to
//   context, page    Playwright's browser context and the shell's page
//   frame(id)        the frame whose document is /res/<id>, or null
//   waitFrame(id)    the same once it is there (rejects after 30 s)
//   textsFilled(f)   resolves once every element f's string tables name
//                    shows its text (also exported on its own)
//   mainMenu()       waitFrame(103) once its texts are filled
//   acceptLicence()  accepts the licence; the main menu's frame after it
//   openRestorePage(key) the licence, the restore tile and the key entered
//                    in phase 1 (not submitted); the restore page's frame
//   log()            the text of dxq's log files (after stop(): as it ended)
//   stdout, stderr   dxq's output so far (functions)
//   exited           a promise of dxq's exit code (a signal gives 128+n)
//   reconnect()      a new page on a fresh launch URL (after the browser
//                    window was closed)
//   screenshot(name) a PNG of the page under DXQ_SCREENSHOTS (or the
//                    folder given as options.screenshots), its path
//   box()            the message box shown over the pages (waits for one):
//                    { text, icon, answer(label), buttons() } where answer
//                    clicks the button of that English label ('OK', 'Yes',
//                    'No', 'Cancel') in any language, and buttons() gives
//                    the labels the box shows
//   noBox()          true when no box is shown
//   machineState()   the machine's state.json as an object (shell_actions:
//                    the shutdowns, programs and folders dxq asked for)
//   kill(signal)     sends dxq the signal (SIGKILL by default) and resolves
//                    to its exit code once it ended
//   relaunch()       after dxq ended: closes the browser, starts dxq again
//                    with the same settings, machine folder and backup
//                    service, and opens its pages (page, frame, box, ... then
//                    act on the new ones)
//   stop()           ends dxq (SIGTERM: its exit path), the browser and the
//                    backup service, removes the folder; resolves to dxq's
//                    exit code. Safe to call twice.
//
// The environment the fixture needs (CTest sets it): DXQ_PROGRAM (the dxq
// executable), DXQ_BACKUP_SERVICE (the backup_service executable),
// DXQ_NODE_MODULES (the project's node_modules); DXQ_SCREENSHOTS optional.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { createRequire } from 'node:module';
import { boundSteps, until } from './until.mjs';

export const chromiumPath = '/usr/bin/chromium';

// Why the fixture cannot run here, or null.
export function chromiumMissing() {
  if (!fs.existsSync(chromiumPath)) return "the browser tests need Debian's chromium at " + chromiumPath;
  for (const name of ['DXQ_PROGRAM', 'DXQ_BACKUP_SERVICE', 'DXQ_NODE_MODULES']) {
    if (!process.env[name]) return 'the fixture needs ' + name;
  }
  return null;
}

function playwright() {
  const require = createRequire(path.join(process.env.DXQ_NODE_MODULES, 'playwright-core', 'package.json'));
  return require('playwright-core');
}

function exitCodeOf(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null) {
      resolve(child.exitCode);
      return;
    }
    if (child.signalCode !== null) {
      resolve(128 + os.constants.signals[child.signalCode]);
      return;
    }
    child.on('exit', (code, signal) => resolve(code !== null ? code : 128 + os.constants.signals[signal]));
  });
}

async function ended(child, exited, graceMs) {
  const timer = setTimeout(() => {
    try {
      child.kill('SIGKILL');
    } catch {
      /* gone */
    }
  }, graceMs);
  const code = await exited;
  clearTimeout(timer);
  return code;
}

// The backup service as a child under its control line.
class BackupService {
  constructor(folder, options) {
    const args = [];
    if (options.s3) args.push('--s3');
    if (options.s3Data) args.push('--s3-data', options.s3Data);
    if (options.scenario) {
      const file = path.join(folder, 'scenario.json');
      fs.writeFileSync(file, JSON.stringify(options.scenario));
      args.push('--scenario', file);
    }
    this.child = spawn(process.env.DXQ_BACKUP_SERVICE, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    this.exited = exitCodeOf(this.child);
    this.stderr = '';
    this.child.stderr.on('data', (d) => {
      this.stderr += d;
    });
    this.pending = new Map();
    this.nextId = 1;
    this.ports = new Promise((resolve, reject) => {
      this.exited.then((code) => reject(new Error('the backup service ended with ' + code + ': ' + this.stderr)));
      readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
        let message;
        try {
          message = JSON.parse(line);
        } catch {
          return;
        }
        if (message.rest_port !== undefined && message.id === undefined) {
          resolve(message);
          return;
        }
        const waiter = this.pending.get(message.id);
        if (!waiter) return;
        this.pending.delete(message.id);
        if (message.ok) waiter.resolve(message);
        else waiter.reject(new Error(message.error || 'refused'));
      });
    });
    this.ports.catch(() => {});
  }

  control(command) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.child.stdin.write(JSON.stringify({ ...command, id }) + '\n');
    });
  }

  async stop() {
    try {
      this.child.stdin.end();
    } catch {
      /* gone */
    }
    return ended(this.child, this.exited, 10000);
  }
}

function yamlScalar(value) {
  if (typeof value === 'number' || typeof value === 'boolean') return String(value);
  return JSON.stringify(String(value));
}

// Dotted keys as nested YAML mappings.
function settingsYaml(settings) {
  const tree = {};
  for (const [key, value] of Object.entries(settings)) {
    const parts = key.split('.');
    let node = tree;
    for (const part of parts.slice(0, -1)) node = node[part] = node[part] || {};
    node[parts[parts.length - 1]] = value;
  }
  const lines = [];
  const write = (node, indent) => {
    for (const [key, value] of Object.entries(node)) {
      if (value !== null && typeof value === 'object') {
        lines.push(indent + key + ':');
        write(value, indent + '  ');
      } else {
        lines.push(indent + key + ': ' + yamlScalar(value));
      }
    }
  };
  write(tree, '');
  return lines.join('\n') + '\n';
}

function makeMachine(folder, machine) {
  fs.mkdirSync(folder, { recursive: true });
  const state = { ...(machine.state || {}) };
  const disks = machine.disks || [];
  for (const disk of disks) {
    const file = path.join(folder, 'disk' + disk.number + '.img');
    fs.closeSync(fs.openSync(file, 'w'));
    fs.truncateSync(file, disk.size);
  }
  if (disks.length && !state.disks) state.disks = disks.map((d) => ({ number: d.number }));
  if (machine.language !== undefined)
    state.ui_language = { ...(state.ui_language || {}), user_default: machine.language };
  fs.writeFileSync(path.join(folder, 'state.json'), JSON.stringify(state, null, 2));
}

function readLogs(folder) {
  let text = '';
  if (!fs.existsSync(folder)) return text;
  for (const name of fs.readdirSync(folder).sort()) {
    if (name.endsWith('.log')) text += fs.readFileSync(path.join(folder, name), 'utf8');
  }
  return text;
}

// Resolves once every element the frame's string tables name shows a text
// other than "{}" (native code fills them one by one).
export async function textsFilled(frame) {
  await frame.waitForFunction(() => {
    const tables = document.querySelectorAll('.load-stringtable, .load-global-stringtable');
    if (!tables.length) return true;
    for (const table of tables) {
      let listed;
      try {
        listed = JSON.parse(table.textContent);
      } catch {
        return false;
      }
      for (const id of Object.keys(listed)) {
        const element = document.getElementById(id);
        if (element && element.textContent.trim() === '{}') return false;
      }
    }
    return true;
  });
  return frame;
}

// Debian's headless chromium (Playwright) on one of dxq's launch URLs, with
// what the tests ask of the pages; startApp's page members are these, and
// the demo's tests open the demo's page with it. readLaunchUrl() gives the
// text of dxq's launch URL file or null (reconnect waits for a new one);
// profile is the browser's fresh profile folder; screenshots the folder of
// screenshot(). close() ends the browser. Needs DXQ_NODE_MODULES.
export async function openPages({ launchUrl, readLaunchUrl, profile, viewport, screenshots, clock }) {
  const context = await playwright().chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    viewport: viewport || { width: 1280, height: 800 },
  });
  if (clock) await context.clock.install();
  boundSteps(context);
  let page = context.pages()[0] || (await context.newPage());
  await page.goto(launchUrl);
  const frameOf = (id) => page.frame({ url: new RegExp('/res/' + id + '$') });
  const pages = {
    context,
    get page() {
      return page;
    },
    frame: frameOf,
    waitFrame: (id) => until(() => frameOf(id), 'the frame of /res/' + id),
    textsFilled,
    async mainMenu() {
      const frame = await pages.waitFrame(103);
      await textsFilled(frame);
      return frame;
    },
    // The licence accepted as a user does: the box ticked, Agree once it
    // is enabled, the dialog gone; the main menu's frame after it.
    async acceptLicence() {
      await pages.mainMenu();
      const licence = await pages.waitFrame(181);
      await licence.check('#accept_eulas_checkbox');
      await until(async () => !(await licence.isDisabled('#eula_agree')), 'Agree enabled');
      await licence.click('#eula_agree');
      await until(() => pages.frame(181) === null, 'the licence dialog closed');
      return pages.mainMenu();
    },
    // From the licence to the restore page's phase 1 with the key entered
    // (not yet submitted); the page's frame.
    async openRestorePage(key) {
      const menu = await pages.acceptLicence();
      await menu.click('#tile_restore');
      const frame = await pages.waitFrame(106);
      await until(() => page.isVisible('iframe[src="/res/106"]'), 'the restore page shown');
      await frame.waitForFunction(() => document.getElementById('p1_submit').textContent === 'Select');
      await frame.fill('#restore_key', key);
      return frame;
    },
    async reconnect() {
      const before = launchUrl;
      const url = await until(() => {
        const now = readLaunchUrl();
        return now && now !== before ? now : null;
      }, 'a fresh launch URL');
      boundSteps(context);
      page = context.pages()[0] || (await context.newPage());
      await page.goto(url);
      return page;
    },
    async screenshot(name) {
      fs.mkdirSync(screenshots, { recursive: true });
      const file = path.join(screenshots, name + '.png');
      await page.screenshot({ path: file });
      return file;
    },
    // The message box shown over the pages (waits for one).
    async box() {
      const backdrop = page.locator('#dxq_boxes .dxq-box-backdrop').last();
      await backdrop.waitFor({ state: 'visible', timeout: 30000 });
      const text = await backdrop.locator('.dxq-box-text').textContent();
      const classes = (await backdrop.locator('.dxq-box').getAttribute('class')) || '';
      return {
        text,
        icon: classes.replace('dxq-box', '').trim(),
        // The button by its English label, whatever the language shows.
        answer: (label) =>
          backdrop
            .locator('.dxq-box-buttons button[data-result="' + { OK: 1, Cancel: 2, Yes: 6, No: 7 }[label] + '"]')
            .click(),
        buttons: () => backdrop.locator('.dxq-box-buttons button').allTextContents(),
      };
    },
    noBox: async () => (await page.locator('#dxq_boxes .dxq-box-backdrop').count()) === 0,
    close: () => context.close().catch(() => {}),
  };
  return pages;
}

// The testbed's Samba server on loopback (DXQ_SAMBA_SERVER) with one share,
// "backups", for the test t: the line it prints (where it serves and with
// which account); the server ends when the test does.
export async function startShare(t) {
  const child = spawn(process.env.DXQ_SAMBA_SERVER, ['--share', 'backups'], { stdio: ['pipe', 'pipe', 'pipe'] });
  let errors = '';
  child.stderr.on('data', (d) => {
    errors += d;
  });
  const ended = new Promise((resolve) => child.on('exit', resolve));
  t.after(async () => {
    child.stdin.end();
    await ended;
  });
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    ended.then((code) => reject(new Error('samba_server ended with ' + code + ': ' + errors)));
  });
  return JSON.parse(line);
}

// How many applications this test file started: names the log each leaves.
let appsStarted = 0;

export async function startApp(options = {}) {
  const missing = chromiumMissing();
  if (missing) throw new Error(missing);
  const artefacts = options.screenshots || process.env.DXQ_SCREENSHOTS || null;
  const logName = `dxq-${++appsStarted}.log`;
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'dxq-app-'));
  const machineFolder = path.join(folder, 'machine');
  const programFolder = path.join(folder, 'program');
  const tmp = path.join(folder, 'tmp');
  const launchUrlFile = path.join(folder, 'launch_url');
  for (const made of [programFolder, tmp]) fs.mkdirSync(made);

  let service = null;
  let child = null;
  let exited = null;
  let context = null;
  let pages = null;
  let stopped = null;
  let finalLog = null;
  let stdout = '';
  let stderr = '';

  const stop = () => {
    if (!stopped) {
      stopped = (async () => {
        let code = null;
        if (context) await context.close().catch(() => {});
        if (child) {
          if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
          code = await ended(child, exited, 20000);
        }
        if (service) await service.stop();
        finalLog = readLogs(programFolder);
        // The tool's log and standard error beside the screenshots (the
        // n-th application of the file, the last run's), for a look after
        // a failure: the folder goes below.
        if (artefacts) {
          fs.mkdirSync(artefacts, { recursive: true });
          fs.writeFileSync(path.join(artefacts, logName), finalLog + (stderr ? '--- stderr\n' + stderr : ''));
        }
        // A program dxq started (7-Zip) can outlive it by a moment and still
        // be writing into the machine folder: removal retries until it is quiet.
        fs.rmSync(folder, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
        return code;
      })();
    }
    return stopped;
  };

  try {
    service = new BackupService(folder, options);
    const ports = await service.ports;
    makeMachine(machineFolder, { ...(options.machine || {}), language: options.language });
    if (options.machine && options.machine.prepare) await options.machine.prepare(machineFolder);

    const settings = {
      'http.connect_to': ports.connect_to.join(' '),
      'tls.extra_ca_file': ports.ca,
      'resources.host': 'resources.backup.dxq.test',
      'ui.browser': 'none',
      'ui.launch_url_file': launchUrlFile,
    };
    if (ports.s3_connect_override) settings['s3.connect_override'] = ports.s3_connect_override;
    Object.assign(settings, options.settings || {});
    const settingsFile = path.join(folder, 'settings.yaml');
    fs.writeFileSync(settingsFile, settingsYaml(settings));

    const env = {
      ...process.env,
      DXQ_SETTINGS: settingsFile,
      DXQ_MACHINE: machineFolder,
      TMPDIR: tmp,
      ...(options.env || {}),
    };
    // A copy of the program with the testbed's endpoints as its own.
    const copy = path.join(programFolder, 'dxq-copy');
    fs.copyFileSync(process.env.DXQ_PROGRAM, copy);
    fs.chmodSync(copy, 0o755);
    const rewrite = spawnSync(
      copy,
      ['set_agent_env', 'https://' + ports.backend_host, 'set_grpc_env', ports.grpc_host + ':' + ports.grpc_port],
      { env, encoding: 'utf8' },
    );
    const program = path.join(programFolder, 'dxq');
    if (rewrite.status !== 0 || !fs.existsSync(program)) {
      throw new Error('the environment rewrite failed (' + rewrite.status + '): ' + rewrite.stderr);
    }
    fs.rmSync(copy);

    const readUrl = () => {
      if (!fs.existsSync(launchUrlFile)) return null;
      const text = fs.readFileSync(launchUrlFile, 'utf8').trim();
      return text || null;
    };
    // dxq and a browser on its pages; a relaunch runs it again.
    let launches = 0;
    const launch = async () => {
      fs.rmSync(launchUrlFile, { force: true });
      child = spawn(program, options.arguments || [], { env, cwd: programFolder, stdio: ['ignore', 'pipe', 'pipe'] });
      exited = exitCodeOf(child);
      child.stdout.on('data', (d) => {
        stdout += d;
      });
      child.stderr.on('data', (d) => {
        stderr += d;
      });
      let running = true;
      exited.then(() => {
        running = false;
      });
      const url = await until(() => {
        if (!running) throw new Error('dxq ended before it offered its pages: ' + stderr + readLogs(programFolder));
        return readUrl();
      }, "dxq's launch URL");
      pages = await openPages({
        launchUrl: url,
        readLaunchUrl: readUrl,
        profile: path.join(folder, 'profile' + (launches ? '-' + launches : '')),
        viewport: options.viewport,
        clock: options.clock,
        screenshots: options.screenshots || process.env.DXQ_SCREENSHOTS || path.join(folder, 'screenshots'),
      });
      ++launches;
      context = pages.context;
      return url;
    };
    const launchUrl = await launch();

    const app = {
      ports,
      folder,
      machineFolder,
      programFolder,
      launchUrl,
      get context() {
        return context;
      },
      get page() {
        return pages.page;
      },
      get exited() {
        return exited;
      },
      service: (command) => service.control(command),
      log: () => (finalLog !== null ? finalLog : readLogs(programFolder)),
      stdout: () => stdout,
      stderr: () => stderr,
      frame: (id) => pages.frame(id),
      waitFrame: (id) => pages.waitFrame(id),
      textsFilled,
      mainMenu: () => pages.mainMenu(),
      acceptLicence: () => pages.acceptLicence(),
      openRestorePage: (key) => pages.openRestorePage(key),
      reconnect: () => pages.reconnect(),
      screenshot: (name) => pages.screenshot(name),
      box: () => pages.box(),
      noBox: () => pages.noBox(),
      machineState: () => JSON.parse(fs.readFileSync(path.join(machineFolder, 'state.json'), 'utf8')),
      kill: async (signal = 'SIGKILL') => {
        if (child.exitCode === null && child.signalCode === null) child.kill(signal);
        return exited;
      },
      relaunch: async () => {
        if (child.exitCode === null && child.signalCode === null) throw new Error('dxq still runs');
        await context.close().catch(() => {});
        await launch();
      },
      stop,
    };
    return app;
  } catch (error) {
    const details = stderr ? '\n' + stderr : '';
    await stop();
    throw new Error(error.message + details);
  }
}
