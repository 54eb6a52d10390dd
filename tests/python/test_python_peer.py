#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""examples/python-peer against the golden frames and a real element.

    python3 test_python_peer.py ROOT MORVANE_QML_HOST
"""
import datetime
import os
import re
import subprocess
import time
import sys
import unittest

ROOT = os.path.abspath(sys.argv[1])
HOST = sys.argv[2]
sys.path.insert(0, os.path.join(ROOT, "examples", "python-peer"))
import morvane_peer  # noqa: E402

FRAMES = os.path.join(ROOT, "tests", "data", "frames")
UTC = datetime.timezone.utc


def golden(name):
    with open(os.path.join(FRAMES, name + ".hex")) as f:
        return [bytes.fromhex(l.strip().lstrip("<>")) for l in f if l.strip() and not l.startswith("#")]


# What the example writes, byte for byte as an element does.
WRITTEN = {
    "int": ("value", 42), "int-negative": ("value", -7), "double": ("value", 1.5),
    "double-large": ("value", 3000000000.0), "bool": ("value", True), "string": ("value", "h\u00e9"),
    "null": ("value", None), "undefined": ("value",), "three": ("values", 1, "two", 3.5),
    "list": ("value", [1, "a"]), "object": ("value", {"a": True, "k": 1}),
    "nested": ("value", {"list": [[], {}], "n": None}), "bytearray": ("value", b"\x00\x01\xfe\xff"),
    "worked-example": ("abc", 1),
}
# And what it reads besides.
READ = {
    "string-empty": ("value", [""]),
    "date": ("value", [datetime.datetime(2024, 1, 2, 3, 4, 5, 678000)]),
    "url": ("value", ["https://example.org/a%20b?q=1#top"]),
    "point": ("value", [(1.5, -2.0)]),
}


class GoldenFrames(unittest.TestCase):
    def test_writes_the_golden_bytes(self):
        for name, message in WRITTEN.items():
            with self.subTest(name):
                self.assertEqual(morvane_peer.encode(*message).hex(" "), golden(name)[0].hex(" "))

    def test_reads_the_golden_frames(self):
        expected = dict((n, (m[0], list(m[1:]))) for n, m in WRITTEN.items())
        expected.update(READ)
        for name, message in expected.items():
            with self.subTest(name):
                self.assertEqual(morvane_peer.decode(golden(name)[0][4:]), message)

    def test_call_frames_round_trip(self):
        """Each frame of the greeting and of the calls is what the example writes for what it reads."""
        for name in ("hello", "calls"):
            for frame in golden(name):
                name_and_values = morvane_peer.decode(frame[4:])
                with self.subTest(name_and_values[0]):
                    written = morvane_peer.encode(name_and_values[0], *name_and_values[1])
                    self.assertEqual(written.hex(" "), frame.hex(" "))

    def test_refuses_what_it_cannot_send(self):
        self.assertRaises(ValueError, morvane_peer.encode, "m", *range(9))
        self.assertRaises(TypeError, morvane_peer.encode, "m", object())


class WithElement(unittest.TestCase):
    """echo(...) on a server element comes back as echoed(...)."""

    DOCUMENT = os.path.join(ROOT, "tests", "peer", "echo.qml")

    @classmethod
    def setUpClass(cls):
        cls.host = subprocess.Popen([HOST, "--headless", "--port", "0", "--duration", "120000", cls.DOCUMENT],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        for line in cls.host.stdout:
            match = re.search(r"echo: listening on port (\d+)", line)
            if match:
                cls.port = int(match.group(1))
                return
        raise RuntimeError("the echo element did not start")

    @classmethod
    def tearDownClass(cls):
        cls.host.kill()  # only the process started here
        cls.host.wait()

    def test_round_trip(self):
        peer = morvane_peer.MorvanePeer("127.0.0.1", self.port)
        when = datetime.datetime(2024, 1, 2, 3, 4, 5, 678000, tzinfo=UTC)
        cases = [
            ("me", 3, 1.5, True), ([1, "a", None], {"k": [2.5]}), (b"\x00\xff", 3000000000, -1),
            (when,), ("\u00e9\U0001F600",),
        ]
        for values in cases:
            with self.subTest(values):
                peer.send("echo", *values)
                # QML keeps a Date in local time, and sends it back so (TZ is UTC here).
                back = [v.replace(tzinfo=None) if isinstance(v, datetime.datetime) else v for v in values]
                self.assertEqual(peer.receive(), ("echoed", back))
        peer.close()

    def test_call_is_unsupported(self):
        """A 2.0 element never greets: rejected after the greeting time."""
        peer = morvane_peer.MorvanePeer("127.0.0.1", self.port)
        with self.assertRaises(morvane_peer.CallError) as raised:
            peer.call("echo", 1)
        self.assertEqual(raised.exception.code, "unsupported")
        peer.close()


class CallsWithEndpoint(unittest.TestCase):
    """Calls to an endpoint of Morvane 2.2, and from it while a call waits."""

    @classmethod
    def setUpClass(cls):
        cls.host = subprocess.Popen([HOST, "--headless", "--port", "0", "--duration", "120000",
                                     os.path.join(ROOT, "tests", "peer", "callee.qml")],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        for line in cls.host.stdout:
            match = re.search(r"callee: listening on port (\d+)", line)
            if match:
                cls.port = int(match.group(1))
                return
        raise RuntimeError("the callee endpoint did not start")

    @classmethod
    def tearDownClass(cls):
        cls.host.kill()  # only the process started here
        cls.host.wait()

    def test_calls(self):
        peer = morvane_peer.MorvanePeer("127.0.0.1", self.port)
        self.assertEqual(peer.call("add", 2, 3), 5)
        self.assertEqual(peer.call("later", {"k": [1, "a"]}), {"k": [1, "a"]})
        cases = [("fails", ("no",), "thrown", "no"), ("missing", (), "unbound", 'nothing callable is bound to "missing"')]
        for name, args, code, message in cases:
            with self.subTest(name):
                with self.assertRaises(morvane_peer.CallError) as raised:
                    peer.call(name, *args)
                self.assertEqual((raised.exception.code, raised.exception.message), (code, message))
        peer.close()

    def test_called_while_calling(self):
        peer = morvane_peer.MorvanePeer("127.0.0.1", self.port)
        peer.functions["double"] = lambda x: 2 * x
        peer.functions["broken"] = lambda x: 1 / 0
        self.assertEqual(peer.call("askBack", "double", 21), 42)
        with self.assertRaises(morvane_peer.CallError) as raised:
            peer.call("askBack", "broken", 1)
        self.assertEqual((raised.exception.code, raised.exception.message), ("thrown", "division by zero"))
        peer.close()


class WithEndpoint(WithElement):
    """The same round trip with an endpoint that greets and sends keep-alives
    every 20 ms, which the peer skips; an empty string comes back as ""."""

    DOCUMENT = os.path.join(ROOT, "tests", "python", "echo_endpoint.qml")

    def test_call_is_unsupported(self):
        """An endpoint greets and answers calls: this one is answered."""
        peer = morvane_peer.MorvanePeer("127.0.0.1", self.port)
        self.assertIsNone(peer.call("echo", 1))
        peer.close()

    def test_receives_across_keep_alives(self):
        peer = morvane_peer.MorvanePeer("127.0.0.1", self.port)
        time.sleep(0.2)  # a greeting and several keep-alives wait unread
        peer.send("echo", "", "after keep-alives")
        self.assertEqual(peer.receive(), ("echoed", ["", "after keep-alives"]))
        self.assertTrue(peer.skipped_empty_frames > 0, "keep-alives were read")
        peer.close()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
