// The demo's disks, made fresh at every start with Debian's tools (sgdisk,
// sfdisk, mkfs.fat, mkntfs) and the testbed's imagefiles: the small
// Windows-like disk whose volumes the demo's jobs back up, and the
// simulated machine the tool runs on. Every image is a sparse file inside
// the demo folder; nothing of the host's disks is touched.

import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

const MiB = 1024 * 1024;
const GiB = 1024 * MiB;

export function run(program, args, options = {}) {
  try {
    const input = options.input === undefined ? 'ignore' : 'pipe';
    return execFileSync(program, args, { encoding: 'utf8', stdio: [input, 'pipe', 'pipe'], ...options });
  } catch (error) {
    const stderr = error.stderr ? String(error.stderr).trim() : '';
    throw new Error(`${program} ${args.join(' ')} failed: ${stderr || error.message}`);
  }
}

function sparseFile(file, size) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const fd = fs.openSync(file, 'w');
  fs.ftruncateSync(fd, size);
  fs.closeSync(fd);
}

const kEfiSystem = 'C12A7328-F81F-11D2-BA4B-00A0C93EC93B';
const kBasicData = 'EBD0A0A2-B9E5-4433-87C0-68B6B72699C7';

// A fresh GPT of the partitions ({size, type, title}; no size: the rest of
// the disk), each 1 MiB-aligned after the one before. sfdisk, since sgdisk
// waits a second and more after every write for a kernel re-read that an
// image file never needs.
function gpt(image, list) {
  const lines = list.map((p) => `${p.size ? `size=${p.size / 512}, ` : ''}type=${p.type}, name="${p.title}"`);
  run('sfdisk', ['--quiet', image], { input: `label: gpt\nfirst-lba: 34\n${lines.join('\n')}\n` });
}

// Copies a volume file into the disk image at offset, only the volume's
// data extents (SEEK_DATA, SEEK_HOLE), so that both stay sparse and a
// large, mostly empty volume costs no read of its holes (Node's fs has no
// such seek; Python's os has).
const kCopyExtents = `
import os, sys
src = os.open(sys.argv[1], os.O_RDONLY)
dst = os.open(sys.argv[2], os.O_WRONLY)
base = int(sys.argv[3])
end = os.fstat(src).st_size
pos = 0
while pos < end:
    try:
        pos = os.lseek(src, pos, os.SEEK_DATA)
    except OSError:
        break
    hole = os.lseek(src, pos, os.SEEK_HOLE)
    while pos < hole:
        data = os.pread(src, min(1 << 20, hole - pos), pos)
        if data.count(0) != len(data):
            os.pwrite(dst, data, base + pos)
        pos += len(data)
`;

function writeVolume(disk, offset, volume) {
  run('python3', ['-c', kCopyExtents, volume, disk, String(offset)]);
}

// mkntfs takes its serial number from the clock, so two volumes made in
// one second would share it: each gets a random one, as Windows gives.
function ntfs(file, label, start) {
  run('mkntfs', ['-F', '-Q', '-q', '-L', label, '-s', '512', '-p', String(start / 512), '-H', '255', '-S', '63', file]);
  run('ntfslabel', [`--new-serial=${crypto.randomBytes(8).toString('hex')}`, file, label]);
}

function hostFile(folder, name, text) {
  const file = path.join(folder, name);
  fs.writeFileSync(file, text);
  return file;
}

// The partitions of a GPT or MBR image as sfdisk --json reads them:
// [{start, size, type, uuid}] in bytes.
export function partitions(image) {
  const table = JSON.parse(run('sfdisk', ['--json', image])).partitiontable;
  const sector = table.sectorsize || 512;
  return table.partitions.map((p) => ({ start: p.start * sector, size: p.size * sector, type: p.type, uuid: p.uuid }));
}

// Bulk files of `fill` bytes in the data volume's Bulk folder, in files of
// 64 MiB: the first three fifths random (stored as they are), then zeros,
// then one random mebibyte over and over, the mix a benchmark restores.
// Each random file is made, put and removed in turn, so that the host
// holds one of them at a time beside the image.
const kBulkFile = 64 * MiB;
function putBulk(tools, file, work, fill) {
  const count = Math.floor(fill / kBulkFile);
  const zeros = hostFile(work, 'zeros.bin', Buffer.alloc(kBulkFile));
  const oneMiB = crypto.randomBytes(MiB);
  const repeats = hostFile(work, 'repeats.bin', Buffer.concat(Array(kBulkFile / MiB).fill(oneMiB)));
  const name = (i) => `Bulk/part-${String(i).padStart(4, '0')}.bin`;
  const put = (steps) => run(tools.imagefiles, ['--image', file, '--fs', 'NTFS', ...steps]);
  put(['mkdir', 'Bulk']);
  const random = Math.round((count * 3) / 5);
  const zero = Math.round(count / 5);
  for (let i = 0; i < random; ++i) {
    const part = hostFile(work, 'random.bin', crypto.randomBytes(kBulkFile));
    put(['put', name(i), part]);
    fs.rmSync(part);
  }
  const rest = [];
  for (let i = random; i < count; ++i) rest.push('put', name(i), i < random + zero ? zeros : repeats);
  if (rest.length) put(rest);
}

