// The page host end to end: Debian's chromium, driven by Playwright, on the
// test pages that ui_page_program_tests serves through the real host. Every test
// starts its own program and its own chromium with a private profile in a
// temporary folder, and ends both.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { PageProgram } from '../../testing/line_program.mjs';
import { boundSteps, until } from '../../../testbed/until.mjs';

const chromiumPath = '/usr/bin/chromium';
if (!fs.existsSync(chromiumPath)) {
  console.log("skipped: the browser tests need Debian's chromium at " + chromiumPath + ' (scripts/setup installs it)');
  process.exit(77);
}
const require = createRequire(path.join(process.env.DXQ_NODE_MODULES, 'playwright-core', 'package.json'));
const { chromium } = require('playwright-core');

// The test page program, one command at a time or several under way.
class Program extends PageProgram {
  constructor() {
    super(process.env.DXQ_TEST_PAGE, [process.env.DXQ_TEST_PAGES]);
  }
  page(name, ...args) {
    return this.send('page', { name, args });
  }
}

async function launch(profile) {
  return chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 1280, height: 800 },
  });
}

// A program with its main test page shown in a fresh chromium.
async function session(t, { rect } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'dxq-profile-'));
  const program = new Program();
  const context = await launch(profile);
  t.after(async () => {
    await context.close();
    try {
      await program.close();
    } finally {
      fs.rmSync(profile, { recursive: true, force: true });
    }
  });
  const url = await program.ready;
  boundSteps(context);
  const page = context.pages()[0] || (await context.newPage());
  const cspReports = [];
  page.on('console', (m) => {
    if (/Content Security Policy/i.test(m.text())) cspReports.push(m.text());
  });
  await page.goto(url);
  await page.waitForURL(new URL('/', url).href);
  await program.send('wait_browser');
  const opened = await program.send('open', rect ? { rect } : {});
  assert.equal(opened.ready, true);
  const frame = () => page.frame({ url: /\/res\/900$/ });
  const frameAgain = async () => {
    await page.waitForSelector('iframe[src="/res/900"]');
    return frameOf(page, /\/res\/900$/);
  };
  await frameAgain();
  await frame().waitForFunction(() => (document.getElementById('heading')?.textContent ?? '{}') !== '{}');
  return { program, context, page, frame, frameAgain, url, cspReports };
}

// The frame of a page once its document is there (the iframe element comes
// before its document).
async function frameOf(page, pattern) {
  let found = null;
  await until(async () => {
    found = page.frame({ url: pattern });
    return found !== null;
  }, 'a frame at ' + pattern);
  return found;
}

async function logUntil(program, entry) {
  let seen = [];
  await until(async () => {
    seen = seen.concat(await program.send('log'));
    return seen.includes(entry);
  }, entry);
  return seen;
}

