// dxq itself against the testbed, in Debian's chromium: the main menu as the
// program shows it after start-up.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { startApp, chromiumMissing } from '../../../testbed/app_fixture.mjs';

const missing = chromiumMissing();
if (missing) {
  console.log('skipped: ' + missing);
  process.exit(77);
}

test('dxq starts its pages and shows the main menu, and ends through its exit path', async (t) => {
  const app = await startApp();
  t.after(() => app.stop());
  const menu = await app.mainMenu();
  assert.equal(await menu.textContent('#page_heading'), 'Restore Data');
  assert.equal(await menu.textContent('#ri_h2_desktop'), 'Restore Volume(s) Or Disk(s)');
  assert.equal(await menu.textContent('#launch_cmd_link'), 'Launch the command line');
  // The four workflow pages exist, hidden, once the main menu is up.
  for (const id of [105, 106, 109, 111]) {
    const frame = await app.waitFrame(id);
    assert.ok(frame, 'page ' + id);
    assert.equal(await app.page.isVisible('iframe[src="/res/' + id + '"]'), false);
  }
  await app.screenshot('main_menu_en');
  // The launch URL never reaches the log.
  assert.equal(app.log().includes(app.launchUrl), false);
  assert.equal(await app.stop(), 0);
  assert.match(app.log(), /termination requested: taking the exit path/);
  assert.match(app.log(), /exiting application/);
});
