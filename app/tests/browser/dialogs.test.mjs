// The application's dialogs end to end: Debian's chromium, driven by
// Playwright, on the dialogs that app_dialog_program_tests runs through the
// real page host. Every test starts its own program (with its own log and
// machine folders) and its own chromium with a private profile, and ends
// both.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { PageProgram } from '../../../ui/testing/line_program.mjs';
import { boundSteps, until } from '../../../testbed/until.mjs';
import { localTime } from '../../../testbed/local_time.mjs';

const chromiumPath = '/usr/bin/chromium';
if (!fs.existsSync(chromiumPath)) {
  console.log("skipped: the browser tests need Debian's chromium at " + chromiumPath + ' (scripts/setup installs it)');
  process.exit(77);
}
const require = createRequire(path.join(process.env.DXQ_NODE_MODULES, 'playwright-core', 'package.json'));
const { chromium } = require('playwright-core');

class Program extends PageProgram {
  constructor(args) {
    super(process.env.DXQ_DIALOG_PROGRAM, args);
  }
}

// A program with the parent page shown in a fresh chromium; `machine` is
// the simulated machine's state.json, when the test needs one.
async function session(t, { machine } = {}) {
  const temp = fs.mkdtempSync(path.join(os.tmpdir(), 'dxq-dialogs-'));
  const profile = path.join(temp, 'profile');
  const logs = path.join(temp, 'logs');
  fs.mkdirSync(logs);
  const args = [process.env.DXQ_TEST_PAGES, logs];
  let machineFolder = null;
  if (machine) {
    machineFolder = path.join(temp, 'machine');
    fs.mkdirSync(machineFolder);
    machine(machineFolder);
    args.push(machineFolder);
  }
  const program = new Program(args);
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 1280, height: 800 },
  });
  t.after(async () => {
    await context.close();
    try {
      await program.close();
    } finally {
      fs.rmSync(temp, { recursive: true, force: true });
    }
  });
  const url = await program.ready;
  boundSteps(context);
  const page = context.pages()[0] || (await context.newPage());
  await page.goto(url);
  await page.waitForURL(new URL('/', url).href);
  await program.send('wait_browser');
  assert.equal(await program.send('open'), true);
  // The frame of a dialog once its document is there: a new one, not that
  // of the same dialog closed a moment ago.
  const seen = new Set();
  const dialog = async (id) => {
    const pattern = new RegExp('/res/' + id + '$');
    let found = null;
    await until(async () => {
      found = page.frames().find((f) => pattern.test(f.url()) && !f.isDetached() && !seen.has(f)) || null;
      return found !== null;
    }, 'the frame of ' + id);
    seen.add(found);
    await found.waitForLoadState('load');
    return found;
  };
  const log = () => program.send('log');
  return { program, page, dialog, log, machineFolder };
}

// The language of the licence document a frame shows; "" while it loads.
async function documentLang(frame) {
  if (!frame) return '';
  try {
    return await frame.evaluate(() => document.documentElement.lang);
  } catch (error) {
    return '';
  }
}

async function screenshot(page, name) {
  const folder = process.env.DXQ_SCREENSHOTS;
  if (!folder) return;
  fs.mkdirSync(folder, { recursive: true });
  await page.screenshot({ path: path.join(folder, name + '.png') });
}

test('licence dialog: the document in the UI language, Decline refuses, Agree sets the flag', async (t) => {
  const cases = [
    // LANGID, the licence document shown (by its lang attribute), the
    // button's text, the answer and the box it gives
    {
      langid: 1033,
      lang: 'en',
      agree: 'Agree',
      answer: 'decline',
      refusal: 'You are not authorized to use this application',
    },
    {
      langid: 3084,
      lang: 'fr-CA',
      agree: 'Accepter',
      answer: 'decline',
      refusal: "Vous n'êtes pas autorisé à utiliser cette application",
    },
    { langid: 1031, lang: 'de', agree: 'Zustimmen', answer: 'agree' },
  ];
  for (const c of cases) {
    await t.test(c.lang + ' ' + c.answer, async (t) => {
      const { program, page, dialog, log } = await session(t);
      await program.send('language', { langid: c.langid });
      const closed = program.send('eula');
      const f = await dialog(181);
      await f.waitForSelector('#eula_contain', { state: 'visible' });
      // The tool's document is chosen 800 ms after loading.
      const documentFrame = () => f.childFrames()[0];
      await until(
        () => documentLang(documentFrame()).then((lang) => lang === c.lang),
        'the licence document in ' + c.lang,
      );
      await screenshot(page, 'licence-dialog-' + c.lang);
      assert.equal(await f.textContent('#eula_agree'), c.agree);
      if (c.answer === 'decline') {
        await f.click('#eula_decline');
        assert.deepEqual(await closed, { result: 2, declined: true, accepted: false });
        assert.deepEqual(await program.send('boxes'), [c.refusal]);
      } else {
        // The driver kit's document on request, then back.
        await f.click('#ms_wdk_eula_item');
        await until(async () => {
          try {
            // The document says which licence it is in any language.
            return (await documentFrame().getAttribute('meta[name="dxq-licence"]', 'content')) === 'driver-kit';
          } catch (error) {
            return false;
          }
        }, 'the driver kit licence');
        await f.click('#pemvo_eula_item');
        await f.check('#accept_eulas_checkbox');
        await until(async () => !(await f.isDisabled('#eula_agree')), 'Agree enabled');
        await f.click('#eula_agree');
        assert.deepEqual(await closed, { result: 1, declined: false, accepted: true });
        assert.deepEqual(await program.send('boxes'), []);
      }
      const logged = await log();
      assert.match(logged, /Loading PemvoEULA/);
    });
  }
});

