// dxq itself against the testbed, in Debian's chromium: the licence gate,
// the main menu and its utilities as the program shows them after start-up,
// with the simulated machine recording what the tool asked of it.
import assert from 'node:assert/strict';

import { test } from '../../../testbed/test_shard.mjs';
import { startApp, chromiumMissing } from '../../../testbed/app_fixture.mjs';
import { until, untilDisplayed } from '../../../testbed/until.mjs';

const missing = chromiumMissing();
if (missing) {
  console.log('skipped: ' + missing);
  process.exit(77);
}

const visible = (app, id) => app.page.isVisible('iframe[src="/res/' + id + '"]');
const shellActions = (app) => app.machineState().shell_actions || [];

async function agree(app) {
  const licence = await app.waitFrame(181);
  await licence.waitForSelector('#eula_agree');
  assert.equal(await licence.isDisabled('#eula_agree'), true);
  await licence.check('#accept_eulas_checkbox');
  await until(async () => !(await licence.isDisabled('#eula_agree')), 'Agree enabled');
  await licence.click('#eula_agree');
  await until(async () => app.frame(181) === null, 'the licence dialog closed');
}

test('the licence gate, the tiles behind it, the utilities and Exit', async (t) => {
  const app = await startApp();
  t.after(() => app.stop());
  let menu = await app.mainMenu();
  assert.equal(await menu.textContent('#page_heading'), 'Restore Data');
  assert.equal(await menu.textContent('#ri_h2_desktop'), 'Restore Volume(s) Or Disk(s)');
  assert.equal(await menu.textContent('#launch_cmd_link'), 'Launch the command line');
  // The four workflow pages exist, hidden, once the main menu is up.
  for (const id of [105, 106, 109, 111]) {
    await app.waitFrame(id);
    assert.equal(await visible(app, id), false, 'page ' + id);
  }

  // Before the licence: the tiles do nothing.
  await app.waitFrame(181);
  await menu.evaluate(() => document.getElementById('restore_image_btn_surface').click());
  assert.equal(await visible(app, 106), false);

  await agree(app);
  // No resumable job on this machine: no resume button.
  assert.equal(await menu.$eval('#resume_dialog_open_btn', (e) => getComputedStyle(e).display), 'none');
  await app.screenshot('main_menu_en');

  // The restore tile shows the restore page in the main menu's place; its
  // Back comes home.
  await menu.click('#tile_restore');
  await until(() => visible(app, 106), 'the restore page shown');
  assert.equal(await visible(app, 103), false);
  await (await app.waitFrame(106)).click('#header_icon_left_img');
  await until(() => visible(app, 103), 'the main menu shown again');

  // Shutdown and Reboot, each confirmed, reach the machine with their flag;
  // No leaves it alone.
  const cases = [
    { link: '#reboot_link', answer: 'No', recorded: null },
    { link: '#shutdown_link', answer: 'Yes', recorded: { action: 'shutdown', reboot: false } },
    { link: '#reboot_link', answer: 'Yes', recorded: { action: 'shutdown', reboot: true } },
  ];
  for (const c of cases) {
    const before = shellActions(app).length;
    await menu.click(c.link);
    const box = await app.box();
    assert.match(box.text, /Are you sure you want to (shut down|reboot) this machine\?/);
    await box.answer(c.answer);
    if (c.recorded) {
      await until(() => shellActions(app).length === before + 1, c.link + ' recorded');
      assert.deepEqual(shellActions(app).at(-1), c.recorded);
    } else {
      await until(() => app.noBox(), 'the box gone');
      assert.equal(shellActions(app).length, before);
    }
  }
  // The command line is opened on the machine, never on this host.
  await menu.click('#launch_cmd_link');
  await until(() => shellActions(app).some((a) => a.action === 'open' && a.file === 'cmd'), 'the command line');

  // Check for Updates at the same version: string 3323.
  await menu.click('#check_for_updates');
  const current = await app.box();
  assert.equal(current.text, 'App version is current, no update needed.');
  await current.answer('OK');

  // Exit asked, then the browser window closed before the answer: its box
  // went with the page that asked (an answer could reach nothing), and the
  // reopened page asks again.
  await menu.click('#exit_link');
  assert.equal((await app.box()).text, 'Are you sure you want to exit?');
  await app.page.close();
  await app.reconnect();
  menu = await app.mainMenu();
  assert.equal(await app.noBox(), true);
  await until(() => app.log().includes("the browser went with a page's box open"), 'the box cancelled');

  // Exit, confirmed: the exit path ends the process with 0.
  await menu.click('#exit_link');
  const exit = await app.box();
  assert.equal(exit.text, 'Are you sure you want to exit?');
  await exit.answer('Yes');
  assert.equal(await app.exited, 0);
  // The launch URL never reaches the log.
  assert.equal(app.log().includes(app.launchUrl), false);
  assert.match(app.log(), /exiting application/);
});

