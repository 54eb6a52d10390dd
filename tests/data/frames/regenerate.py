#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Writes the golden frames from what real elements send.

Each sample is emitted by tests/peer/emitter.qml (a client element) through a
var parameter and caught by `morvane-peer listen --frames`; the exchanges are
caught by `morvane-peer watch --frames` between the headless example pair,
and the greeting is what an endpoint sends first.
Every NAME.hex gets NAME.json beside it: what `morvane-peer --typed decode`
prints for it. worked-example and skipped are written by hand (they are what a
receiver gets, not what an element writes); their .json comes from the same
decode. hello, calls and models are written by hand as well; tests/service/tst_calls and tst_models
play their client side against a real endpoint, which must answer with
their server side byte for byte. Run from anywhere after a build, then review the diff:

    python3 tests/data/frames/regenerate.py build
"""
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))

# name: what the frame means. The order is the order of the files in tests.
SAMPLES = {
    "int": 'value(42): a QML number that is a 32-bit integer travels as int (type id 2)',
    "int-negative": 'value(-7): a negative int, two\'s complement, big-endian',
    "double": 'value(1.5): any other number travels as double (type id 6), IEEE 754, big-endian',
    "double-large": 'value(3000000000): beyond 32 bits, a QML number is a double, not a qlonglong',
    "bool": 'value(true): bool (type id 1), one byte',
    "string": 'value("h\u00e9"): QString (type id 10), byte count then UTF-16 big-endian',
    "string-empty": 'value(""): an empty QML string is sent as a null QString, count FF FF FF FF',
    "null": 'value(null): std::nullptr_t (type id 51), no value bytes',
    "undefined": 'value(undefined): an invalid value ends the values, so the count is 0',
    "three": 'values(1, "two", 3.5): three values in one message',
    "list": 'value([1, "a"]): a JS array travels as QVariantList (type id 9)',
    "object": 'value({"a": true, "k": 1}): a JS object travels as QVariantMap (type id 8), last key first',
    "nested": 'value({"list": [[], {}], "n": null}): containers inside containers',
    "date": 'value(new Date(Date.UTC(2024, 0, 2, 3, 4, 5, 678))) sent with TZ=UTC: QDateTime (type id 16), '
            'Julian day, ms of the day, time spec 0 (local time: the sender\'s wall clock, no offset)',
    "url": 'value(link), link a url property "https://example.org/a%20b?q=1#top": QUrl (type id 17), '
           'its encoded form as a byte array',
    "color": 'value(Qt.rgba(1, 0.5, 0, 0.25)): QColor (type id 67), spec 1 (RGB), then alpha, red, green, '
             'blue and padding as 16-bit numbers',
    "point": 'value(Qt.point(1.5, -2)): QPointF (type id 26), two doubles',
    "size": 'value(Qt.size(640, 480)): QSizeF (type id 22), width and height as doubles',
    "rect": 'value(Qt.rect(10, 20, 300.5, 40)): QRectF (type id 20), x, y, width, height as doubles',
    "vector2d": 'value(Qt.vector2d(1, 2)): QVector2D (type id 82), floats written as doubles',
    "vector3d": 'value(Qt.vector3d(1, 2.5, -3)): QVector3D (type id 83), floats written as doubles',
    "vector4d": 'value(Qt.vector4d(1, 2, 3, 4)): QVector4D (type id 84), floats written as doubles',
    "quaternion": 'value(Qt.quaternion(1, 0, 0.5, 0)): QQuaternion (type id 85), scalar then x, y, z',
    "matrix4x4": 'value(Qt.matrix4x4(1, 0, 0, 10, 0, 1, 0, 20, 0, 0, 1, 30, 0, 0, 0, 1)): QMatrix4x4 '
                 '(type id 81), 16 doubles row by row',
    "bytearray": 'value(new Uint8Array([0, 1, 254, 255]).buffer): an ArrayBuffer travels as QByteArray '
                 '(type id 12)',
}


def spaced(frame):
    """The frame's hex split at its fields: length, name count, name, value count, values."""
    data = bytes.fromhex(frame)
    name_size = int.from_bytes(data[4:8], "big")
    name_size = 0 if name_size == 0xFFFFFFFF else name_size
    parts = [data[0:4], data[4:8], data[8:8 + name_size], data[8 + name_size:9 + name_size]]
    rest = data[9 + name_size:]
    if rest:
        parts += [rest[0:4], rest[4:5], rest[5:]]
    return " ".join(p.hex() for p in parts if p)


