// The boot media pages end to end: Debian's chromium, driven by Playwright,
// on the pages that media_pages_program serves through the real host, with
// the real page classes on a simulated machine made here (sparse disk images
// partitioned by sfdisk, volumes whose files are host folders). The driver
// store is read back with diff -r. Every test starts its own program and
// chromium with a private profile in a temporary folder, and ends both.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { createHash } from 'node:crypto';
import { PageProgram } from '../../../../ui/testing/line_program.mjs';
import { boundSteps, until } from '../../../../testbed/until.mjs';

const chromiumPath = '/usr/bin/chromium';
if (!fs.existsSync(chromiumPath)) {
  console.log("skipped: the browser tests need Debian's chromium at " + chromiumPath + ' (scripts/setup installs it)');
  process.exit(77);
}
const require = createRequire(path.join(process.env.DXQ_NODE_MODULES, 'playwright-core', 'package.json'));
const { chromium } = require('playwright-core');

const MiB = 1024 * 1024;

// A simulated machine: fixed disks, each with one partition at 1 MiB whose
// volume keeps its files in volumes/<letter>.
function makeMachine(root, letters) {
  const disks = [];
  const volumes = [];
  letters.forEach((letter, n) => {
    const image = path.join(root, `disk${n}.img`);
    fs.writeFileSync(image, '');
    fs.truncateSync(image, 64 * MiB);
    execFileSync('sfdisk', ['-q', image], { input: 'start=2048, size=100000, type=7\n' });
    disks.push({ number: n, bus_type: 11, removable_media: false });
    const folder = `volumes/${letter.toLowerCase()}`;
    fs.mkdirSync(path.join(root, folder), { recursive: true });
    volumes.push({ disk: n, offset: MiB, folder, label: `DATA-${letter}`, mount_paths: [`${letter}:\\`] });
  });
  fs.writeFileSync(path.join(root, 'state.json'), JSON.stringify({ disks, volumes }));
}

function writeFile(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
}

function setFaults(root, faults) {
  const file = path.join(root, 'state.json');
  const state = JSON.parse(fs.readFileSync(file, 'utf8'));
  state.faults = faults;
  fs.writeFileSync(file, JSON.stringify(state));
}

class Program extends PageProgram {
  constructor(machine) {
    // The media job writes its start-up list and downloads into the temporary
    // folder: one inside the machine folder goes with it.
    const tmp = path.join(machine, 'tmp');
    fs.mkdirSync(tmp, { recursive: true });
    super(process.env.DXQ_MEDIA_PAGES, [machine], { env: { ...process.env, TMPDIR: tmp } });
  }
}

// A machine of the letters, the program on it, and the page shown in a
// fresh chromium.
async function session(t, letters, pageId, prepare = () => {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'dxq-media-pages-'));
  let program = null;
  let context = null;
  t.after(async () => {
    if (context) await context.close();
    try {
      if (program) await program.close();
    } finally {
      fs.rmSync(root, { recursive: true, force: true });
    }
  });
  makeMachine(root, letters);
  prepare(root);
  program = new Program(root);
  const profile = path.join(root, 'profile');
  context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 1024, height: 576 },
  });
  const url = await program.ready;
  boundSteps(context);
  const page = context.pages()[0] || (await context.newPage());
  await page.goto(url);
  await program.send('wait_browser');
  const opened = await program.send('open', { page: pageId });
  assert.equal(opened.ready, true);
  let frame = null;
  await until(async () => {
    frame = page.frame({ url: new RegExp(`/res/${pageId}$`) });
    return frame !== null;
  }, "the page's frame");
  return { root, program, page, frame };
}

async function screenshot(page, name) {
  const folder = process.env.DXQ_SCREENSHOTS;
  if (!folder) return;
  fs.mkdirSync(folder, { recursive: true });
  await page.screenshot({ path: path.join(folder, name) });
}

function differs(a, b) {
  return spawnSync('diff', ['-r', a, b]).status;
}

