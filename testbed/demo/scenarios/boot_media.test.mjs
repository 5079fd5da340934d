// Boot media through the whole tool on the demo, as a user makes them: the
// main menu's tile, an ISO image on D: from the folder picker, then the
// demo's stick after its question; then the stick as a loop device the test
// made. The media are read back with tools that are not ours (xorriso,
// wimlib's tools, sfdisk, blkid, fsck.fat, mtools). Boot media are made on
// a running desktop, so this demo's machine runs one.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { checkFat, extractPartition } from '../../image_checks.mjs';
import {
  demoSession,
  ownLoopDevice,
  pickFolder,
  scenariosMissing,
  shown,
  skipWithout,
  tool,
  until,
} from './scenario_support.mjs';

skipWithout(scenariosMissing());

const outputLines = async (frame) => (await frame.inputValue('#mcp_output_window')).split('\n');

// Waits for the job's end and gives the page's output lines.
async function jobEnded(frame) {
  await until(() => frame.isVisible('#mcp_done'), 'the end of the media job', 240000);
  return outputLines(frame);
}

// The boot image inside the media: verified, carrying the tool and its
// start-up list.
function checkBootImage(wim) {
  tool('wimverify', [wim]);
  const listing = tool('wimdir', [wim, '1']).split('\n');
  for (const name of ['dxq', 'fips.so', 'openssl', 'Winpeshl.ini']) {
    assert.ok(listing.includes(`/Windows/System32/${name}`), `${name} not in the boot image`);
  }
  const ini = tool('wimextract', [wim, '1', '/Windows/System32/Winpeshl.ini', '--to-stdout']);
  assert.equal(ini.split('\n')[8], 'dxq');
}

// The stick from the open boot media page: chosen, its question answered,
// the job run to its end.
async function makeStick(s, frame) {
  const { pages } = s;
  await frame.check('#usb_flash_r');
  await until(async () => (await frame.$$eval('#usb_drive_letters option', (o) => o.length)) === 1, 'the stick listed');
  await frame.click('#mcp_create');
  const question = await pages.box();
  assert.equal(
    question.text,
    'All data on volume E:\\ will be erased to create bootable media. Do you want to proceed?',
  );
  await pages.screenshot('boot-media-stick-question');
  await question.answer('Yes');
  const stickLines = await jobEnded(frame);
  assert.equal(stickLines[stickLines.length - 2], 'Done creating bootable media.', stickLines.join('\n'));
  await pages.screenshot('boot-media-stick-done');
}

// What holds the stick's sectors (its image or a device), read by sfdisk,
// blkid, fsck.fat and mtools: one active FAT32 partition holding a sound
// boot image.
function checkStick(s, stick, name) {
  const table = JSON.parse(tool('sfdisk', ['--json', stick])).partitiontable;
  assert.equal(table.label, 'dos');
  assert.equal(table.partitions.length, 1, JSON.stringify(table));
  assert.equal(table.partitions[0].bootable, true);
  const offset = table.partitions[0].start * 512;
  assert.equal(tool('blkid', ['-p', '-O', String(offset), '-s', 'TYPE', '-o', 'value', stick]).trim(), 'vfat');
  const volume = path.join(s.parent, `${name}-volume.img`);
  extractPartition(stick, { start: offset, size: table.partitions[0].size * 512 }, volume);
  checkFat(volume);
  fs.rmSync(volume);
  const listing = tool('mdir', ['-i', `${stick}@@${offset}`, '-b', '::/sources']);
  assert.match(listing, /^::\/sources\/boot\.wim$/m);
  const fromStick = path.join(s.parent, `${name}-boot.wim`);
  tool('mcopy', ['-i', `${stick}@@${offset}`, '::/sources/boot.wim', fromStick]);
  checkBootImage(fromStick);
}

