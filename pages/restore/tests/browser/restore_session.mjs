// What the restore page's mapping tests share: the testbed's backup service
// and the restore page program as line programs (ui/testing), a session
// that starts both and a headless Debian chromium on the page (everything in
// one temporary folder, ended and removed after the test), the way into
// phase 3 with a restore key, drags with the real mouse, the mapping
// document, the disk images' digests, the boxes of the shell and
// screenshots.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

import { LineProgram, PageProgram } from '../../../../ui/testing/line_program.mjs';
import { boundSteps, until } from '../../../../testbed/until.mjs';

export { until };

export const chromiumPath = '/usr/bin/chromium';

export function chromium() {
  const require = createRequire(path.join(process.env.DXQ_NODE_MODULES, 'playwright-core', 'package.json'));
  return require('playwright-core').chromium;
}

export class Service extends LineProgram {
  constructor(scenarioFile) {
    super(process.env.DXQ_BACKUP_SERVICE, ['--scenario', scenarioFile], { firstLine: (m) => 'rest_port' in m });
  }
  control(op, fields = {}) {
    return this.write({ op, ...fields });
  }
}

export class Program extends PageProgram {
  constructor(machine, ports) {
    super(process.env.DXQ_RESTORE_PAGE, [machine, JSON.stringify(ports)]);
  }
}

// SHA-256 of every disk image of the machine folder.
export function digests(folder) {
  const out = {};
  for (const name of fs
    .readdirSync(folder)
    .filter((n) => n.endsWith('.img'))
    .sort()) {
    out[name] = execFileSync('sha256sum', [path.join(folder, name)])
      .toString()
      .split(' ')[0];
  }
  return out;
}

// A service with the scenario, a machine made by makeMachine(folder), the
// program and a chromium showing the page.
export async function session(t, { makeMachine, scenario }) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'dxq-restore-page-'));
  const machine = path.join(root, 'machine');
  fs.mkdirSync(machine);
  makeMachine(machine);
  const scenarioFile = path.join(root, 'scenario.json');
  fs.writeFileSync(scenarioFile, JSON.stringify(scenario));
  const service = new Service(scenarioFile);
  const program = new Program(machine, await service.first);
  const url = await program.ready;
  const context = await chromium().launchPersistentContext(path.join(root, 'profile'), {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 1024, height: 576 },
  });
  t.after(async () => {
    await context.close();
    try {
      await program.close();
    } finally {
      await service.close();
      fs.rmSync(root, { recursive: true, force: true });
    }
  });
  boundSteps(context);
  const page = context.pages()[0] || (await context.newPage());
  const cspReports = [];
  page.on('console', (m) => {
    if (/Content Security Policy/i.test(m.text())) cspReports.push(m.text());
  });
  await page.goto(url);
  await program.send('wait_browser');
  return {
    service,
    program,
    page,
    machine,
    cspReports,
    frameOf: async (id) => {
      let frame = null;
      // A dialog that closed may still be listed for a moment: only a frame
      // that is attached counts.
      const url = new RegExp('/res/' + id + '$');
      await until(async () => {
        frame = page.frames().find((f) => url.test(f.url()) && !f.isDetached()) || null;
        return frame !== null;
      }, 'the frame of ' + id);
      return frame;
    },
  };
}

// The browser comes back: the tab goes and a new one opens the program's
// next address. s.page and s.frame (when s had one) are the new ones, the
// page's texts filled; the new tab's policy reports go into s.cspReports.
export async function comeBack(s) {
  const url = await s.program.send('relaunch');
  const context = s.page.context();
  await s.page.close();
  s.page = await context.newPage();
  s.page.on('console', (m) => {
    if (/Content Security Policy/i.test(m.text())) s.cspReports.push(m.text());
  });
  await s.page.goto(url);
  const pattern = /\/res\/106$/;
  s.frame = await until(() => s.page.frames().find((f) => pattern.test(f.url()) && !f.isDetached()), 'the page');
  // The frame may be listed before its document has its elements.
  await s.frame.waitForFunction(() => document.getElementById('p1_submit')?.textContent === 'Select');
  return s;
}