test('licence dialog: Agree stays disabled until the box is ticked', async (t) => {
  const { program, page, dialog } = await session(t);
  const closed = program.send('eula');
  const f = await dialog(181);
  await f.waitForSelector('#eula_contain', { state: 'visible' });
  assert.equal(await f.isDisabled('#eula_agree'), true);
  await f.click('#eula_agree', { force: true });
  // Native code changes the attribute and then the colour, one request
  // each: the state holds once both arrived.
  const agreeState = () =>
    f.evaluate(() => {
      const button = document.getElementById('eula_agree');
      return [button.disabled, button.style.backgroundColor];
    });
  await f.check('#accept_eulas_checkbox');
  await until(async () => JSON.stringify(await agreeState()) === '[false,"rgb(46, 63, 80)"]', 'Agree enabled');
  await f.uncheck('#accept_eulas_checkbox');
  await until(async () => JSON.stringify(await agreeState()) === '[true,"rgb(207, 207, 207)"]', 'Agree disabled');
  await f.check('#accept_eulas_checkbox');
  await until(async () => !(await f.isDisabled('#eula_agree')), 'Agree enabled');
  await f.click('#eula_agree');
  assert.deepEqual(await closed, { result: 1, declined: false, accepted: true });
});

test('language dialog: the English names whatever the language, Close cancels', async (t) => {
  const { program, page, dialog } = await session(t);
  for (const langid of [1033, 1031]) {
    await program.send('language', { langid });
    const closed = program.send('languages');
    const f = await dialog(183);
    // Native code adds the languages one call at a time: the whole table.
    await until(async () => (await f.locator('#lang_select_list option').count()) === 14, 'the language list');
    const options = await f.$$eval('#lang_select_list option', (all) => all.map((o) => [o.value, o.textContent]));
    assert.deepEqual(options, [
      ['1030', 'Danish'],
      ['1043', 'Dutch'],
      ['1033', 'English'],
      ['1036', 'French'],
      ['3084', 'French Canadian'],
      ['1031', 'German'],
      ['1040', 'Italian'],
      ['1044', 'Norwegian'],
      ['1045', 'Polish'],
      ['1046', 'Portuguese'],
      ['1049', 'Russian'],
      ['1034', 'Spanish'],
      ['1053', 'Swedish'],
      ['1041', 'Japanese'],
    ]);
    // The dialog's own texts are those of the UI language.
    assert.equal(await f.textContent('#lang_select_close'), langid === 1031 ? 'Schließen' : 'Close');
    if (langid === 1031) await screenshot(page, 'language-dialog-de');
    await f.click('#lang_select_close');
    assert.deepEqual(await closed, { result: 2 });
  }
});

