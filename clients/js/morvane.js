// SPDX-License-Identifier: BSD-3-Clause
// Morvane for web pages and Node: the frame codec and a client that speaks
// to a MorvaneEndpoint over a WebSocket. An ES module without dependencies.

const MaximumFrameSize = 16 * 1024 * 1024;
const MaximumNesting = 64;
const MaximumCallsInFlight = 256;
const GreetingTimeoutMs = 2000;
const HealthyConnectionMs = 5000;
const BatchCapacity = 64 * 1024;

// A value with its Qt type: the payload is what the typed JSON of
// morvane-peer shows ({"int": 42} is new Typed('int', 42)).
export class Typed {
  constructor(type, value) {
    this.type = type;
    this.value = value;
  }
}

export const int = (n) => new Typed('int', n | 0);
export const uint = (n) => new Typed('uint', n >>> 0);
export const double = (n) => new Typed('double', Number(n));
export const float = (n) => new Typed('float', Number(n));
export const int64 = (n) => new Typed('qlonglong', BigInt.asIntN(64, BigInt(n)));
export const uint64 = (n) => new Typed('qulonglong', BigInt.asUintN(64, BigInt(n)));
// A string that stays empty rather than null when it is "".
export const string = (s) => new Typed('QString', String(s));
export const bytes = (b) => new Typed('QByteArray', toHex(toBytes(b)));
export const typed = (type, value) => new Typed(type, value);

const TypeIds = {
  invalid: 0, bool: 1, int: 2, uint: 3, qlonglong: 4, qulonglong: 5, double: 6, QVariantMap: 8,
  QVariantList: 9, QString: 10, QStringList: 11, QByteArray: 12, QDate: 14, QTime: 15, QDateTime: 16,
  QUrl: 17, QRect: 19, QRectF: 20, QSize: 21, QSizeF: 22, QPoint: 25, QPointF: 26, QVariantHash: 28,
  float: 38, QVariant: 41, QByteArrayList: 49, 'std::nullptr_t': 51, QColor: 67, QMatrix4x4: 81,
  QVector2D: 82, QVector3D: 83, QVector4D: 84, QQuaternion: 85,
};
const TypeNames = Object.fromEntries(Object.entries(TypeIds).map(([name, id]) => [id, name]));
const DoubleCounts = { QPointF: 2, QSizeF: 2, QVector2D: 2, QVector3D: 3, QVector4D: 4, QQuaternion: 4,
  QMatrix4x4: 16, QRectF: 4 };

const utf8Encoder = new TextEncoder();
const utf8Decoder = new TextDecoder('utf-8');

function toBytes(b) {
  if (b instanceof Uint8Array) return b;
  if (b instanceof ArrayBuffer) return new Uint8Array(b);
  if (ArrayBuffer.isView(b)) return new Uint8Array(b.buffer, b.byteOffset, b.byteLength);
  if (Array.isArray(b)) return Uint8Array.from(b);
  throw new TypeError('not bytes');
}
export function toHex(b) {
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}
export function fromHex(text) {
  const clean = text.replace(/[^0-9a-fA-F]/g, '');
  const out = new Uint8Array(clean.length >> 1);
  for (let i = 0; i < out.length; ++i) out[i] = parseInt(clean.substr(i * 2, 2), 16);
  return out;
}

