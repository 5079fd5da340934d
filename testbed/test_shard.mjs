// node:test's test(), for the whole-program scripts that CTest runs in
// shards side by side (dxq_app_browser_test's SHARDS): with DXQ_TEST_SHARD
// set to "k/n", the script's top-level tests are dealt out in the order they
// are declared, the first to shard 1, the second to shard 2 and so on, and
// only the k-th shard's run; the others are listed as skipped, naming the
// shard that runs them. So the n shards run every test exactly once, also
// a test added later, and without DXQ_TEST_SHARD the script runs them all.
import { test as nodeTest } from 'node:test';

// The shard "k/n" of the environment's text, or null for all of them.
export function parseShard(text) {
  if (text === undefined || text === '') return null;
  const match = /^([1-9][0-9]*)\/([1-9][0-9]*)$/.exec(text);
  if (!match || Number(match[1]) > Number(match[2])) {
    throw new Error(`DXQ_TEST_SHARD is "${text}", not k/n with 1 <= k <= n`);
  }
  return { index: Number(match[1]), count: Number(match[2]) };
}

const shard = parseShard(process.env.DXQ_TEST_SHARD);
let declared = 0;

// test(name, [options,] fn), as node:test's.
export function test(name, ...rest) {
  const own = (declared++ % (shard ? shard.count : 1)) + 1;
  if (!shard || own === shard.index) return nodeTest(name, ...rest);
  const fn = rest.pop();
  const options = rest[0] ?? {};
  return nodeTest(name, { ...options, skip: `runs in shard ${own}/${shard.count}` }, fn);
}