test('partition size: the proposal of the style, the size read back on Select, Cancel gives none', async (t) => {
  const cases = [
    // style, the proposal, what the user types (null: nothing), the button, result, bytes, a log line
    { style: 1, proposal: '100', typed: null, button: 'confirm', result: 1, bytes: 104857600 },
    { style: 0, proposal: '549', typed: null, button: 'confirm', result: 1, bytes: 549 * 1048576 },
    { style: 1, proposal: '100', typed: '2048', button: 'confirm', result: 1, bytes: 2048 * 1048576 },
    { style: 1, proposal: '100', typed: '500', button: 'reject', result: 2, bytes: 0 },
    // No proposal: an empty text is no size, so only Cancel ends the dialog.
    {
      style: 7,
      proposal: '',
      typed: null,
      button: 'reject',
      result: 2,
      bytes: 0,
      line: 'Invalid partition style, [ 7 ]',
    },
  ];
  const { program, page, dialog, log } = await session(t);
  for (const c of cases) {
    const closed = program.send('partition', { style: c.style });
    const f = await dialog(190);
    await until(
      async () => (await f.inputValue('#adhoc_partition_size_val')) === c.proposal,
      'the proposal ' + c.proposal,
    );
    assert.equal(
      await f.textContent('#adhoc_partition_manager_header'),
      'Specify the size in MB for the new partition',
    );
    if (c.typed !== null) await f.fill('#adhoc_partition_size_val', c.typed);
    if (c.style === 1 && c.typed === null) await screenshot(page, 'partition-size');
    await f.click('#partition_manager_action_' + c.button);
    const answer = await closed;
    assert.equal(answer.result, c.result, JSON.stringify(c));
    assert.equal(answer.size_bytes, c.bytes, JSON.stringify(c));
    if (c.line) assert.ok((await log()).includes(c.line), c.line);
  }
});

test('a browser that comes back while a dialog is open gets the dialog with its texts', async (t) => {
  const { program, page, dialog } = await session(t);
  const closed = program.send('partition', { style: 1 });
  const before = await dialog(190);
  await until(async () => (await before.inputValue('#adhoc_partition_size_val')) === '100', 'the proposal');
  // The tab goes and a new one opens the tool's next address.
  const url = await program.send('relaunch');
  await page.close();
  const again = await page.context().newPage();
  await again.goto(url);
  const pattern = /\/res\/190$/;
  const after = await until(() => again.frames().find((f) => pattern.test(f.url()) && !f.isDetached()), 'the dialog');
  // Native code writes the texts one element after the other.
  const texts = {
    '#adhoc_partition_manager_header': 'Specify the size in MB for the new partition',
    '#adhoc_partition_size_lbl_txt': 'Partition Size',
    '#partition_manager_action_confirm': 'Select',
    '#partition_manager_action_reject': 'Cancel',
  };
  const shown = async () => {
    const now = {};
    for (const id of Object.keys(texts)) now[id] = (await after.textContent(id)).trim();
    return now;
  };
  await until(async () => JSON.stringify(await shown()) === JSON.stringify(texts), 'the texts filled again');
  // The dialog's own script asks for its proposal after its texts.
  await until(async () => (await after.inputValue('#adhoc_partition_size_val')) === '100', 'the proposal again');
  await after.click('#partition_manager_action_confirm');
  assert.deepEqual(await closed, { result: 1, size_bytes: 104857600, size_text: '100' });
});

test('partition size: a text that is no size in range is refused in the dialog, with the range', async (t) => {
  const cases = [
    // what the user types, the log line, with 300 MiB and a half free
    { typed: 'abc', line: 'Failed to get ADHOC partition size [not a number]' },
    { typed: '', line: 'Failed to get ADHOC partition size [not a number]' },
    { typed: '0', line: 'Failed to get ADHOC partition size [out of range]' },
    { typed: '301', line: 'Failed to get ADHOC partition size [out of range]' },
  ];
  const { program, dialog, log } = await session(t);
  const closed = program.send('partition', { style: 1, free_bytes: 300 * 1048576 + 524288 });
  let settled = false;
  closed.then(() => (settled = true));
  const f = await dialog(190);
  await until(async () => (await f.inputValue('#adhoc_partition_size_val')) === '100', 'the proposal');
  for (const c of cases) {
    await f.evaluate(() => (document.getElementById('adhoc_partition_size_error').textContent = ''));
    await f.fill('#adhoc_partition_size_val', c.typed);
    await f.click('#partition_manager_action_confirm');
    await until(
      async () => (await f.textContent('#adhoc_partition_size_error')) === 'Enter a whole number of MB from 1 to 300.',
      'the range for ' + JSON.stringify(c.typed),
    );
    assert.ok(await f.isVisible('#adhoc_partition_size_error'));
    assert.ok((await log()).includes(c.line), c.line);
    assert.equal(settled, false, 'the dialog stays open after ' + JSON.stringify(c.typed));
  }
  await f.fill('#adhoc_partition_size_val', '300');
  await f.click('#partition_manager_action_confirm');
  assert.deepEqual(await closed, { result: 1, size_bytes: 300 * 1048576, size_text: '300' });
});

