// SPDX-License-Identifier: BSD-3-Clause
// What a page sends is what a QML program sends: plain values, and the
// typed helpers where a JavaScript number or string is ambiguous.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  decodeFrames, encodeFrame, fromHex, toHex, plain, int, uint, double, float, int64, uint64, string, bytes, typed,
} from '../morvane.js';

const framesDir = process.env.MORVANE_FRAMES_DIR ?? new URL('../../../tests/data/frames', import.meta.url).pathname;
const golden = (name) => readFileSync(join(framesDir, `${name}.hex`), 'utf8')
  .split('\n').filter((l) => l.trim() && !l.startsWith('#')).join('').replace(/\s/g, '');

test('plain values travel as QML sends them', () => {
  const table = [
    ['int', 42], ['int-negative', -7], ['double', 1.5], ['double-large', 3000000000], ['bool', true],
    ['string', 'hé'], ['string-empty', ''], ['null', null], ['undefined', undefined], ['list', [1, 'a']],
    ['object', { a: true, k: 1 }], ['bytearray', new Uint8Array([0, 1, 254, 255])],
    ['bytearray', new Uint8Array([0, 1, 254, 255]).buffer], ['nested', { list: [[], {}], n: null }],
  ];
  for (const [name, value] of table)
    assert.equal(toHex(encodeFrame('value', [value])), golden(name), name);
  assert.equal(toHex(encodeFrame('values', [1, 'two', 3.5])), golden('three'));
  assert.equal(toHex(encodeFrame('abc', [1])), golden('worked-example'));
});

test('typed helpers say what a number or string is', () => {
  const variant = (value) => toHex(encodeFrame('v', [value])).slice(2 * 10); // after the prefix, the name "v" and the count
  const table = [
    [double(2), '00000006' + '00' + '4000000000000000'],
    [int(2.9), '00000002' + '00' + '00000002'],
    [uint(3), '00000003' + '00' + '00000003'],
    [int64(-1), '00000004' + '00' + 'ffffffffffffffff'],
    [int64(2n ** 53n + 1n), '00000004' + '00' + '0020000000000001'],
    [uint64(5), '00000005' + '00' + '0000000000000005'],
    [float(1.5), '00000026' + '00' + '3ff8000000000000'],
    [string(''), '0000000a' + '00' + '00000000'],
    [2n ** 63n, '00000005' + '00' + '8000000000000000'],
    [bytes([]), '0000000c' + '00' + '00000000'],
    [typed('QStringList', ['x', 'y']), '0000000b' + '00' + '00000002' + '000000020078' + '000000020079'],
    [new Date(Date.UTC(2024, 0, 2, 3, 4, 5, 678)), '00000010' + '00' + '0000000000258a98' + '00a88b2e' + '01'],
  ];
  for (const [value, hex] of table) assert.equal(variant(value), hex, JSON.stringify(String(value?.type ?? value)));
});

test('decoded values are plain for the page, 64-bit integers exact', () => {
  const frame = encodeFrame('v', [int64(2n ** 60n + 1n), uint64(2n ** 64n - 1n), 'a', '',
    typed('QPointF', [1.5, -2]), typed('QColor', [1, 0.5, 0, 0.25]), typed('QDateTime', '2024-01-02T03:04:05.678Z')]);
  const [{ name, values }] = decodeFrames(frame).frames;
  assert.equal(name, 'v');
  const [big, ubig, text, empty, point, color, when] = values.map(plain);
  assert.equal(big, 2n ** 60n + 1n);
  assert.equal(ubig, 2n ** 64n - 1n);
  assert.equal(text, 'a');
  assert.equal(empty, '');
  assert.deepEqual(point, { x: 1.5, y: -2 });
  assert.ok(Math.abs(color.g - 0.5) < 1e-4 && color.a > 0.24 && color.a < 0.26);
  assert.equal(when.getTime(), Date.UTC(2024, 0, 2, 3, 4, 5, 678));
});

test('frames are cut from a stream in any pieces', () => {
  const stream = new Uint8Array([...encodeFrame('a', [1]), 0, 0, 0, 0, ...encodeFrame('b', ['x'])]);
  const first = decodeFrames(stream.subarray(0, 10));
  assert.equal(first.frames.length, 0);
  const all = decodeFrames(stream);
  assert.deepEqual(all.frames.map((f) => f.name), ['a', null, 'b']);
  assert.equal(all.frames[1].keepAlive, true);
  assert.equal(all.rest.length, 0);
});

test('what a receiver refuses is refused', () => {
  const bad = [
    ['a length over 16 MiB', '01000001'],
    ['a negative length', 'ffffffff'],
    ['a value without a name', '0e000000000000000100000002000000000001'],
    ['a QEasingCurve', '0c000000000000017601' + '0000001d00' + '00'],
    ['a list that claims more than the body holds', '0f000000000000017601' + '0000000900' + '7fffffff'],
  ];
  for (const [what, hex] of bad) assert.throws(() => decodeFrames(fromHex(hex)), RangeError, what);
  let deep = [];
  for (let i = 0; i < 70; ++i) deep = [deep];
  assert.throws(() => encodeFrame('deep', [deep]), RangeError);
  assert.throws(() => encodeFrame('f', [() => 1]), TypeError);
});