test('native operations on present and missing elements, script calls and their types', async (t) => {
  const { program, frame } = await session(t);
  const f = frame();
  // The page's own string table came through native code.
  assert.equal(await f.textContent('#heading'), 'Restore');
  assert.equal(await f.textContent('#sub_heading'), 'Progress:');

  assert.equal(await program.page('exists', 'heading'), true);
  assert.equal(await program.page('exists', 'no_such'), false);
  assert.equal(await program.page('set_value', 'name', 'Ann'), true);
  assert.equal(await f.inputValue('#name'), 'Ann');
  assert.equal(await program.page('get_value', 'name'), 'Ann');
  assert.equal(await program.page('get_value', 'no_such'), null);
  assert.equal(await program.page('set_value', 'no_such', 'x'), false);
  assert.equal(await program.page('set_text', 'status', 'a < b & "c"'), true);
  assert.equal(await f.textContent('#status'), 'a < b & "c"');
  assert.equal(await program.page('get_text', 'status'), 'a < b & "c"');
  assert.equal(await program.page('set_html', 'target', '<b id="bold">&#72;i</b>'), true);
  assert.equal(await f.textContent('#bold'), 'Hi');
  assert.equal(await program.page('get_html', 'target'), '<b id="bold">Hi</b>');
  assert.equal(await program.page('get_html', 'no_such'), null);
  assert.equal(await program.page('set_attr', 'go', 'title', 'Start'), true);
  assert.equal(await f.getAttribute('#go', 'title'), 'Start');
  assert.equal(await program.page('get_attr', 'go', 'title'), 'Start');
  assert.equal(await program.page('get_attr', 'go', 'lang'), null);
  assert.equal(await program.page('remove_attr', 'go', 'title'), true);
  assert.equal(await f.getAttribute('#go', 'title'), null);
  // "disabled" counts when the attribute is there, whatever its value.
  assert.equal(await program.page('disabled', 'disabled_button'), true);
  assert.equal(await program.page('disabled', 'off_button'), true);
  assert.equal(await program.page('disabled', 'go'), false);
  assert.equal(await program.page('disabled', 'no_such'), false);
  // Class entries.
  assert.equal(await program.page('add_class', 'tile_two', 'selected'), true);
  assert.equal(await f.getAttribute('#tile_two', 'class'), 'tile selected');
  assert.equal(await program.page('remove_class', 'tile_two', 'tile'), true);
  assert.equal(await f.getAttribute('#tile_two', 'class'), 'selected');
  assert.equal(await program.page('set_style', 'status', 'color', 'rgb(9, 8, 7)'), true);
  assert.equal(await f.$eval('#status', (e) => getComputedStyle(e).color), 'rgb(9, 8, 7)');
  // The drive-letter list: cleared, then rebuilt, first entry selected.
  assert.equal(await program.page('fill_select', 'letters', 'E:', 0, true), true);
  assert.equal(await program.page('fill_select', 'letters', 'F:', 1, false), true);
  assert.deepEqual(await f.$$eval('#letters option', (os) => os.map((o) => [o.text, o.value])), [
    ['E:', '0'],
    ['F:', '1'],
  ]);
  assert.equal(await f.$eval('#letters', (s) => s.selectedIndex), 0);

  // Script calls: text arguments in order, results typed as the script gave them.
  assert.equal(await program.page('call', 'add', '2', '40'), 42);
  assert.deepEqual(await program.page('call', 'echoTypes', 'a', 'b'), ['string:a', 'string:b']);
  assert.deepEqual(await program.page('call', 'returnsObject'), {
    n: 1.5,
    b: true,
    s: 'x',
    none: null,
    list: [1, 'two'],
  });
  assert.equal(await program.page('call', 'returnsNothing'), null);
  assert.equal(await program.page('call', 'later', 'x'), 'later x');
  // A missing function gives false.
  assert.equal(await program.page('call', 'noSuchFunction'), false);
  // A page function calling window.external inside native code's call finishes.
  assert.equal(await program.page('call', 'callsExternalInside'), 'outer saw inner');
  assert.deepEqual(await program.send('log'), ['call nestedProbe ["from inside"]']);

  // The members in one batched exchange each way.
  await f.fill('#name', 'Bea');
  await f.check('#agree');
  assert.deepEqual(await program.send('members', { save: true }), { ok: true, name: 'Bea', agree: true });
  assert.deepEqual(await program.send('members', { save: false, name: 'Cid', agree: false }), { ok: true });
  assert.equal(await f.inputValue('#name'), 'Cid');
  assert.equal(await f.isChecked('#agree'), false);
});

