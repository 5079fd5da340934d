// dxq in each of its fourteen languages, through the whole program against
// the testbed: every page and dialog the demo reaches without running a job
// shows its own language's texts (no English text left where the language
// has its own) and licence documents, no text overflows or is clipped by its
// box, every page's header stands as the main menu's, and each page leaves
// one screenshot per language. The language chosen at run time re-fills an
// open page without reloading it, and a second copy of the tool says that it
// may not run in a box in the user's language.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startApp, chromiumMissing, openPages } from '../../../testbed/app_fixture.mjs';
import { until, untilDisplayed } from '../../../testbed/until.mjs';

const missing = chromiumMissing();
if (missing) {
  console.log('skipped: ' + missing);
  process.exit(77);
}

const here = path.dirname(fileURLToPath(import.meta.url));
const stringsFolder = path.join(here, '..', '..', '..', 'resources', 'strings');
const table = (tag) => JSON.parse(fs.readFileSync(path.join(stringsFolder, tag + '.json'), 'utf8'));
const english = table('en');

// The language dialog's rows: the name, the machine's LANGID, the table,
// and the lang attribute of the licence documents that language shows.
const LANGUAGES = [
  { name: 'en', langid: 1033, table: 'en', licence: 'en' },
  { name: 'da', langid: 1030, table: 'da', licence: 'da' },
  { name: 'nl', langid: 1043, table: 'nl', licence: 'nl' },
  { name: 'fr', langid: 1036, table: 'fr', licence: 'fr' },
  { name: 'fr-CA', langid: 3084, table: 'fr', licence: 'fr-CA' },
  { name: 'de', langid: 1031, table: 'de', licence: 'de' },
  { name: 'it', langid: 1040, table: 'it', licence: 'it' },
  { name: 'nb', langid: 1044, table: 'nb', licence: 'nb' },
  { name: 'pl', langid: 1045, table: 'pl', licence: 'pl' },
  { name: 'pt-BR', langid: 1046, table: 'pt-BR', licence: 'pt' },
  { name: 'ru', langid: 1049, table: 'ru', licence: 'ru' },
  { name: 'es', langid: 1034, table: 'es', licence: 'es' },
  { name: 'sv', langid: 1053, table: 'sv', licence: 'sv' },
  { name: 'ja', langid: 1041, table: 'ja', licence: 'ja' },
];

// DXQ_LANGUAGES (names, comma-separated) runs some of them: CTest runs the
// languages in two halves side by side.
const chosen = process.env.DXQ_LANGUAGES ? process.env.DXQ_LANGUAGES.split(',') : null;
const RUN = LANGUAGES.filter((l) => !chosen || chosen.includes(l.name));
const FIRST_HALF = !chosen || chosen.includes('en');

// English on purpose: the language dialog names every language in English
// whatever the UI language, and the product's name is its own.
const ENGLISH_ON_PURPOSE = new Set([
  '3013',
  '3212',
  '3365',
  '3366',
  '3367',
  '3368',
  '3369',
  '3370',
  '3371',
  '3372',
  '3373',
  '3374',
  '3375',
  '3376',
  '3421',
  '3437',
]);

// The English texts a page of this language must not show: those the
// language says otherwise.
function englishOnly(tag) {
  const own = table(tag);
  const texts = new Set();
  for (const [id, text] of Object.entries(english)) {
    if (ENGLISH_ON_PURPOSE.has(id) || own[id] === undefined || own[id].trim() === text.trim()) continue;
    texts.add(text.trim());
  }
  return [...texts];
}

// A resumable restore of this machine on the backup service, so that the
// main menu offers the resume dialog.
const MiB = 1024 * 1024;
const MACHINE = {
  state: { firmware: { system_uuid: '4C4C4544-0052-5510-804E-B4C04F525531' } },
  disks: [{ number: 0, size: 64 * MiB }],
};
const RESUMABLE = {
  op: 'add_restore_job',
  guid: 'languages-resume',
  machine_uuid: '{4c4c4544-0052-5510-804e-b4c04f525531}',
  restore_type: 'STREAMING',
  status: 'RUNNING',
  state: JSON.stringify({
    actions: [
      {
        action_state: { step: 3 },
        desc: 'FormatDisk',
        id: 'f0f0f0f0-0000-4000-8000-000000000001',
        style: 1,
        target_disk: { disk_number: 0, partitions_count: 0, size: 64 * MiB, style: 2, unallocated_space: 64 * MiB },
        type: 2,
      },
    ],
    execution_info: [],
    job_guid: 'c1c1c1c1-0000-4000-8000-000000000310',
    plan_dest: 'CLOUD',
    plan_guid: 'plan-uid-5',
    plan_id: 5,
    validate: false,
  }),
  plan_id: 5,
  job_id: 50,
};