// C: holds no Windows, D: and E: both do; the drivers lie on F:.
const driverLetters = ['C', 'D', 'E', 'F'];
function offlineWindows(root) {
  for (const letter of ['d', 'e'])
    fs.mkdirSync(path.join(root, 'volumes', letter, 'Windows', 'System32', 'drivers'), { recursive: true });
  const drivers = path.join(root, 'volumes', 'f', 'a&b "c" & echo x');
  writeFile(path.join(drivers, 'top.inf'), '[Version]\r\nClass=Net\r\n');
  writeFile(path.join(drivers, 'top.sys'), 'top driver');
  writeFile(path.join(drivers, 'storage', 'disk.inf'), '[Version]\r\nClass=DiskDrive\r\n');
  writeFile(path.join(drivers, 'storage', 'disk.sys'), 'disk driver');
}
const driverFolder = 'F:\\a&b "c" & echo x';

test('drivers go into the first offline Windows found, the folder named with & and " as one argument', async (t) => {
  const { root, program, page, frame } = await session(t, driverLetters, 111, offlineWindows);
  await until(async () => (await frame.inputValue('#windows_fp')) !== '', 'the proposed Windows path');
  assert.equal(await frame.inputValue('#windows_fp'), 'D:\\Windows\\System32\\drivers');
  assert.equal(await frame.textContent('#dip_page_heading'), 'Install Drivers');
  assert.equal(await frame.isDisabled('#dip_select_drivers'), false);

  await frame.fill('#drive_fp', driverFolder);
  await screenshot(page, 'driver_install_ready.png');
  await frame.click('#dip_install');
  await until(async () => frame.isVisible('#dip_done'), 'the done button');
  assert.equal(await frame.isVisible('#dip_install'), false);
  assert.equal(await frame.isVisible('#dip_cancel'), false);
  const output = await frame.inputValue('#dip_output_window');
  assert.equal(
    output,
    [
      'Installing drivers to: D:\\Windows\\System32\\drivers',
      'Searching for drivers in: ' + driverFolder,
      'Found driver: ' + driverFolder,
      'Found driver: ' + driverFolder + '\\top.inf',
      'Installing drivers completed ',
      '',
    ].join('\n'),
  );
  await screenshot(page, 'driver_install_done.png');

  const store = path.join(root, 'volumes', 'd', 'Windows', 'System32', 'DriverStore', 'FileRepository');
  const drivers = path.join(root, 'volumes', 'f', 'a&b "c" & echo x');
  assert.equal(differs(path.join(drivers, 'storage'), path.join(store, 'disk.inf')), 0);
  assert.equal(fs.existsSync(path.join(store, 'top.inf', 'top.sys')), true);
  assert.equal(fs.existsSync(path.join(root, 'volumes', 'e', 'Windows', 'System32', 'DriverStore')), false);
  const state = JSON.parse(fs.readFileSync(path.join(root, 'state.json'), 'utf8'));
  assert.deepEqual(
    state.dism_runs.map((r) => r.command),
    [['dism', '/image:D:', '/add-driver', '/driver:' + driverFolder, '/forceunsigned', '/recurse']],
  );
  assert.deepEqual(await program.send('boxes'), []);

  // Done reaches native code after the click returns.
  await frame.click('#dip_done');
  await until(async () => (await program.send('went_home')) === 1, 'the main menu');
});

test('a failing tool shows its error code and the page is done', async (t) => {
  const { root, frame } = await session(t, driverLetters, 111, offlineWindows);
  await until(async () => (await frame.inputValue('#windows_fp')) !== '', 'the proposed Windows path');
  setFaults(root, [{ interface: 'tool', operation: 'dism', error: 87 }]);
  await frame.fill('#drive_fp', driverFolder);
  await frame.click('#dip_install');
  await until(async () => frame.isVisible('#dip_done'), 'the done button');
  const lines = (await frame.inputValue('#dip_output_window')).split('\n');
  // One result: the failure, with no completion line before it.
  assert.deepEqual(lines.slice(-2), ['Failed to inject driver | error code [ 87 ] ', '']);
  assert.equal(lines.includes('Installing drivers completed '), false);
});