// The box on top: its text, then the button of that label. The wait is for
// that box to go, not for any box: the answer may bring the next one at
// once (a question, then an alert).
export async function answerBox(page, text, button = null) {
  // The message boxes only: the shell's notice of a tool that went is a box
  // too, hidden while the tool answers.
  const box = page.locator('#dxq_boxes .dxq-box').last();
  await box.waitFor();
  const handle = await box.elementHandle();
  const shown = await box.locator('.dxq-box-text').textContent();
  if (text instanceof RegExp) assert.match(shown, text);
  else assert.equal(shown, text);
  await (button ? box.locator('button', { hasText: button }) : box.locator('button').first()).click();
  await page.waitForFunction((element) => !element.isConnected, handle);
  await handle.dispose();
  return shown;
}

export async function screenshot(page, name) {
  const folder = process.env.DXQ_SCREENSHOTS;
  if (!folder) return;
  fs.mkdirSync(folder, { recursive: true });
  await page.screenshot({ path: path.join(folder, name) });
}

// A session in phase 3: the key submitted, the first plan's first point
// chosen, the trees drawn. beforeSubmit(session) runs in phase 2, before
// p2_submit. Gives the session with its frame, the disk images' digests
// taken before anything happened, this machine's layout as the page wrote
// it, volumeOf(mount name) and elementId(volume) of that layout.
export async function phase3(t, { makeMachine, scenario, key, beforeSubmit = async () => {} }) {
  const s = await session(t, { makeMachine, scenario });
  const before = digests(s.machine);
  await s.program.send('open');
  const frame = await s.frameOf(106);
  await frame.waitForFunction(() => document.getElementById('p1_submit')?.textContent === 'Select');
  await frame.fill('#restore_key', key);
  await frame.click('#p1_submit');
  await frame.waitForFunction(() => !document.getElementById('p2_submit').disabled);
  await beforeSubmit(s);
  await frame.click('#p2_submit');
  await frame.waitForFunction(
    () =>
      !document.getElementById('phase_3_contain').hidden &&
      document.querySelectorAll('#p3_dest_drop_zones ul').length > 0,
  );
  const layout = JSON.parse(await frame.textContent('#json_disk_layouts'));
  const volumeOf = (mount) => layout.volumes.find((v) => v.name === mount);
  const elementId = (v) => v.id.replace(/\\+$/, '').replace(/\\{1,}(.*)?\\/, '');
  return { ...s, frame, before, layout, volumeOf, elementId };
}

// The trees share ids ("disk_0" is a source item and a drop zone).
export const src = (id) => `#p3_content_review_tree [id="${id}"]`;
export const dst = (id) => `#p3_dest_drop_zones [id="${id}"]`;

// A press on one element, moves across the page and a release on another.
export async function drag(s, from, to) {
  // Each tree scrolls on its own: both ends in view first.
  await s.frame.locator(from).scrollIntoViewIfNeeded();
  await s.frame.locator(to).scrollIntoViewIfNeeded();
  const a = await s.frame.locator(from).boundingBox();
  const b = await s.frame.locator(to).boundingBox();
  await s.page.mouse.move(a.x + 8, a.y + a.height / 2);
  await s.page.mouse.down();
  await s.page.mouse.move((a.x + b.x) / 2, (a.y + b.y) / 2, { steps: 4 });
  await s.page.mouse.move(b.x + b.width / 2, b.y + b.height - 3, { steps: 4 });
  await s.page.mouse.up();
}

// The mapping document, null while nothing is mapped.
export async function plan(s) {
  const text = await s.frame.textContent('#chozen_plan_data');
  return text ? JSON.parse(text) : null;
}

export const trashShown = (s) => s.frame.evaluate(() => !document.getElementById('p3_disk_action_trash').hidden);
// A disk item is clicked on its first line, away from the spans that
// take their clicks for themselves.
export const clickItem = (s, selector) => s.frame.click(selector, { position: { x: 12, y: 5 } });
// A destination item chosen, the trash clicked, the style (of a disk)
// picked and the action confirmed.
export async function chooseForAction(s, selector, style = null) {
  await clickItem(s, selector);
  assert.equal(await trashShown(s), true);
  await s.frame.click('#p3_disk_action_trash');
  if (style) await s.frame.selectOption('#p3_disk_init_type', style);
  await s.frame.click('#p3_disk_action_confirm');
}
// The shown items of a tree: [id, text].
export const items = (s, tree) =>
  s.frame.evaluate(
    (id) =>
      Array.from(document.querySelectorAll('#' + id + ' li'))
        .filter((li) => !li.hidden)
        .map((li) => [li.id, li.textContent]),
    tree,
  );