// What a document shows wrongly: each text that overflows or is clipped by
// the block that holds it, or is cut off by a box further out that hides
// what overflows it (the page's own window included; scrolling areas, which
// the pages mean to have, apart); each option of a closed drop-down whose
// text is wider than the drop-down shows it; and each English text the
// language has its own for.
async function inspect(frame, forbidden) {
  await frame.waitForFunction(() => document.readyState === 'complete' && document.body);
  return frame.evaluate((englishTexts) => {
    const english = new Set(englishTexts);
    const found = { overflow: [], english: [] };
    const name = (e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : e.className ? '.' + e.className : '');
    const shown = (e) => {
      if (e.closest('[hidden]')) return false;
      for (let a = e; a; a = a.parentElement) {
        const style = getComputedStyle(a);
        if (style.display === 'none' || style.visibility === 'hidden' || style.opacity === '0') return false;
      }
      return e.getClientRects().length > 0;
    };
    const checked = new Set();
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent.trim();
      let element = node.parentElement;
      if (!text || !element || ['SCRIPT', 'STYLE', 'OPTION', 'TEXTAREA'].includes(element.tagName)) continue;
      if (!shown(element)) continue;
      if (english.has(text)) found.english.push(name(element) + ': ' + text);
      while (element.parentElement && getComputedStyle(element).display === 'inline') element = element.parentElement;
      if (checked.has(element)) continue;
      checked.add(element);
      const style = getComputedStyle(element);
      if (/auto|scroll/.test(style.overflowX + ' ' + style.overflowY)) continue;
      const wide = element.scrollWidth - element.clientWidth;
      const tall = element.scrollHeight - element.clientHeight;
      if (wide > 1 || tall > 1) {
        found.overflow.push(
          name(element) + ' by ' + wide + 'x' + tall + ': ' + element.textContent.trim().slice(0, 60),
        );
      }
    }

    // Text that lies, wholly or in part, outside a box that clips it.
    const cut = (rect, box) =>
      rect.left < box.left - 1 || rect.top < box.top - 1 || rect.right > box.right + 1 || rect.bottom > box.bottom + 1;
    const window_ = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
    const texts = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = texts.nextNode(); node; node = texts.nextNode()) {
      const element = node.parentElement;
      if (!node.textContent.trim() || !element || ['SCRIPT', 'STYLE', 'OPTION', 'TEXTAREA'].includes(element.tagName))
        continue;
      if (!shown(element)) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      const rect = range.getBoundingClientRect();
      if (rect.width === 0 || rect.height === 0) continue;
      // Up the chain of containing blocks: a box clips only what it contains
      // (a fixed box is contained by the window, an absolute one by its
      // nearest positioned ancestor).
      let clipper = null;
      let position = 'static';
      for (let a = element; a && !clipper; a = a.parentElement) {
        const style = getComputedStyle(a);
        const contains = position !== 'absolute' || style.position !== 'static';
        if (contains && a !== element) {
          if (/auto|scroll/.test(style.overflowX + ' ' + style.overflowY)) break;
          if (style.overflowX + style.overflowY !== 'visiblevisible' && cut(rect, a.getBoundingClientRect()))
            clipper = name(a);
        }
        if (style.position === 'fixed') break;
        if (contains) position = style.position;
      }
      if (!clipper && cut(rect, window_)) clipper = 'the window';
      if (clipper)
        found.overflow.push(name(element) + ' cut off by ' + clipper + ': ' + node.textContent.trim().slice(0, 60));
    }

    // A closed drop-down shows its chosen option on one line beside its
    // arrow: each option must fit there, whichever is chosen.
    const ARROW = 24;
    const canvas = document.createElement('canvas').getContext('2d');
    for (const select of document.querySelectorAll('select')) {
      if (select.multiple || select.size > 1 || !shown(select)) continue;
      const style = getComputedStyle(select);
      canvas.font = style.font;
      const room = select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - ARROW;
      for (const option of select.options) {
        const width = canvas.measureText(option.text.trim()).width;
        if (width > room) {
          found.overflow.push(
            name(select) + ' option by ' + Math.ceil(width - room) + 'px: ' + option.text.trim().slice(0, 60),
          );
        }
      }
    }
    return found;
  }, forbidden);
}