// Proleptic Gregorian dates as Qt numbers them, by Julian day.
function julianDay(y, m, d) {
  const a = Math.floor((14 - m) / 12);
  const yy = y + 4800 - a;
  const mm = m + 12 * a - 3;
  return d + Math.floor((153 * mm + 2) / 5) + 365 * yy + Math.floor(yy / 4) - Math.floor(yy / 100) +
    Math.floor(yy / 400) - 32045;
}
function civilDate(jd) {
  const a = jd + 32044;
  const b = Math.floor((4 * a + 3) / 146097);
  const c = a - Math.floor((146097 * b) / 4);
  const d = Math.floor((4 * c + 3) / 1461);
  const e = c - Math.floor((1461 * d) / 4);
  const m = Math.floor((5 * e + 2) / 153);
  return [100 * b + d - 4800 + Math.floor(m / 10), m + 3 - 12 * Math.floor(m / 10),
    e - Math.floor((153 * m + 2) / 5) + 1];
}
const pad = (n, w = 2) => String(n).padStart(w, '0');
function isoDate([y, m, d]) { return `${pad(y, 4)}-${pad(m)}-${pad(d)}`; }
function isoTime(ms) {
  return `${pad(Math.floor(ms / 3600000))}:${pad(Math.floor(ms / 60000) % 60)}:` +
    `${pad(Math.floor(ms / 1000) % 60)}.${pad(ms % 1000, 3)}`;
}
function offsetText(seconds) {
  const sign = seconds < 0 ? '-' : '+';
  const abs = Math.abs(seconds);
  return `${sign}${pad(Math.floor(abs / 3600))}:${pad(Math.floor(abs / 60) % 60)}`;
}
const DateTimePattern = /^(-?\d{4,})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{1,3}))?(Z|[+-]\d\d:\d\d)?$/;

// ---- Reading ----

class Reader {
  constructor(bytes) {
    this.bytes = bytes;
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    this.pos = 0;
  }
  need(n) {
    if (this.pos + n > this.bytes.length) throw new RangeError('frame too short');
  }
  u8() { this.need(1); return this.bytes[this.pos++]; }
  u16() { this.need(2); const v = this.view.getUint16(this.pos); this.pos += 2; return v; }
  i32() { this.need(4); const v = this.view.getInt32(this.pos); this.pos += 4; return v; }
  u32() { this.need(4); const v = this.view.getUint32(this.pos); this.pos += 4; return v; }
  i64() { this.need(8); const v = this.view.getBigInt64(this.pos); this.pos += 8; return v; }
  u64() { this.need(8); const v = this.view.getBigUint64(this.pos); this.pos += 8; return v; }
  f64() { this.need(8); const v = this.view.getFloat64(this.pos); this.pos += 8; return v; }
  raw(n) { this.need(n); const v = this.bytes.subarray(this.pos, this.pos + n); this.pos += n; return v; }
  // A count of elements that each take at least `least` bytes.
  count(least) {
    const n = this.u32();
    if (n * least > this.bytes.length - this.pos) throw new RangeError('count beyond the frame');
    return n;
  }
  byteArray() {
    const n = this.u32();
    return n === 0xffffffff ? null : this.raw(n);
  }
  string() {
    const n = this.u32();
    if (n === 0xffffffff) return null;
    if (n & 1) throw new RangeError('odd string length');
    const units = this.raw(n);
    let s = '';
    for (let i = 0; i < n; i += 2) s += String.fromCharCode((units[i] << 8) | units[i + 1]);
    return s;
  }
}

function readDateTime(r) {
  const jd = r.i64();
  const ms = r.u32();
  const spec = r.u8();
  let suffix = '';
  if (spec === 1) suffix = 'Z';
  else if (spec === 2) suffix = offsetText(r.i32());
  else if (spec === 3) r.byteArray(); // the zone id; its offset is the receiver's to look up
  else if (spec !== 0) throw new RangeError(`refusing the time spec ${spec}`);
  if (jd === -0x8000000000000000n || ms === 0xffffffff) return '';
  return `${isoDate(civilDate(Number(jd)))}T${isoTime(ms)}${suffix}`;
}

function readColor(r) {
  const spec = r.u8();
  const [a, red, green, blue] = [r.u16(), r.u16(), r.u16(), r.u16()];
  r.u16();
  if (spec === 0) return '';
  if (spec !== 1) throw new RangeError(`colour spec ${spec} is not read here`);
  if ([a, red, green, blue].every((c) => c % 257 === 0))
    return '#' + [a, red, green, blue].map((c) => pad((c / 257).toString(16))).join('');
  return [red / 65535, green / 65535, blue / 65535, a / 65535];
}

