// The one wait of the browser and whole-program tests: check() is asked
// again every 25 ms until it gives a true value, which is returned. The
// bound is for a loaded machine (several builds share it), not a pause:
// each check that holds ends the wait at once. A wait that runs out fails
// the test, naming what it waited for.
import assert from 'node:assert/strict';

export async function until(check, what, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) assert.fail('timed out waiting for ' + what);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}