// Checks one document and keeps its screenshot; the problems go into
// problems (all languages are run before the test fails, so one run shows
// everything).
async function look(app, frame, page, language, problems) {
  const found = await inspect(frame, englishOnly(language.table));
  for (const o of found.overflow) problems.push(language.name + ' ' + page + ': overflows: ' + o);
  for (const e of found.english) problems.push(language.name + ' ' + page + ': English: ' + e);
  await app.screenshot(page + '_' + language.name);
}

// The licence document the dialog's frame shows once it is of this kind
// ("product" or "driver-kit", as the document itself says in any
// language): its frame, lang attribute and whether it carries the kit's
// notice that its terms are the kit's own.
async function licenceDocument(dialog, kind) {
  return until(
    async () => {
      const frame = dialog.childFrames()[0];
      if (!frame) return null;
      const shown = await frame
        .evaluate(() => ({
          kind: document.querySelector('meta[name="dxq-licence"]')?.content ?? null,
          lang: document.documentElement.lang,
          notice: document.querySelector('.kit-notice') !== null,
          text: document.body ? document.body.textContent.trim() : '',
        }))
        .catch(() => null);
      return shown && shown.kind === kind && shown.text ? { frame, ...shown } : null;
    },
    'the ' + kind + ' licence document',
  );
}

// Looks at the licence dialog with one of its documents shown.
async function lookAtLicence(app, dialog, kind, page, language, problems) {
  const shown = await licenceDocument(dialog, kind);
  if (shown.lang !== language.licence) {
    problems.push(language.name + ' ' + page + ': the ' + kind + ' licence is in "' + shown.lang + '"');
  }
  if (kind === 'driver-kit' && !shown.notice) {
    problems.push(language.name + ' ' + page + ": the driver kit's licence lacks the kit's notice");
  }
  const found = await inspect(shown.frame, []);
  for (const o of found.overflow) problems.push(language.name + ' ' + page + ' document: overflows: ' + o);
  await look(app, dialog, page, language, problems);
}

// Where the header's controls stand on a page: every full-size page
// carries the same header, whatever its own style sheet does to buttons.
async function headerControls(frame) {
  return frame.evaluate(() =>
    ['header_icon_left_img', 'triplet-cli', 'triplet-net', 'power-opts', 'triplet-help'].map((id) => {
      const box = document.getElementById(id).getBoundingClientRect();
      return id + ' ' + [box.left, box.top, box.width, box.height].map((n) => Math.round(n)).join(',');
    }),
  );
}

const visible = (app, id) => app.page.isVisible('iframe[src="/res/' + id + '"]');

// A workflow page from the main menu. With a resume point of its kind the
// menu first asks (3363), in the language too.
async function showPage(app, menu, opener, id, language, problems) {
  await menu.click(opener);
  const asked = await until(
    async () => {
      if (await visible(app, id)) return 'shown';
      return (await app.noBox()) ? null : 'asked';
    },
    'page ' + id + ' shown',
  );
  if (asked === 'asked') {
    const box = await lookAtBox(app, 'resume_point_box_' + id, language, '3363', problems);
    await box.answer('Yes');
    await until(() => visible(app, id), 'page ' + id + ' shown');
  }
  const frame = await app.waitFrame(id);
  await app.textsFilled(frame);
  return frame;
}

// The problems of a page's header against the main menu's.
async function sameHeader(frame, header, page, language, problems) {
  const here = await headerControls(frame);
  here.forEach((control, i) => {
    if (control !== header[i]) {
      problems.push(language.name + ' ' + page + ': header control at ' + control + ', on the main menu ' + header[i]);
    }
  });
}

async function backHome(app, frame) {
  await frame.click('#header_icon_left_img');
  await until(() => visible(app, 103), 'the main menu again');
}

async function helpItem(frame, id) {
  await frame.click('#triplet-help');
  await frame.waitForSelector('#help_menu:not([hidden])');
  await frame.click('#' + id);
}

// The box over the pages: its text is the language's, its buttons too.
async function lookAtBox(app, page, language, id, problems) {
  const box = await app.box();
  const own = table(language.table);
  if (box.text !== own[id]) problems.push(language.name + ' ' + page + ': box ' + id + ' reads "' + box.text + '"');
  await look(app, app.page.mainFrame(), page, language, problems);
  return box;
}

