// The header every page of dxq carries, through the whole program against
// the testbed: the network icon on Playwright's clock, the help menu's log
// display (recorded by the simulated machine) and log upload (recorded by
// the backup service, its archive checked with unzip), the network control
// before and after the licence, the shared element-state command, a
// language change reaching every page once, and the workflow pages starting
// afresh after each visit.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { test } from '../../../testbed/test_shard.mjs';
import { startApp, chromiumMissing } from '../../../testbed/app_fixture.mjs';
import { until } from '../../../testbed/until.mjs';

const missing = chromiumMissing();
if (missing) {
  console.log('skipped: ' + missing);
  process.exit(77);
}

const WINPE_STATE = { registry: { 'HKEY_LOCAL_MACHINE\\System\\ControlSet001\\Control\\MiniNT': {} } };

const visible = (app, id) => app.page.isVisible('iframe[src="/res/' + id + '"]');
const shellActions = (app) => app.machineState().shell_actions || [];

async function agree(app) {
  const licence = await app.waitFrame(181);
  await licence.waitForSelector('#eula_agree');
  await licence.check('#accept_eulas_checkbox');
  await until(async () => !(await licence.isDisabled('#eula_agree')), 'Agree enabled');
  await licence.click('#eula_agree');
  await until(async () => app.frame(181) === null, 'the licence dialog closed');
}

async function helpItem(frame, id) {
  await frame.click('#triplet-help');
  await frame.waitForSelector('#help_menu:not([hidden])');
  await frame.click('#' + id);
}

test('the network icon follows the connection state every 5 seconds', async (t) => {
  const app = await startApp({ clock: true });
  t.after(() => app.stop());
  const menu = await app.mainMenu();
  await agree(app);
  const icon = () => menu.getAttribute('#triplet-net-img', 'src');
  // The testbed serves no connection test file yet: not connected.
  await until(async () => (await icon()) === '/res/2041', 'the not-connected icon');

  const now = await menu.evaluate(() => Date.now());
  await app.context.clock.pauseAt(now + 1000);
  const resources = fs.mkdtempSync(path.join(os.tmpdir(), 'dxq-resources-'));
  t.after(() => fs.rmSync(resources, { recursive: true, force: true }));
  fs.mkdirSync(path.join(resources, 'Brennick', 'connection_test'), { recursive: true });
  fs.writeFileSync(path.join(resources, 'Brennick', 'connection_test', 'readme.txt'), 'ok\n');
  await app.service({ op: 'set_resources_folder', path: resources });
  const connected = await app.service({
    op: 'wait_record',
    name: 'GET resource',
    timeout_ms: 30000,
    since: 0,
    count: 1,
  });
  assert.ok(connected.found);
  // With the page's clock paused the icon stays as it was, whatever the
  // program knows by now; each 5 seconds of the clock ask again.
  await until(async () => {
    const { events } = await app.service({ op: 'record' });
    return events.some((e) => e.name === 'GET resource' && e.status === 200);
  }, 'a connection test answered');
  assert.equal(await icon(), '/res/2041');
  // Each turn runs the page's clock 5 s on; the icon follows at the next
  // check that the loaded machine gets to, however long that takes.
  await until(async () => {
    await app.context.clock.runFor(5000);
    return (await icon()) === '/res/2040';
  }, 'the connected icon');
  // The image itself is served: resource 2040 is a picture.
  const served = await menu.evaluate(async () => {
    const reply = await fetch('/res/2040');
    return { status: reply.status, type: reply.headers.get('content-type') };
  });
  assert.deepEqual(served, { status: 200, type: 'image/svg+xml' });
  await app.context.clock.resume();
});