function readPayload(r, type, depth) {
  if (depth > MaximumNesting) throw new RangeError('nested too deep');
  switch (type) {
    case 'invalid': return null;
    case 'bool': return r.u8() !== 0;
    case 'int': return r.i32();
    case 'uint': return r.u32();
    case 'qlonglong': return r.i64();
    case 'qulonglong': return r.u64();
    case 'double': case 'float': return r.f64();
    case 'QString': return r.string();
    case 'QByteArray': { const b = r.byteArray(); return b === null ? null : toHex(b); }
    case 'QUrl': { const b = r.byteArray(); return b === null ? '' : utf8Decoder.decode(b); }
    case 'std::nullptr_t': return null;
    case 'QVariantList': {
      const n = r.count(5);
      const list = [];
      for (let i = 0; i < n; ++i) list.push(readVariant(r, depth + 1));
      return list;
    }
    case 'QVariantMap': case 'QVariantHash': {
      const n = r.count(9);
      const map = {};
      for (let i = 0; i < n; ++i) {
        const key = r.string() ?? '';
        map[key] = readVariant(r, depth + 1);
      }
      return map;
    }
    case 'QStringList': {
      const n = r.count(4);
      const list = [];
      for (let i = 0; i < n; ++i) list.push(r.string() ?? '');
      return list;
    }
    case 'QByteArrayList': {
      const n = r.count(4);
      const list = [];
      for (let i = 0; i < n; ++i) list.push(toHex(r.byteArray() ?? new Uint8Array()));
      return list;
    }
    case 'QDateTime': return readDateTime(r);
    case 'QDate': { const jd = r.i64(); return jd === -0x8000000000000000n ? '' : isoDate(civilDate(Number(jd))); }
    case 'QTime': { const ms = r.u32(); return ms === 0xffffffff ? '' : isoTime(ms); }
    case 'QColor': return readColor(r);
    case 'QPoint': case 'QSize': return [r.i32(), r.i32()];
    case 'QRect': {
      const [l, t, right, bottom] = [r.i32(), r.i32(), r.i32(), r.i32()];
      return [l, t, right - l + 1, bottom - t + 1];
    }
    case 'QVariant': return readVariant(r, depth + 1);
    default: {
      const n = DoubleCounts[type];
      if (!n) throw new RangeError(`cannot read a ${type}`);
      const values = [];
      for (let i = 0; i < n; ++i) values.push(r.f64());
      return values;
    }
  }
}

function readVariant(r, depth) {
  const id = r.u32();
  r.u8(); // the null flag: the value is there all the same
  const type = TypeNames[id];
  if (!type) throw new RangeError(`refusing a value of type ${id}`);
  return new Typed(type, readPayload(r, type, depth));
}

// One frame's body: { name, values } with typed values; name is null for a
// null name.
export function decodeBody(body) {
  const r = new Reader(body);
  const nameBytes = r.byteArray();
  const name = nameBytes === null ? null : utf8Decoder.decode(nameBytes);
  const count = r.u8();
  const values = [];
  try {
    for (let i = 0; i < count && i < 8; ++i) values.push(readVariant(r, 0));
  } catch (error) {
    // A body too short for its values keeps the ones that could be read.
    if (!(error instanceof RangeError) || error.message !== 'frame too short') throw error;
  }
  if (!name && values.length) throw new RangeError('a value without a name');
  return { name, values };
}

// Cuts whole frames off the front of bytes: { frames, rest }. An empty
// frame (a keep-alive) is { name: null, values: [], keepAlive: true }.
export function decodeFrames(bytes) {
  const frames = [];
  let pos = 0;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  while (bytes.length - pos >= 4) {
    const length = view.getInt32(pos, true);
    if (length < 0 || length > MaximumFrameSize) throw new RangeError('invalid frame length');
    if (bytes.length - pos - 4 < length) break;
    const body = bytes.subarray(pos + 4, pos + 4 + length);
    pos += 4 + length;
    frames.push(length === 0 ? { name: null, values: [], keepAlive: true } : decodeBody(body));
  }
  return { frames, rest: bytes.subarray(pos) };
}

// ---- Writing ----

