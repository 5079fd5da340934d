// The restore page end to end: Debian's chromium, driven by Playwright, on
// the page that restore_page_program serves through the real host, with the
// real page class on a simulated machine made here (sparse disk images
// partitioned by sgdisk and sfdisk) and the testbed's backup service behind
// the tool's own clients. Every test starts its own service, program and
// chromium with a private profile in a temporary folder, and ends them all.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { LineProgram, PageProgram } from '../../../../ui/testing/line_program.mjs';
import { boundSteps, until } from '../../../../testbed/until.mjs';
import { comeBack } from './restore_session.mjs';

const chromiumPath = '/usr/bin/chromium';
if (!fs.existsSync(chromiumPath)) {
  console.log("skipped: the browser tests need Debian's chromium at " + chromiumPath + ' (scripts/setup installs it)');
  process.exit(77);
}
const require = createRequire(path.join(process.env.DXQ_NODE_MODULES, 'playwright-core', 'package.json'));
const { chromium } = require('playwright-core');

const MiB = 1024 * 1024;
const GiB = 1024 * MiB;
const KEY = 'RK-ACCEPT-1';
const NO_PLANS_KEY = 'RK-NO-PLANS';

// --- the simulated machine: a GPT disk by sgdisk, an MBR disk and a
// removable MBR stick by sfdisk.
function makeMachine(root, { disks = true } = {}) {
  const state = { disks: [] };
  if (disks) {
    const image = (n, size) => {
      const file = path.join(root, `disk${n}.img`);
      fs.writeFileSync(file, '');
      fs.truncateSync(file, size);
      return file;
    };
    // No -q: with it Debian's sgdisk (1.0.9) writes no table at all, and
    // still exits 0.
    execFileSync('sgdisk', ['-n', '1:2048:+32M', '-t', '1:ef00', '-n', '2:0:0', '-t', '2:0700', image(0, 128 * MiB)], {
      stdio: 'ignore',
    });
    execFileSync('sfdisk', ['-q', image(1, 64 * MiB)], { input: 'label: dos\nstart=2048, size=60000, type=7\n' });
    execFileSync('sfdisk', ['-q', image(2, 32 * MiB)], { input: 'label: dos\nstart=2048, type=c\n' });
    state.disks = [{ number: 0 }, { number: 1 }, { number: 2, bus_type: 7, removable_media: true, removal_policy: 3 }];
  }
  fs.writeFileSync(path.join(root, 'state.json'), JSON.stringify(state));
}

function digests(root) {
  const out = {};
  for (const name of fs
    .readdirSync(root)
    .filter((n) => n.endsWith('.img'))
    .sort()) {
    out[name] = execFileSync('sha256sum', [path.join(root, name)])
      .toString()
      .split(' ')[0];
  }
  return out;
}

// --- the backup service's records
function volume(disk, offset, size, { id, name = '', label = '', fs: fileSystem = 'NTFS', style = 'GPT' }) {
  return {
    id,
    name,
    label,
    size,
    file_system: fileSystem,
    serial_number: 0,
    fs_flags: 0,
    multipart: false,
    location: `Disk ${disk}`,
    partitionStyle: style,
    disk_extents: [{ disk_number: disk, start_offset: offset, length: size }],
  };
}
function disk(number, size, style) {
  return { disk_number: number, size, style, partitions_count: 0, unallocated_space: 0 };
}
const goodLayout = {
  backup_type: 1,
  machine_uuid: 'source-machine',
  physical_disks: [disk(1, 500107862016, 0), disk(0, 256 * GiB, 1)],
  volumes: [
    volume(0, 101 * MiB, 123456789012, {
      id: '\\\\?\\Volume{bbbb0000-0000-0000-0000-000000000002}',
      name: 'C:\\',
      label: 'Windows <b>x</b>',
    }),
    volume(0, MiB, 100 * MiB, { id: '\\\\?\\Volume{aaaa0000-0000-0000-0000-000000000001}', label: 'EFI', fs: 'FAT32' }),
    // The same key as the EFI volume: listed once.
    volume(1, MiB, 10 * MiB, {
      id: '\\\\?\\Volume{aaaa0000-0000-0000-0000-000000000001}',
      name: 'X:\\',
      label: 'Again',
      style: 'MBR',
    }),
    volume(1, 2 * MiB, 500000000000, {
      id: '\\\\?\\Volume{cccc0000-0000-0000-0000-000000000003}',
      name: 'D:\\',
      label: 'Data',
      style: 'MBR',
    }),
  ],
};
const oneDiskLayout = {
  backup_type: 1,
  physical_disks: [disk(0, 64 * GiB, 1)],
  volumes: [
    volume(0, MiB, GiB, { id: '\\\\?\\Volume{dddd0000-0000-0000-0000-000000000004}', name: 'C:\\', label: 'OS' }),
  ],
};

