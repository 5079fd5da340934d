// A cloud restore onto disk0 on the demo whose browser window is closed
// while the Windows volume is written, and opened again on the tool's new
// address: the page is the restore page's running phase, with the device,
// the plan, the execution log so far and the progress of the run, never
// phase 1 with an empty key; once the store lets the rest through, the same
// page shows the run's end, which went well, and disk0 is checked as after
// an uninterrupted restore.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { kCloudPlan } from '../demo.mjs';
import {
  blocksByVolume,
  checkDiskZeroRestore,
  checkRunWentWell,
  cloudJobPreviewed,
  confirmDiskToDisk,
  resumeSession,
  scenariosMissing,
  shown,
  skipWithout,
  trickleIntoWindows,
  until,
} from './scenario_support.mjs';

skipWithout(scenariosMissing());

test('a restore page reopened during a cloud restore shows the run, its progress and its end', async (t) => {
  const s = await resumeSession(t);
  const { pages, keys } = s;
  const blocks = blocksByVolume(s.demo.source.volumes, keys);

  let frame = await cloudJobPreviewed(s);
  // The rest of the Windows volume waits in the store until the page is
  // back.
  await trickleIntoWindows(s, blocks);
  const since = (await s.demo.control({ op: 'record' })).last_seq;
  await confirmDiskToDisk(s, frame, 'reconnect');
  await until(
    async () => /Windows|[0-9a-f]{6}/i.test(await frame.textContent('#p4_item_loading_header_part_2')),
    'the Windows volume under way',
  );
  const total = await frame.textContent('#p4_total_progress_ops_2');
  const begun = Number(await frame.textContent('#p4_total_progress_ops_1'));
  const logBefore = await frame.$$eval('#p4_restore_msg_ticker p', (l) => l.length);
  assert.ok(Number(total) > 0 && begun > 0 && logBefore > 0, `${begun} of ${total}, ${logBefore} log lines`);

  // The window closed and opened again on the new address.
  await pages.page.close();
  await pages.reconnect();
  await until(() => shown(pages, 106), 'the restore page shown again');
  frame = await pages.waitFrame(106);
  await pages.textsFilled(frame);
  await until(() => frame.isVisible('#phase_4_exe_contain'), 'the running phase');
  await pages.screenshot('restore-reconnect-reopened');
  assert.equal(await frame.isVisible('#phase_1_contain'), false);
  assert.equal(await frame.textContent('#p4_device_val'), 'DEMO-PC');
  assert.equal(await frame.textContent('#p4_company_val'), 'Demo Company');
  assert.notEqual((await frame.textContent('#p4_plan_val')).trim(), '');
  assert.equal(await frame.textContent('#p4_total_progress_ops_2'), total);
  assert.ok(Number(await frame.textContent('#p4_total_progress_ops_1')) >= begun);
  assert.ok((await frame.$$eval('#p4_restore_msg_ticker p', (l) => l.length)) >= logBefore, 'the log so far');
  assert.equal(await frame.isVisible('#p4_abort'), true);
  assert.equal(await frame.isVisible('#p4_done'), false);

  // The rest comes; the reopened page shows the end.
  await s.store.release();
  await until(() => frame.isVisible('#p4_done'), 'the end of the restore', 240000);
  await pages.screenshot('restore-reconnect-done');
  const lines = await checkRunWentWell(frame);
  assert.equal(lines.filter((l) => l === 'Restore End').length, 2, lines.join('\n'));
  assert.equal(s.log().includes('Failed to get with for'), false, 'a bar painted onto no document');
  await checkDiskZeroRestore(s, {
    since,
    planId: kCloudPlan,
    restoreType: 'STREAMING',
    activities: ['BRENNICK_IMAGE_RESTORE_STARTED', 'BRENNICK_IMAGE_RESTORE_COMPLETED'],
  });
});
