#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""The slider pair as a user sees it, under a virtual X server.

Starts Xvfb, the server window and the client window of examples/sliders (as
tools/run-demo-gui does), drags the client's slider with xdotool, and grabs
the server's window with ImageMagick's import until its slider has followed.
The two windows, after the drag, are written side by side to OUT.png.
Exits 77 (CTest's skip code here) when Xvfb, xdotool or import is missing.

    python3 test_sliders.py ROOT MORVANE_QML_HOST OUT.png
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
TIMEOUT = 20


def skip(why):
    print("SKIP: " + why)
    sys.exit(SKIP)


def fail(why):
    print("FAIL: " + why)
    sys.exit(1)


def until(what, check, seconds=TIMEOUT):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        result = check()
        if result:
            return result
        time.sleep(0.1)
    fail("timed out waiting for " + what)


class Session:
    """The processes of one run; only they are ended, by their own handles."""

    def __init__(self):
        self.processes = []
        self.work = tempfile.mkdtemp(prefix="morvane-sliders-")

    def start(self, args, env=None, log=None, **options):
        out = open(os.path.join(self.work, log), "w") if log else subprocess.DEVNULL
        process = subprocess.Popen(args, env=env, stdout=out, stderr=subprocess.STDOUT, **options)
        self.processes.append(process)
        return process

    def log(self, name):
        with open(os.path.join(self.work, name)) as f:
            return f.read()

    def close(self):
        for process in reversed(self.processes):
            process.kill()
            process.wait()
        shutil.rmtree(self.work, ignore_errors=True)


def start_display(session):
    """Xvfb on a display number it picks itself; the environment to use it."""
    read, write = os.pipe()
    session.start(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x400x24", "-nolisten", "tcp"],
                  pass_fds=(write,))
    os.close(write)
    number = b""
    deadline = time.monotonic() + TIMEOUT
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        chunk = os.read(read, 16)
        if not chunk:
            break
        number += chunk
    os.close(read)
    if not number.strip():
        skip("Xvfb did not start")
    env = dict(os.environ, DISPLAY=":" + number.decode().strip(), QT_QPA_PLATFORM="xcb",
               QT_QUICK_BACKEND="software")
    env.pop("WAYLAND_DISPLAY", None)
    return env


def window(env, title):
    def find():
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title], env=env,
                               capture_output=True, text=True).stdout.split()
        return found[0] if found else None
    return until("the window " + title, find)


def grab(env, window_id, path):
    subprocess.run(["import", "-window", window_id, "-depth", "8", path], env=env, check=True,
                   capture_output=True)


def handle_position(env, window_id, work):
    """Where the slider's filled (dark) track ends: the handle's left edge."""
    path = os.path.join(work, "grab.ppm")
    grab(env, window_id, "ppm:" + path)
    with open(path, "rb") as f:
        magic, size, _depth, pixels = f.read().split(b"\n", 3)
    width, height = map(int, size.split())
    best = (0, -1)
    for y in range(min(height, 80)):
        row = pixels[y * width * 3:(y + 1) * width * 3]
        dark = [x for x in range(width) if max(row[x * 3:x * 3 + 3]) < 0x60]
        if len(dark) > best[0]:
            best = (len(dark), max(dark))
    return best[1]


def drag(env, window_id, start, end, y):
    subprocess.run(["xdotool", "mousemove", "--window", window_id, str(start), str(y), "mousedown", "1"],
                   env=env, check=True)
    for step in range(1, 11):
        x = start + (end - start) * step // 10
        subprocess.run(["xdotool", "mousemove", "--window", window_id, str(x), str(y)], env=env, check=True)
        time.sleep(0.03)
    subprocess.run(["xdotool", "mouseup", "1"], env=env, check=True)


def main():
    root, host, picture = sys.argv[1], sys.argv[2], sys.argv[3]
    for program, package in (("Xvfb", "xvfb"), ("xdotool", "xdotool"), ("import", "imagemagick"),
                             ("convert", "imagemagick")):
        if not shutil.which(program):
            skip("%s is not installed (Debian: %s; tools/install-deps installs it)" % (program, package))
    sliders = os.path.join(root, "examples", "sliders")
    session = Session()
    try:
        env = start_display(session)
        server = session.start([host, "--port", "0", "--duration", "120000", os.path.join(sliders, "server.qml")],
                               env, "server.log")
        port = until("the server to listen",
                     lambda: re.search(r"server: listening on port (\d+)", session.log("server.log")))
        session.start([host, "--port", port.group(1), "--duration", "120000", os.path.join(sliders, "client.qml")],
                      env, "client.log")
        until("the client to connect", lambda: "client: connected to server" in session.log("client.log"))
        server_window = window(env, "Morvane sliders: server")
        client_window = window(env, "Morvane sliders: client")

        before = handle_position(env, server_window, session.work)
        client_before = handle_position(env, client_window, session.work)
        if before < 0 or abs(before - client_before) > 2:
            fail("the two sliders do not start level: %d and %d" % (before, client_before))
        # From the handle (its left edge plus half its width) to near the end.
        drag(env, client_window, client_before + 14, client_before + 124, 36)

        def followed():
            x = handle_position(env, server_window, session.work)
            return x if x > before + 80 else None
        after = until("the server's slider to follow", followed)
        print("ok: the server's slider followed the drag: its track ends at x %d, was %d" % (after, before))
        if server.poll() is not None:
            fail("the server window ended")

        shots = [os.path.join(session.work, name + ".png") for name in ("server", "client")]
        grab(env, server_window, shots[0])
        grab(env, client_window, shots[1])
        subprocess.run(["convert", shots[0], shots[1], "-bordercolor", "#808080", "-border", "1", "+append",
                        picture], check=True)
        print("ok: both windows are in " + picture)
        print("2 passed, 0 failed")
    except SystemExit:
        for name in ("server.log", "client.log"):
            if os.path.exists(os.path.join(session.work, name)):
                print("---- %s ----\n%s" % (name, session.log(name)))
        raise
    finally:
        session.close()


if __name__ == "__main__":
    main()
