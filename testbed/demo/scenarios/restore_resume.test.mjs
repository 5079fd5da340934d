// A cloud restore onto disk0 on the demo killed by SIGKILL while the
// Windows volume is written, and resumed as a user meets it: the demo
// starts the killed tool again on the same machine, the main menu offers
// the job and the resume dialog continues it. The tool saves its state
// often here (a short save interval, tasks of one block), and the kill
// waits until the service holds a state with a staked offset inside that
// volume. disk0 is then checked as after an uninterrupted restore (sgdisk,
// blkid, cmp, fsck.fat, ntfsfix and the service's record), the job is
// COMPLETED once resumed, and the object store's record shows that no block
// of a volume written before the kill, nor one lying wholly below the stake,
// was fetched again (the cloud backup names each block object by the MD5 of
// its bytes, so a request tells which volume blocks it fetched).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { kCloudPlan, kCloudPrefix } from '../demo.mjs';
import {
  blocksByVolume,
  checkDiskZeroRestore,
  checkRunWentWell,
  cloudJobPreviewed,
  confirmDiskToDisk,
  kBlock,
  killTheTool,
  openResumeDialog,
  resumeDialogOwner,
  resumeSession,
  scenariosMissing,
  shown,
  skipWithout,
  trickleIntoWindows,
  until,
} from './scenario_support.mjs';

skipWithout(scenariosMissing());

const kActivity = 'BRENNICK_IMAGE_RESTORE_';
const kActionComplete = 5;

// The bytes of the volume written that the page shows ("35.00 MiB"), to
// its two decimals; null while it shows none.
async function itemBytes(frame) {
  const match = /^(\d+\.\d\d) (B|KiB|MiB|GiB)$/.exec((await frame.textContent('#p4_item_progress_bytes_1')).trim());
  if (!match) return null;
  return Number(match[1]) * { B: 1, KiB: 1024, MiB: 1024 ** 2, GiB: 1024 ** 3 }[match[2]];
}

// The restoration's saved RestoreVolume action of the volume with a staked
// offset inside it, with its job; null until the service holds one.
async function stakedRestore(s, guid) {
  for (const job of (await s.demo.control({ op: 'restore_jobs' })).jobs) {
    if (!job.state || job.state === '{}') continue;
    const state = JSON.parse(job.state);
    const action = (state.actions || []).find(
      (a) =>
        a.desc === 'RestoreVolume' &&
        a.action_state &&
        a.fileName.replace(/[{}]/g, '').toLowerCase() === guid &&
        a.action_state.staked_offset > 0 &&
        a.action_state.staked_offset < a.action_state.total_bytes,
    );
    if (action) return { guid: job.guid, staked: action.action_state.staked_offset, state };
  }
  return null;
}