test('the help menu shows the log file and uploads the logs as a signal', async (t) => {
  const app = await startApp();
  t.after(() => app.stop());
  const menu = await app.mainMenu();
  // Before the licence the help control offers the language alone (the
  // licence dialog's backdrop covers the header: the page's own click).
  await app.waitFrame(181);
  await menu.evaluate(() => document.getElementById('triplet-help').click());
  const language = await app.waitFrame(183);
  assert.equal(await menu.isHidden('#help_menu'), true);
  await language.click('#lang_select_close');
  await until(async () => app.frame(183) === null, 'the language dialog closed');
  await agree(app);
  assert.equal(await menu.textContent('#help_open_log'), 'Open Execution Log');
  assert.equal(await menu.textContent('#help_upload_log'), 'Upload Execution Log');
  assert.equal(await menu.textContent('#app_version'), 'v1.0.0.1');

  // The log file, selected in its folder on the machine.
  await helpItem(menu, 'help_open_log');
  await until(() => shellActions(app).some((a) => a.action === 'show_file'), 'the log file shown');
  const shown = shellActions(app).find((a) => a.action === 'show_file');
  assert.equal(path.dirname(shown.path), app.programFolder);
  assert.match(path.basename(shown.path), /\.log$/);
  assert.ok(fs.existsSync(shown.path));

  // A restore key used on the restore page, so that the upload has one to
  // leave out.
  await menu.click('#tile_restore');
  const restore = await app.waitFrame(106);
  await until(() => visible(app, 106), 'the restore page');
  await restore.fill('#restore_key', app.ports.token);
  await restore.click('#p1_submit');
  await restore.waitForSelector('#phase_2_contain:not([hidden])', { timeout: 30000 });
  await restore.click('#header_icon_left_img');
  await until(() => visible(app, 103), 'the main menu again');

  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'dxq-upload-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  const cases = [
    { status: 202, logged: 'Log upload signal was successful' },
    { status: 413, logged: 'Log upload signal, failed' },
  ];
  for (const c of cases) {
    await app.service({ op: 'set_signal_status', status: c.status });
    const { last_seq: since } = await app.service({ op: 'record' });
    const logged = app.log().split(c.logged).length;
    await helpItem(menu, 'help_upload_log');
    const sent = await app.service({ op: 'wait_record', name: 'POST signal', since, timeout_ms: 30000 });
    assert.ok(sent.found, 'signal ' + c.status);
    assert.equal(sent.events.length, 1, 'one signal for ' + c.status);
    const body = JSON.parse(sent.events[0].body);
    assert.equal(body.code, 'RESTORE_TOOL_LOGS_UPLOAD');
    assert.equal(body.message, 'Node ID = 0, Plan Name = , On-Demand user log upload');
    assert.equal(body.divisionUid, '');
    assert.equal(body.nodeId, 0);
    const archive = path.join(folder, 'logs-' + c.status + '.zip');
    fs.writeFileSync(archive, Buffer.from(body.data, 'base64'));
    const tested = spawnSync('unzip', ['-t', archive], { encoding: 'utf8' });
    assert.equal(tested.status, 0, tested.stdout + tested.stderr);
    const names = spawnSync('unzip', ['-Z1', archive], { encoding: 'utf8' });
    assert.match(names.stdout, /\.log$/m, 'the archive holds the log files');
    const content = spawnSync('unzip', ['-p', archive], { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 });
    assert.equal(content.status, 0);
    assert.equal(content.stdout.includes(app.ports.token), false, 'the archive holds no restore token');
    await until(() => app.log().split(c.logged).length > logged, 'logged: ' + c.logged);
  }
  assert.equal(app.log().includes(app.ports.token), false, 'the log holds no restore token');
});

test('Open Execution Log in a pre-installation environment starts notepad on the machine', async (t) => {
  const app = await startApp({ machine: { state: WINPE_STATE } });
  t.after(() => app.stop());
  const menu = await app.mainMenu();
  await agree(app);
  await helpItem(menu, 'help_open_log');
  await until(() => shellActions(app).some((a) => a.action === 'command'), 'the command recorded');
  const command = shellActions(app).find((a) => a.action === 'command').command;
  assert.deepEqual(command.slice(0, 4), ['cmd.exe', '/c', 'start', 'notepad.exe']);
  assert.match(command[4], /\.log$/);
  assert.ok(fs.existsSync(command[4]), command[4]);
  assert.equal(
    shellActions(app).some((a) => a.action === 'show_file'),
    false,
  );
});

test('the network control opens the network settings only after the licence', async (t) => {
  const app = await startApp();
  t.after(() => app.stop());
  const menu = await app.mainMenu();
  await app.waitFrame(181);
  // The call returns having done nothing: no dialog.
  await menu.evaluate(() => window.external.showNetworkManagerDialog());
  assert.equal(app.frame(187), null);
  await agree(app);

  // From the main menu's header, and from a workflow page's.
  // The simulated machine has no network adapters: the list ends with 3004.
  const closeNetworkDialog = async () => {
    const dialog = await app.waitFrame(187);
    const box = await app.box();
    assert.equal(box.text, 'Operation aborted!');
    await box.answer('OK');
    await app.textsFilled(dialog);
    assert.equal(await dialog.textContent('#net_conx_close'), 'Close');
    await dialog.click('#net_conx_close');
  };
  await menu.click('#triplet-net');
  await closeNetworkDialog();
  await until(async () => app.frame(187) === null, 'the network dialog closed');

  await menu.click('#tile_drivers');
  await until(() => visible(app, 111), 'the driver page');
  const drivers = app.frame(111);
  await drivers.click('#triplet-net');
  await closeNetworkDialog();
  await until(async () => app.frame(187) === null, 'the network dialog closed again');
});