def start(args, env=None, merged=False):
    return subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT if merged else subprocess.PIPE, env=env, text=True, bufsize=1)


def wait_for(stream, pattern, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        line = stream.readline()
        if not line:
            break
        match = re.search(pattern, line)
        if match:
            return match
    sys.exit("regenerate: no line matching %r" % pattern)


def typed_json(peer, path):
    return subprocess.run([peer, "--typed", "decode", path], check=True, capture_output=True, text=True).stdout


def write(name, meaning, lines, peer):
    path = os.path.join(HERE, name + ".hex")
    with open(path, "w") as out:
        out.write("# %s\n" % meaning)
        for line in lines:
            out.write(line + "\n")
    with open(os.path.join(HERE, name + ".json"), "w") as out:
        out.write(typed_json(peer, path))


def samples(build, peer, env):
    listener = start([peer, "--frames", "listen", "0"], env)
    port = wait_for(listener.stderr, r"listening on 127\.0\.0\.1:(\d+)").group(1)
    host = start([os.path.join(build, "bin", "morvane-qml-host"), "--port", port, "--duration", "60000",
                  os.path.join(ROOT, "tests", "peer", "emitter.qml")], env)
    try:
        wait_for(listener.stderr, r"client 1 connected")
        for name, meaning in SAMPLES.items():
            listener.stdin.write('emitValue "%s"\n' % name)
            listener.stdin.flush()
            frame = re.search(r'"frame": "([0-9a-f]+)"', listener.stdout.readline()).group(1)
            write(name, meaning, [spaced(frame)], peer)
    finally:
        host.kill()
        listener.kill()


def exchange(build, peer, env):
    """The headless example pair, watched: hello, welcome and three counter updates."""
    server = start([os.path.join(build, "bin", "morvane-qml-host"), "--headless", "--port", "0", "--duration",
                    "30000", os.path.join(ROOT, "examples", "headless", "server.qml")], env, merged=True)
    port = wait_for(server.stdout, r"server: listening on port (\d+)").group(1)
    watch = start([peer, "--frames", "watch", "0", "127.0.0.1:" + port], env)
    relay = wait_for(watch.stderr, r"listening on 127\.0\.0\.1:(\d+)").group(1)
    client = start([os.path.join(build, "bin", "morvane-qml-host"), "--headless", "--port", relay, "--duration",
                    "30000", os.path.join(ROOT, "examples", "headless", "client.qml")], env, merged=True)
    lines = []
    try:
        while len(lines) < 5:
            line = watch.stdout.readline()
            side = re.search(r'"from": "(\w+)"', line).group(1)
            frame = re.search(r'"frame": "([0-9a-f]+)"', line).group(1)
            lines.append(("> " if side == "client" else "< ") + spaced(frame))
    finally:
        for process in (client, watch, server):
            process.kill()
    write("exchange-hello", 'The headless example pair (examples/headless): the client sends hello("client", 42) '
          '(">", client to server); the server answers welcome("hello client", 1) and then updates its counter '
          'property, 1, 2, 3 ("<", server to client)', lines, peer)


def greeting(build, peer, env):
    """The first frame of an endpoint (keepAlive 20) on a new connection."""
    import socket
    host = start([os.path.join(build, "bin", "morvane-qml-host"), "--headless", "--port", "0", "--duration",
                  "30000", os.path.join(ROOT, "tests", "python", "echo_endpoint.qml")], env, merged=True)
    port = int(wait_for(host.stdout, r"echo: listening on port (\d+)").group(1))
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
            data = b""
            while len(data) < 4 or len(data) < 4 + int.from_bytes(data[:4], "little"):
                data += connection.recv(4096)
        frame = data[:4 + int.from_bytes(data[:4], "little")]
    finally:
        host.kill()
    write("greeting", '@hello(1, {"calls": true, "keepAlive": 20}): the greeting an endpoint sends first on every '
          'connection, protocol version 1 and its features: it answers calls, and sends keep-alives every 20 ms',
          [spaced(frame.hex())], peer)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    peer = os.path.join(build, "bin", "morvane-peer")
    # Dates travel as the sender's wall clock: fixed here so that they do not depend on the machine.
    env = dict(os.environ, TZ="UTC", QT_QPA_PLATFORM="offscreen", QT_QUICK_BACKEND="software")
    samples(build, peer, env)
    exchange(build, peer, env)
    greeting(build, peer, env)


if __name__ == "__main__":
    main()