class Writer {
  constructor() {
    this.buffer = new Uint8Array(256);
    this.view = new DataView(this.buffer.buffer);
    this.pos = 0;
  }
  room(n) {
    if (this.pos + n <= this.buffer.length) return;
    let size = this.buffer.length * 2;
    while (size < this.pos + n) size *= 2;
    const grown = new Uint8Array(size);
    grown.set(this.buffer.subarray(0, this.pos));
    this.buffer = grown;
    this.view = new DataView(grown.buffer);
  }
  u8(v) { this.room(1); this.buffer[this.pos++] = v; }
  u16(v) { this.room(2); this.view.setUint16(this.pos, v); this.pos += 2; }
  i32(v) { this.room(4); this.view.setInt32(this.pos, v); this.pos += 4; }
  u32(v) { this.room(4); this.view.setUint32(this.pos, v); this.pos += 4; }
  i64(v) { this.room(8); this.view.setBigInt64(this.pos, v); this.pos += 8; }
  u64(v) { this.room(8); this.view.setBigUint64(this.pos, v); this.pos += 8; }
  f64(v) { this.room(8); this.view.setFloat64(this.pos, v); this.pos += 8; }
  raw(b) { this.room(b.length); this.buffer.set(b, this.pos); this.pos += b.length; }
  byteArray(b) {
    if (b === null) { this.u32(0xffffffff); return; }
    this.u32(b.length);
    this.raw(b);
  }
  string(s) {
    if (s === null) { this.u32(0xffffffff); return; }
    this.u32(s.length * 2);
    this.room(s.length * 2);
    for (let i = 0; i < s.length; ++i) this.view.setUint16(this.pos + 2 * i, s.charCodeAt(i));
    this.pos += s.length * 2;
  }
  bytes() { return this.buffer.slice(0, this.pos); }
}

// What a plain JavaScript value travels as, the way a QML program sends it.
export function typeOf(value) {
  if (value instanceof Typed) return value;
  if (value === null) return new Typed('std::nullptr_t', null);
  switch (typeof value) {
    case 'boolean': return new Typed('bool', value);
    case 'number':
      return Number.isInteger(value) && value >= -0x80000000 && value <= 0x7fffffff && !Object.is(value, -0)
        ? new Typed('int', value) : new Typed('double', value);
    case 'bigint':
      return value > 0x7fffffffffffffffn ? uint64(value) : int64(value);
    case 'string': return new Typed('QString', value === '' ? null : value);
    default: break;
  }
  if (Array.isArray(value)) return new Typed('QVariantList', value.filter((v) => v !== undefined).map(typeOf));
  if (value instanceof Uint8Array || value instanceof ArrayBuffer) return bytes(value);
  // UTC, which every receiver reads as the same instant.
  if (value instanceof Date) return new Typed('QDateTime', value.toISOString());
  if (typeof value === 'object') {
    const map = {};
    for (const [key, v] of Object.entries(value)) if (v !== undefined) map[key] = typeOf(v);
    return new Typed('QVariantMap', map);
  }
  throw new TypeError(`cannot send a ${typeof value}`);
}

function writeDateTime(w, text) {
  if (text === '') { w.i64(-0x8000000000000000n); w.u32(0xffffffff); w.u8(0); return; }
  const m = DateTimePattern.exec(text);
  if (!m) throw new TypeError(`not an ISO 8601 date and time: ${text}`);
  w.i64(BigInt(julianDay(Number(m[1]), Number(m[2]), Number(m[3]))));
  w.u32(((Number(m[4]) * 60 + Number(m[5])) * 60 + Number(m[6])) * 1000 + Number((m[7] ?? '0').padEnd(3, '0')));
  if (!m[8]) { w.u8(0); return; }
  if (m[8] === 'Z') { w.u8(1); return; }
  const sign = m[8][0] === '-' ? -1 : 1;
  w.u8(2);
  w.i32(sign * (Number(m[8].substr(1, 2)) * 3600 + Number(m[8].substr(4, 2)) * 60));
}

function writeColor(w, value) {
  let components; // alpha, red, green, blue, each 0..65535
  if (value === '') { w.u8(0); components = [65535, 0, 0, 0]; }
  else if (typeof value === 'string') {
    const hex = value.replace('#', '');
    const bytes8 = hex.length === 6 ? 'ff' + hex : hex;
    components = [0, 2, 4, 6].map((i) => parseInt(bytes8.substr(i, 2), 16) * 257);
    w.u8(1);
  } else {
    const [red, green, blue, alpha = 1] = value;
    components = [alpha, red, green, blue].map((c) => Math.round(c * 65535));
    w.u8(1);
  }
  for (const c of components) w.u16(c);
  w.u16(0);
}