test('a cloud restore onto disk0 killed by SIGKILL mid-volume resumes from the resume dialog at its stake', async (t) => {
  const s = await resumeSession(t);
  const { pages, keys } = s;
  const volumes = s.demo.source.volumes;
  const blocks = blocksByVolume(volumes, keys);
  const { efi, windows } = blocks.guids;
  const windowsBytes = volumes.find((v) => v.name === 'windows').size;

  // The cloud plan's job (the first plan) up to its review.
  let frame = await cloudJobPreviewed(s);

  // The EFI volume comes whole and the Windows volume's first blocks a
  // while apart; the kill comes once a stake inside the Windows volume is
  // saved.
  await trickleIntoWindows(s, blocks);
  const since = (await s.demo.control({ op: 'record' })).last_seq;
  await confirmDiskToDisk(s, frame, 'resume');
  const first = await until(
    () => stakedRestore(s, windows),
    'a saved state with a staked offset in the Windows volume',
  );
  await pages.screenshot('restore-resume-before-the-kill');
  await killTheTool(s);
  // The last state the killed tool saved, which may have come after the
  // one seen: the stake the checks below hold the resume to. The EFI volume
  // was restored whole before it.
  const stake = await stakedRestore(s, windows);
  assert.ok(stake && stake.guid === first.guid && stake.staked >= first.staked, JSON.stringify([first.staked, stake]));
  const efiAction = stake.state.actions.find(
    (a) => a.desc === 'RestoreVolume' && a.fileName.replace(/[{}]/g, '').toLowerCase() === efi,
  );
  assert.equal(efiAction && efiAction.action_state.step, kActionComplete, JSON.stringify(stake.state.actions));
  t.diagnostic(`killed with the Windows volume staked at ${stake.staked} of ${windowsBytes} bytes`);
  await s.store.release();
  await s.store.s3({ op: 'clear_requests' });
  const resumedSince = (await s.demo.control({ op: 'record' })).last_seq;

  const dialog = await openResumeDialog(s);
  // The count is the dialog's own text, filled after its string tables.
  await until(async () => (await dialog.textContent('#resume_count_ts_val')) === '0', 'the resume count 0');
  // Whom the job belongs to, from the service under the machine's active
  // token, is there as soon as the record's own values are: the dialog
  // shows a record whole.
  const owner = await resumeDialogOwner(s, dialog, kCloudPlan);
  assert.deepEqual(owner.shown, owner.expected);
  await pages.screenshot('restore-resume-dialog');
  // Every block waits at first: the volume's counters are read at the stake.
  await s.store.holdBlocks(`${kCloudPrefix}/blocks/`, 0);
  await dialog.click('#resume_manager_action_confirm');
  await until(() => shown(pages, 106), 'the restore page again');
  frame = await pages.waitFrame(106);
  await until(() => frame.isVisible('#phase_4_exe_contain'), 'the resumed run');
  // The Windows volume's bytes written that the page shows are the stake's
  // (to the text's two decimals of a MiB).
  await until(
    async () => (await frame.textContent('#p4_item_loading_header_part_2')).includes('Windows'),
    "the Windows volume's progress",
  );
  const shownBytes = await until(() => itemBytes(frame), 'the resumed counters');
  assert.ok(
    Math.abs(shownBytes - stake.staked) <= 0.006 * kBlock,
    `${shownBytes} bytes shown, the stake ${stake.staked}`,
  );
  await pages.screenshot('restore-resume-at-the-stake');
  await s.store.release();
  await until(() => frame.isVisible('#p4_done'), 'the end of the resumed restore', 240000);
  await pages.screenshot('restore-resume-done');
  // The resumed run went on with the Windows volume and the data volume:
  // no format again, no second restore of the EFI volume.
  const lines = await checkRunWentWell(frame);
  const restored = lines
    .map((l) => /^Action Complete - Restore Volume : (\S+) Volume\{/.exec(l))
    .filter(Boolean)
    .map((m) => m[1]);
  assert.deepEqual(restored, ['Windows', 'Data'], lines.join('\n'));
  assert.equal(lines.filter((l) => l.includes('Format Disk')).length, 0, lines.join('\n'));

  // disk0 and the service's record as after a restore that was not
  // interrupted, the resume between the start and the end.
  const { restoration } = await checkDiskZeroRestore(s, {
    since,
    planId: kCloudPlan,
    restoreType: 'STREAMING',
    activities: [`${kActivity}STARTED`, `${kActivity}RESUMED`, `${kActivity}COMPLETED`],
  });
  assert.equal(restoration.guid, stake.guid);
  assert.equal(restoration.resume_count, 1);
  const events = (await s.demo.control({ op: 'record', since: resumedSince })).events;
  assert.deepEqual(
    events.filter((e) => e.name === 'StartImageRestoreJob'),
    [],
    'no new job for the resumed run',
  );
  assert.deepEqual(
    events.filter((e) => e.name === 'UpdateImageRestoreJobResumeCount').map((e) => e.status),
    [0],
  );

  // No block whose every copy lies in the EFI volume or wholly below the
  // stake in the Windows volume was fetched again; the rest of the Windows
  // volume was.
  const written = (at) => at.guid === efi || (at.guid === windows && (at.index + 1) * kBlock <= stake.staked);
  const before = new Set([...keys].filter(([, copies]) => copies.every(written)).map(([key]) => key));
  const below = [...keys].filter(([, copies]) =>
    copies.every((at) => at.guid === windows && (at.index + 1) * kBlock <= stake.staked),
  );
  assert.ok(below.length > 0, `blocks below the stake ${stake.staked}`);
  const fetched = (await s.store.s3({ op: 'requests' })).requests
    .filter((r) => r.operation === 'GetObject')
    .map((r) => r.key);
  assert.deepEqual(
    fetched.filter((k) => before.has(k)),
    [],
  );
  assert.ok(
    fetched.some((k) => (keys.get(k) || []).some((at) => at.guid === windows && !written(at))),
    'the rest of the Windows volume was fetched',
  );
});