test('folder picker: drives with a file system, folders without hidden ones, the selection or none', async (t) => {
  const { program, page, dialog, log } = await session(t, {
    machine: (folder) => {
      for (const sub of ['c/Drivers/Net', 'c/Drivers/.cache', 'c/Program Files', 'c/.hidden', 'd/Other']) {
        fs.mkdirSync(path.join(folder, 'volumes', sub), { recursive: true });
      }
      fs.writeFileSync(path.join(folder, 'volumes', 'c', 'notes.txt'), 'a file, not a folder\n');
      fs.writeFileSync(
        path.join(folder, 'state.json'),
        JSON.stringify({
          volumes: [
            { folder: 'volumes/c', label: 'Windows', mount_paths: ['C:\\'] },
            { folder: 'volumes/d', label: 'Data', mount_paths: ['D:\\'] },
          ],
        }),
      );
    },
  });
  const volumes = [
    { name: 'C:\\', file_system: 'NTFS' },
    { name: 'D:\\', file_system: 'RAW' },
    { name: '', file_system: 'FAT32' },
  ];
  const names = (f, selector) => f.$$eval(selector, (all) => all.map((n) => n.textContent));

  // Select after opening C: and its Drivers folder.
  let closed = program.send('picker', { volumes });
  let f = await dialog(176);
  await until(async () => (await f.locator('#dp_tree .name').count()) === 2, 'the root and one drive');
  assert.deepEqual(await names(f, '#dp_tree .name'), ['WinPE', 'C:']);
  await f.click('text=C:');
  await until(async () => (await f.locator('#dp_tree .name').count()) === 4, 'the folders of C:');
  const listed = await names(f, '#dp_tree .name');
  assert.deepEqual(listed.slice(2).sort(), ['Drivers', 'Program Files']);
  await f.click('text=Drivers');
  await until(async () => (await f.locator('#dp_tree .name').count()) === 5, 'the folders of C:\\Drivers');
  await screenshot(page, 'folder-picker');
  await f.click('#dp_submit');
  assert.deepEqual(await closed, { result: 1, path: 'C:\\Drivers' });

  // A drive alone ends in a backslash; Cancel leaves no path.
  for (const button of ['dp_submit', 'dp_cancel']) {
    closed = program.send('picker', { volumes });
    f = await dialog(176);
    await until(async () => (await f.locator('#dp_tree .name').count()) === 2, 'the drive');
    await f.click('text=C:');
    await until(async () => (await f.locator('#dp_tree .name').count()) === 4, 'the folders of C:');
    await f.click('#' + button);
    assert.deepEqual(await closed, button === 'dp_submit' ? { result: 1, path: 'C:\\' } : { result: 2, path: '' });
  }
  assert.equal((await log()).includes('Directory does not exits'), false);
});

// A saved plan document with actions at these steps (and names).
function planState(planId, actions) {
  return JSON.stringify({
    plan_id: planId,
    actions: actions.map(([step, desc]) => ({ desc, action_state: { step } })),
  });
}

const resumeToken = 'resume-token-by-machine-7731';

async function resumeSession(t, jobs) {
  const s = await session(t);
  const machine = await s.program.send('service', { token: resumeToken, company: 'Ünïcode & <Co>', device: 'ws-17' });
  await s.program.send('add_plan', { plan_id: 5, name: 'Nightly', destination: 'HYBRID' });
  await s.program.send('add_plan', { plan_id: 6, name: 'Weekly', destination: 'LOCAL' });
  for (const job of jobs) await s.program.send('add_restore_job', job);
  return { ...s, machine };
}