// Unfinished jobs of this machine on the backup service: one killed before
// it stored a resume point has the state "{}".
const MACHINE = { state: { firmware: { system_uuid: '4C4C4544-0052-5510-804E-B4C04F525531' } } };
const machineJob = (guid, restoreType, state) => ({
  op: 'add_restore_job',
  guid,
  machine_uuid: '{4c4c4544-0052-5510-804e-b4c04f525531}',
  restore_type: restoreType,
  status: 'RUNNING',
  state,
  plan_id: 5,
  job_id: 50,
});
const resumableState = JSON.stringify({
  actions: [{ action_state: { step: 5 }, desc: 'Restore', id: 'f0f0f0f0-0000-4000-8000-000000000001', type: 2 }],
  execution_info: [],
  job_guid: 'c1c1c1c1-0000-4000-8000-000000000320',
  plan_dest: 'CLOUD',
  plan_guid: 'plan-uid-5',
  plan_id: 5,
  validate: false,
});
const display = (menu, id) => menu.$eval('#' + id, (e) => getComputedStyle(e).display);

test('a last job that stopped before its resume point: the main menu says so; a resumable one gets the button', async (t) => {
  const cases = [
    {
      name: 'a restore with no state',
      jobs: [machineJob('early-restore', 'STREAMING', '{}')],
      line: 'The last restore could not be resumed: it stopped before it had saved a resume point. Start the restore again.',
    },
    {
      name: 'a download with no state after a restore with none',
      jobs: [machineJob('early-restore', 'STREAMING', '{}'), machineJob('early-download', 'DOWNLOAD', '{}')],
      line: 'The last download could not be resumed: it stopped before it had saved a resume point. Start the download again.',
    },
    {
      name: 'a resumable restore beside one with no state',
      jobs: [machineJob('resumable', 'STREAMING', resumableState), machineJob('early-download', 'DOWNLOAD', '{}')],
      line: null,
    },
  ];
  for (const c of cases) {
    const app = await startApp({ machine: MACHINE });
    t.after(() => app.stop());
    for (const job of c.jobs) await app.service({ ...job, token: app.ports.token });
    await app.service({ op: 'set_active_restore_token', machine_uuid: c.jobs[0].machine_uuid, token: app.ports.token });
    let menu = await app.mainMenu();
    await agree(app);
    const shown = c.line ? 'resume_unavailable_txt' : 'resume_dialog_open_btn';
    await untilDisplayed(menu, shown);
    if (c.line) {
      assert.equal(await menu.textContent('#resume_unavailable_txt'), c.line, c.name);
      assert.equal(await display(menu, 'resume_dialog_open_btn'), 'none', c.name);
      await app.screenshot('main_menu_not_resumable');
      // A reopened page says it again.
      await app.page.close();
      await app.reconnect();
      menu = await app.mainMenu();
      await untilDisplayed(menu, 'resume_unavailable_txt');
      assert.equal(await menu.textContent('#resume_unavailable_txt'), c.line, c.name + ' reopened');
    } else {
      assert.equal(await display(menu, 'resume_unavailable_txt'), 'none', c.name);
    }
    assert.equal(await app.stop(), 0, c.name);
  }
});

test('declining the licence shows 3339 and ends the program through its exit path', async (t) => {
  const app = await startApp();
  t.after(() => app.stop());
  await app.mainMenu();
  const licence = await app.waitFrame(181);
  await licence.waitForSelector('#eula_decline');
  await licence.click('#eula_decline');
  const box = await app.box();
  assert.equal(box.text, 'You are not authorized to use this application');
  await box.answer('OK');
  assert.equal(await app.exited, 0);
  assert.match(app.log(), /exiting application/);
});

test("the main menu in the machine's language: English, German and Japanese screenshots", async (t) => {
  const cases = [
    { name: 'en', language: 1033, heading: 'Restore Data', exit: 'Exit' },
    { name: 'de', language: 1031, heading: 'Daten wiederherstellen', exit: 'Beenden' },
    { name: 'ja', language: 1041, heading: 'データの復元', exit: '終了' },
  ];
  for (const c of cases) {
    const app = await startApp({ language: c.language });
    t.after(() => app.stop());
    const menu = await app.mainMenu();
    await agree(app);
    assert.equal(await menu.textContent('#page_heading'), c.heading, c.name);
    assert.equal(await menu.textContent('#exit_link'), c.exit, c.name);
    await app.screenshot('main_menu_' + c.name);
    assert.equal(await app.stop(), 0);
  }
});

test('a terminate request ends dxq through its exit path', async (t) => {
  const app = await startApp();
  t.after(() => app.stop());
  await app.mainMenu();
  assert.equal(await app.stop(), 0);
  assert.match(app.log(), /termination requested: taking the exit path/);
  assert.match(app.log(), /exiting application/);
});
