// The one wait of the browser and whole-program tests: check() is asked
// again every 25 ms until it gives a true value, which is returned. The
// bound is for a loaded machine (several builds share it), not a pause:
// each check that holds ends the wait at once. A wait that runs out fails
// the test, naming what it waited for.
import assert from 'node:assert/strict';

// The same bound for Playwright's own waits (a click waits for its element to
// be enabled, a locator for it to appear): its default of 30 s is a pause too
// short for a loaded machine, and a step that holds still ends the wait at once.
export const STEP_TIMEOUT_MS = 60000;

// Gives a browser context's pages the bound above.
export function boundSteps(context) {
  context.setDefaultTimeout(STEP_TIMEOUT_MS);
  return context;
}

export async function until(check, what, timeoutMs = STEP_TIMEOUT_MS) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) assert.fail('timed out waiting for ' + what);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// Waits in a frame until the element of that id is there and its computed
// display is the one given. A document that was just loaded or reloaded may
// not hold the element yet: that is "not yet", not an error that ends the
// wait (Playwright fails a wait whose check throws).
export async function untilDisplayed(frame, id, display = 'block', options = {}) {
  await frame.waitForFunction(
    ([id, display]) => {
      const element = document.getElementById(id);
      return element !== null && getComputedStyle(element).display === display;
    },
    [id, display],
    options,
  );
}
