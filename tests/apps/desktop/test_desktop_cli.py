"""The program: qz7-tool qz7_desktop [--port N] [--key K] [--outdir D] [--no-browser], run
as a child process."""
from __future__ import annotations

import os
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from desktop_program import Program


@pytest.fixture
def program(modules):
    started = []

    def start(*args, **kw):
        p = Program(modules, *args, **kw)
        started.append(p)
        return p

    yield start
    for p in started:
        p.stop()


def test_serves_on_a_free_port_until_interrupted(program, tmp_path):
    p = program("--port", "0", "--outdir", str(tmp_path / "o"), browser=False).banner()
    assert p.auth == "dev/none" and p.port > 0
    assert p.call("/api/mode") == (200, {"mode": "dev (no auth, loopback only)"})
    status, answer = p.call("/api/compress", body=b"one line\n" * 100)
    assert status == 200 and answer["output"] == str(tmp_path / "o" / "input.bin.qz7")
    code, out, err = p.stop()
    assert (code, out, err) == (130, "", "error: interrupted\n")


@pytest.mark.parametrize("args,env,auth", [
    (["--key", "k1"], {}, "key"),
    ([], {"QZ7_DESKTOP_KEY": "k1"}, "key"),
    (["--key", "k1"], {"QZ7_DESKTOP_KEY": "other"}, "key"),
    (["--key", ""], {"QZ7_DESKTOP_KEY": "k1"}, "dev/none"),
    ([], {"QZ7_DESKTOP_KEY": ""}, "dev/none"),
])
def test_the_key_comes_from_the_option_or_the_environment(program, args, env, auth):
    p = program("--port", "0", *args, env=env, browser=False).banner()
    assert p.auth == auth
    no_path = (400, {"error": 'no "path" or "url" given'})
    if auth == "key":
        assert p.call("/api/mode") == (200, {"mode": "key"})
        assert p.call("/api/query", body=b"{}")[0] == 401
        assert p.call("/api/query", key="other", body=b"{}")[0] == 401
        assert p.call("/api/query", key="k1", body=b"{}") == no_path
        code, out, err = p.stop()
        assert "k1" not in out + err
    else:
        assert p.call("/api/mode") == (200, {"mode": "dev (no auth, loopback only)"})
        assert p.call("/api/query", body=b"{}") == no_path


@pytest.mark.parametrize("args,message", [
    (["--port", "x"], "argument --port: invalid int value: 'x'"),
    (["--bogus"], "unrecognized arguments: --bogus"),
    (["--key"], "argument --key: expected one argument"),
])
def test_usage_errors_end_with_status_2_before_anything_is_bound(program, args, message):
    code, out, err = program(*args).wait()
    assert code == 2 and out == ""
    assert err == ("usage: qz7_desktop [-h] [--port PORT] [--key KEY] [--outdir OUTDIR]\n"
                   f"                   [--no-browser]\nqz7_desktop: error: {message}\n")


def test_help(modules):
    r = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_desktop", "--help"], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0
    assert "require this key on every API call" in r.stdout
    assert "where .qz7 files are written (default ~/QZ7)" in r.stdout


def test_a_port_in_use_ends_the_program_before_the_banner(program):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        code, out, err = program("--port", str(s.getsockname()[1]), browser=False).wait()
    assert code == 1 and out == "" and "Address already in use" in err


def test_the_browser_opens_the_bound_url(program, tmp_path):
    opened = tmp_path / "opened"
    script = tmp_path / "browser.sh"
    script.write_text(f'#!/bin/sh\nprintf "%s" "$1" > {opened}\n')
    script.chmod(0o755)
    p = program("--port", "0", env={"BROWSER": f"{script} %s"}).banner()
    t = time.monotonic()
    while not opened.exists() and time.monotonic() - t < 20:
        time.sleep(0.05)
    assert opened.read_text() == p.url


def run_folders(folder):
    """The run folders (".qz7tmp.<pid>.run-XXXXXX") in folder."""
    return sorted(name for name in os.listdir(folder) if name.startswith(".qz7tmp."))


@pytest.mark.parametrize("sig,status", [(signal.SIGTERM, 143), (signal.SIGKILL, -signal.SIGKILL)])
def test_a_desktop_stopped_mid_upload_leaves_no_run_folder_in_its_output_folder(program, tmp_path, sig, status):
    out = tmp_path / "o"
    p = program("--port", "0", "--outdir", str(out), browser=False).banner()
    body = b"".join(b"2024-05-01 10:%02d:%02d worker %d request %d took %d ms\n" % (
        i // 60 % 60, i % 60, i % 17, i * 7919 % 100003, i % 977) for i in range(150_000))

    def upload():
        try:
            p.call("/api/compress", body=body)
        except (OSError, ValueError):
            pass  # the program ends under it

    threading.Thread(target=upload, daemon=True).start()
    # The upload's run folder in the output folder: its compression is under way.
    t = time.monotonic()
    while not (out.exists() and run_folders(out)):
        assert p.proc.poll() is None and time.monotonic() - t < 120
        time.sleep(0.01)
    p.proc.send_signal(sig)
    assert p.proc.wait(60) == status
    # A stop it can catch removes the folder; one it cannot leaves it to the next start.
    assert bool(run_folders(out)) == (sig == signal.SIGKILL)
    again = program("--port", "0", "--outdir", str(out), browser=False).banner()
    assert again.call("/api/mode")[0] == 200
    assert run_folders(out) == []
