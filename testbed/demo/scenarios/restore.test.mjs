// Restores through the whole tool on the demo, as a user makes them: the
// main menu's restore tile, the restore key the demo printed, the plan's
// job, the backup's disk dragged onto the machine's empty disk0 with the
// mouse, the review, the confirmation and the run to its end. What the run
// wrote is checked with tools that are not ours: sgdisk -v, blkid, cmp,
// fsck.fat, ntfsfix, ntfsls and ntfscat, mtools for the boot store the boot
// tools' stand-ins wrote; then the service's record of the job and its
// activities, and the object store's record of what it served.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { kCloudPlan, kSharePlan } from '../demo.mjs';
import {
  checkDiskZeroRestore,
  checkRunWentWell,
  demoSession,
  drag,
  ownLoopDevice,
  restoreKeyToPhaseTwo,
  scenariosMissing,
  skipWithout,
  until,
} from './scenario_support.mjs';

skipWithout(scenariosMissing());

const options = (frame, id) => frame.$$eval(`#${id} option`, (all) => all.map((o) => [o.value, o.textContent]));
const kActivity = 'BRENNICK_IMAGE_RESTORE_';
// A restore of the demo's small disk ends well within this on a loaded
// machine.
const kRunTimeoutMs = 240000;

// The restore page up to phase 3 for the plan's job: the preview of the
// job's three volumes, then both disk trees.
async function toPhaseThree(s, frame, plan) {
  const jobShown = (id) =>
    until(
      async () =>
        (await options(frame, 'job_select_box')).some(
          ([value]) => value === s.demo.plans.find((p) => p.plan_id === id).job_guid,
        ),
      `the job of plan ${id}`,
    );
  // The first plan's restore points first: a change while they are
  // fetched is refused.
  await jobShown(kCloudPlan);
  if (plan !== kCloudPlan) {
    await frame.selectOption('#plan_select_box', String(plan));
    await jobShown(plan);
  }
  await until(async () => (await frame.$$eval('#p2_bu_preview_tree li', (l) => l.length)) === 4, 'the preview');
  const rows = await frame.$$eval('#p2_bu_preview_tree li', (l) => l.map((li) => li.textContent.trim()));
  assert.equal(rows.length, 4, JSON.stringify(rows));
  assert.match(rows[0], /^Disk0 \(GPT\)/);
  assert.deepEqual(
    rows.slice(1).map((r) => r.replace(/ \|.*$/, '')),
    ['SYSTEM (FAT32', 'C: Windows (NTFS', 'D: Data (NTFS'],
  );
  await s.pages.screenshot(`restore-plan-${plan}-phase-2`);
  await until(async () => !(await frame.isDisabled('#p2_submit')), 'phase 2 ready');
  await frame.click('#p2_submit');
  await until(() => frame.isVisible('#phase_3_contain'), 'phase 3');
  // The backup's disk and this machine's disks, the empty target first.
  await until(
    async () => (await frame.textContent('#p3_content_review_tree')).includes('Windows'),
    "the backup's tree",
  );
  await until(async () => (await frame.textContent('#p3_dest_drop_zones')).trim() !== '', "the machine's tree");
  await s.pages.screenshot(`restore-plan-${plan}-phase-3`);
}