test('element events reach native code once, never when the page stopped them', async (t) => {
  const { program, frame } = await session(t);
  const f = frame();
  await program.send('log');
  await f.click('#go');
  await f.click('#tile_one_label'); // the class entry, reached by bubbling
  await f.click('#stopper_inner'); // the page stops it before the document
  await f.selectOption('#choice', 'b');
  await f.click('#tile_two');
  const seen = await logUntil(program, 'tile tile_two');
  assert.deepEqual(seen, ['click go', 'tile tile_one', 'change choice', 'tile tile_two']);

  // window.external: the dispatch map's methods only, arguments as given.
  assert.deepEqual(await f.evaluate(() => window.external.echo('s', 2, true, null)), ['s', 2, true, null]);
  assert.equal(await f.evaluate(() => typeof window.external.notInTheMap), 'undefined');
  assert.equal(
    await f.evaluate(() =>
      window.external.throws().then(
        () => 'resolved',
        () => 'rejected',
      ),
    ),
    'rejected',
  );
});

test('a second click waits for a pending call; a dialog of a call returns first; a worker waits for its box', async (t) => {
  const { program, page, frame } = await session(t);
  const f = frame();
  await program.send('log');
  await f.click('#slow_go');
  await page.waitForSelector('.dxq-box');
  // The box covers the page, so the second click comes from the page's script.
  await f.dispatchEvent('#go', 'click');
  let seen = await logUntil(program, 'click slow_go begins');
  assert.ok(!seen.includes('click go'));
  await page.click('.dxq-box button');
  seen = await logUntil(program, 'click go');
  assert.deepEqual(
    seen.filter((e) => e !== 'click slow_go begins'),
    ['click slow_go ends', 'click go'],
  );

  // A modal dialog opened inside window.external.openDialog.
  const answer = f.evaluate(() => window.external.openDialog());
  await page.waitForSelector('iframe[src="/res/901"]');
  const dialog = await frameOf(page, /\/res\/901$/);
  // The button is there while the parser still fetches the script that
  // gives it its handler (a slow fetch on a loaded machine): a click before
  // it would do nothing, and the call would never return.
  await dialog.waitForFunction(() => document.readyState === 'complete');
  await dialog.click('#close_dialog');
  assert.equal(await answer, 'dialog 4');
  seen = await logUntil(program, 'call openDialog ends 4');
  assert.deepEqual(seen, ['call openDialog begins', 'call closeDialog', 'call openDialog ends 4']);
  await page.waitForSelector('iframe[src="/res/901"]', { state: 'detached' });

  // A worker's box blocks it until the user answers.
  await program.send('worker_box', { text: 'From a worker' });
  await page.waitForSelector('.dxq-box >> text=From a worker');
  assert.deepEqual(await program.send('log'), []);
  await page.click('.dxq-box button');
  await logUntil(program, 'worker answered 1');
});

test('a silent page times out as a failed call', async (t) => {
  const { program, frame } = await session(t);
  const f = frame();
  await f.evaluate(() => {
    window.neverAnswers = function () {
      window.silentCalled = true;
      return new Promise(() => {});
    };
  });
  const result = program.page('call', 'neverAnswers');
  await f.waitForFunction(() => window.silentCalled === true);
  await program.send('advance', { ms: 9000 });
  // Still waiting at 9 s: the page is served meanwhile.
  assert.equal(await program.page('exists', 'heading'), true);
  await program.send('advance', { ms: 1000 });
  assert.equal(await result, false);
});