test('setElmDisabledState disables and enables an element of any page', async (t) => {
  const app = await startApp();
  t.after(() => app.stop());
  const menu = await app.mainMenu();
  const state = (id) =>
    menu.$eval('#' + id, (e) => ({ disabled: e.hasAttribute('disabled'), colour: e.style.backgroundColor }));
  const cases = [
    { id: 'exit_link', disabled: 1, expected: { disabled: true, colour: 'rgb(207, 207, 207)' } },
    { id: 'exit_link', disabled: 0, expected: { disabled: false, colour: 'rgb(46, 63, 80)' } },
  ];
  for (const c of cases) {
    assert.equal(
      await menu.evaluate(([id, d]) => window.external.setElmDisabledState(id, d), [c.id, c.disabled]),
      true,
    );
    assert.deepEqual(await state(c.id), c.expected, c.id + ' ' + c.disabled);
  }
  // An element the page does not have: true, nothing done.
  assert.equal(await menu.evaluate(() => window.external.setElmDisabledState('no_such_element', 1)), true);
});

test("choosing German reloads every page's texts once", async (t) => {
  const app = await startApp();
  t.after(() => app.stop());
  const menu = await app.mainMenu();
  await agree(app);
  // One element of the shared header and one of the page's own table, per
  // page; each counts the times native code wrote it.
  const watched = {
    103: 'page_heading',
    105: 'mcp_page_heading',
    106: 'page_heading_phase_1',
    109: 'page_heading_phase_1',
    111: 'dip_page_heading',
  };
  for (const [id, own] of Object.entries(watched)) {
    const frame = await app.waitFrame(Number(id));
    await app.textsFilled(frame);
    await frame.evaluate((ownId) => {
      window.dxqWrites = {};
      for (const element of [document.getElementById('app_title'), document.getElementById(ownId)]) {
        window.dxqWrites[element.id] = 0;
        new MutationObserver((records) => {
          window.dxqWrites[element.id] += records.length;
        }).observe(element, { childList: true });
      }
    }, own);
  }

  await helpItem(menu, 'help_context_language');
  const dialog = await app.waitFrame(183);
  await dialog.waitForSelector('#lang_select_list option[value="1031"]');
  await dialog.selectOption('#lang_select_list', '1031');
  await dialog.click('#lang_select_submit');
  await until(async () => (await menu.textContent('#page_heading')) === 'Daten wiederherstellen', 'German texts');
  await dialog.click('#lang_select_close');
  await until(async () => app.frame(183) === null, 'the language dialog closed');
  // A box asked for after the change comes once the queue served it.
  await menu.click('#check_for_updates');
  const box = await app.box();
  await box.answer('OK');

  for (const [id, own] of Object.entries(watched)) {
    const frame = app.frame(Number(id));
    const writes = await frame.evaluate(() => window.dxqWrites);
    assert.deepEqual(writes, { app_title: 1, [own]: 1 }, 'page ' + id);
    assert.notEqual((await frame.textContent('#' + own)).trim(), '{}', 'page ' + id);
  }
  assert.equal(await menu.textContent('#exit_application_btn'), 'Beenden');
});

test('each visit of a workflow page starts afresh, also when another page follows it directly', async (t) => {
  const app = await startApp();
  t.after(() => app.stop());
  const menu = await app.mainMenu();
  await agree(app);

  await menu.click('#tile_restore');
  await until(() => visible(app, 106), 'the restore page');
  const first = app.frame(106);
  await first.fill('#restore_key', 'typed-before');
  await first.click('#header_icon_left_img');
  await until(() => visible(app, 103), 'the main menu');
  // The page that was left is gone; a fresh hidden one takes its place.
  await until(() => first.isDetached(), 'the restore page destroyed');
  await until(() => app.frame(106) !== null, 'a new restore page');
  await menu.click('#tile_restore');
  await until(() => visible(app, 106), 'the restore page again');
  const second = app.frame(106);
  assert.notEqual(second, first);
  assert.equal(await second.inputValue('#restore_key'), '');

  // Restore, then the download page without the main menu between.
  await second.fill('#restore_key', 'typed-again');
  await menu.evaluate(() => document.getElementById('download_image_link').click());
  await until(() => visible(app, 109), 'the download page');
  await until(() => second.isDetached(), 'the restore page destroyed by the download page');
  await until(() => app.frame(106) !== null, 'a new restore page behind the download page');
  assert.equal(await visible(app, 106), false);
  assert.equal(await app.frame(106).inputValue('#restore_key'), '');
});