test('Install refuses empty paths, a Windows path on no drive and a driver folder that is not there', async (t) => {
  const { program, frame } = await session(t, driverLetters, 111, offlineWindows);
  await until(async () => (await frame.inputValue('#windows_fp')) !== '', 'the proposed Windows path');
  const cases = [
    { windows: 'D:\\Windows', drivers: '', box: 'Invalid target path' },
    { windows: '', drivers: driverFolder, box: 'Invalid target path' },
    { windows: '\\\\server\\share\\Windows', drivers: driverFolder, box: 'Invalid target path' },
    { windows: '"D:" & echo', drivers: driverFolder, box: 'Invalid target path' },
    {
      windows: 'C:\\Windows',
      drivers: driverFolder,
      box: 'C: holds no Windows installation: choose the Windows folder of an offline Windows volume.',
    },
    { windows: 'D:\\Windows', drivers: 'F:\\no such folder', box: 'Invalid folder specified.' },
  ];
  for (const c of cases) {
    await frame.fill('#windows_fp', c.windows);
    await frame.fill('#drive_fp', c.drivers);
    await frame.click('#dip_install');
    let boxes = [];
    await until(async () => {
      boxes = await program.send('boxes');
      return boxes.length > 0;
    }, 'a box for ' + c.windows);
    assert.deepEqual(boxes, [c.box], JSON.stringify(c));
    assert.equal(await frame.isVisible('#dip_install'), true);
  }
  assert.equal((await program.send('members')).output.length, 0);

  // Browse takes the picker's folder; Cancel leaves the path as it was.
  await program.send('picker', { path: 'F:\\picked' });
  await frame.click('#dip_select_drivers');
  await until(async () => (await frame.inputValue('#drive_fp')) === 'F:\\picked', 'the picked folder');
  await program.send('picker', { path: null });
  await frame.click('#dip_select_windows');
  assert.equal((await program.send('members')).windows_path, 'D:\\Windows');
});

const mkfsFat = ['/usr/sbin/mkfs.fat', '/sbin/mkfs.fat'].find((p) => fs.existsSync(p)) || 'mkfs.fat';

// A removable stick: a sparse image of `gib` GiB with one MBR partition
// formatted FAT32 by mkfs.fat from 1 MiB to 1 MiB before its end, at the next disk number.
function attachStick(root, letter, gib, label) {
  const file = path.join(root, 'state.json');
  const state = JSON.parse(fs.readFileSync(file, 'utf8'));
  const n = state.disks.length;
  const image = path.join(root, `disk${n}.img`);
  fs.writeFileSync(image, '');
  fs.truncateSync(image, gib * 1024 * MiB);
  const sectors = (gib * 1024 - 2) * 2048;
  execFileSync('sfdisk', ['-q', image], { input: `start=2048, size=${sectors}, type=c\n` });
  execFileSync(mkfsFat, ['-F', '32', '-n', label, '--offset', '2048', image, String(sectors / 2)], { stdio: 'ignore' });
  state.disks.push({ number: n, bus_type: 7, removable_media: true });
  state.volumes.push({ disk: n, offset: MiB, mount_paths: [`${letter}:\\`] });
  fs.writeFileSync(file, JSON.stringify(state));
}

async function mediaState(program) {
  return program.send('media');
}

test('an attached stick appears in the list once the machine tells of a device change', async (t) => {
  const { root, program, page, frame } = await session(t, ['C'], 105, (r) => attachStick(r, 'G', 8, 'STICK'));
  // The list as the page shows it (native code fills it option by option).
  const options = () => frame.$$eval('#usb_drive_letters option', (o) => o.map((x) => x.textContent));
  const first = ['STICK (G:\\) [7GB] MBR, FAT32'];
  await until(async () => JSON.stringify(await options()) === JSON.stringify(first), 'the first stick');
  assert.equal(await frame.textContent('#mcp_page_heading'), 'Create Bootable Media For Image Restores');

  attachStick(root, 'H', 4, 'SECOND');
  await program.send('device_change');
  const both = [...first, 'SECOND (H:\\) [3GB] MBR, FAT32'];
  await until(async () => JSON.stringify(await options()) === JSON.stringify(both), 'the attached stick');
  assert.deepEqual((await mediaState(program)).sticks, both);
  assert.equal(await frame.inputValue('#usb_drive_letters'), '0');
  await screenshot(page, 'boot_media_sticks.png');
});