test('browser keys and gestures that would act on a page do nothing; editing keys work', async (t) => {
  const { page, frame, context } = await session(t);
  const f = frame();
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  await f.evaluate(() => {
    window.seenKeys = [];
    document.addEventListener('keydown', (e) => {
      if (e.key !== 'Control') window.seenKeys.push([e.key, e.ctrlKey, e.defaultPrevented]);
    });
    window.menus = [];
    document.addEventListener('contextmenu', (e) => window.menus.push(e.defaultPrevented));
    window.stillHere = true;
  });
  await f.focus('#paste_here');
  const blocked = [
    'F5',
    'Control+r',
    'Control+f',
    'Control+p',
    'Control+s',
    'Control+u',
    'Control+o',
    'Control+g',
    'Control+j',
    'Control+h',
    'Control+d',
    'Control+l',
    'Control+=',
    'Control+-',
    'Control+0',
  ];
  for (const key of blocked) await page.keyboard.press(key);
  const seen = await f.evaluate(() => window.seenKeys);
  assert.equal(seen.length, blocked.length);
  for (const [key, , prevented] of seen) assert.equal(prevented, true, key + ' was not cancelled');
  assert.equal(await f.evaluate(() => window.stillHere), true);

  // Editing keys stay: Ctrl+V pastes.
  await f.evaluate(() => navigator.clipboard.writeText('pasted text'));
  await page.keyboard.press('Control+v');
  assert.equal(await f.inputValue('#paste_here'), 'pasted text');
  await page.keyboard.press('Control+a');
  const editing = (await f.evaluate(() => window.seenKeys)).slice(blocked.length);
  assert.deepEqual(
    editing.map(([, , prevented]) => prevented),
    [false, false],
  );

  await f.click('#heading', { button: 'right' });
  assert.deepEqual(await f.evaluate(() => window.menus), [true]);
});

test('a centred popup sits over its parent on a backdrop; Enter and Escape close nothing', async (t) => {
  const { program, page } = await session(t, { rect: [100, 100, 1024, 600] });
  const popup = await program.send('popup', { placement: [0, 20, 1024, 546, true] });
  assert.deepEqual(popup.rect, [100, 147, 1024, 546]);
  const frameElement = await page.waitForSelector('iframe[src="/res/901"]');
  assert.deepEqual(await frameElement.boundingBox(), { x: 100, y: 147, width: 1024, height: 546 });
  const main = await page.$('iframe[src="/res/900"]');
  assert.deepEqual(await main.boundingBox(), { x: 100, y: 100, width: 1024, height: 600 });
  // The backdrop covers the window under the popup and sits between them.
  const layers = await page.evaluate(() => {
    const z = (e) => Number(getComputedStyle(e).zIndex);
    const backdrop = document.querySelector('.dxq-backdrop');
    return {
      main: z(document.querySelector('iframe[src="/res/900"]')),
      backdrop: z(backdrop),
      popup: z(document.querySelector('iframe[src="/res/901"]')),
      covers: backdrop.getBoundingClientRect().width >= innerWidth,
    };
  });
  assert.ok(layers.main < layers.backdrop && layers.backdrop < layers.popup && layers.covers);

  const dialog = await frameOf(page, /\/res\/901$/);
  await dialog.waitForSelector('#close_dialog');
  await dialog.focus('#close_dialog');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Enter'); // activates the focused button, which is the page's own doing
  await page.keyboard.press('Escape');
  assert.equal(await page.$$eval('iframe[src="/res/901"]', (l) => l.length), 1);
});

test('native HTML binds the listed handler and styles, drops injected handlers, and violates no policy', async (t) => {
  const { program, frame, cspReports } = await session(t);
  const f = frame();
  const html =
    '<span id="dragme" onmousedown="dnd_dragObjectRegister(this, setVolumeDragShadow)" ' +
    'style="color: rgb(1, 2, 3); font-weight: 700">drag</span>' +
    '<img id="bad" src="/no-such-image.png" onerror="window.probeInjected = true">' +
    '<a id="link" href="javascript:window.probeInjected = true">link</a>' +
    '<span id="other" onclick="window.probeInjected = true">other</span>';
  assert.equal(await program.page('set_html', 'target', html), true);
  await f.dispatchEvent('#dragme', 'mousedown');
  assert.equal(await f.getAttribute('#dragme', 'data-dragged'), 'with shadow');
  assert.equal(await f.$eval('#dragme', (e) => getComputedStyle(e).color), 'rgb(1, 2, 3)');
  assert.equal(await f.$eval('#dragme', (e) => getComputedStyle(e).fontWeight), '700');
  await f.waitForFunction(() => document.getElementById('bad')?.complete);
  await f.click('#other');
  assert.equal(await f.getAttribute('#bad', 'onerror'), null);
  assert.equal(await f.getAttribute('#link', 'href'), null);
  assert.equal(await f.evaluate(() => window.probeInjected), false);
  assert.deepEqual(cspReports, []);
  assert.equal(await program.send('csp'), 0);
});