function scenario() {
  const device = {
    companyName: 'Acme <b>Restore</b> Ltd',
    organizationName: 'Org & Co',
    deviceName: 'srv-01',
    deviceClass: 'WINDOWS',
    divisionUid: 'div-7',
    nodeId: 42,
  };
  return [
    { op: 'add_token', token: KEY, device },
    { op: 'add_plan', token: KEY, plan_id: 11, uid: 'uid-11', name: 'Local plan', destination: 'LOCAL' },
    { op: 'add_plan', token: KEY, plan_id: 12, uid: 'uid-12', name: 'Cloud plan', destination: 'CLOUD' },
    { op: 'add_plan', token: KEY, plan_id: 13, uid: 'uid-13', name: 'Lower plan', destination: 'local' },
    { op: 'add_plan', token: KEY, plan_id: 14, uid: 'uid-14', name: 'Hybrid plan', destination: 'HYBRID' },
    {
      op: 'add_job',
      plan_id: 11,
      job_id: 101,
      guid: 'job-no-files',
      status: 'COMPLETED',
      end_time: 1699990000,
      files_uploaded: 0,
      layout: oneDiskLayout,
    },
    {
      op: 'add_job',
      plan_id: 11,
      job_id: 102,
      guid: 'job-no-disk',
      status: 'COMPLETED',
      end_time: 1699995000,
      files_uploaded: 3,
      layout: { backup_type: 1, physical_disks: [], volumes: [] },
    },
    {
      op: 'add_job',
      plan_id: 11,
      job_id: 103,
      guid: 'job-good',
      status: 'COMPLETED',
      end_time: 1700000000,
      files_uploaded: 4,
      layout: goodLayout,
      files: [{ id: 1, revisionId: 7, name: 'disk0.vhdx', size: 4096 }],
    },
    {
      op: 'add_job',
      plan_id: 11,
      job_id: 104,
      guid: 'job-later',
      status: 'COMPLETED',
      end_time: 1700086400,
      files_uploaded: 2,
      layout: oneDiskLayout,
      files: [
        { id: 2, revisionId: 8, name: 'later.vhdx', size: 1 },
        { id: 3, revisionId: 8, name: 'later2.vhdx', size: 1 },
      ],
    },
    { op: 'add_token', token: NO_PLANS_KEY, device: { deviceName: 'bare-01' } },
  ];
}

// --- child programs answering one JSON line per command

class Service extends LineProgram {
  constructor(scenarioFile) {
    super(process.env.DXQ_BACKUP_SERVICE, ['--scenario', scenarioFile], { firstLine: (m) => 'rest_port' in m });
  }
  control(op, fields = {}) {
    return this.write({ op, ...fields });
  }
  async names(since = 0) {
    const reply = await this.control('record', { since });
    return reply.events.map((e) => (e.side === 'rest' ? `${e.method} ${e.endpoint}` : e.method));
  }
}

class Program extends PageProgram {
  constructor(machine, ports) {
    super(process.env.DXQ_RESTORE_PAGE, [machine, JSON.stringify(ports)]);
  }
}

