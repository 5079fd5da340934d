// What every end-to-end scenario shares: the demo launcher started in a
// temporary folder as ./run starts it, Debian's headless chromium on the
// tool's page through the whole-application fixture's openPages, the
// licence accepted as a user accepts it, and after the scenario the process
// table checked for anything of the demo that is left.
//
//   const s = await demoSession(t, { desktop: true });
//   const menu = await s.pages.mainMenu();
//   ...
//   s.machine('volumes/d/ZuvirER_10.iso')      // a path in the machine folder
//
// Screenshots and the tool's log go to DXQ_SCREENSHOTS (CTest sets it under
// the build tree).
// The environment CTest sets: DXQ_BUILD_DIR, DXQ_NODE_MODULES.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { chromiumPath, openPages } from '../../app_fixture.mjs';
import { markedProcesses } from '../child_processes.mjs';
import { startDemo } from '../demo.mjs';
import { until } from '../../until.mjs';

export { until };

// Why the scenarios cannot run here, or null: the caller exits with 77,
// CTest's skip code.
export function scenariosMissing() {
  if (!fs.existsSync(chromiumPath)) return `the scenarios need Debian's chromium at ${chromiumPath}`;
  for (const name of ['DXQ_BUILD_DIR', 'DXQ_NODE_MODULES']) {
    if (!process.env[name]) return `the scenarios need ${name}`;
  }
  return null;
}

export function skipWithout(reason) {
  if (!reason) return;
  console.log(`skipped: ${reason}`);
  process.exit(77);
}

// A Debian tool's standard output; a failure throws with its standard error.
export function tool(program, args, options = {}) {
  return execFileSync(program, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...options });
}

export function exitStatus(program, args) {
  return spawnSync(program, args, { stdio: 'ignore' }).status;
}

// The licence dialog over the main menu: tick, then Agree.
export async function agreeLicence(pages) {
  const licence = await pages.waitFrame(181);
  await licence.waitForSelector('#eula_agree');
  await pages.textsFilled(licence);
  await pages.screenshot('licence');
  await licence.check('#accept_eulas_checkbox');
  await until(async () => !(await licence.isDisabled('#eula_agree')), 'Agree enabled');
  await licence.click('#eula_agree');
  await until(() => pages.frame(181) === null, 'the licence dialog closed');
}

// Whether the page of that resource number is the one shown.
export function shown(pages, id) {
  return pages.page.isVisible(`iframe[src="/res/${id}"]`);
}

// The folder picker (176): opens each folder of the path in turn, from its
// drive ("D:" or "D:\\Drivers\\DemoNet"), then OK.
export async function pickFolder(pages, windowsPath) {
  const picker = await pages.waitFrame(176);
  const parts = windowsPath.replace(/\\+$/, '').split('\\');
  const names = () => picker.$$eval('#dp_tree .name', (all) => all.map((n) => n.textContent));
  for (const part of parts) {
    await until(async () => (await names()).includes(part), `${part} in the folder picker`);
    await picker.locator('#dp_tree .name', { hasText: new RegExp(`^${part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`) })
      .first().click();
  }
  await picker.click('#dp_submit');
  await until(() => pages.frame(176) === null, 'the folder picker closed');
}

// A drag as a user's mouse makes it: a press on one element of the frame,
// moves across the page and a release over the other's lower edge (the
// page's own drag handling decides what the drop means).
export async function drag(pages, frame, from, to) {
  // Each tree scrolls on its own: both ends in view first.
  await frame.locator(from).scrollIntoViewIfNeeded();
  await frame.locator(to).scrollIntoViewIfNeeded();
  const a = await frame.locator(from).boundingBox();
  const b = await frame.locator(to).boundingBox();
  const mouse = pages.page.mouse;
  await mouse.move(a.x + 8, a.y + a.height / 2);
  await mouse.down();
  await mouse.move((a.x + b.x) / 2, (a.y + b.y) / 2, { steps: 4 });
  await mouse.move(b.x + b.width / 2, b.y + b.height - 3, { steps: 4 });
  await mouse.up();
}

// The demo in a fresh temporary folder with the tool's page open in
// chromium and the licence accepted. The test's end stops it (the browser,
// then the demo), checks that no process of the demo is left and removes
// the folder (close() does it earlier). options go to startDemo (desktop, ...).
export async function demoSession(t, options = {}) {
  const parent = fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), 'dxq-scenario-'));
  const folder = path.join(parent, 'demo');
  let demo = null;
  let pages = null;
  const artefacts = process.env.DXQ_SCREENSHOTS || path.join(parent, 'screenshots');
  let closed = null;
  const close = () => {
    if (!closed) closed = finish();
    return closed;
  };
  t.after(close);
  const finish = async () => {
    if (pages) await pages.close();
    let stopped = null;
    if (demo) stopped = await demo.stop();
    // The tool's log, its crash reports and the demo's logs beside the
    // screenshots, for a look after a failure.
    const name = t.name.replace(/[^A-Za-z0-9]+/g, '-');
    const bin = path.join(folder, 'bin');
    if (fs.existsSync(bin)) {
      fs.mkdirSync(artefacts, { recursive: true });
      const logs = fs.readdirSync(bin).filter((n) => n.endsWith('.log')).sort();
      fs.writeFileSync(path.join(artefacts, `${name}.log`),
                       logs.map((n) => fs.readFileSync(path.join(bin, n), 'utf8')).join(''));
    }
    // Standard error of every process the demo started.
    const logs = path.join(folder, 'logs');
    if (fs.existsSync(logs)) fs.cpSync(logs, path.join(artefacts, `${name}-logs`), { recursive: true });
    const crashes = path.join(folder, 'machine', 'crash');
    if (fs.existsSync(crashes)) {
      for (const dump of fs.readdirSync(crashes).filter((n) => /\.dmp(\.zip)?$/.test(n))) {
        fs.copyFileSync(path.join(crashes, dump), path.join(artefacts, `${name}-${dump}`));
      }
    }
    try {
      if (stopped) assert.deepEqual(stopped.leftovers, [], 'the final sweep had to end a process of the demo');
      assert.deepEqual(markedProcesses(folder), [], 'a process of the demo is left');
    } finally {
      fs.rmSync(parent, { recursive: true, force: true });
    }
  };
  demo = await startDemo({ folder, build: process.env.DXQ_BUILD_DIR, browser: 'none', ...options });
  const launchUrlFile = path.join(folder, 'launch-url');
  pages = await openPages({
    launchUrl: demo.address,
    readLaunchUrl: () => (fs.existsSync(launchUrlFile) && fs.readFileSync(launchUrlFile, 'utf8').trim()) || null,
    profile: path.join(parent, 'profile'),
    screenshots: artefacts,
  });
  await pages.mainMenu();
  await agreeLicence(pages);
  return {
    demo,
    pages,
    // What the test's end does, earlier (a scenario that skips itself
    // calls it before it exits); safe to call twice.
    close,
    folder,
    parent,
    machine: (relative = '') => path.join(demo.machine, relative),
    machineState: () => JSON.parse(fs.readFileSync(path.join(demo.machine, 'state.json'), 'utf8')),
    log: () => {
      const bin = path.join(folder, 'bin');
      return fs.readdirSync(bin).filter((n) => n.endsWith('.log')).sort()
        .map((n) => fs.readFileSync(path.join(bin, n), 'utf8')).join('');
    },
  };
}