// The Windows-like source disk: GPT with an EFI system partition (FAT32,
// EFI\Microsoft\Boot), the Windows volume (NTFS, Windows\System32, a
// few files, the management agent's folders with its database) and a data
// volume (NTFS). Each volume's bytes also stay as
// their own file beside the disk (volumes/<name>.img), the reference a
// restore is compared with. dataSize sets the data volume's size (40 MiB
// unless told) and dataFill the bytes of bulk files it holds besides its
// notes (none unless told; see putBulk).
export function makeSourceDisk(folder, tools, { dataSize = 40 * MiB, dataFill = 0 } = {}) {
  const work = path.join(folder, 'work');
  const volumes = path.join(folder, 'volumes');
  fs.mkdirSync(work, { recursive: true });
  fs.mkdirSync(volumes, { recursive: true });
  const image = path.join(folder, 'disk0.img');
  const layout = [
    { name: 'efi', label: 'SYSTEM', fs: 'FAT32', size: 40 * MiB, type: kEfiSystem, title: 'EFI system partition' },
    { name: 'windows', label: 'Windows', fs: 'NTFS', size: 72 * MiB, type: kBasicData, title: 'Basic data partition' },
    { name: 'data', label: 'Data', fs: 'NTFS', size: dataSize, type: kBasicData, title: 'Basic data partition' },
  ];
  sparseFile(image, 2 * MiB + layout.reduce((sum, v) => sum + v.size, 0));
  gpt(image, layout);
  const placed = partitions(image);

  const notes = hostFile(work, 'notes.txt', 'Demo data volume of the restore tool.\r\n');
  const ini = hostFile(work, 'win.ini', '; for 16-bit app support\r\n[fonts]\r\n[extensions]\r\n');
  const bcd = hostFile(work, 'BCD', crypto.randomBytes(8192));
  const efi = hostFile(work, 'bootx64.efi', crypto.randomBytes(64 * 1024));
  // What the management agent keeps on the backed-up machine: a restore
  // leaves its markers in the agent's folder and removes its database.
  const agentConfig = hostFile(work, 'agent.cfg', 'server=agent-app.backup.dxq.test\r\n');
  const database = hostFile(work, 'brennick.db', crypto.randomBytes(4096));
  layout.forEach((v, i) => {
    const file = path.join(volumes, `${v.name}.img`);
    sparseFile(file, v.size);
    const start = placed[i].start;
    if (v.fs === 'FAT32') {
      run('mkfs.fat', ['-F', '32', '-s', '1', '-n', v.label, '-h', String(start / 512), file]);
    } else {
      ntfs(file, v.label, start);
    }
    const steps = {
      efi: [
        'mkdir',
        'EFI/Microsoft/Boot',
        'mkdir',
        'EFI/Boot',
        'put',
        'EFI/Microsoft/Boot/BCD',
        bcd,
        'put',
        'EFI/Boot/bootx64.efi',
        efi,
      ],
      windows: [
        'mkdir',
        'Windows/System32/drivers',
        'mkdir',
        'Windows/System32/config',
        'mkdir',
        'Users/Public',
        'put',
        'Windows/win.ini',
        ini,
        'mkdir',
        'ProgramData/PemvoRMMAgent',
        'mkdir',
        'ProgramData/Brennick',
        'put',
        'ProgramData/PemvoRMMAgent/agent.cfg',
        agentConfig,
        'put',
        'ProgramData/Brennick/brennick.db',
        database,
      ],
      data: ['mkdir', 'Shared', 'put', 'Shared/notes.txt', notes],
    }[v.name];
    run(tools.imagefiles, ['--image', file, '--fs', v.fs, ...steps]);
    if (v.name === 'data' && dataFill > 0) putBulk(tools, file, work, dataFill);
    writeVolume(image, start, file);
    Object.assign(v, { file, offset: start, guid: placed[i].uuid.toLowerCase() });
  });
  fs.rmSync(work, { recursive: true, force: true });
  return { image, volumes: layout };
}