test('a reload reattaches the session, re-creates the documents and repaints a running page', async (t) => {
  const { program, page, frame, frameAgain } = await session(t);
  assert.equal(await program.send('status', { text: 'running 42%' }), true);
  await program.send('log');
  await page.reload();
  await (await frameAgain()).waitForFunction(() => document.getElementById('status')?.textContent === 'running 42%');
  assert.equal(await frame().textContent('#heading'), 'Restore');
  await logUntil(program, 'recreated 900');
  assert.equal(await program.page('exists', 'heading'), true);
});

test('a reload while a dialog runs inside a call fills the texts of both documents again', async (t) => {
  const { program, page, frame, frameAgain } = await session(t);
  // The page's call waits in the dialog's loop: its frame is busy.
  frame()
    .evaluate(() => window.external.openDialog())
    .catch(() => 'the document went');
  await logUntil(program, 'call openDialog begins');
  const dialogFrame = () => page.frames().find((f) => /\/res\/901$/.test(f.url()) && !f.isDetached());
  await until(() => dialogFrame(), 'the dialog');
  await page.reload();
  const main = await frameAgain();
  await main.waitForFunction(() => document.getElementById('heading')?.textContent === 'Restore');
  assert.equal(await main.textContent('#sub_heading'), 'Progress:');
  const dialog = await until(() => dialogFrame(), 'the dialog again');
  await dialog.waitForFunction(() => document.readyState === 'complete');
  await dialog.evaluate(() => window.external.closeDialog(4));
  await logUntil(program, 'call openDialog ends 4');
});

test('another browser cannot get in, with or without the used launch code', async (t) => {
  const { url } = await session(t);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'dxq-profile-'));
  const other = await launch(profile);
  t.after(async () => {
    await other.close();
    fs.rmSync(profile, { recursive: true, force: true });
  });
  boundSteps(other);
  const page = other.pages()[0] || (await other.newPage());
  assert.equal((await page.goto(new URL('/', url).href)).status(), 403);
  assert.equal((await page.goto(url)).status(), 403);
  assert.equal((await page.goto(new URL('/res/900', url).href)).status(), 403);
});

test('the German texts, the font and the splash', async (t) => {
  const { program, page, frame } = await session(t);
  const f = frame();
  assert.equal(await program.send('language', { langid: 1031 }), true);
  await f.waitForFunction(() => document.getElementById('heading')?.textContent === 'Wiederherstellen');
  assert.equal(await f.textContent('#sub_heading'), 'Fortschritt:');
  // Once every posted message was served (a command after them comes
  // after them), the page reloaded once.
  await f.waitForFunction(() => window.resizeCount >= 1);
  assert.equal(await program.page('exists', 'heading'), true);
  assert.equal(await f.evaluate(() => window.resizeCount), 1);
  const shots = process.env.DXQ_SCREENSHOTS;
  if (shots) {
    fs.mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, 'test-page-de.png') });
  }

  // The pages' font is the program's resource 150.
  const faces = await f.evaluate(async () => {
    await document.fonts.load('12px "Open Sans"');
    return [...document.fonts].map((face) => [face.family.replace(/"/g, ''), face.status]);
  });
  assert.deepEqual(faces, [['Open Sans', 'loaded']]);
  assert.equal(await f.evaluate(() => document.fonts.check('12px "Open Sans"')), true);

  await program.send('splash', { visible: true });
  await page.waitForSelector('#dxq_splash', { state: 'visible' });
  // Over the windows, not under them.
  assert.equal(await page.evaluate(() => document.elementFromPoint(500, 300).closest('#dxq_splash') !== null), true);
  await program.send('splash', { visible: false });
  await page.waitForSelector('#dxq_splash', { state: 'hidden' });
});
