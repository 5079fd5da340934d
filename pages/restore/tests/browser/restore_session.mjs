// What the restore page's mapping tests share: the testbed's backup service
// and the restore page program as line programs (app/ui/testing), a session that starts both and a headless Debian chromium on
// the page (everything in one temporary folder, ended and removed after the
// test), the disk images' digests, the boxes of the shell and screenshots.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

import { LineProgram, PageProgram } from '../../../../app/ui/testing/line_program.mjs';
import { until } from '../../../../testbed/until.mjs';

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
  control(op, fields = {}) { return this.write({ op, ...fields }); }
}

export class Program extends PageProgram {
  constructor(machine, ports) { super(process.env.DXQ_RESTORE_PAGE, [machine, JSON.stringify(ports)]); }
}

// SHA-256 of every disk image of the machine folder.
export function digests(folder) {
  const out = {};
  for (const name of fs.readdirSync(folder).filter((n) => n.endsWith('.img')).sort()) {
    out[name] = execFileSync('sha256sum', [path.join(folder, name)]).toString().split(' ')[0];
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
    executablePath: chromiumPath, headless: true, viewport: { width: 1024, height: 576 },
  });
  t.after(async () => {
    await context.close();
    await program.close();
    await service.close();
    fs.rmSync(root, { recursive: true, force: true });
  });
  const page = context.pages()[0] || await context.newPage();
  const cspReports = [];
  page.on('console', (m) => { if (/Content Security Policy/i.test(m.text())) cspReports.push(m.text()); });
  await page.goto(url);
  await program.send('wait_browser');
  return {
    service, program, page, machine, cspReports,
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

// The box on top: its text, then the button of that label.
export async function answerBox(page, text, button = null) {
  const box = page.locator('.dxq-box').last();
  await box.waitFor();
  const shown = await box.locator('.dxq-box-text').textContent();
  if (text instanceof RegExp) assert.match(shown, text);
  else assert.equal(shown, text);
  await (button ? box.locator('button', { hasText: button }) : box.locator('button').first()).click();
  await box.waitFor({ state: 'detached' });
  return shown;
}

export async function screenshot(page, name) {
  const folder = process.env.DXQ_SCREENSHOTS;
  if (!folder) return;
  fs.mkdirSync(folder, { recursive: true });
  await page.screenshot({ path: path.join(folder, name) });
}
