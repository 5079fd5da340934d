// The testbed object store's faults as the whole-program tests use them to
// hold a run part way: block requests held (stalled) until the test lets
// them go, so that a stop, a kill or a screenshot meets the run mid-volume
// or mid-file. A held request gets no answer at all, so the tool sees a
// slow store, not a failing one.
//
//   const store = objectStoreFaults((command) => app.service(command));  // or demo.control
//   await store.holdBlocks(`${prefix}/blocks/`, 2);  // two pass, every later one waits
//   await store.holdKeys([key, ...]);                // these objects wait, whenever asked
//   await store.release();                           // no fault any more, the held ones answered
//
//   for (const outage of STORE_OUTAGES) ...      // the store failing, reset, stopped (below)
//   await storeWaitShown(page); await storeAnswerShown(page, () => outage.end(store));
//
// control sends one control command to the testbed's backup service, which
// runs the object store (startApp's service, the demo's control).
import { until } from './until.mjs';

export function objectStoreFaults(control) {
  const s3 = (command) => control({ op: 's3', command });
  return {
    s3,
    // GetObject under the key prefix: the first `passed` requests are
    // answered, every later one waits until release().
    holdBlocks: (keyPrefix, passed = 0) =>
      s3({
        op: 'inject',
        fault: { match: { operation: 'GetObject', key_prefix: keyPrefix }, skip: passed, count: -1, stall: true },
      }),
    // GetObject of each of these keys waits until release(), however often
    // it is asked for.
    holdKeys: (keys) =>
      s3({
        op: 'inject',
        faults: keys.map((key) => ({ match: { operation: 'GetObject', key }, count: -1, stall: true })),
      }),
    // GetObject under the key prefix: the first `passed` requests are
    // answered, every later one gets the fault's action (faults.mjs).
    failBlocks: (keyPrefix, passed, action) =>
      s3({
        op: 'inject',
        fault: { match: { operation: 'GetObject', key_prefix: keyPrefix }, skip: passed, count: -1, ...action },
      }),
    // Every fault forgotten first, so that a request let go is not held
    // again on its retry; then every held request is answered.
    release: async () => {
      await s3({ op: 'clear_faults' });
      await s3({ op: 'release_stalls' });
    },
  };
}

// The ways the store goes away part way through a run, for the cases that
// show what a page says meanwhile: error replies, every connection reset
// before its reply, and the store stopped (its port refuses connections,
// the open ones end). Each takes objectStoreFaults(...) and the blocks' key
// prefix: begin before the run (the first `passed` block requests are
// answered), then once the run is under way, end lets the store answer
// again. name reads after "an object store that".
export const STORE_OUTAGES = [
  {
    name: 'answers with errors',
    tag: 'failing',
    begin: (store, keyPrefix, passed) => store.failBlocks(keyPrefix, passed, { error: 'InternalError' }),
    underway: async () => {},
    end: (store) => store.s3({ op: 'clear_faults' }),
  },
  {
    name: 'resets every connection',
    tag: 'resetting',
    begin: (store, keyPrefix, passed) => store.failBlocks(keyPrefix, passed, { reset: true }),
    underway: async () => {},
    end: (store) => store.s3({ op: 'clear_faults' }),
  },
  {
    name: 'stops',
    tag: 'stopped',
    // The next block request is held until the store stops, which ends it.
    begin: (store, keyPrefix, passed) => store.holdBlocks(keyPrefix, passed),
    underway: async (store) => {
      await until(async () => (await store.s3({ op: 'stalled' })).count > 0, 'a block request held');
      await store.s3({ op: 'stop_listening' });
      await store.s3({ op: 'clear_faults' });
    },
    end: (store) => store.s3({ op: 'listen_again' }),
  },
];

// What a running page (restore or download) shows of an outage, in its
// notification area.
const STORE_WAIT = /^Waiting for the object store, retrying in \d+ s$/;
const STORE_ANSWERS = 'The object store answers again; the run goes on.';

// Resolves to the wait's text once the page says that the run waits for
// the store.
export function storeWaitShown(page) {
  return until(async () => {
    const text = (await page.textContent('#global_notification_area')).trim();
    return STORE_WAIT.test(text) && text;
  }, 'the wait for the store shown');
}

// Resolves once the wait's text differs from `shown` (the one
// storeWaitShown gave): the page counts the seconds down while nothing
// else repaints it.
export function storeWaitRepainted(page, shown) {
  return until(async () => {
    const text = (await page.textContent('#global_notification_area')).trim();
    return STORE_WAIT.test(text) && text !== shown;
  }, 'the wait for the store repainted');
}

// Runs end (which lets the store answer again) and waits until the page
// said so. Every text the area shows from before end on is recorded, so
// that a notice the run's next one soon replaces is seen too.
export async function storeAnswerShown(page, end) {
  await page.evaluate(() => {
    const area = document.getElementById('global_notification_area');
    window.shownNotices = [area.textContent.trim()];
    new MutationObserver(() => window.shownNotices.push(area.textContent.trim())).observe(area, {
      childList: true,
      characterData: true,
      subtree: true,
    });
  });
  await end();
  await until(
    async () => (await page.evaluate(() => window.shownNotices)).includes(STORE_ANSWERS),
    'the store answering again shown',
  );
}
