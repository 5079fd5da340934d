// testbed/test_shard.mjs: the shards of a script run each of its tests once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { parseShard } from '../test_shard.mjs';

const shardModule = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'test_shard.mjs');
const NAMES = ['one', 'two', 'three', 'four', 'five', 'six', 'seven'];

// A script of seven tests, one with options, each noting its name in a file.
function writeScript(folder) {
  const script = path.join(folder, 'script.test.mjs');
  const lines = [`import fs from 'node:fs';`, `import { test } from ${JSON.stringify(shardModule)};`];
  for (const [index, name] of NAMES.entries()) {
    const options = index === 3 ? '{ timeout: 60000 }, ' : '';
    lines.push(`test('${name}', ${options}() => fs.appendFileSync(process.env.RAN, '${name}\\n'));`);
  }
  fs.writeFileSync(script, lines.join('\n') + '\n');
  return script;
}

function run(folder, script, shard) {
  const ran = path.join(folder, `ran-${String(shard).replace('/', 'of')}`);
  fs.writeFileSync(ran, '');
  const env = { ...process.env, RAN: ran };
  delete env.DXQ_TEST_SHARD;
  if (shard !== undefined) env.DXQ_TEST_SHARD = shard;
  const result = spawnSync(process.execPath, ['--test-reporter=tap', script], { env, encoding: 'utf8' });
  return {
    status: result.status,
    output: result.stdout + result.stderr,
    ran: fs.readFileSync(ran, 'utf8').split('\n').filter(Boolean),
  };
}

test('the shards of a script run each of its tests once, the others as skipped', (t) => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'dxq-test-shard-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  const script = writeScript(folder);

  assert.deepEqual(run(folder, script).ran, NAMES, 'without a shard, every test');
  const cases = [
    { count: 1, expected: [NAMES] },
    {
      count: 3,
      expected: [
        ['one', 'four', 'seven'],
        ['two', 'five'],
        ['three', 'six'],
      ],
    },
    { count: 9, expected: NAMES.map((name) => [name]).concat([[], []]) },
  ];
  for (const { count, expected } of cases) {
    for (let index = 1; index <= count; ++index) {
      const shard = `${index}/${count}`;
      const { status, output, ran } = run(folder, script, shard);
      assert.equal(status, 0, `shard ${shard}: ${output}`);
      assert.deepEqual(ran, expected[index - 1], `shard ${shard}`);
      const skipped = NAMES.length - ran.length;
      assert.match(output, new RegExp(`# skipped ${skipped}\\b`), `shard ${shard} lists the others as skipped`);
    }
  }
});

test('a shard that is not k/n with 1 <= k <= n is refused', () => {
  const cases = [
    { text: undefined, shard: null },
    { text: '', shard: null },
    { text: '2/3', shard: { index: 2, count: 3 } },
    { text: '3/3', shard: { index: 3, count: 3 } },
    { text: '4/3', error: true },
    { text: '0/3', error: true },
    { text: '1/0', error: true },
    { text: '1', error: true },
    { text: ' 1/2', error: true },
  ];
  for (const c of cases) {
    if (c.error) assert.throws(() => parseShard(c.text), /DXQ_TEST_SHARD/, JSON.stringify(c.text));
    else assert.deepEqual(parseShard(c.text), c.shard, JSON.stringify(c.text));
  }
});