function writePayload(w, t, depth) {
  if (depth > MaximumNesting) throw new RangeError('nested too deep');
  const v = t.value;
  switch (t.type) {
    case 'invalid': case 'std::nullptr_t': return;
    case 'bool': w.u8(v ? 1 : 0); return;
    case 'int': w.i32(v); return;
    case 'uint': w.u32(v); return;
    case 'qlonglong': w.i64(BigInt.asIntN(64, BigInt(v))); return;
    case 'qulonglong': w.u64(BigInt.asUintN(64, BigInt(v))); return;
    case 'double': case 'float': w.f64(v); return;
    case 'QString': w.string(v); return;
    case 'QByteArray': w.byteArray(v === null ? null : fromHex(v)); return;
    case 'QUrl': w.byteArray(utf8Encoder.encode(v)); return;
    case 'QVariantList': w.u32(v.length); for (const e of v) writeVariant(w, typeOf(e), depth + 1); return;
    case 'QVariantMap': case 'QVariantHash': {
      // Qt 5 writes a map from its last key to its first.
      const keys = Object.keys(v).sort().reverse();
      w.u32(keys.length);
      for (const key of keys) { w.string(key); writeVariant(w, typeOf(v[key]), depth + 1); }
      return;
    }
    case 'QStringList': w.u32(v.length); for (const s of v) w.string(s); return;
    case 'QByteArrayList': w.u32(v.length); for (const b of v) w.byteArray(fromHex(b)); return;
    case 'QDateTime': writeDateTime(w, v); return;
    case 'QDate': {
      const m = /^(-?\d{4,})-(\d\d)-(\d\d)$/.exec(v);
      w.i64(m ? BigInt(julianDay(Number(m[1]), Number(m[2]), Number(m[3]))) : -0x8000000000000000n);
      return;
    }
    case 'QTime': {
      const m = /^(\d\d):(\d\d):(\d\d)(?:\.(\d{1,3}))?$/.exec(v);
      w.u32(m ? ((Number(m[1]) * 60 + Number(m[2])) * 60 + Number(m[3])) * 1000 +
        Number((m[4] ?? '0').padEnd(3, '0')) : 0xffffffff);
      return;
    }
    case 'QColor': writeColor(w, v); return;
    case 'QPoint': case 'QSize': w.i32(v[0]); w.i32(v[1]); return;
    case 'QRect': w.i32(v[0]); w.i32(v[1]); w.i32(v[0] + v[2] - 1); w.i32(v[1] + v[3] - 1); return;
    case 'QVariant': writeVariant(w, typeOf(v), depth + 1); return;
    default: {
      const n = DoubleCounts[t.type];
      if (!n || v.length !== n) throw new TypeError(`cannot write a ${t.type}`);
      for (const x of v) w.f64(x);
    }
  }
}

function writeVariant(w, t, depth) {
  const id = TypeIds[t.type];
  if (id === undefined) throw new TypeError(`cannot write a ${t.type}`);
  w.u32(id);
  w.u8(t.type === 'invalid' ? 1 : 0);
  writePayload(w, t, depth);
}

// The whole frame of a message, length prefix included. The first undefined
// value ends the values, as it does in QML.
export function encodeFrame(name, values = []) {
  const w = new Writer();
  w.u32(0);
  w.byteArray(name === null ? null : utf8Encoder.encode(name));
  const sent = [];
  for (const v of values) {
    if (v === undefined || sent.length === 8) break;
    sent.push(v);
  }
  w.u8(sent.length);
  for (const v of sent) writeVariant(w, typeOf(v), 0);
  const frame = w.bytes();
  if (frame.length - 4 > MaximumFrameSize) throw new RangeError(`message too large to send: ${name}`);
  new DataView(frame.buffer).setInt32(0, frame.length - 4, true);
  return frame;
}

export const keepAliveFrame = () => new Uint8Array(4);

// ---- Values for the application ----

