// SPDX-License-Identifier: BSD-3-Clause
// Every golden frame of tests/data/frames: decoded, it is the JSON beside
// it; encoded again from what was decoded, it is the same bytes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { decodeFrames, encodeFrame, fromHex, toHex, Typed } from '../morvane.js';

const framesDir = process.env.MORVANE_FRAMES_DIR ?? new URL('../../../tests/data/frames', import.meta.url).pathname;

// The typed JSON of morvane-peer: {"<Qt type>": payload}.
function json(value) {
  if (!(value instanceof Typed)) return value;
  const v = value.value;
  let payload = v;
  if (typeof v === 'bigint') payload = Number(v);
  else if (value.type === 'QVariantList') payload = v.map(json);
  else if (value.type === 'QVariantMap' || value.type === 'QVariantHash')
    payload = Object.fromEntries(Object.entries(v).map(([k, e]) => [k, json(e)]));
  else if (value.type === 'QVariant') payload = json(v);
  return { [value.type]: payload };
}

function goldenFrames(name) {
  return readFileSync(join(framesDir, `${name}.hex`), 'utf8')
    .split('\n')
    .filter((line) => line.trim() && !line.startsWith('#'))
    .map((line) => fromHex(line.replace(/^[<>]\s*/, '')));
}

const names = readdirSync(framesDir).filter((f) => f.endsWith('.hex')).map((f) => f.slice(0, -4)).sort();

test('there are golden frames', () => assert.ok(names.length >= 20, framesDir));

for (const name of names) {
  test(name, () => {
    const expected = readFileSync(join(framesDir, `${name}.json`), 'utf8')
      .split('\n').filter((line) => line.trim()).map((line) => JSON.parse(line));
    const frames = goldenFrames(name);
    assert.equal(frames.length, expected.length, 'one JSON line per frame');
    frames.forEach((bytes, i) => {
      const { frames: decoded, rest } = decodeFrames(bytes);
      assert.equal(decoded.length, 1);
      assert.equal(rest.length, 0);
      const [frame] = decoded;
      assert.equal(frame.name ?? '', expected[i].name, `frame ${i}: name`);
      assert.deepEqual(frame.values.map(json), expected[i].values, `frame ${i}: values`);
      const again = frame.keepAlive ? new Uint8Array(4) : encodeFrame(frame.name, frame.values);
      assert.equal(toHex(again), toHex(bytes), `frame ${i}: encoded again`);
    });
  });
}