test('resume dialog: two records, stepping wraps both ways, the values and the ring of each, Continue', async (t) => {
  const started = 1766900000;
  const { program, page, dialog, log } = await resumeSession(t, [
    { guid: 'leading-empty', type: 1, state: '{}' },
    {
      guid: 'restore',
      type: 1,
      state: planState(5, [
        [5, 'Restore'],
        [5, 'AuthorizeNAS'],
        [3, 'Boot'],
        [1, 'Done'],
      ]),
      start_time: started,
      updated_time: started + 3725,
      resume_count: 2,
    },
    {
      guid: 'download',
      type: 3,
      state: planState(6, [
        [5, 'Download'],
        [2, 'Verify'],
      ]),
      start_time: started + 86400,
      updated_time: started + 90000,
      resume_count: 0,
    },
  ]);
  const closed = program.send('resume');
  const f = await dialog(195);
  // The ring is drawn last: by then the record's every value is shown.
  const shows = async (values) => {
    await until(
      async () => (await f.textContent('#resume_progress_pct')) === values.percent,
      'the ring ' + values.percent,
    );
    assert.equal(await f.textContent('#resume_plan_val'), values.plan);
    assert.equal(await f.textContent('#resume_type_ts_val'), values.type);
    assert.equal(await f.textContent('#started_ts_val'), values.started);
    assert.equal(await f.textContent('#last_updated_ts_val'), values.updated);
    assert.equal(await f.textContent('#resume_count_ts_val'), values.count);
    assert.equal(await f.textContent('#resume_company_val'), 'Ünïcode & <Co>');
    assert.equal(await f.textContent('#resume_device_val'), 'ws-17');
  };
  const restore = {
    plan: 'Nightly (H)',
    percent: '25%',
    type: 'Stream from a Cloud, Local, or Hybrid location',
    started: localTime(started),
    updated: localTime(started + 3725),
    count: '2',
  };
  const download = {
    plan: 'Weekly (L)',
    percent: '50%',
    type: 'Download an Image for Offline Restore',
    started: localTime(started + 86400),
    updated: localTime(started + 90000),
    count: '0',
  };
  await shows(restore);
  assert.equal(await f.isVisible('#resume_next_job'), true);
  assert.equal(await f.textContent('#resume_manager_header'), 'Restore Job: Ready to Resume');
  await screenshot(page, 'resume-dialog');
  await f.click('#resume_next_job');
  await shows(download);
  await f.click('#resume_next_job'); // past the last: the first
  await shows(restore);
  await f.click('#resume_prev_job'); // before the first: the last
  await shows(download);
  // The token the dialog fetched by the machine's identifier is nowhere.
  assert.equal((await f.content()).includes(resumeToken), false);
  await f.click('#resume_manager_action_confirm');
  assert.deepEqual(await closed, { any: true, modal: 1, type: 3, continue: true, count: 2 });
  assert.equal((await log()).includes(resumeToken), false);
});

test('resume dialog: a step whose device request fails leaves the record shown whole, and Continue takes it', async (t) => {
  const started = 1766900000;
  const { program, dialog, log } = await resumeSession(t, [
    { guid: 'restore', type: 1, state: planState(5, [[5, 'Restore']]), start_time: started, resume_count: 4 },
    { guid: 'download', type: 3, state: planState(6, [[1, 'Download']]), start_time: started + 86400 },
  ]);
  const closed = program.send('resume');
  const f = await dialog(195);
  const ids = [
    'resume_company_val',
    'resume_device_val',
    'resume_plan_val',
    'resume_progress_pct',
    'resume_type_ts_val',
    'resume_count_ts_val',
    'started_ts_val',
  ];
  const values = async () =>
    Object.fromEntries(await Promise.all(ids.map(async (id) => [id, await f.textContent('#' + id)])));
  await until(async () => (await f.textContent('#resume_progress_pct')) === '100%', 'the restore record');
  const restore = await values();
  assert.deepEqual(restore, {
    resume_company_val: 'Ünïcode & <Co>',
    resume_device_val: 'ws-17',
    resume_plan_val: 'Nightly (H)',
    resume_progress_pct: '100%',
    resume_type_ts_val: 'Stream from a Cloud, Local, or Hybrid location',
    resume_count_ts_val: '4',
    started_ts_val: localTime(started),
  });
  await program.send('fail_plans', { count: -1 });
  await f.click('#resume_next_job');
  await until(async () => (await log()).includes('Failed GET and deserialization from'), 'the failed device request');
  assert.deepEqual(await values(), restore);
  await f.click('#resume_manager_action_confirm');
  assert.deepEqual(await closed, { any: true, modal: 1, type: 1, continue: true, count: 2 });
});

test('resume dialog: one record after an empty one, no stepping; Defer; no active token closes it', async (t) => {
  await t.test('one record', async (t) => {
    const { program, dialog } = await resumeSession(t, [
      { guid: 'leading-empty', type: 1, state: '{}' },
      { guid: 'download', type: 3, state: planState(6, [[5, 'Download']]) },
    ]);
    const closed = program.send('resume');
    const f = await dialog(195);
    await until(async () => (await f.textContent('#resume_progress_pct')) === '100%', 'the download record');
    assert.equal(await f.textContent('#resume_plan_val'), 'Weekly (L)');
    assert.equal(await f.isVisible('#resume_next_job'), false);
    assert.equal(await f.textContent('#started_ts_val'), '');
    await f.click('#resume_manager_action_reject');
    assert.deepEqual(await closed, { any: true, modal: 2, type: 3, continue: false, count: 1 });
  });
  await t.test('no active token', async (t) => {
    const { program, log, machine } = await resumeSession(t, [
      { guid: 'restore', type: 1, state: planState(5, [[5, 'Restore']]) },
    ]);
    await program.send('set_active_token', { token: '' });
    assert.deepEqual(await program.send('resume'), { any: true, modal: 2, type: 1, continue: false, count: 1 });
    assert.ok((await log()).includes('ResumeManager Token is empty. UUID: ' + machine));
  });
});