function julianFromIso(text) {
  const m = DateTimePattern.exec(text);
  if (!m) return null;
  const [y, mo, d, h, mi, s] = m.slice(1, 7).map(Number);
  const ms = Number((m[7] ?? '0').padEnd(3, '0'));
  if (!m[8]) return new Date(y, mo - 1, d, h, mi, s, ms);
  const utc = Date.UTC(y, mo - 1, d, h, mi, s, ms);
  if (m[8] === 'Z') return new Date(utc);
  const sign = m[8][0] === '-' ? -1 : 1;
  return new Date(utc - sign * (Number(m[8].substr(1, 2)) * 60 + Number(m[8].substr(4, 2))) * 60000);
}

// A typed value as a page uses it: numbers, BigInt for 64-bit integers,
// strings, arrays, objects, Uint8Array, Date, and {x, y}-style objects.
export function plain(t) {
  if (!(t instanceof Typed)) return t;
  const v = t.value;
  switch (t.type) {
    case 'invalid': return undefined;
    case 'QString': return v ?? '';
    case 'QByteArray': return fromHex(v ?? '');
    case 'QByteArrayList': return v.map(fromHex);
    case 'QVariantList': return v.map(plain);
    case 'QVariantMap': case 'QVariantHash':
      return Object.fromEntries(Object.entries(v).map(([k, e]) => [k, plain(e)]));
    case 'QVariant': return plain(v);
    case 'QDateTime': return v === '' ? null : julianFromIso(v);
    case 'QColor': {
      if (Array.isArray(v)) return { r: v[0], g: v[1], b: v[2], a: v[3] };
      if (v === '') return null;
      const [a, r, g, b] = [1, 3, 5, 7].map((i) => parseInt(v.substr(i, 2), 16) / 255);
      return { r, g, b, a };
    }
    case 'QPoint': case 'QPointF': case 'QVector2D': return { x: v[0], y: v[1] };
    case 'QSize': case 'QSizeF': return { width: v[0], height: v[1] };
    case 'QRect': case 'QRectF': return { x: v[0], y: v[1], width: v[2], height: v[3] };
    case 'QVector3D': return { x: v[0], y: v[1], z: v[2] };
    case 'QVector4D': return { x: v[0], y: v[1], z: v[2], w: v[3] };
    case 'QQuaternion': return { scalar: v[0], x: v[1], y: v[2], z: v[3] };
    default: return v;
  }
}

// ---- The client ----

export class CallError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

// A peer of a MorvaneEndpoint (Morvane 2.2) that listens with webSockets:
// messages both ways, the properties that the server announces, calls both
// ways, and reconnection with a doubling, jittered wait.
export class MorvaneClient {
  constructor(url, options = {}) {
    this.url = url;
    this.options = {
      reconnect: true, reconnectDelay: 250, maximumReconnectDelay: 30000, callTimeout: 30000, keepAlive: 0,
      WebSocket: globalThis.WebSocket, ...options,
    };
    this.connected = false;
    this.properties = {};
    this.serverFeatures = null;
    this._handlers = new Map();
    this._stateHandlers = [];
    this._socket = null;
    this._closedByUser = false;
    this._delay = this.options.reconnectDelay;
    this._pending = [];
    this._flushQueued = false;
    this._calls = new Map();
    this._lastCallId = 0;
    this._timer = null;
  }

  // Handlers of a message name get its values, plain; the one registered
  // last also answers the server's calls of the name. Returns a remover.
  on(name, fn) {
    if (!this._handlers.has(name)) this._handlers.set(name, []);
    this._handlers.get(name).push(fn);
    return () => {
      const list = this._handlers.get(name) ?? [];
      const i = list.indexOf(fn);
      if (i >= 0) list.splice(i, 1);
    };
  }

  // fn(true) when a connection opens, fn(false) when one closes or an
  // attempt fails (a refused page hears of it so).
  onState(fn) { this._stateHandlers.push(fn); }

  connect() {
    this._closedByUser = false;
    this._open();
    return this;
  }

  close() {
    this._closedByUser = true;
    clearTimeout(this._timer);
    if (this._socket) this._socket.close(1000);
    this._lost();
  }