// The simulated machine, in pre-installation mode unless desktop is set
// (boot media is made on a running desktop: the pre-installation layout of
// the main menu offers no such job): disk0 an empty target of targetSize
// (2 GiB unless told); disk1 a fixed disk whose two NTFS partitions are folder-backed
// volumes, C: an offline Windows tree and D: data with a small driver
// package; disk2 a removable 8 GiB stick, MBR with one FAT32 partition.
//
// With targetDisk (a block device the technician named and the guards
// passed), disk0 is that device in place of the empty image; with
// stickDisk, the stick is that device (partitioned and formatted here as
// the image would be). extraDisk ({ device, volumes }) adds disk3, that
// device, with its `volumes` entries (disk 3 implied).
export function makeMachine(
  folder,
  tools,
  { desktop = false, targetSize = 2 * GiB, targetDisk = null, stickDisk = null, extraDisk = null } = {},
) {
  fs.mkdirSync(folder, { recursive: true });
  if (!targetDisk) sparseFile(path.join(folder, 'disk0.img'), targetSize);

  const disk1 = path.join(folder, 'disk1.img');
  sparseFile(disk1, 4 * GiB);
  gpt(disk1, [
    { size: 1536 * MiB, type: kBasicData, title: 'Basic data partition' },
    { type: kBasicData, title: 'Basic data partition' },
  ]);
  const fixed = partitions(disk1);
  const work = path.join(folder, 'work');
  fs.mkdirSync(work, { recursive: true });
  [
    ['Windows', fixed[0]],
    ['Data', fixed[1]],
  ].forEach(([label, p]) => {
    const file = path.join(work, `${label}.img`);
    sparseFile(file, p.size);
    ntfs(file, label, p.start);
    writeVolume(disk1, p.start, file);
  });
  fs.rmSync(work, { recursive: true, force: true });

  const c = path.join(folder, 'volumes', 'c');
  for (const sub of [
    'Windows/System32/drivers',
    'Windows/System32/config',
    'Windows/INF',
    'Users/Public',
    'Program Files',
  ]) {
    fs.mkdirSync(path.join(c, sub), { recursive: true });
  }
  fs.writeFileSync(path.join(c, 'Windows', 'win.ini'), '; for 16-bit app support\r\n[fonts]\r\n');
  const d = path.join(folder, 'volumes', 'd');
  const driver = path.join(d, 'Drivers', 'DemoNet');
  fs.mkdirSync(driver, { recursive: true });
  fs.writeFileSync(
    path.join(driver, 'demonet.inf'),
    '[Version]\r\nSignature="$WINDOWS NT$"\r\nClass=Net\r\nClassGuid={4d36e972-e325-11ce-bfc1-08002be10318}\r\n' +
      'Provider=%Demo%\r\nDriverVer=12/01/2026,1.0.0.0\r\n\r\n[Strings]\r\nDemo="Demo Devices"\r\n',
  );
  fs.writeFileSync(path.join(driver, 'demonet.sys'), crypto.randomBytes(16 * 1024));
  fs.writeFileSync(path.join(driver, 'demonet.cat'), crypto.randomBytes(2 * 1024));

  const stick = stickDisk || path.join(folder, 'disk2.img');
  if (!stickDisk) sparseFile(stick, 8 * GiB);
  run('sfdisk', ['--quiet', stick], { input: 'label: dos\nstart=2048, type=c\n' });
  const [part] = partitions(stick);
  run('mkfs.fat', [
    '-F',
    '32',
    '-n',
    'DEMOSTICK',
    '--offset',
    String(part.start / 512),
    stick,
    String(part.size / 1024),
  ]);

  const state = {
    registry: desktop ? {} : { 'HKEY_LOCAL_MACHINE\\System\\ControlSet001\\Control\\MiniNT': {} },
    disks: [
      targetDisk ? { number: 0, device: targetDisk } : { number: 0, product: 'Demo Target Disk', serial: 'DXQ-DEMO-0' },
      { number: 1, product: 'Demo System Disk', serial: 'DXQ-DEMO-1' },
      {
        number: 2,
        ...(stickDisk ? { device: stickDisk } : {}),
        bus_type: 7,
        removable_media: true,
        removal_policy: 3,
        vendor: 'Kingcat',
        product: 'DataStick 3.0',
        serial: 'DXQ-DEMO-2',
      },
      ...(extraDisk ? [{ number: 3, device: extraDisk.device }] : []),
    ],
    volumes: [
      { disk: 1, offset: fixed[0].start, folder: 'volumes/c', label: 'Windows', mount_paths: ['C:\\'] },
      { disk: 1, offset: fixed[1].start, folder: 'volumes/d', label: 'Data', mount_paths: ['D:\\'] },
      // The stick's FAT32 volume lives in its image; the boot media page
      // offers only sticks with a letter.
      { disk: 2, offset: part.start, mount_paths: ['E:\\'] },
      ...(extraDisk ? extraDisk.volumes.map((v) => ({ disk: 3, ...v })) : []),
    ],
    firmware: { system_uuid: '4C4C4544-0044-5810-8051-C7C04F445851' },
    adapters: [
      {
        name: '{6A1C0F52-3B7D-4E2A-9C11-0D0E0F101112}',
        index: 7,
        description: 'Demo Ethernet Adapter',
        mac: '00:1A:2B:3C:4D:5E',
        dhcp: true,
        dns: ['127.0.0.1'],
        ipv4: '127.0.0.1',
        mask: '255.0.0.0',
        gateway: '127.0.0.1',
      },
    ],
    display: {
      current: { width: 1280, height: 800, frequency: 60 },
      modes: [
        { width: 1280, height: 800, frequency: 60 },
        { width: 1024, height: 768, frequency: 60 },
      ],
    },
  };
  fs.writeFileSync(path.join(folder, 'state.json'), JSON.stringify(state, null, 2) + '\n');
  return { folder, state, c, d, driverFolder: driver };
}
