#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""The Wireshark dissector on captures built from the golden frames.

Each capture is made with text2pcap and read by tshark with
tools/wireshark/morvane.lua. The frames go one per segment, all in one
segment, split over two and three segments, and on a port other than the
preference's, where only the heuristic finds them; every time tshark must show
the names, counts and value types of the golden .json files, in order, with
no malformed packet. Exits 77 (CTest's skip code here) when tshark or
text2pcap is missing or tshark will not run Lua.

    python3 test_dissector.py ROOT [WORKDIR]
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
CLIENT, SERVER = ("127.0.0.1", 40001), ("127.0.0.2", 7755)


passed = []


def ok(what):
    passed.append(what)
    print("ok: " + what)


def skip(why):
    print("SKIP: " + why)
    sys.exit(SKIP)


def fail(why):
    print("FAIL: " + why)
    sys.exit(1)


def read_golden(directory, name):
    """The frames of NAME.hex with their direction, and the typed lines of NAME.json."""
    frames = []
    with open(os.path.join(directory, name + ".hex")) as hex_file:
        for line in hex_file:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            side = ">"
            if line[0] in "<>":
                side, line = line[0], line[1:]
            frames.append((side, bytes.fromhex(line)))
    with open(os.path.join(directory, name + ".json")) as json_file:
        expected = [json.loads(line) for line in json_file if line.strip()]
    return frames, expected


def expectation(message):
    types = [next(iter(value)) for value in message["values"] if value is not None]
    return message["name"], len(message["values"]), types


def text2pcap(segments, path, port):
    """segments: (side, bytes); ">" is the client's direction (text2pcap's inbound)."""
    text = []
    for side, data in segments:
        text.append("I" if side == ">" else "O")
        for offset in range(0, len(data), 16):
            chunk = data[offset:offset + 16]
            text.append("%06x %s" % (offset, " ".join("%02x" % b for b in chunk)))
    source = path + ".txt"
    with open(source, "w") as out:
        out.write("\n".join(text) + "\n")
    subprocess.run(["text2pcap", "-q", "-D", "-4", "%s,%s" % (CLIENT[0], SERVER[0]),
                    "-T", "%d,%d" % (CLIENT[1], port), source, path], check=True, capture_output=True)


def tshark(lua, capture, *arguments):
    command = ["tshark", "-n", "-X", "lua_script:" + lua, "-r", capture] + list(arguments)
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        fail("tshark failed: %s\n%s" % (" ".join(command), result.stderr))
    if "Dissector bug" in result.stdout + result.stderr or "Lua: Error" in result.stderr:
        fail("tshark reports an error:\n" + result.stdout + result.stderr)
    return result.stdout


def dissected(lua, capture):
    """(name, count, [top-level types]) per frame, in order, from tshark's fields."""
    out = tshark(lua, capture, "-Y", "morvane", "-T", "fields", "-E", "occurrence=a", "-E", "aggregator=|",
                 "-E", "separator=/t", "-e", "morvane.name", "-e", "morvane.count", "-e", "morvane.arg_type")
    seen = []
    for line in out.splitlines():
        names, counts, types = (line.split("\t") + ["", "", ""])[:3]
        types = types.split("|") if types else []
        for name, count in zip(names.split("|"), counts.split("|")):
            count = int(count)
            # A value past the eighth is neither shown nor dispatched; none here has more.
            seen.append((name, count, types[:count]))
            types = types[count:]
    return seen


def check(lua, workdir, label, segments, expected, port=SERVER[1]):
    capture = os.path.join(workdir, label + ".pcap")
    text2pcap(segments, capture, port)
    seen = dissected(lua, capture)
    if seen != expected:
        fail("%s: tshark shows\n  %s\nexpected\n  %s" % (label, seen, expected))
    bad = tshark(lua, capture, "-Y", "_ws.malformed or morvane.short or morvane.oversized or morvane.unknown "
                                     "or morvane.refused or morvane.invalid or tcp.analysis.flags")
    if bad.strip():
        fail("%s: packets with problems:\n%s" % (label, bad))
    # A Lua error is only an expert note inside the packet tree.
    tree = tshark(lua, capture, "-V")
    if "Lua Error" in tree:
        fail("%s: the dissector fails:\n%s" % (label, "\n".join(l for l in tree.splitlines() if "Lua Error" in l)))
    ok("%s (%d frames in %d segments)" % (label, len(expected), len(segments)))


def cut(data, pieces):
    step = max(1, len(data) // pieces)
    parts = [data[i * step:(i + 1) * step] for i in range(pieces - 1)]
    return parts + [data[(pieces - 1) * step:]]


def main():
    root = os.path.abspath(sys.argv[1])
    for program in ("tshark", "text2pcap"):
        if not shutil.which(program):
            skip("%s is not installed (Debian: tshark, wireshark-common; tools/install-deps installs them)"
                 % program)
    lua = os.path.join(root, "tools", "wireshark", "morvane.lua")
    directory = os.path.join(root, "tests", "data", "frames")
    workdir = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="morvane-dissector-")
    os.makedirs(workdir, exist_ok=True)
    # tshark does not list Lua protocols with -G; a filter on one fails when it is not loaded.
    probe = os.path.join(workdir, "probe.pcap")
    text2pcap(read_golden(directory, "worked-example")[0], probe, SERVER[1])
    loaded = subprocess.run(["tshark", "-n", "-X", "lua_script:" + lua, "-r", probe, "-Y", "morvane"],
                            capture_output=True, text=True)
    if loaded.returncode != 0:
        skip("tshark does not run Lua dissectors here (built without Lua, or Lua disabled for this user): "
             + loaded.stderr.strip().splitlines()[-1] if loaded.stderr.strip() else "")

    names = sorted(f[:-4] for f in os.listdir(directory) if f.endswith(".hex"))
    frames, expected = [], []
    for name in names:
        f, e = read_golden(directory, name)
        if len(f) != len(e):
            fail("%s: %d frames but %d lines of JSON" % (name, len(f), len(e)))
        frames += f
        expected += [expectation(m) for m in e]

    check(lua, workdir, "one-frame-per-segment", frames, expected)
    client = [f for f in frames if f[0] == ">"]
    server = [f for f in frames if f[0] == "<"]
    client_expected = [e for f, e in zip(frames, expected) if f[0] == ">"]
    server_expected = [e for f, e in zip(frames, expected) if f[0] == "<"]
    merged = [(">", b"".join(d for _, d in client)), ("<", b"".join(d for _, d in server))]
    check(lua, workdir, "all-frames-in-one-segment", merged, client_expected + server_expected)
    halves = [(s, p) for s, d in client for p in cut(d, 2)]
    check(lua, workdir, "each-frame-in-two-segments", halves, client_expected)
    # Three segments that cut across frame boundaries: the end of one frame
    # and the start of the next share a segment.
    stream = b"".join(d for _, d in client)
    check(lua, workdir, "stream-in-three-segments", [(">", p) for p in cut(stream, 3)], client_expected)
    check(lua, workdir, "heuristic-on-another-port", frames, expected, port=40123)

    # Frames a receiver refuses are flagged, not passed silently.
    capture = os.path.join(workdir, "refused.pcap")
    text2pcap([(">", bytes.fromhex("0f000000 00000001 6d 01 0000001d 00 00000000")),
               (">", bytes.fromhex("01000001"))], capture, SERVER[1])
    flagged = tshark(lua, capture, "-Y", "morvane.refused or morvane.oversized", "-T", "fields", "-e",
                     "frame.number")
    if flagged.split() != ["1", "2"]:
        fail("refused: the refused type and the oversized length are not flagged: %r" % flagged)
    ok("refused types and oversized lengths are flagged")

    # What a user reads in the packet list for the worked example.
    capture = os.path.join(workdir, "summary.pcap")
    f, _ = read_golden(directory, "worked-example")
    text2pcap(f, capture, SERVER[1])
    summary = tshark(lua, capture, "-T", "fields", "-e", "_ws.col.Info", "-e", "morvane.arg")
    if summary.strip() != "abc(1)\tint 1":
        fail("summary of the worked example: %r" % summary)
    ok("the worked example reads abc(1)")

    # Calls read as what they do, with their ids.
    capture = os.path.join(workdir, "calls.pcap")
    f, _ = read_golden(directory, "calls")
    text2pcap(f, capture, SERVER[1])
    summary = tshark(lua, capture, "-T", "fields", "-e", "_ws.col.Info").splitlines()
    wanted = ["@call add #1 (2, 3)", "reply #1 \u2192 5", "@call nothing #2 ()", "reply #2 (no result)",
              "@call missing #3 ()", 'error #3 unbound: "nothing callable is bound to "missing""',
              '@call echo #1 ("hi")', 'reply #1 \u2192 "hi"', "@call slow #4 ()", "cancel #4"]
    if summary != wanted:
        fail("summary of the calls:\n  %s\nexpected\n  %s" % (summary, wanted))
    ids = tshark(lua, capture, "-Y", "morvane.call == \"add\"", "-T", "fields", "-e", "morvane.call_id")
    if ids.split() != ["1"]:
        fail("the call of add is not found by its fields: %r" % ids)
    ok("calls read as @call add #1 (2, 3) and reply #1 \u2192 5")

    # A list model's frames read as the model, the operation and the sequence.
    capture = os.path.join(workdir, "models.pcap")
    f, _ = read_golden(directory, "models")
    text2pcap(f, capture, SERVER[1])
    summary = tshark(lua, capture, "-T", "fields", "-e", "_ws.col.Info").splitlines()
    wanted = ["@model chat request #-1 ()", "@model chat reset #0 (2 elements, 2, 4 elements)",
              "@model chat insert #1 (2, 1, 2 elements)", "@model chat set #2 (0, 1, 1 elements, 1 elements)",
              "@model chat move #3 (2, 1, 0)", "@model chat remove #4 (1, 1)", "@model news request #-1 ()",
              "@model news absent #0 ()", "@model chat leave #4 ()"]
    if summary != wanted:
        fail("summary of the model frames:\n  %s\nexpected\n  %s" % (summary, wanted))
    ops = tshark(lua, capture, "-Y", "morvane.model_op == \"insert\"", "-T", "fields", "-e", "morvane.model_seq")
    if ops.split() != ["1"]:
        fail("the insert is not found by its fields: %r" % ops)
    ok("model frames read as @model chat insert #1 (2, 1, 2 elements)")
    print("%d passed, 0 failed" % len(passed))


if __name__ == "__main__":
    main()