  // Frames of one turn leave in one binary message.
  send(name, ...values) {
    if (typeof name !== 'string' || !name || name.startsWith('@')) throw new TypeError('not a message name');
    this._queue(encodeFrame(name, values));
  }

  // A property as the server binds it: sent, and kept here at once.
  set(name, value) {
    this.properties[name] = value;
    this.send(name, value);
  }

  call(name, ...args) {
    if (!this.connected) return Promise.reject(new CallError('disconnected', 'not connected'));
    if (this._calls.size >= MaximumCallsInFlight)
      return Promise.reject(new CallError('busy', 'too many calls under way'));
    const id = (this._lastCallId = (this._lastCallId % 0x7fffffff) + 1);
    return new Promise((resolve, reject) => {
      const record = { name, args, resolve, reject, sent: false, timer: null };
      if (this.options.callTimeout > 0)
        record.timer = setTimeout(() => this._settle(id, false, new CallError('timeout', `no answer within ${this.options.callTimeout} ms`), true),
          this.options.callTimeout);
      this._calls.set(id, record);
      this._sendCallWhenGreeted(id);
    });
  }

  _sendCallWhenGreeted(id) {
    const record = this._calls.get(id);
    if (!record || record.sent || this.serverFeatures === null) return;
    if (!this.serverFeatures.calls) {
      this._settle(id, false, new CallError('unsupported', 'the server takes no calls'));
      return;
    }
    record.sent = true;
    try {
      this._queue(encodeFrame(`@call:${record.name}`, [int(id), ...record.args]));
    } catch (error) {
      this._settle(id, false, new CallError('unsendable', error.message));
    }
  }

  _settle(id, ok, value, cancel = false) {
    const record = this._calls.get(id);
    if (!record) return;
    this._calls.delete(id);
    clearTimeout(record.timer);
    if (cancel && record.sent && this.connected) this._queue(encodeFrame('@cancel', [int(id)]));
    if (ok) record.resolve(value);
    else record.reject(value);
  }

  _open() {
    const socket = new this.options.WebSocket(this.url);
    socket.binaryType = 'arraybuffer';
    this._socket = socket;
    this._rest = new Uint8Array(0);
    socket.onopen = () => {
      if (socket !== this._socket) return;
      this._openedAt = Date.now();
      this._greetingTimer = setTimeout(() => this._greeted({}), GreetingTimeoutMs);
      const features = { calls: true };
      if (this.options.keepAlive > 0) features.keepAlive = int(this.options.keepAlive);
      this._queue(encodeFrame('@hello', [1, features]));
      this._setConnected(true);
      this._startKeepAlive();
    };
    socket.onmessage = (event) => {
      if (socket !== this._socket) return;
      this._lastHeard = Date.now();
      if (typeof event.data === 'string') return; // a server sends frames in binary messages only
      this._received(new Uint8Array(event.data));
    };
    socket.onclose = () => {
      if (socket === this._socket) this._lost();
    };
    socket.onerror = () => {};
  }

  _received(bytes) {
    let data = bytes;
    if (this._rest.length) {
      data = new Uint8Array(this._rest.length + bytes.length);
      data.set(this._rest);
      data.set(bytes, this._rest.length);
    }
    let cut;
    try {
      cut = decodeFrames(data);
    } catch (error) {
      this._socket.close(1002, 'invalid data');
      return;
    }
    this._rest = cut.rest.slice();
    for (const frame of cut.frames) {
      if (frame.keepAlive || !frame.name) continue;
      if (frame.name.startsWith('@')) this._protocolFrame(frame);
      else this._deliver(frame.name, frame.values.map(plain));
      if (!this._socket) return;
    }
  }

  _deliver(name, values) {
    if (values.length === 1) this.properties[name] = values[0];
    for (const fn of [...(this._handlers.get(name) ?? [])]) fn(...values);
  }

  _greeted(features) {
    if (this.serverFeatures !== null) return;
    clearTimeout(this._greetingTimer);
    this.serverFeatures = features;
    for (const id of [...this._calls.keys()]) this._sendCallWhenGreeted(id);
  }

