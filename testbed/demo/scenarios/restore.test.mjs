// Restores through the whole tool on the demo, as a user starts them: the
// main menu's restore tile, the restore key the demo printed, the cloud
// plan's and the share plan's jobs, the backup's disks beside the machine's.
// The restore page's plan building, review and run are not in the tool yet:
// the scenario drives what is there and checks it, then reports itself
// skipped (77) and says what it waits for, so that it never passes without
// a restore.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';

import { kCloudPlan, kSharePlan } from '../demo.mjs';
import { demoSession, scenariosMissing, shown, skipWithout, until } from './scenario_support.mjs';

skipWithout(scenariosMissing());

const options = (frame, id) => frame.$$eval(`#${id} option`, (all) => all.map((o) => [o.value, o.textContent]));

// The restore page up to phase 3 for the plan's job: the device's texts, the
// plans, the preview of the job's three volumes, then both disk trees.
async function toPhaseThree(s, frame, plan) {
  await frame.selectOption('#plan_select_box', String(plan));
  await until(async () => (await frame.$$eval('#p2_bu_preview_tree li', (l) => l.length)) === 4, 'the preview');
  const rows = await frame.$$eval('#p2_bu_preview_tree li', (l) => l.map((li) => li.textContent.trim()));
  assert.equal(rows.length, 4, JSON.stringify(rows));
  assert.match(rows[0], /^Disk0 \(GPT\)/);
  assert.deepEqual(rows.slice(1).map((r) => r.replace(/ \|.*$/, '')), ['SYSTEM (FAT32', 'C: Windows (NTFS', 'D: Data (NTFS']);
  await s.pages.screenshot(`restore-plan-${plan}-phase-2`);
  await until(async () => !(await frame.isDisabled('#p2_submit')), 'phase 2 ready');
  await frame.click('#p2_submit');
  await until(() => frame.isVisible('#phase_3_contain'), 'phase 3');
  // The backup's disk and this machine's disks, the empty target first.
  await until(async () => (await frame.textContent('#p3_content_review_tree')).includes('Windows'), 'the backup\'s tree');
  await until(async () => (await frame.textContent('#p3_dest_drop_zones')).trim() !== '', 'the machine\'s tree');
  await s.pages.screenshot(`restore-plan-${plan}-phase-3`);
}

test('restore: the key, both plans, the cloud job\'s restore point and both disk trees', async (t) => {
  const s = await demoSession(t);
  const { pages } = s;
  const menu = await pages.mainMenu();
  await until(() => menu.isVisible('#tile_restore_pe'), 'the pre-installation tiles');
  await menu.click('#tile_restore_pe');
  await until(() => shown(pages, 106), 'the restore page');
  const frame = await pages.waitFrame(106);
  await frame.waitForFunction(() => document.getElementById('p1_submit').textContent === 'Select');
  await frame.fill('#restore_key', s.demo.key);
  await pages.screenshot('restore-phase-1');
  await frame.click('#p1_submit');
  await until(() => frame.isVisible('#phase_2_contain'), 'phase 2');
  await until(async () => (await frame.textContent('#p2_device_val')) === 'DEMO-PC', 'the device');
  assert.equal(await frame.textContent('#p2_company_val'), 'Demo Company');
  assert.equal(await frame.textContent('#p2_org_val'), 'Demo Office');
  const plans = await options(frame, 'plan_select_box');
  assert.deepEqual(plans.map(([value]) => Number(value)), [kCloudPlan, kSharePlan]);
  await toPhaseThree(s, frame, kCloudPlan);
  // Nothing of the machine changed: the target is still empty.
  assert.equal(fs.statSync(s.machine('disk0.img')).blocks, 0);

  const plansBuilt = await frame.evaluate(() => typeof window.external.addAdhocEfiPartition === 'function');
  const missing = plansBuilt ? 'the restore\'s run from the review (phase 4)'
    : 'the restore page\'s plan building from a mapping, its review and its run';
  t.diagnostic(`the restore itself waits for ${missing}`);
  await s.close();
  console.log(`skipped: phases 1 to 3 passed; the restores onto disk0 (cloud, share, the downloaded folder and ` +
              `.pva, a SIGKILL and resume) wait for ${missing}`);
  process.exit(77);
});
