"""The s3_front command line: banner, authentication word, interrupt, exit codes,
keys from the environment."""
import http.client
import os
import signal
import socket
import subprocess
import sys
import time

import pytest


@pytest.fixture
def run(modules, root, tmp_path):
    """run(*args, env=None) -> the started process (stdout and stderr piped)."""
    started = []

    def start(*args, env=None, cache=True):
        environment = {k: v for k, v in os.environ.items() if not k.startswith("QZ7_S3_")}
        environment.update(env or {})
        extra = ["--cache", str(tmp_path / "cache")] if cache and args and args[0] == "serve" else []
        p = subprocess.Popen([sys.executable, str(modules / "qz7-tool"), "s3_front", *args, *extra],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment)
        started.append(p)
        return p

    yield start
    for p in started:
        if p.poll() is None:
            p.kill()
            p.wait()


def banner(p):
    return p.stdout.readline(), p.stdout.readline()


def interrupt(p):
    time.sleep(0.3)  # the program is waiting by now
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=30)
    return p.returncode, out, err


def test_serve_and_interrupt(run, root):
    (root / "a.txt").write_bytes(b"abc")
    p = run("serve", str(root), "--port", "0", "--host", "localhost", "--bucket", "b1")
    first, second = banner(p)
    port = int(first.rsplit(":", 1)[1].split(" ")[0])
    assert first == f"QZ-7 S3 gateway: bucket 'b1' over {root} at http://localhost:{port} " \
                    "(auth=OFF (anonymous, loopback only))\n"
    assert second == (f"  DuckDB: CREATE SECRET (TYPE S3, KEY_ID ..., SECRET ..., ENDPOINT 'localhost:{port}', "
                      "USE_SSL false, URL_STYLE 'path');\n")
    # A kept-alive client is still connected when the interrupt comes.
    conn = http.client.HTTPConnection("localhost", port, timeout=10)
    conn.request("GET", "/b1/a.txt")
    assert conn.getresponse().read() == b"abc"
    code, out, err = interrupt(p)
    assert (code, out, err) == (0, "\nstopped\n", "")


def test_default_port_and_keys_from_the_environment(run, root):
    with socket.socket() as probe:
        free = probe.connect_ex(("127.0.0.1", 9000)) != 0
    p = run("serve", str(root), env={"QZ7_S3_ACCESS_KEY": "AK", "QZ7_S3_SECRET_KEY": "SK"})
    if not free:
        p.wait(timeout=30)
        assert p.returncode == 1 and "Address already in use" in p.stderr.read()
        return
    first, _ = banner(p)
    assert first == f"QZ-7 S3 gateway: bucket 'qz7' over {root} at http://127.0.0.1:9000 (auth=SigV4)\n"
    conn = http.client.HTTPConnection("127.0.0.1", 9000, timeout=10)
    conn.request("GET", "/qz7")
    assert conn.getresponse().status == 403  # unsigned
    assert interrupt(p)[0] == 0


def test_secret_on_the_command_line_is_warned_about_and_never_shown(run, root):
    p = run("serve", str(root), "--port", "0", "--access-key", "AK", "--secret-key", "s3cr3t-value")
    first, second = banner(p)
    assert "(auth=SigV4)" in first and "s3cr3t" not in first + second
    code, out, err = interrupt(p)
    assert code == 0 and "QZ7_S3_SECRET_KEY" in err and "s3cr3t" not in err + out
    p = run("serve", str(root), "--port", "0", env={"QZ7_S3_ACCESS_KEY": "", "QZ7_S3_SECRET_KEY": ""})
    assert "(auth=OFF (anonymous, loopback only))" in banner(p)[0]
    code, _, err = interrupt(p)
    assert code == 0 and err == ""


@pytest.mark.parametrize("args,env,code,message", [
    (["serve", "{root}", "--port", "0", "--host", "0.0.0.0"], {}, 1,
     "error: refusing to bind non-loopback host without credentials\n"),
    (["serve", "{root}", "--port", "0", "--access-key", "AK"], {}, 1,
     "error: access_key and secret_key must be set together\n"),
    (["serve", "{root}", "--port", "0"], {"QZ7_S3_SECRET_KEY": "SK"}, 1,
     "error: access_key and secret_key must be set together\n"),
    ([], {}, 2, "usage: s3_front"),
    (["list", "{root}"], {}, 2, "invalid choice"),
    (["serve"], {}, 2, "the following arguments are required: root"),
    (["serve", "{root}", "--port", "x"], {}, 2, "invalid int value"),
    (["serve", "{root}", "--max-cache-mb", "1.5"], {}, 2, "invalid int value"),
    (["serve", "{root}", "--nope"], {}, 2, "unrecognized arguments"),
])
def test_failures(run, root, args, env, code, message):
    p = run(*[a.replace("{root}", str(root)) for a in args], env=env)
    out, err = p.communicate(timeout=30)
    assert p.returncode == code
    assert out == ""
    assert message in err
    if code == 1:  # the whole of standard error: one line
        assert err == message
