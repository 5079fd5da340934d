// Restores from what a download left on D:, through the whole tool on the
// demo as a user makes them: the cloud plan's job downloaded as a .pva
// archive and as a folder, then restored onto disk0 from the archive and
// from the folder's VHDX files with their layout.json, each chosen in the
// restore page's open-file dialog. The restored disk passes sgdisk, blkid,
// cmp, fsck.fat and ntfsfix; the service holds a local job (restore type 2)
// and got no activity. With 7-Zip hidden the archive is a zip, which the
// tool unpacks with its own code, its progress shown as "Task ...
// completed" while phase 1 waits. Archives that cannot be restored (cut
// short, no layout.json) and images matching no partition stay in phase 1
// with their reason, and no disk image changed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import {
  checkDiskZeroRestore,
  chooseLocalFiles,
  demoSession,
  downloadToD,
  openRestorePage,
  restoreDiskToDisk,
  scenariosMissing,
  shown,
  skipWithout,
  tool,
  until,
} from './scenario_support.mjs';

skipWithout(scenariosMissing());

const GiB = 1024 * 1024 * 1024;
// What phase 1 says of a .pva that is damaged or is no backup archive.
const DAMAGED = /^The file is damaged or is not a backup archive\. Choose another \.pva file\.$/;

// The SHA-256 of every disk image of the machine, by sha256sum.
function diskDigests(s) {
  const names = fs
    .readdirSync(s.machine())
    .filter((n) => /^disk\d+\.img$/.test(n))
    .sort();
  assert.ok(names.length > 0);
  const digests = {};
  tool(
    'sha256sum',
    names.map((n) => s.machine(n)),
  )
    .trim()
    .split('\n')
    .forEach((line, i) => {
      digests[names[i]] = line.split(' ')[0];
    });
  return digests;
}

// Where a restore starts: the service's record's sequence number and the
// jobs it holds.
async function mark(s) {
  return {
    since: (await s.demo.control({ op: 'record' })).last_seq,
    earlier: (await s.demo.control({ op: 'restore_jobs' })).jobs.map((j) => j.guid),
  };
}

// disk0 made empty again, as the demo starts it, so that a second restore
// has to write everything.
function emptyTarget(s) {
  const disk0 = s.machine('disk0.img');
  fs.truncateSync(disk0, 0);
  fs.truncateSync(disk0, 2 * GiB);
}

// The restore page in phase 1 with the files chosen on D:, submitted;
// resolves once phase 2 shows the local source's plan, or with the status
// text when the page stayed in phase 1. `watch` samples the notification
// area and p1_submit while the source is prepared.
async function submitLocal(s, folder, names, { watch = null } = {}) {
  const frame = await openRestorePage(s);
  await chooseLocalFiles(s, frame, folder, names);
  let watching = Boolean(watch);
  const sampling = (async () => {
    while (watching) {
      watch.push({
        note: await frame.textContent('#global_notification_area'),
        waiting: await frame.isDisabled('#p1_submit'),
      });
    }
  })();
  try {
    await frame.click('#p1_submit');
    const end = await until(
      async () => {
        if (await frame.isVisible('#phase_2_contain')) return { phase: 2 };
        const status = await frame.textContent('#p1_status_msg');
        if (status.trim() && !(await frame.isDisabled('#p1_submit'))) return { phase: 1, status };
        return null;
      },
      'the local source prepared',
      180000,
    );
    return { frame, ...end };
  } finally {
    watching = false;
    await sampling;
  }
}

// From phase 2 of a local source: its one plan, the restore point's
// preview, then the disk-to-disk restore onto disk0 and back to the main
// menu; the checks of the restored disk and of the service.
async function restoreAndCheck(t, s, frame, name, { since, earlier }) {
  await until(async () => (await frame.$$eval('#plan_select_box option', (o) => o.length)) > 0, 'the plans');
  const plans = await frame.$$eval('#plan_select_box option', (all) => all.map((o) => o.textContent));
  assert.deepEqual(plans, ['Local File Restore (H)']);
  await until(async () => (await frame.$$eval('#p2_bu_preview_tree li', (l) => l.length)) === 4, 'the preview');
  const { lines } = await restoreDiskToDisk(s, frame, name);
  t.diagnostic(`${name}: ${lines.length} lines in the log`);
  await frame.click('#p4_done');
  await until(() => shown(s.pages, 103), 'the main menu again');
  // disk0 as the cloud restore leaves it; the service holds both phases'
  // jobs as local (restore type 2) and got no activity.
  await checkDiskZeroRestore(s, {
    since,
    planId: 0,
    restoreType: 'LOCAL_OFFLINE',
    activities: [],
    jobNumbered: false,
    earlier,
  });
}