test('every page and dialog in each of the fourteen languages: its own texts, nothing overflows', async () => {
  const problems = [];
  for (const language of RUN) {
    const app = await startApp({ language: language.langid, machine: MACHINE });
    await app.service({ ...RESUMABLE, token: app.ports.token });
    await app.service({ op: 'set_active_restore_token', machine_uuid: RESUMABLE.machine_uuid, token: app.ports.token });
    try {
      const own = table(language.table);
      const menu = await app.mainMenu();
      const licence = await app.waitFrame(181);
      await app.textsFilled(licence);
      await licence.waitForFunction(() => document.body !== null && document.body.textContent.length > 0);
      // The tool's own licence comes up by itself, the driver kit's on its
      // tab.
      await lookAtLicence(app, licence, 'product', 'licence', language, problems);
      await licence.click('#ms_wdk_eula_item');
      await lookAtLicence(app, licence, 'driver-kit', 'licence_driver_kit', language, problems);
      await licence.check('#accept_eulas_checkbox');
      await until(async () => !(await licence.isDisabled('#eula_agree')), 'Agree enabled');
      await licence.click('#eula_agree');
      await until(() => app.frame(181) === null, 'the licence dialog closed');
      await untilDisplayed(menu, 'resume_dialog_open_btn');
      assert.equal(await menu.textContent('#page_heading'), own['3403'], language.name);
      await look(app, menu, 'main_menu', language, problems);
      const header = await headerControls(menu);
      // Each job's description sits in its tile, under the tile's heading.
      const loose = await menu.evaluate(() =>
        ['cbm_txt', 'ri_txt_desktop', 'dl_txt', 'id_txt'].filter((id) => {
          const text = document.getElementById(id);
          const tile = text.closest('.tile');
          const heading = tile && tile.querySelector('h2');
          if (!heading || !heading.textContent.trim()) return true;
          const [t, h, box] = [text, heading, tile].map((e) => e.getBoundingClientRect());
          return h.bottom > t.top || t.left < box.left || t.right > box.right || t.bottom > box.bottom;
        }),
      );
      for (const id of loose) problems.push(language.name + ' main_menu: ' + id + ' is not in its tile');

      // The small dialogs of the main menu: a confirmation, the language
      // dialog, the network settings (whose empty adapter list ends in a
      // box) and the resume dialog.
      await menu.click('#exit_link');
      const exit = await lookAtBox(app, 'exit_box', language, '3321', problems);
      await exit.answer('No');
      await until(() => app.noBox(), 'the exit box answered');

      await helpItem(menu, 'help_context_language');
      const dialog = await app.waitFrame(183);
      await app.textsFilled(dialog);
      await dialog.waitForSelector('#lang_select_list option[value="1031"]');
      await look(app, dialog, 'language_dialog', language, problems);
      await dialog.click('#lang_select_close');
      await until(() => app.frame(183) === null, 'the language dialog closed');

      await menu.click('#triplet-net');
      const network = await app.waitFrame(187);
      const aborted = await lookAtBox(app, 'network_box', language, '3004', problems);
      await aborted.answer('OK');
      await app.textsFilled(network);
      await look(app, network, 'network_settings', language, problems);
      await network.click('#net_conx_close');
      await until(() => app.frame(187) === null, 'the network dialog closed');

      await menu.click('#resume_dialog_open_btn');
      const resume = await app.waitFrame(195);
      await app.textsFilled(resume);
      await look(app, resume, 'resume_dialog', language, problems);
      await resume.click('#resume_manager_action_reject');
      await until(() => app.frame(195) === null, 'the resume dialog closed');

      // The workflow pages in their first phase.
      const restore = await showPage(app, menu, '#tile_restore', 106, language, problems);
      await look(app, restore, 'restore_page', language, problems);
      await sameHeader(restore, header, 'restore_page', language, problems);
      await backHome(app, restore);
      const download = await showPage(app, menu, '#tile_download', 109, language, problems);
      await look(app, download, 'download_page', language, problems);
      await sameHeader(download, header, 'download_page', language, problems);
      await backHome(app, download);
      const media = await showPage(app, menu, '#tile_bootable_media', 105, language, problems);
      await look(app, media, 'boot_media', language, problems);
      await sameHeader(media, header, 'boot_media', language, problems);
      await backHome(app, media);
      const drivers = await showPage(app, menu, '#tile_drivers', 111, language, problems);
      await look(app, drivers, 'drivers', language, problems);
      await sameHeader(drivers, header, 'drivers', language, problems);
      // The folder picker over the driver page.
      await drivers.click('#dip_select_windows');
      const picker = await app.waitFrame(176);
      await app.textsFilled(picker);
      await look(app, picker, 'folder_picker', language, problems);
      await picker.click('#dp_cancel');
      await until(() => app.frame(176) === null, 'the folder picker closed');
      await backHome(app, drivers);
    } finally {
      assert.equal(await app.stop(), 0, language.name);
    }
  }
  // Every problem, not only those the assertion's message has room for.
  for (const problem of problems) console.log(problem);
  assert.deepEqual(problems, []);
});