// Phase 3 to the run's end: the backup's disk onto disk0, Select, the
// review (a format of disk0 and the three volumes), the agreement, the
// confirmation, then the run until the page offers Done. Gives the
// review's and the execution log's texts.
async function restoreOntoDiskZero(s, frame, plan) {
  const { pages } = s;
  await drag(pages, frame, '#p3_content_review_tree [id="disk_0"]', '#p3_dest_drop_zones [id="disk_0"]');
  await frame.waitForFunction(() =>
    document.getElementById('chozen_plan_data').textContent.includes('disk_to_disk":[{'),
  );
  const mapping = JSON.parse(await frame.textContent('#chozen_plan_data'));
  assert.deepEqual(mapping.disk_to_disk, [{ dest_disk_number: '0', src_disk_number: '0' }]);
  await pages.screenshot(`restore-plan-${plan}-mapped`);
  await until(async () => !(await frame.isDisabled('#p3_submit')), 'Select enabled');
  await frame.click('#p3_submit');
  await until(() => frame.isVisible('#p4_review_and_confirm'), 'the review');
  const review = await frame.$$eval('#p4_review_and_confirm li', (l) => l.map((li) => li.textContent.trim()));
  // A plus, the letter, the volume's short id, its label.
  assert.deepEqual(
    review.map((r) =>
      r
        .replace(/ \(.*$/, '')
        .replace(/Volume\{[0-9a-f]{4}/, '')
        .replace(/\s+/g, ' '),
    ),
    ['\u2795 SYSTEM', '\u2795 C: Windows', '\u2795 D: Data'],
    JSON.stringify(review),
  );
  assert.equal(
    await frame.textContent('#p4_plan_val'),
    s.demo.plans.find((p) => p.plan_id === plan).name + (plan === kCloudPlan ? ' (C)' : ' (L)'),
  );
  await pages.screenshot(`restore-plan-${plan}-review`);
  // The run's count of actions, none begun yet: a format, the share's
  // sign-in for a job on the share, then per volume an allocation, a
  // restore and a creation, the agent and the boot step.
  const actionsTotal = Number(await frame.textContent('#p4_total_progress_ops_2'));
  assert.equal(actionsTotal, 1 + (plan === kSharePlan ? 1 : 0) + 3 * 3 + 2);
  assert.equal(await frame.textContent('#p4_total_progress_ops_1'), '0');
  await frame.check('#p4_review_agree_chkbox');
  await until(async () => !(await frame.isDisabled('#p4_confirm')), 'Confirm enabled');
  await frame.click('#p4_confirm');
  const box = await pages.box();
  await box.answer('Yes');
  await until(() => frame.isVisible('#phase_4_exe_contain'), 'the run');
  await pages.screenshot(`restore-plan-${plan}-running`);
  await until(() => frame.isVisible('#p4_done'), 'the end of the run', kRunTimeoutMs);
  await pages.screenshot(`restore-plan-${plan}-done`);
  const lines = await checkRunWentWell(frame);
  // Every action of both plans began.
  assert.equal(await frame.textContent('#p4_total_progress_ops_1'), String(actionsTotal));
  // The log: the format, each volume restored, the end of both plans, no
  // failure.
  assert.deepEqual(
    lines.slice(0, 4),
    ['Restore Begin', 'Action Begin - Format Disk : Disk 0', 'Action Complete - Format Disk : Disk 0', 'Restore End'],
    lines.join('\n'),
  );
  for (const label of ['SYSTEM', 'Windows', 'Data']) {
    const done = new RegExp(`^Action Complete - Restore Volume : ${label} Volume\\{[0-9a-f]{4}$`);
    assert.equal(lines.filter((l) => done.test(l)).length, 1, `${label}:\n${lines.join('\n')}`);
  }
  return { review, lines };
}

async function restoreScenario(t, plan, options = {}) {
  const s = await demoSession(t, options);
  const frame = await restoreKeyToPhaseTwo(s);
  await toPhaseThree(s, frame, plan);
  // Nothing of the machine changed: the target is still empty.
  if (options.targetDisk) {
    const head = Buffer.alloc(1024 * 1024);
    const fd = fs.openSync(options.targetDisk, 'r');
    fs.readSync(fd, head, 0, head.length, 0);
    fs.closeSync(fd);
    assert.ok(
      head.every((b) => b === 0),
      'the target device was written before the run',
    );
  } else {
    assert.equal(fs.statSync(s.machine('disk0.img')).blocks, 0);
  }
  const since = (await s.demo.control({ op: 'record' })).last_seq;
  await s.demo.control({ op: 's3', command: { op: 'clear_requests' } });
  await restoreOntoDiskZero(s, frame, plan);
  const record = await checkDiskZeroRestore(s, {
    since,
    planId: plan,
    restoreType: 'STREAMING',
    activities: [`${kActivity}STARTED`, `${kActivity}COMPLETED`],
  });
  const served = (await s.demo.control({ op: 's3', command: { op: 'requests' } })).requests;
  return { s, frame, record, served };
}

test('restore from the cloud onto the empty disk0, disk to disk', async (t) => {
  const { served } = await restoreScenario(t, kCloudPlan);
  assert.ok(
    served.some((r) => r.operation === 'GetObject' && r.key.includes('blocks/')),
    'the object store served no block of the cloud job',
  );
});

test('restore from the share onto the empty disk0, disk to disk', async (t) => {
  const { served } = await restoreScenario(t, kSharePlan);
  const blocks = served.filter((r) => r.operation === 'GetObject' && r.key.includes('blocks/')).map((r) => r.key);
  assert.deepEqual(blocks, [], 'the object store served blocks of a job that lies on the share');
});

test('restore from the cloud onto a loop device standing as disk0', async (t) => {
  const loop = ownLoopDevice(t, 2 * 1024 ** 3);
  if (!loop) return;
  await restoreScenario(t, kCloudPlan, { targetDisk: loop.device });
});

// The tool's guards at its own opens for writing, past the check ./run
// makes: a target whose partition is mounted is neither offered on the
// restore page nor written, and the tool says why on standard error.
test('a loop device with a mounted partition is not offered as disk0 and stays untouched', async (t) => {
  const MiB = 1024 * 1024;
  const loop = ownLoopDevice(t, 64 * MiB, (image) => {
    execFileSync('sfdisk', ['--quiet', image], { input: 'label: gpt\nstart=2048, size=16384\n' });
  });
  if (!loop) return;
  const partitions = loop.partitions();
  if (!partitions) {
    t.skip(`the kernel made no node for the partitions of ${loop.device}`);
    return;
  }
  execFileSync('mkfs.ext4', ['-q', '-F', '-E', 'lazy_itable_init=0,lazy_journal_init=0', partitions[0]]);
  // Read-only: the kernel writes nothing of its own onto the device.
  const point = path.join(path.dirname(loop.image), 'mounted');
  loop.mount(partitions[0], point, 'ext4', { readOnly: true });
  const digest = () => crypto.createHash('sha256').update(fs.readFileSync(loop.device)).digest('hex');
  const before = digest();

  const s = await demoSession(t, { targetDisk: loop.device });
  const frame = await restoreKeyToPhaseTwo(s);
  await until(async () => !(await frame.isDisabled('#p2_submit')), 'phase 2 ready');
  await frame.click('#p2_submit');
  await until(() => frame.isVisible('#phase_3_contain'), 'phase 3');
  await until(
    async () => (await frame.$$eval('#p3_dest_drop_zones [id="disk_1"]', (l) => l.length)) > 0,
    "the machine's tree",
  );
  await s.pages.screenshot('restore-mounted-target-phase-3');
  assert.equal(await frame.$$eval('#p3_dest_drop_zones [id="disk_0"]', (l) => l.length), 0, 'disk0 is offered');
  const refusal = `Refused to write ${loop.device} is mounted (${partitions[0]} on ${point})`;
  const stderr = path.join(s.folder, 'logs', 'dxq.log');
  await until(() => fs.readFileSync(stderr, 'utf8').includes(refusal), "the refusal on the tool's standard error");
  await s.close();
  assert.equal(digest(), before, "the device's bytes changed");
});