// A wired adapter (DHCP, one DNS server) and a dormant wireless one with a
// static address, two DNS servers and networks b, B, a, b again and a
// hidden one; the static address step is refused.
const wiredMac = '00:1A:2B:3C:4D:5E';
const wirelessMac = '0A:1B:2C:3D:4E:5F';
const wirelessGuid = '{3F1C0A2B-0000-4E5F-8A9B-00C0FFEE0102}';
function networkMachine(folder) {
  fs.writeFileSync(
    path.join(folder, 'state.json'),
    JSON.stringify({
      adapters: [
        {
          name: '{11111111-0000-4E5F-8A9B-00C0FFEE0101}',
          index: 12,
          config_index: 7,
          type: 6,
          status: 1,
          description: 'Intel Ethernet Connection I219-LM Gigabit Adapter',
          mac: wiredMac,
          dhcp: true,
          ipv4: '10.0.0.9',
          mask: '255.0.0.0',
          gateway: '10.0.0.1',
          dns: ['10.0.0.1'],
        },
        {
          name: wirelessGuid,
          index: 5,
          config_index: 3,
          type: 71,
          status: 5,
          description: 'Wireless',
          mac: wirelessMac,
          dhcp: false,
          ipv4: '192.168.1.20',
          mask: '255.255.255.0',
          gateway: '192.168.1.1',
          dns: ['192.168.1.1', '9.9.9.9'],
        },
      ],
      wireless: {
        interfaces: [
          {
            guid: wirelessGuid,
            networks: [
              { ssid: 'b', bssids: ['00:11:22:33:44:01'], auth: 7, cipher: 4 },
              { ssid: 'B', bssids: ['00:11:22:33:44:02'] },
              { ssid: 'a', bssids: ['00:11:22:33:44:03'], connected: true },
              { ssid: 'b', bssids: ['00:11:22:33:44:04'] },
              { ssid: '', bssids: ['00:11:22:33:44:05'] },
            ],
          },
        ],
      },
      wmi: { return_values: { EnableStatic: 70 } },
    }),
  );
}

// DHCP ticked for the adapter shown (its fields disabled) and applied.
async function enableDhcp(f, log) {
  await f.check('#net_conx_enable_dhcp');
  assert.equal(await f.isDisabled('#net_conx_gw'), true);
  await f.click('#net_conx_submit');
  await until(async () => (await log()).includes('Enabling of DHCP completed successfully.'), 'DHCP enabled');
}

function wmiCalls(machineFolder) {
  const state = JSON.parse(fs.readFileSync(path.join(machineFolder, 'state.json'), 'utf8'));
  return ((state.wmi || {}).method_calls || []).map((call) => call.method);
}