test(
  'choosing Polish on the restore page re-fills it without a reload, and English again',
  { skip: !FIRST_HALF },
  async (t) => {
    const app = await startApp();
    t.after(() => app.stop());
    const polish = table('pl');
    const page = await app.openRestorePage('typed-before-the-change');
    // A mark of this document: a reload would lose it.
    await page.evaluate(() => {
      window.dxqSameDocument = true;
    });
    const cases = [
      { langid: '1045', texts: polish },
      { langid: '1033', texts: english },
    ];
    for (const c of cases) {
      await helpItem(page, 'help_context_language');
      const dialog = await app.waitFrame(183);
      await dialog.waitForSelector('#lang_select_list option[value="' + c.langid + '"]');
      await dialog.selectOption('#lang_select_list', c.langid);
      await dialog.click('#lang_select_submit');
      // Native code writes the texts one by one.
      await until(
        async () =>
          (await page.textContent('#page_heading_phase_1')) === c.texts['3245'] &&
          (await page.textContent('#p1_submit')) === c.texts['3014'],
        'the restore page in ' + c.langid,
      );
      await dialog.click('#lang_select_close');
      await until(() => app.frame(183) === null, 'the language dialog closed');
      assert.equal(await page.evaluate(() => window.dxqSameDocument), true, 'the page was not reloaded');
      assert.equal(await page.inputValue('#restore_key'), 'typed-before-the-change');
    }
  },
);

test(
  "a second copy says so in a box in the user's language and ends when it is answered",
  { skip: FIRST_HALF },
  async (t) => {
    const app = await startApp({ language: 1049 });
    t.after(() => app.stop());
    await app.mainMenu();
    // The second copy reads the same settings, but for where its launch URL
    // goes.
    const launchUrlFile = path.join(app.folder, 'second_launch_url');
    const settings = path.join(app.folder, 'second_settings.yaml');
    fs.writeFileSync(
      settings,
      fs
        .readFileSync(path.join(app.folder, 'settings.yaml'), 'utf8')
        .replace(/launch_url_file: .*/, 'launch_url_file: ' + JSON.stringify(launchUrlFile)),
    );
    const copy = spawn(path.join(app.programFolder, 'dxq'), [], {
      env: {
        ...process.env,
        DXQ_SETTINGS: settings,
        DXQ_MACHINE: app.machineFolder,
        TMPDIR: path.join(app.folder, 'tmp'),
      },
      cwd: app.programFolder,
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let errors = '';
    copy.stderr.on('data', (d) => {
      errors += d;
    });
    const ended = new Promise((resolve) => copy.on('exit', (code) => resolve(code)));
    // Its browser and itself go before the first copy's folder does.
    let pages = null;
    const cleanUp = async () => {
      if (pages) await pages.close();
      if (copy.exitCode === null) copy.kill('SIGKILL');
      await ended;
    };
    try {
      const url = await until(() => {
        if (copy.exitCode !== null) throw new Error('the second copy ended first: ' + errors);
        return fs.existsSync(launchUrlFile) && fs.readFileSync(launchUrlFile, 'utf8').trim();
      }, "the second copy's launch URL");
      pages = await openPages({
        launchUrl: url,
        readLaunchUrl: () => null,
        profile: path.join(app.folder, 'second-profile'),
        screenshots: process.env.DXQ_SCREENSHOTS || path.join(app.folder, 'screenshots'),
      });
      const russian = table('ru');
      const box = await pages.box();
      assert.equal(box.text, russian['3396']);
      assert.deepEqual(await box.buttons(), ['OK']);
      assert.equal(await pages.page.textContent('.dxq-box-caption'), russian['3013']);
      assert.match(errors, new RegExp(russian['3396'].replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
      await pages.screenshot('second_copy_ru');
      await box.answer('OK');
      assert.equal(await ended, 1);
    } finally {
      await cleanUp();
    }
  },
);