  _protocolFrame({ name, values }) {
    const v = values.map(plain);
    if (name === '@hello') {
      this._greeted(v[1] && typeof v[1] === 'object' ? v[1] : {});
      this._serverKeepAlive = Number(v[1]?.keepAlive ?? 0);
    } else if (name === '@reply') {
      this._settle(Number(v[0]), true, v[1]);
    } else if (name === '@error') {
      this._settle(Number(v[0]), false, new CallError(String(v[1] ?? ''), String(v[2] ?? '')));
    } else if (name.startsWith('@call:')) {
      this._answer(name.slice(6), Number(v[0]), v.slice(1));
    }
  }

  async _answer(name, id, args) {
    const list = this._handlers.get(name) ?? [];
    if (!list.length) {
      this._queue(encodeFrame('@error', [int(id), 'unbound', `nothing callable is bound to "${name}"`]));
      return;
    }
    const socket = this._socket;
    let frame;
    try {
      const result = await list[list.length - 1](...args);
      frame = encodeFrame('@reply', result === undefined ? [int(id)] : [int(id), result]);
    } catch (error) {
      frame = error instanceof TypeError && /cannot (send|write)/.test(error.message)
        ? encodeFrame('@error', [int(id), 'unsendable', error.message])
        : encodeFrame('@error', [int(id), 'thrown', String(error?.message ?? error)]);
    }
    if (socket === this._socket && this.connected) this._queue(frame);
  }

  _queue(frame) {
    if (!this._socket || this._socket.readyState !== 1) return;
    this._pending.push(frame);
    this._pendingSize = (this._pendingSize ?? 0) + frame.length;
    if (this._pendingSize >= BatchCapacity) { this._flush(); return; }
    if (this._flushQueued) return;
    this._flushQueued = true;
    queueMicrotask(() => this._flush());
  }

  _flush() {
    this._flushQueued = false;
    const frames = this._pending;
    this._pending = [];
    this._pendingSize = 0;
    if (!frames.length || !this._socket || this._socket.readyState !== 1) return;
    const size = frames.reduce((n, f) => n + f.length, 0);
    const message = new Uint8Array(size);
    let pos = 0;
    for (const f of frames) { message.set(f, pos); pos += f.length; }
    this._socket.send(message);
    this._lastSent = Date.now();
  }

  _startKeepAlive() {
    const interval = this.options.keepAlive;
    this._lastHeard = this._lastSent = Date.now();
    clearInterval(this._keepAliveTimer);
    this._keepAliveTimer = setInterval(() => {
      const now = Date.now();
      const serverInterval = Math.max(this._serverKeepAlive || 0, interval);
      if (this._serverKeepAlive > 0 && now - this._lastHeard > 3 * serverInterval) {
        this._socket?.close(4000, 'the server fell silent');
        this._lost();
        return;
      }
      if (interval > 0 && now - this._lastSent >= interval && this._socket?.readyState === 1) {
        this._socket.send(keepAliveFrame());
        this._lastSent = now;
      }
    }, Math.max(50, Math.min(interval || 1000, this._serverKeepAlive || 1000)));
  }

  _setConnected(connected) {
    this.connected = connected;
    for (const fn of [...this._stateHandlers]) fn(connected);
  }

  _lost() {
    const socket = this._socket;
    if (!socket) return;
    this._socket = null;
    socket.onopen = socket.onmessage = socket.onclose = null;
    clearInterval(this._keepAliveTimer);
    clearTimeout(this._greetingTimer);
    this._pending = [];
    this.serverFeatures = null;
    for (const id of [...this._calls.keys()])
      this._settle(id, false, new CallError('disconnected', 'the connection was lost before the answer'));
    const healthy = this._openedAt && Date.now() - this._openedAt >= HealthyConnectionMs;
    this._openedAt = 0;
    this._setConnected(false);
    if (this._closedByUser || !this.options.reconnect) return;
    if (healthy) this._delay = this.options.reconnectDelay;
    const wait = this._delay * (0.5 + Math.random() / 2);
    this._delay = Math.min(this._delay * 2, this.options.maximumReconnectDelay);
    this._timer = setTimeout(() => { if (!this._closedByUser) this._open(); }, wait);
  }
}