test('network settings: adapters and their settings, DHCP already on, a refused address step, the wireless list', async (t) => {
  const { program, page, dialog, log, machineFolder } = await session(t, { machine: networkMachine });
  const closed = program.send('network');
  const f = await dialog(187);
  await until(async () => (await f.locator('.adapter_row').count()) === 2, 'two adapter rows');
  // The first row is selected at once: one DNS server leaves the second empty.
  await until(async () => (await f.textContent('#net_conx_adapter_mac_addr')) === wiredMac, 'the wired adapter');
  assert.equal(await f.inputValue('#net_conx_dns_1'), '10.0.0.1');
  assert.equal(await f.inputValue('#net_conx_dns_2'), '');
  assert.equal(await f.isChecked('#net_conx_enable_dhcp'), true);
  assert.equal(await f.isDisabled('#net_conx_ip_addr'), true);
  assert.equal(await f.textContent('#net_conx_enable_dhcp_lbl_txt'), 'DHCP Enabled');
  assert.equal(await f.isVisible('#net_conx_config_wifi'), false);
  const rows = await f.$$eval('.adapter_row', (all) =>
    all.map((r) => ({
      id: r.id,
      name: r.children[0].textContent,
      status: r.children[1].textContent,
      colour: getComputedStyle(r.children[1]).color,
    })),
  );
  assert.deepEqual(rows, [
    { id: wiredMac, name: 'Intel Ethernet Connection I219-', status: 'Connected', colour: 'rgb(0, 176, 80)' },
    { id: wirelessMac, name: 'Wireless', status: 'Not Connected', colour: 'rgb(255, 200, 34)' },
  ]);

  // DHCP on an adapter that has it already: nothing asked of the system, no box.
  // The page's answer comes back through its own alert, which a refusal
  // would raise: a missing box and no method call after the call returned.
  assert.equal(
    await f.evaluate(
      () =>
        new Promise((resolve) => {
          window.external.enableDHCP(document.getElementById('net_conx_adapter_mac_addr').textContent).then(resolve);
        }),
    ),
    true,
  );
  assert.deepEqual(wmiCalls(machineFolder), []);
  assert.deepEqual(await program.send('boxes'), []);

  // The dormant wireless adapter: its static settings; the address step is
  // refused, so neither the gateway nor the DNS servers are set.
  await f.click('.adapter_row:nth-child(2)');
  await until(async () => (await f.textContent('#net_conx_adapter_mac_addr')) === wirelessMac, 'the wireless adapter');
  assert.equal(await f.inputValue('#net_conx_dns_2'), '9.9.9.9');
  assert.equal(await f.isChecked('#net_conx_enable_dhcp'), false);
  assert.equal(await f.textContent('#net_conx_adapter_connected_status'), 'Not Connected');
  await f.fill('#net_conx_ip_addr', '192.168.1.30');
  await f.click('#net_conx_submit');
  await until(async () => (await log()).includes('Applying static config failed.'), 'the failed static configuration');
  assert.deepEqual(wmiCalls(machineFolder), ['EnableStatic']);
  assert.deepEqual(await program.send('boxes'), ['Action Failed']);

  // The wireless panel: one row per SSID in code-unit order, none for the
  // hidden network; the duplicate stands for its first network.
  await f.click('#net_conx_config_wifi_btn');
  await until(async () => (await f.locator('.wifi_row').count()) === 3, 'three network rows');
  const networks = await f.$$eval('.wifi_row', (all) => all.map((r) => [r.id, r.textContent]));
  assert.deepEqual(networks, [
    ['SSID_1', 'B'],
    ['SSID_2', 'a ( Connected ) '],
    ['SSID_0', 'b'],
  ]);
  assert.equal(await f.textContent('#net_conx_utils_selected_wifi_adapter'), 'Wireless');
  const auth = await f.$$eval('#net_conx_wifi_authtype option', (all) => all.map((o) => o.value));
  assert.ok(auth.length > 0);
  await screenshot(page, 'network-settings-wifi');

  // Connecting to b with its key: the network's security is preselected and
  // the key goes to the system's profile, never the log.
  await f.click('#SSID_0');
  assert.equal(await f.inputValue('#net_conx_wifi_authtype'), 'WPA2PSK');
  assert.equal(await f.inputValue('#net_conx_wifi_cipher'), 'AES');
  await f.fill('#net_conx_wifi_passwd', 'key-never-logged-42');
  await f.click('#net_conx_wifi_connect');
  await until(
    async () => (await log()).includes('Connecting to wireless network completed successfully.'),
    'the connection',
  );
  assert.deepEqual(await program.send('boxes'), ['Operation finished!']);
  assert.equal((await log()).includes('key-never-logged-42'), false);
  // After a connection the page scans again and then selects the adapter
  // anew; that selection's data, coming after the box below is ticked, would
  // untick it.
  const scans = async () => ((await log()).match(/Adding SSID to list: \[SSID_0\]/g) || []).length;
  await until(async () => (await scans()) === 2, 'the scan after the connection');

  // Back on the settings: DHCP for the static adapter is asked of the system.
  await f.click('#net_conx_wifi_close');
  await until(async () => (await f.locator('.adapter_row').count()) === 2, 'the adapters again');
  // The list selects its first adapter by itself while the panel still shows
  // the wireless one from before: that selection's data first, for the same
  // reason.
  await until(async () => (await f.textContent('#net_conx_adapter_mac_addr')) === wiredMac, 'the first adapter');
  await f.click('.adapter_row:nth-child(2)');
  await until(async () => (await f.textContent('#net_conx_adapter_mac_addr')) === wirelessMac, 'the wireless adapter');
  await enableDhcp(f, log);
  assert.deepEqual(wmiCalls(machineFolder), [
    'EnableStatic',
    'SetDNSServerSearchOrder',
    'SetGateways',
    'EnableDHCP',
    'RenewDHCPLease',
  ]);
  assert.deepEqual(await program.send('boxes'), ['Operation finished!']);
  await f.click('#net_conx_close');
  assert.deepEqual(await closed, { result: 2 });
  assert.match(await log(), /Adding SSID to list: \[SSID_1\]/);
});

