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
// control sends one control command to the testbed's backup service, which
// runs the object store (startApp's service, the demo's control).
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
    // Every fault forgotten first, so that a request let go is not held
    // again on its retry; then every held request is answered.
    release: async () => {
      await s3({ op: 'clear_faults' });
      await s3({ op: 'release_stalls' });
    },
  };
}
