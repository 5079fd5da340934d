// Drivers into the demo's offline Windows on C: through the whole tool, as a
// user installs them: the main menu's tile, the Windows folder the page
// proposes, the driver folder on D: from the folder picker, Install. The
// driver store is read back with diff -r.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';

import {
  demoSession,
  exitStatus,
  pickFolder,
  scenariosMissing,
  shown,
  skipWithout,
  until,
} from './scenario_support.mjs';

skipWithout(scenariosMissing());

test('drivers into C: from D:\\Drivers\\DemoNet', async (t) => {
  const s = await demoSession(t);
  const { pages } = s;
  const menu = await pages.mainMenu();
  // The pre-installation layout: restore and drivers only.
  await until(() => menu.isVisible('#tile_drivers_pe'), 'the pre-installation tiles');
  assert.equal(await menu.isVisible('#tile_bootable_media'), false);
  await pages.screenshot('drivers-main-menu');
  await menu.click('#tile_drivers_pe');
  await until(() => shown(pages, 111), 'the driver installation page');
  const frame = await pages.waitFrame(111);
  await pages.textsFilled(frame);
  await until(async () => (await frame.inputValue('#windows_fp')) !== '', 'the proposed Windows folder');
  assert.equal(await frame.inputValue('#windows_fp'), 'C:\\Windows\\System32\\drivers');

  await frame.click('#dip_select_drivers');
  await pickFolder(pages, 'D:\\Drivers\\DemoNet');
  await until(async () => (await frame.inputValue('#drive_fp')) !== '', 'the chosen driver folder');
  assert.equal(await frame.inputValue('#drive_fp'), 'D:\\Drivers\\DemoNet');
  await pages.screenshot('drivers-ready');
  await frame.click('#dip_install');
  await until(() => frame.isVisible('#dip_done'), 'the end of the installation');
  assert.equal(
    await frame.inputValue('#dip_output_window'),
    [
      'Installing drivers to: C:\\Windows\\System32\\drivers',
      'Searching for drivers in: D:\\Drivers\\DemoNet',
      'Found driver: D:\\Drivers\\DemoNet',
      'Found driver: D:\\Drivers\\DemoNet\\demonet.inf',
      'Installing drivers completed ',
      '',
    ].join('\n'),
  );
  await pages.screenshot('drivers-done');

  const store = s.machine(path.join('volumes', 'c', 'Windows', 'System32', 'DriverStore', 'FileRepository'));
  assert.equal(
    exitStatus('diff', [
      '-r',
      s.machine(path.join('volumes', 'd', 'Drivers', 'DemoNet')),
      path.join(store, 'demonet.inf'),
    ]),
    0,
    'the package differs in the driver store',
  );
  await frame.click('#dip_done');
  await until(() => shown(pages, 103), 'the main menu again');
});