// A copy of `from` cut to half its length, at `to`.
function cutCopy(from, to) {
  const bytes = fs.readFileSync(from);
  fs.writeFileSync(to, bytes.subarray(0, Math.floor(bytes.length / 2)));
}

test('restore onto disk0 from the downloaded .pva, then from the downloaded folder; broken sources stay in phase 1', async (t) => {
  const s = await demoSession(t);
  const d = (name = '') => s.machine(path.join('volumes', 'd', name));
  // The archive first: packing removes what it packed, and the folder of
  // a later download of the same job stays.
  const archive = await downloadToD(s, { archive: true });
  const folder = await downloadToD(s, { archive: false });
  const images = fs
    .readdirSync(d(folder))
    .filter((n) => n.endsWith('.vhdx'))
    .sort();
  assert.equal(images.length, s.demo.source.volumes.length, JSON.stringify(images));

  // Sources that cannot be restored, beside the good ones.
  cutCopy(d(archive), d('cut-7z.pva'));
  tool('7zz', ['a', '-t7z', '-mx=1', d('no-layout.pva'), ...images.map((n) => d(path.join(folder, n)))]);
  fs.mkdirSync(d('nomatch'));
  fs.copyFileSync(d(path.join(folder, 'layout.json')), d('nomatch/layout.json'));
  fs.copyFileSync(d(path.join(folder, images[0])), d('nomatch/{00000000-0000-4000-8000-000000000000}.vhdx'));
  const untouched = diskDigests(s);
  const refusals = [
    { name: 'a truncated 7z archive', folder: 'D:', files: ['cut-7z.pva'], status: DAMAGED },
    { name: 'an archive without layout.json', folder: 'D:', files: ['no-layout.pva'], status: /layout\.json/ },
    {
      name: 'images matching no partition',
      folder: 'D:\\nomatch',
      files: ['layout.json', '{00000000-0000-4000-8000-000000000000}.vhdx'],
      status: /^There are no backup files associated with this revision\.$/,
    },
  ];
  for (const refusal of refusals) {
    const end = await submitLocal(s, refusal.folder, refusal.files);
    assert.equal(end.phase, 1, refusal.name);
    assert.match(end.status, refusal.status, refusal.name);
    await s.pages.screenshot(`restore-local-refused-${refusal.files[0].replace(/\W+/g, '-')}`);
    await end.frame.click('#p1_cancel');
    await until(() => shown(s.pages, 103), 'the main menu again');
  }
  assert.deepEqual(diskDigests(s), untouched, 'a refused source changed a disk image');

  let before = await mark(s);
  let end = await submitLocal(s, 'D:', [archive]);
  assert.equal(end.phase, 2, end.status);
  // 7-Zip unpacked the archive beside it.
  assert.deepEqual(fs.readdirSync(d('pva_restore_tmp')).sort(), ['layout.json', ...images].sort());
  await restoreAndCheck(t, s, end.frame, 'pva', before);
  // The unpacked copy went once the restore ended.
  assert.ok(!fs.existsSync(d('pva_restore_tmp')), 'pva_restore_tmp left after the restore');

  emptyTarget(s);
  before = await mark(s);
  end = await submitLocal(s, `D:\\${folder}`, ['layout.json', ...images]);
  assert.equal(end.phase, 2, end.status);
  await restoreAndCheck(t, s, end.frame, 'folder', before);
});

test("with 7-Zip hidden: a zip .pva unpacked by the tool's own code while the page answers, then restored; a cut zip stays in phase 1", async (t) => {
  const s = await demoSession(t, { sevenZip: 'dxq-no-such-7zz' });
  const d = (name = '') => s.machine(path.join('volumes', 'd', name));
  const archive = await downloadToD(s, { archive: true });
  assert.equal(fs.readFileSync(d(archive)).subarray(0, 4).toString('latin1'), 'PK\x03\x04', 'not a zip archive');

  cutCopy(d(archive), d('cut-zip.pva'));
  const untouched = diskDigests(s);
  let end = await submitLocal(s, 'D:', ['cut-zip.pva']);
  assert.equal(end.phase, 1);
  assert.match(end.status, DAMAGED);
  assert.deepEqual(diskDigests(s), untouched, 'a refused source changed a disk image');
  await end.frame.click('#p1_cancel');
  await until(() => shown(s.pages, 103), 'the main menu again');

  const before = await mark(s);
  const samples = [];
  end = await submitLocal(s, 'D:', [archive], { watch: samples });
  assert.equal(end.phase, 2, end.status);
  // The notifications of the unpacking showed while phase 1 waited for it.
  const progress = samples.filter((x) => /^Task .+ completed$/.test(x.note));
  assert.ok(progress.length > 0, JSON.stringify(samples.slice(-20)));
  assert.ok(
    progress.some((x) => x.waiting),
    JSON.stringify(progress.slice(-5)),
  );
  await restoreAndCheck(t, s, end.frame, 'zip', before);
});