test('network settings: bad static settings named before any is applied, one list per Rescan, DHCP after static', async (t) => {
  const { program, dialog, log, machineFolder } = await session(t, {
    machine: (folder) => {
      networkMachine(folder);
      // The system takes every step here.
      const state = JSON.parse(fs.readFileSync(path.join(folder, 'state.json'), 'utf8'));
      delete state.wmi;
      fs.writeFileSync(path.join(folder, 'state.json'), JSON.stringify(state));
    },
  });
  const closed = program.send('network');
  const f = await dialog(187);
  await until(async () => (await f.textContent('#net_conx_adapter_mac_addr')) === wiredMac, 'the wired adapter');

  // Two Rescans at once list each adapter once. Both clicks' timers are due
  // before the one set after them, and the page's calls are answered in
  // order: once getAdapterData returns, every list the clicks asked for is in.
  await f.evaluate(async () => {
    document.getElementById('rescan_net_btn_txt').click();
    document.getElementById('rescan_net_btn_txt').click();
    await new Promise((resolve) => setTimeout(resolve, 100));
    await window.external.getAdapterData(document.getElementById('net_conx_adapter_mac_addr').textContent);
  });
  await until(async () => (await f.locator('.adapter_row').count()) >= 2, 'the adapters');
  assert.deepEqual(await f.$$eval('.adapter_row', (all) => all.map((r) => r.id)), [wiredMac, wirelessMac]);
  await until(async () => (await f.textContent('#net_conx_adapter_mac_addr')) === wiredMac, 'the wired adapter again');

  const good = ['10.1.2.3', '255.255.0.0', '10.1.0.1', '10.1.0.2', ''];
  const cases = [
    // the fields (address, mask, gateway, DNS 1, DNS 2), the box
    { fields: ['', '', '', '', ''], box: 'IP Address is empty: enter a value.' },
    {
      fields: ['10.1.2.300', ...good.slice(1)],
      box: 'IP Address "10.1.2.300" is not an IPv4 address: four numbers from 0 to 255 separated by dots, such as 192.168.1.20.',
    },
    { fields: ['10.1.2.3', '', ...good.slice(2)], box: 'Subnet Mask is empty: enter a value.' },
    {
      fields: ['10.1.2.3', '255.0.255.0', ...good.slice(2)],
      box: 'Subnet Mask "255.0.255.0" is not a subnet mask, such as 255.255.255.0.',
    },
    {
      fields: [...good.slice(0, 2), 'gateway', ...good.slice(3)],
      box: 'Gateway "gateway" is not an IPv4 address: four numbers from 0 to 255 separated by dots, such as 192.168.1.20.',
    },
    {
      fields: [...good.slice(0, 4), '8.8.8'],
      box: 'DNS Server 2 "8.8.8" is not an IPv4 address: four numbers from 0 to 255 separated by dots, such as 192.168.1.20.',
    },
  ];
  const ids = ['#net_conx_ip_addr', '#net_conx_subnet', '#net_conx_gw', '#net_conx_dns_1', '#net_conx_dns_2'];
  await f.uncheck('#net_conx_enable_dhcp');
  for (const c of cases) {
    for (let i = 0; i < ids.length; i++) await f.fill(ids[i], c.fields[i]);
    const answer = await f.evaluate((fields) => {
      const mac = document.getElementById('net_conx_adapter_mac_addr').textContent;
      return window.external.setStaticConfig(mac, ...fields);
    }, c.fields);
    assert.equal(answer, false, JSON.stringify(c));
    assert.deepEqual(await program.send('boxes'), [c.box]);
    assert.deepEqual(wmiCalls(machineFolder), [], 'nothing applied for ' + JSON.stringify(c));
  }

  // Good settings apply; DHCP right after them is asked of the system.
  for (let i = 0; i < ids.length; i++) await f.fill(ids[i], good[i]);
  await f.click('#net_conx_submit');
  await until(async () => (await log()).includes('Applying static config completed successfully.'), 'the static apply');
  assert.deepEqual(await program.send('boxes'), ['Operation finished!']);
  await enableDhcp(f, log);
  // The static steps, then DHCP's own (the servers and gateways cleared).
  assert.deepEqual(wmiCalls(machineFolder), [
    'EnableStatic',
    'SetGateways',
    'SetDNSServerSearchOrder',
    'SetDNSServerSearchOrder',
    'SetGateways',
    'EnableDHCP',
    'RenewDHCPLease',
  ]);
  assert.deepEqual(await program.send('boxes'), ['Operation finished!']);
  await f.click('#net_conx_close');
  assert.deepEqual(await closed, { result: 2 });
});