test("an ISO image from the resources host's recovery environment carries the program and both boot images", async (t) => {
  const { root, program, page, frame } = await session(t, ['C'], 105);
  const iso = path.join(root, 'out', 'ZuvirER_10.iso');
  fs.mkdirSync(path.dirname(iso));
  await program.send('picker', { path: path.dirname(iso) });
  await frame.click('#mcp_select_iso');
  await until(async () => (await frame.inputValue('#iso_image_fp')) === iso, 'the proposed ISO name');
  // A name typed without the extension gets it: the image is what a burner
  // or a virtual machine opens.
  await frame.fill('#iso_image_fp', iso.slice(0, -'.iso'.length));
  await frame.click('#mcp_create');
  await until(async () => (await frame.inputValue('#iso_image_fp')) === iso, 'the name with its extension');
  await until(async () => frame.isVisible('#mcp_done'), 'the end of the job');
  assert.equal(await frame.isVisible('#mcp_create'), false);
  const output = (await frame.inputValue('#mcp_output_window')).split('\n');
  const work = path.join(root, 'work');
  assert.equal(output[0], 'Downloading Windows PE zip file to ' + work);
  assert.ok(output.includes('Download completed'), output.join('\n'));
  assert.ok(output.includes('Download and extracting complete.'), output.join('\n'));
  assert.ok(output.includes('Preparing files for boot drive: ' + iso), output.join('\n'));
  assert.equal(output[output.length - 2], 'Done creating bootable media.');
  assert.deepEqual(await program.send('boxes'), []);
  await screenshot(page, 'boot_media_done.png');

  const report = execFileSync('xorriso', ['-indev', iso, '-report_el_torito', 'plain'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  }).toString();
  assert.match(report, /\/boot\/etfsboot\.com/);
  assert.match(report, /\/efi\/microsoft\/boot\/efisys\.bin/);
  const wim = path.join(root, 'from-iso.wim');
  execFileSync('xorriso', ['-osirrox', 'on', '-indev', iso, '-extract', '/sources/boot.wim', wim], { stdio: 'ignore' });
  execFileSync('wimverify', [wim], { stdio: 'ignore' });
  const listing = execFileSync('wimdir', [wim, '1']).toString().split('\n');
  for (const name of ['dxq', 'fips.so', 'openssl', 'Winpeshl.ini']) {
    assert.ok(listing.includes('/Windows/System32/' + name), name);
  }
  const ini = execFileSync('wimextract', [wim, '1', '/Windows/System32/Winpeshl.ini', '--to-stdout']).toString();
  assert.equal(ini.split('\n').length, 11);
  assert.equal(ini.includes('\r'), false);
  assert.equal(ini.split('\n')[8], 'dxq');
  const out = path.join(root, 'extracted');
  execFileSync(
    'wimextract',
    [wim, '1', '/Windows/System32/fips.so', '/Windows/System32/openssl', '--dest-dir=' + out, '--no-acls'],
    { stdio: 'ignore' },
  );
  for (const name of ['fips.so', 'openssl']) {
    assert.equal(spawnSync('cmp', [path.join(out, name), path.join(root, 'program', name)]).status, 0, name);
  }
});

test('an ISO path in no folder, or naming a folder, is refused before the job starts', async (t) => {
  const { root, program, frame } = await session(t, ['C'], 105);
  fs.mkdirSync(path.join(root, 'out', 'taken.iso'), { recursive: true });
  for (const iso of [
    path.join(root, 'missing', 'ZuvirER_10.iso'),
    path.join(root, 'out', 'taken.iso'),
    'ZuvirER_10.iso',
  ]) {
    await frame.fill('#iso_image_fp', iso);
    await frame.click('#mcp_create');
    let boxes = [];
    await until(async () => {
      boxes = await program.send('boxes');
      return boxes.length > 0;
    }, 'a box for ' + iso);
    // The string begins with a blank, as it always has.
    assert.deepEqual(boxes, [' Unable to create bootable ISO image: Invalid path'], iso + ': ' + JSON.stringify(boxes));
    const { lines, running } = await mediaState(program);
    assert.equal(running, false, iso);
    assert.deepEqual(lines, [], iso);
    assert.equal(await frame.isVisible('#mcp_create'), true);
  }
  assert.equal(fs.existsSync(path.join(root, 'missing')), false);
});

