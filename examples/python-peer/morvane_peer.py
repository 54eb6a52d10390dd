#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""A Morvane peer in plain Python (standard library only), from docs/protocol.md.

    peer = MorvanePeer("127.0.0.1", 7755)
    peer.send("hello", "me", 3)
    name, values = peer.receive()      # ("welcome", ["hello me", 1])

Calls to a MorvaneEndpoint of Morvane 2.2, and calls from it:

    peer.functions["double"] = lambda x: 2 * x   # answered while a call waits
    peer.call("add", 2, 3)             # 5, or raises CallError(code, message)

Python int becomes int (qlonglong beyond 32 bits), float double, bool bool,
str QString, bytes QByteArray, list/tuple QVariantList, dict QVariantMap,
None null (std::nullptr_t) and an aware datetime a QDateTime in UTC. Read
back are those and uint, qulonglong, float, QStringList, QVariantHash, QUrl
(as str), QPointF (as a tuple) and a QDateTime of any spec (naive for local
time and named zones: the sender's wall clock).
"""
import datetime
import socket
import struct
import sys

EPOCH_JULIAN_DAY = 2440588  # 1970-01-01
READERS = {}


class Body:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, fmt):
        values = struct.unpack_from(">" + fmt, self.data, self.pos)
        self.pos += struct.calcsize(">" + fmt)
        return values[0] if len(values) == 1 else values

    def raw(self):
        size = self.take("I")
        if size == 0xFFFFFFFF:
            return None
        self.pos += size
        return self.data[self.pos - size:self.pos]

    def text(self):
        # A null QString (QML's empty string goes out so) reads as "".
        data = self.raw()
        return "" if data is None else data.decode("utf-16-be")

    def variant(self):
        type_id, _null = self.take("IB")
        if type_id not in READERS:
            raise ValueError("type id %d is not read here" % type_id)
        return READERS[type_id](self)


def read_datetime(body):
    day, ms, spec = body.take("qIb")
    offset = body.take("i") if spec == 2 else 0
    zone = body.text() if spec == 3 else None
    when = datetime.datetime(1970, 1, 1) + datetime.timedelta(days=day - EPOCH_JULIAN_DAY, milliseconds=ms)
    if spec == 0 or zone is not None:
        return when  # the sender's wall clock (local time, or the zone named)
    return when.replace(tzinfo=datetime.timezone(datetime.timedelta(seconds=offset)))


READERS.update({
    0: lambda b: None, 51: lambda b: None, 1: lambda b: bool(b.take("B")), 2: lambda b: b.take("i"),
    3: lambda b: b.take("I"), 4: lambda b: b.take("q"), 5: lambda b: b.take("Q"), 6: lambda b: b.take("d"),
    38: lambda b: b.take("d"), 10: Body.text, 12: Body.raw, 16: read_datetime,
    17: lambda b: b.raw().decode(), 26: lambda b: b.take("dd"),
    9: lambda b: [b.variant() for _ in range(b.take("I"))],
    11: lambda b: [b.text() for _ in range(b.take("I"))],
    8: lambda b: dict((b.text(), b.variant()) for _ in range(b.take("I"))),
    28: lambda b: dict((b.text(), b.variant()) for _ in range(b.take("I"))),
})


def sized(data):
    return struct.pack(">I", len(data)) + data


def variant(value):
    if value is None:
        return struct.pack(">IB", 51, 0)
    if isinstance(value, bool):
        return struct.pack(">IB?", 1, 0, value)
    if isinstance(value, int):
        small = -2**31 <= value < 2**31
        return struct.pack(">IBi", 2, 0, value) if small else struct.pack(">IBq", 4, 0, value)
    if isinstance(value, float):
        return struct.pack(">IBd", 6, 0, value)
    if isinstance(value, str):
        return struct.pack(">IB", 10, 0) + sized(value.encode("utf-16-be"))
    if isinstance(value, (bytes, bytearray)):
        return struct.pack(">IB", 12, 0) + sized(bytes(value))
    if isinstance(value, (list, tuple)):
        return struct.pack(">IBI", 9, 0, len(value)) + b"".join(variant(v) for v in value)
    if isinstance(value, dict):
        # Qt writes a map from its last key to its first; readers take any order.
        entries = sorted(value.items(), reverse=True)
        return struct.pack(">IBI", 8, 0, len(value)) + b"".join(
            sized(k.encode("utf-16-be")) + variant(v) for k, v in entries)
    if isinstance(value, datetime.datetime) and value.tzinfo is not None:
        utc = value.astimezone(datetime.timezone.utc).replace(tzinfo=None)
        since = utc - datetime.datetime(1970, 1, 1)
        ms = (since.seconds * 1000) + since.microseconds // 1000
        return struct.pack(">IBqIb", 16, 0, since.days + EPOCH_JULIAN_DAY, ms, 1)
    raise TypeError("cannot send a %s" % type(value).__name__)


def encode(name, *values):
    """The whole frame of one message: little-endian length, then the body."""
    if len(values) > 8:
        raise ValueError("a message carries at most 8 values")
    body = sized(name.encode("utf-8")) + struct.pack(">B", len(values)) + b"".join(variant(v) for v in values)
    return struct.pack("<i", len(body)) + body


def decode(body):
    """The name and the values of one frame body."""
    reader = Body(body)
    name = reader.raw()
    values = [reader.variant() for _ in range(reader.take("B"))]
    return (name or b"").decode("utf-8"), values


class CallError(Exception):
    """A rejected call: code is one of docs/protocol.md's ("unbound", "thrown", ...)."""

    def __init__(self, code, message):
        super().__init__("%s: %s" % (code, message))
        self.code, self.message = code, message


PROTOCOL_VERSION = 1
GREETING_SECONDS = 2  # as long as an endpoint waits for a peer's greeting


class MorvanePeer:
    def __init__(self, host, port, timeout=10):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.timeout = timeout
        self.pending = b""
        self.skipped_empty_frames = 0
        self.functions = {}  # name: what answers a call of that name
        self.features = None  # what the peer said it speaks; None before its first frame
        self.greeted = False
        self.last_call_id = 0

    def send(self, name, *values):
        self.sock.sendall(encode(name, *values))

    def receive(self):
        """The next message; ConnectionError once the other side has closed.

        Skipped as every receiver skips them: empty frames (keep-alives), a
        null name without values, and protocol frames (names starting with
        "@", such as an endpoint's greeting), which this peer does not speak.
        """
        while True:
            name, values = self._receive_any()
            if not name.startswith("@"):
                return name, values

    def _receive_any(self):
        """The next message, protocol frames included."""
        while True:
            body = self._next_body()
            if not body:
                self.skipped_empty_frames += 1
                continue
            name, values = decode(body)
            if not name and not values:
                continue
            return name, values

    def _next_body(self):
        while len(self.pending) < 4 or len(self.pending) < 4 + struct.unpack_from("<i", self.pending)[0]:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the connection was closed")
            self.pending += chunk
        length = struct.unpack_from("<i", self.pending)[0]
        body, self.pending = self.pending[4:4 + length], self.pending[4 + length:]
        return body

    def close(self):
        self.sock.close()

    def call(self, name, *args):
        """Calls the peer's function and returns its result (None for none).

        Calls that the peer makes meanwhile are answered from self.functions.
        Other messages that arrive meanwhile are not kept."""
        if len(args) > 7:
            raise ValueError("a call carries at most 7 values")
        self._greet()
        self.last_call_id += 1
        call_id = self.last_call_id
        self._learn_features()
        if not self.features.get("calls"):
            raise CallError("unsupported", "the peer answers no calls (an element of Morvane 2.0 or 2.1)")
        self.send("@call:" + name, call_id, *args)
        while True:
            message, values = self._receive_any()
            if message.startswith("@call:"):
                self.answer(message[len("@call:"):], values)
            elif message in ("@reply", "@error") and values and values[0] == call_id:
                if message == "@error":
                    raise CallError(*(values[1:3] + ["", ""])[:2])
                return values[1] if len(values) > 1 else None

    def answer(self, name, values):
        """Answers one call of the peer with self.functions[name]."""
        if not values or not isinstance(values[0], int):
            return
        call_id, args = values[0], values[1:]
        function = self.functions.get(name)
        if function is None:
            self.send("@error", call_id, "unbound", "nothing callable is bound to \"%s\"" % name)
            return
        try:
            result = function(*args)
        except Exception as error:  # the caller is told; the peer goes on
            self.send("@error", call_id, "thrown", str(error))
            return
        self.send("@reply", call_id, *([] if result is None else [result]))

    def _greet(self):
        if not self.greeted:
            self.send("@hello", PROTOCOL_VERSION, {"calls": True})
            self.greeted = True

    def _learn_features(self):
        """The peer's first frame is its greeting, or it speaks no calls."""
        if self.features is not None:
            return
        self.sock.settimeout(GREETING_SECONDS)
        try:
            message, values = self._receive_any()
        except socket.timeout:
            message, values = None, []
        finally:
            self.sock.settimeout(self.timeout)
        greeting = message == "@hello" and len(values) > 1 and isinstance(values[1], dict)
        self.features = values[1] if greeting else {}


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: morvane_peer.py HOST:PORT NAME [VALUE...]   (each VALUE a Python literal)")
    import ast
    host, port = sys.argv[1].rsplit(":", 1)
    peer = MorvanePeer(host, int(port))
    peer.send(sys.argv[2], *[ast.literal_eval(v) for v in sys.argv[3:]])
    peer.close()