test('boot media: an ISO image on D:, then the stick after its question', async (t) => {
  const started = Date.now();
  const mark = (what) => t.diagnostic(`${what} after ${Date.now() - started} ms`);
  const s = await demoSession(t, { desktop: true });
  mark('the demo');
  const { pages } = s;
  const menu = await pages.mainMenu();
  await pages.screenshot('boot-media-main-menu');
  await menu.click('#tile_bootable_media');
  await until(() => shown(pages, 105), 'the boot media page');
  let frame = await pages.waitFrame(105);
  await pages.textsFilled(frame);

  // Browse for drivers on a machine without the deployment kit offers the
  // kit's page; Yes opens it with the machine's handler.
  await frame.click('#mcp_select_drivers');
  const kit = await pages.box();
  assert.match(kit.text, /Would you like to install the Windows ADK\?$/);
  await kit.answer('Yes');
  await until(() => (s.machineState().shell_actions || []).length > 0, "the kit's page opened");
  assert.deepEqual(s.machineState().shell_actions, [
    { action: 'open', file: 'https://learn.microsoft.com/en-us/windows-hardware/get-started/adk-install' },
  ]);

  // The ISO image: Browse gives D:, the page proposes its name there.
  await frame.click('#mcp_select_iso');
  await pickFolder(pages, 'D:');
  await until(async () => (await frame.inputValue('#iso_image_fp')) !== '', 'the proposed ISO path');
  const isoPath = await frame.inputValue('#iso_image_fp');
  assert.match(isoPath, /^D:\\+ZuvirER_10\.iso$/);
  await pages.screenshot('boot-media-iso-ready');
  await frame.click('#mcp_create');
  const isoLines = await jobEnded(frame);
  assert.ok(isoLines.includes('Download completed'), isoLines.join('\n'));
  // The file as the user chose it, never the host's file behind D:.
  assert.ok(isoLines.includes('Preparing files for boot drive: ' + isoPath), isoLines.join('\n'));
  assert.equal(isoLines[isoLines.length - 2], 'Done creating bootable media.', isoLines.join('\n'));
  await pages.screenshot('boot-media-iso-done');
  mark('the ISO image');

  const iso = s.machine(path.join('volumes', 'd', 'ZuvirER_10.iso'));
  const report = tool('xorriso', ['-indev', iso, '-report_el_torito', 'plain']);
  assert.match(report, /\/boot\/etfsboot\.com/);
  assert.match(report, /\/efi\/microsoft\/boot\/efisys\.bin/);
  const fromIso = path.join(s.parent, 'iso-boot.wim');
  tool('xorriso', ['-osirrox', 'on', '-indev', iso, '-extract', '/sources/boot.wim', fromIso]);
  checkBootImage(fromIso);

  // The stick: the page is done; Done leads home and the tile back here.
  await frame.click('#mcp_done');
  await until(() => shown(pages, 103), 'the main menu again');
  await menu.click('#tile_bootable_media');
  await until(() => shown(pages, 105), 'the boot media page again');
  frame = await pages.waitFrame(105);
  await pages.textsFilled(frame);
  await makeStick(s, frame);
  mark('the stick');
  checkStick(s, s.machine('disk2.img'), 'stick');
  // Nothing of the host: the ISO and the stick are files of the demo.
  assert.ok(fs.statSync(iso).isFile());
});

test('boot media onto a loop device standing for the stick', async (t) => {
  // The page offers sticks of 3 GiB and more.
  const loop = ownLoopDevice(t, 4 * 1024 ** 3);
  if (!loop) return;
  const s = await demoSession(t, { desktop: true, stickDisk: loop.device });
  const { pages } = s;
  const menu = await pages.mainMenu();
  await menu.click('#tile_bootable_media');
  await until(() => shown(pages, 105), 'the boot media page');
  const frame = await pages.waitFrame(105);
  await pages.textsFilled(frame);
  await makeStick(s, frame);
  // The device's own sectors, read through the device.
  checkStick(s, loop.device, 'loop-stick');
  assert.equal(fs.existsSync(s.machine('disk2.img')), false, 'the stick was an image after all');
});