test('a cancel during the download ends the job with its line and leaves no archive', async (t) => {
  const { root, program, frame } = await session(t, ['C'], 105, () => {});
  // The page is open by now; the slow archive is for its next job.
  await program.send('slow_download', { padding_mib: 8, hold_mib: 3 });
  const iso = path.join(root, 'ZuvirER_10.iso');
  await frame.fill('#iso_image_fp', iso);
  await frame.click('#mcp_create');
  await until(
    async () => (await mediaState(program)).lines.some((l) => /^Download Progress: 1 MB$/.test(l)),
    'the first progress line',
  );
  // The abort may end the download before the held body moves again, so
  // one click: the job may be over by a second one, which then leaves.
  await frame.click('#mcp_cancel');
  await program.send('release');
  await until(async () => frame.isVisible('#mcp_done'), 'the end of the job');
  const { lines, running } = await mediaState(program);
  assert.equal(running, false);
  assert.equal(lines.filter((l) => l === 'Attempting to Cancel.').length, 1);
  assert.equal(lines[lines.length - 1], 'Cancelled');
  assert.equal(lines.includes('Failed to download and extract Windows PE zip'), false);
  assert.equal(fs.existsSync(path.join(root, 'work', 'Pemvo_WinRE.zip')), false);
  assert.equal(fs.existsSync(iso), false);
  assert.equal(await program.send('went_home'), 0);
});

test('No to the erase question leaves the stick as it was and starts nothing', async (t) => {
  const { root, program, frame } = await session(t, ['C'], 105, (r) => attachStick(r, 'G', 4, 'STICK'));
  await until(async () => (await frame.$$eval('#usb_drive_letters option', (o) => o.length)) === 1, 'the stick');
  const image = path.join(root, 'disk1.img');
  // The partition table, the file system's start and the blocks the sparse
  // image holds: a format or a conversion changes all three.
  const look = () => {
    const head = Buffer.alloc(8 * MiB);
    const fd = fs.openSync(image, 'r');
    fs.readSync(fd, head, 0, head.length, 0);
    fs.closeSync(fd);
    return [createHash('sha256').update(head).digest('hex'), fs.statSync(image).blocks];
  };
  const before = look();
  await frame.check('#usb_flash_r');
  await program.send('answer', { box: 7 });
  await frame.click('#mcp_create');
  let boxes = [];
  await until(async () => {
    boxes = await program.send('boxes');
    return boxes.length > 0;
  }, 'the question');
  assert.deepEqual(boxes, ['All data on volume G:\\ will be erased to create bootable media. Do you want to proceed?']);
  const state = await mediaState(program);
  assert.equal(state.running, false);
  assert.deepEqual(state.lines, []);
  assert.equal(await frame.isDisabled('#mcp_create'), false);
  assert.deepEqual(look(), before);
});

test('Browse for drivers without the deployment kit offers its page', async (t) => {
  const { program, frame } = await session(t, ['C'], 105);
  const cases = [
    { answer: 7, opened: [] },
    { answer: 6, opened: ['https://learn.microsoft.com/en-us/windows-hardware/get-started/adk-install'] },
  ];
  for (const c of cases) {
    await program.send('answer', { box: c.answer });
    await frame.click('#mcp_select_drivers');
    let boxes = [];
    await until(async () => {
      boxes = await program.send('boxes');
      return boxes.length > 0;
    }, 'the question');
    assert.deepEqual(boxes, [
      'Driver injection is not supported on this machine until the Windows ADK has been ' +
        'installed.\nWould you like to install the Windows ADK?',
    ]);
    assert.deepEqual(await program.send('opened'), c.opened);
    assert.equal(await frame.inputValue('#drive_fp'), '');
  }
});