// A service, a machine, the program and a chromium showing the page.
async function session(t, { machine: machineOptions = {} } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'dxq-restore-page-'));
  const machine = path.join(root, 'machine');
  fs.mkdirSync(machine);
  makeMachine(machine, machineOptions);
  const scenarioFile = path.join(root, 'scenario.json');
  fs.writeFileSync(scenarioFile, JSON.stringify(scenario()));
  const service = new Service(scenarioFile);
  const ports = await service.first;
  const program = new Program(machine, ports);
  const url = await program.ready;
  const profile = path.join(root, 'profile');
  const context = await chromium.launchPersistentContext(profile, {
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
  const before = digests(machine);
  let current = null;
  return {
    service,
    program,
    page,
    machine,
    before,
    cspReports,
    open: async () => {
      // A new visit closes the page before it: until chromium reports the old
      // frame detached it is still listed, with an element of every id the
      // new one has, so only another frame that is attached is the new page.
      const previous = current;
      await program.send('open');
      await until(() => {
        if (previous && !previous.isDetached()) return false;
        current = page.frames().find((f) => /\/res\/106$/.test(f.url()) && !f.isDetached() && f !== previous) || null;
        return current !== null;
      }, 'the page');
      const frame = current;
      await frame.waitForFunction(() => document.getElementById('p1_submit')?.textContent === 'Select');
      return frame;
    },
  };
}

async function answerBox(page, text) {
  // The shown box, not the shell's hidden notice of a tool that is gone.
  const box = page.locator('.dxq-box-backdrop .dxq-box');
  await box.waitFor();
  assert.equal(await box.locator('.dxq-box-text').textContent(), text);
  await box.locator('button').click();
  await box.waitFor({ state: 'detached' });
}

const screenshots = process.env.DXQ_SCREENSHOTS;
async function screenshot(page, name) {
  if (!screenshots) return;
  fs.mkdirSync(screenshots, { recursive: true });
  await page.screenshot({ path: path.join(screenshots, name) });
}

const shown = (frame, id) => frame.evaluate((i) => !document.getElementById(i).hidden, id);
const text = (frame, id) => frame.evaluate((i) => document.getElementById(i).textContent, id);

test('a restore key leads to phase 2: the device, its plans, the first qualifying point and its preview', async (t) => {
  const s = await session(t);
  const frame = await s.open();
  assert.equal(await shown(frame, 'phase_1_contain'), true);
  assert.equal(await shown(frame, 'phase_2_contain'), false);
  await frame.fill('#restore_key', '  ' + KEY + ' ');
  await screenshot(s.page, 'restore-phase-1.png');
  await frame.click('#p1_submit');

  await frame.waitForFunction(() => !document.getElementById('phase_2_contain').hidden);
  await frame.waitForFunction(() => document.querySelectorAll('#p2_bu_preview_tree li').length > 0);
  assert.equal(await shown(frame, 'phase_1_contain'), false);
  // The device's texts as text, whatever they hold.
  assert.equal(await text(frame, 'p2_company_val'), 'Acme <b>Restore</b> Ltd');
  assert.equal(await frame.evaluate(() => document.querySelector('#p2_company_val b')), null);
  assert.equal(await text(frame, 'p2_org_val'), 'Org & Co');
  assert.equal(await text(frame, 'p2_device_val'), 'srv-01');
  assert.equal(await text(frame, 'p2_os_val'), 'WINDOWS');

  const options = (id) =>
    frame.evaluate((i) => Array.from(document.getElementById(i).options).map((o) => [o.value, o.text, o.selected]), id);
  assert.deepEqual(await options('plan_select_box'), [
    ['11', 'Local plan (L)', true],
    ['12', 'Cloud plan (C)', false],
    ['13', 'Lower plan (H)', false],
    ['14', 'Hybrid plan (H)', false],
  ]);
  // The points without files or disks are skipped: the first that
  // qualifies is chosen.
  assert.deepEqual(await options('job_select_box'), [
    ['job-good', 'Completed on 2023/11/14 22:13:20 files: 4', true],
    ['job-later', 'Completed on 2023/11/15 22:13:20 files: 2', false],
  ]);
  const rows = await frame.evaluate(() =>
    Array.from(document.querySelectorAll('#p2_bu_preview_tree li')).map((li) => [
      li.className,
      li.id,
      li.textContent,
      li.querySelectorAll('*').length,
    ]),
  );
  assert.deepEqual(rows, [
    ['preview-disk', '', 'Disk0 (GPT) 256 GiB', 1],
    ['preview-volume', 'Volume{aaaa0000-0000-0000-0000-000000000001}', ' EFI (FAT32 | 100 MiB)', 0],
    ['preview-volume', 'Volume{bbbb0000-0000-0000-0000-000000000002}', 'C: Windows <b>x</b> (NTFS | 114.98 GiB)', 0],
    ['preview-disk', '', 'Disk1 (MBR) 465.762 GiB', 1],
    ['preview-volume', 'Volume{cccc0000-0000-0000-0000-000000000003}', 'D: Data (NTFS | 465.66 GiB)', 0],
  ]);

  // The disk collection's notifications; the machine's disks, the
  // removable one kept, enable the phase's submit.
  await frame.waitForFunction(() => !document.getElementById('p2_submit').disabled);
  const members = await s.program.send('members');
  assert.deepEqual(
    members.target_disks.map((d) => [d.number, d.removable, d.size]),
    [
      [0, false, 128 * MiB],
      [1, false, 64 * MiB],
      [2, true, 32 * MiB],
    ],
  );
  assert.equal(members.job_guid, 'job-good');
  assert.equal(members.plan_id, 11);
  assert.equal(members.division_uid, 'div-7');
  assert.equal(await s.program.send('key'), KEY);
  assert.match(s.program.output, /loaded string 3304 1033 Collecting local disk information\.\.\./);
  assert.match(s.program.output, /loaded string 3305 1033 Collecting local disk information completed/);
  assert.match(s.program.output, /Skipping job:, \{[^\n]*"id":"job-no-files"/);
  assert.match(s.program.output, /Skipping job:, \{[^\n]*"id":"job-no-disk"/);

  // Plans checked, read again, then the first plan's points over gRPC.
  const names = (await s.service.names()).filter((n) => n !== 'PATCH keep-alive');
  assert.deepEqual(names, ['GET plans', 'GET plans', 'AuthenticateImageRestoreTool', 'GetImageJobsWithData']);
  await screenshot(s.page, 'restore-phase-2.png');

  // Another plan lists its own points afresh.
  await frame.selectOption('#plan_select_box', '12');
  await frame.waitForFunction(
    () =>
      document.getElementById('p2_bu_preview_tree').textContent === 'No Content to Preview' ||
      document.getElementById('job_select_box').options.length === 0,
  );
  assert.equal((await s.program.send('members')).plan_uid, 'uid-12');

  assert.deepEqual(digests(s.machine), s.before);
  assert.deepEqual(s.cspReports, []);
});

test('a browser that comes back in phase 2 finds the device, the lists with the chosen plan and point, and the preview', async (t) => {
  const s = await session(t);
  s.frame = await s.open();
  await s.frame.fill('#restore_key', KEY);
  await s.frame.click('#p1_submit');
  await s.frame.waitForFunction(() => !document.getElementById('p2_submit').disabled);
  // The later point, so that the choice is not the list's first.
  await s.frame.selectOption('#job_select_box', 'job-later');
  await s.frame.waitForFunction(
    () =>
      document.querySelectorAll('#p2_bu_preview_tree li').length === 2 &&
      !document.getElementById('p2_submit').disabled,
  );
  const phase2 = () =>
    s.frame.evaluate(() => {
      const value = (id) => document.getElementById(id).textContent;
      const options = (id) => Array.from(document.getElementById(id).options).map((o) => [o.value, o.text, o.selected]);
      return {
        shown: Array.from(document.querySelectorAll('.phase'))
          .filter((e) => !e.hidden)
          .map((e) => e.id),
        device: ['p2_company_val', 'p2_org_val', 'p2_device_val', 'p2_os_val'].map(value),
        plans: options('plan_select_box'),
        jobs: options('job_select_box'),
        preview: Array.from(document.querySelectorAll('#p2_bu_preview_tree li')).map((li) => [li.id, li.innerHTML]),
        submit: document.getElementById('p2_submit').disabled,
        back: !document.getElementById('nav_control_back').hidden,
        key: document.getElementById('restore_key').value,
      };
    });
  const before = await phase2();
  assert.equal(before.jobs[1][2], true);

  await comeBack(s);
  await until(async () => JSON.stringify(await phase2()) === JSON.stringify(before), 'phase 2 as it was');
  assert.deepEqual(await phase2(), before);
  // And the page goes on from there: the mapping view of that point.
  await s.frame.click('#p2_submit');
  await s.frame.waitForFunction(
    () =>
      !document.getElementById('phase_3_contain').hidden &&
      document.querySelectorAll('#p3_content_review_tree li').length > 0,
  );
  assert.equal((await s.program.send('members')).job_guid, 'job-later');
  assert.deepEqual(digests(s.machine), s.before);
  assert.deepEqual(s.cspReports, []);
});

test('phase-1 errors: refusals as text, blanks stopped, a trimmed-empty key, a busy second submit, a used key', async (t) => {
  const s = await session(t);
  const plansFetches = async () => (await s.service.names()).filter((n) => n === 'GET plans').length;

  // A refusal whose message holds markup: shown as it is, nothing made of it.
  let frame = await s.open();
  const payload = '<img src=x onerror="window.external.show_pemvo_alert(1,\'pwned\')">';
  // 404 is a reply whose body the client reads.
  await s.service.control('fail_next', {
    endpoint: 'plans',
    status: 404,
    body: JSON.stringify({ errorMessage: payload }),
  });
  await frame.fill('#restore_key', KEY);
  await frame.click('#p1_submit');
  await frame.waitForFunction((p) => document.getElementById('p1_status_msg')?.textContent === p, payload);
  assert.equal(await frame.evaluate(() => document.querySelector('#p1_status_msg *')), null);
  assert.equal(await shown(frame, 'phase_1_contain'), true);
  assert.equal(await frame.evaluate(() => document.getElementById('p1_submit').disabled), false);

  // 500 without a message: string 3256.
  frame = await s.open();
  // Twice: the client asks once more after a 500.
  await s.service.control('fail_next', { endpoint: 'plans', status: 500, body: '{}', count: 2 });
  await frame.fill('#restore_key', KEY);
  await frame.click('#p1_submit');
  const invalid =
    'This Restore Authorization Key appears to be invalid. Please ensure that you entered it correctly ' +
    'and that the key has not expired.';
  await frame.waitForFunction((p) => document.getElementById('p1_status_msg')?.textContent === p, invalid);

  // Blanks and no files: the script stops the click with alert 3290.
  frame = await s.open();
  let fetches = await plansFetches();
  await frame.fill('#restore_key', ' \t ');
  await frame.click('#p1_submit');
  await answerBox(s.page, 'You have not entered a Restore Authorization Key');
  assert.equal(await plansFetches(), fetches);

  // A local source with no file chosen asks for the file, not a key, even
  // with a key left in the hidden cloud field.
  await frame.fill('#restore_key', KEY);
  await frame.selectOption('#restore_source', 'nas');
  await frame.click('#p1_submit');
  await answerBox(s.page, 'Select a Restore File');
  assert.equal(await plansFetches(), fetches);
  await frame.selectOption('#restore_source', 'cloud');

  // A click that passes the script (a file text is there) with a key that
  // is empty once trimmed: 3256, no request.
  await frame.evaluate(() => {
    document.getElementById('loc_select_val_nas_entry_txt').value = 'x.pva';
  });
  await frame.fill('#restore_key', '\u3000 ');
  await frame.click('#p1_submit');
  await frame.waitForFunction((p) => document.getElementById('p1_status_msg')?.textContent === p, invalid);
  assert.equal(await plansFetches(), fetches);

  // A second submit while the plans reply is delayed meets box 3285; one
  // plans fetch (its check and its read).
  frame = await s.open();
  await s.service.control('fail_next', { endpoint: 'plans', delay_ms: 1500 });
  fetches = await plansFetches();
  await frame.fill('#restore_key', KEY);
  await frame.click('#p1_submit');
  await frame.waitForFunction(() => document.getElementById('p1_submit').disabled);
  // The event path, as the shim sends a click of the button.
  await frame.evaluate(() => {
    const b = document.getElementById('p1_submit');
    b.disabled = false;
    b.click();
  });
  await answerBox(s.page, 'This is already in progress. Please wait.');
  await frame.waitForFunction(() => !document.getElementById('phase_2_contain').hidden);
  assert.equal(await plansFetches(), fetches + 2);
  assert.deepEqual(await s.program.send('boxes'), [
    'You have not entered a Restore Authorization Key',
    'Select a Restore File',
    'This is already in progress. Please wait.',
  ]);
});

test('a key whose sign-ins give no session token ends the visit with 3433 and an empty key', async (t) => {
  const s = await session(t);
  const frame = await s.open();
  await s.service.control('empty_session_tokens');
  await frame.fill('#restore_key', KEY);
  await frame.click('#p1_submit');
  await answerBox(
    s.page,
    'Your token has been used for a restore on a different machine, please generate a new token, ' + 'and try again.',
  );
  await until(async () => (await s.program.send('went_home')) === 1, 'the main menu');
  assert.equal(await s.program.send('key'), '');
  const names = (await s.service.names()).filter((n) => n !== 'PATCH keep-alive');
  assert.deepEqual(names.slice(0, 2), ['GET plans', 'GET plans']);
  assert.ok(names.includes('AuthenticateImageRestoreTool'));
});

test('no plans, a point gone from the list, and the collections of backup files', async (t) => {
  const s = await session(t);
  let frame = await s.open();
  // A device without plans: no job fetch, the disk collection still starts.
  await frame.fill('#restore_key', NO_PLANS_KEY);
  await frame.click('#p1_submit');
  await frame.waitForFunction(() => !document.getElementById('phase_2_contain').hidden);
  await until(async () => (await s.program.send('members')).disks_collected, 'the disks');
  assert.equal(await frame.evaluate(() => document.getElementById('plan_select_box').options.length), 0);
  assert.ok(!(await s.service.names()).includes('GetImageJobsWithData'));

  // The chosen point no longer in the list.
  frame = await s.open();
  await frame.fill('#restore_key', KEY);
  await frame.click('#p1_submit');
  await frame.waitForFunction(() => document.querySelectorAll('#p2_bu_preview_tree li').length > 0);
  await frame.waitForFunction(() => !document.getElementById('p2_submit').disabled);
  await frame.evaluate(() => {
    const list = document.getElementById('job_select_box');
    list.add(new Option('gone', 'job-gone'));
    list.value = 'job-gone';
    list.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await frame.waitForFunction(
    () => document.getElementById('p2_bu_preview_tree').textContent === 'No Content to Preview',
  );
  await frame.waitForFunction(() => document.getElementById('p2_submit').disabled);

  // A files reply of 404: the error line, no files, 3382, p3_submit disabled.
  await frame.selectOption('#job_select_box', 'job-good');
  await frame.waitForFunction(() => document.querySelectorAll('#p2_bu_preview_tree li').length > 0);
  await s.service.control('fail_next', { endpoint: 'files', status: 404, body: '{"errorMessage":"no such job"}' });
  await s.program.send('post', { message: 1129 });
  await frame.waitForFunction(
    () =>
      document.getElementById('global_notification_area').textContent ===
      'There are no backup files associated with this revision.',
  );
  assert.equal(await frame.evaluate(() => document.getElementById('p3_submit').disabled), true);
  assert.match(
    s.program.output,
    /Error fetching backup files for Plan: uid-11 \| Job: job-good[^]*Got 0 files for plan: uid-11 job: job-good/,
  );

  // Two collections in a row: the files endpoint reached one after the
  // other, p3_submit enabled only after the last report. The second request
  // is posted once the first collection's request has reached the service:
  // two requests posted before the worker starts are one run by design.
  const since = (await s.service.control('record')).last_seq;
  const filesRequests = async () => (await s.service.names(since)).filter((n) => n === 'GET files').length;
  await s.service.control('fail_next', { endpoint: 'files', delay_ms: 1200 });
  await s.program.send('post', { message: 1129 });
  await until(async () => (await filesRequests()) === 1, 'the first collection at the files endpoint');
  await s.program.send('post', { message: 1129 });
  // The count is read before the button: once p3_submit is enabled, the
  // count read just before it must already hold both requests.
  const filesWhenEnabled = await until(async () => {
    const files = await filesRequests();
    const enabled = await frame.evaluate(() => !document.getElementById('p3_submit').disabled);
    return enabled ? { files } : null;
  }, 'p3_submit enabled after the second collection');
  assert.equal(filesWhenEnabled.files, 2);
  const members = await s.program.send('members');
  assert.equal(members.files, 1);
  assert.equal(members.files_collected, true);
  assert.equal(members.collecting, false);
  assert.deepEqual(digests(s.machine), s.before);
});

test('a machine without disks gives 3417 and keeps the submit disabled with a point chosen', async (t) => {
  const s = await session(t, { machine: { disks: false } });
  const frame = await s.open();
  await frame.fill('#restore_key', KEY);
  await frame.click('#p1_submit');
  await frame.waitForFunction(() => document.querySelectorAll('#p2_bu_preview_tree li').length > 0);
  await frame.waitForFunction(
    () =>
      document.getElementById('global_notification_area').textContent ===
      'Collecting local disk information failed. Please ensure at least one disk is present.',
  );
  assert.equal((await s.program.send('members')).job_guid, 'job-good');
  assert.equal(await frame.evaluate(() => document.getElementById('p2_submit').disabled), true);
});

// The program serves its commands on the user-interface thread, also inside
// a page's request while that request waits for the browser. A new visit
// opened there replaces the page whose request it is: the page before must
// outlive its own request, and the tool must not be gone under the new page.
test('a new visit opened inside a request of the page before leaves the program alive', async (t) => {
  const s = await session(t);
  const before = await s.open();
  // The page before never shows the notice of its collected disks: the
  // request that shows it stays under way.
  await before.evaluate(() => {
    const show = window.setNotificationAreaFade;
    window.heldNotices = 0;
    window.setNotificationAreaFade = function (text) {
      // The text comes as character references.
      const plain = String(text).replace(/&#(\d+);/g, (reference, code) => String.fromCodePoint(Number(code)));
      if (plain !== 'Collecting local disk information completed') return show.apply(this, arguments);
      ++window.heldNotices;
      return new Promise(() => {});
    };
  });
  await before.fill('#restore_key', NO_PLANS_KEY);
  await before.click('#p1_submit');
  await until(() => before.evaluate(() => window.heldNotices === 1), 'the held notice of the disks');
  assert.equal((await s.program.send('members')).disks_collected, true);

  const frame = await s.open();
  await frame.fill('#restore_key', KEY);
  await frame.click('#p1_submit');
  await frame.waitForFunction(() => document.querySelectorAll('#p2_bu_preview_tree li').length > 0);
  await frame.waitForFunction(() => !document.getElementById('p2_submit').disabled);
  assert.equal(await s.page.isVisible('#dxq_gone'), false);
  assert.equal((await s.program.send('members')).job_guid, 'job-good');
  // The program ends when its input does, as it should (close() fails on a
  // crash), with the page before's request over.
  await s.program.close();
  assert.deepEqual(digests(s.machine), s.before);
});
