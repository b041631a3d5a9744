"""A stalled server never hangs the remote reader: a request that receives nothing for
the reader's time-out (an argument, or QZ7_REMOTE_TIMEOUT) fails with one line naming
the URL, whether the server never answers or stops in the middle of a body, while a
reply that keeps moving is never cut; Ctrl-C ends the command line at once.

The servers here are plain sockets, answering each request as a plan says."""
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

import qz7
from qz7remote import RemoteQZ7
from reader_containers import TABLE, container_bytes, encode

TIME_OUT = 2
# What the wall clock of a loaded machine may add to a time-out before the read ends.
MARGIN = 15
# Credentials and a signature in the URL, which no message may show.
SECRET_PATH = "/t.qz7?X-Amz-Signature=0123456789abcdef"


class StallServer:
    """Serves data on 127.0.0.1 (port 0), one reply per request in the order of plan:
    "answer" (the range asked for, 206), "silent" (nothing at all), "half" (the head and
    half the body, then nothing), "trickle" (the range in pieces, one every 0.4 s).
    Requests past the plan are answered. Connections stay open until close()."""

    def __init__(self, data, plan):
        self.data, self.plan, self.seen = data, list(plan), 0
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.conns, self.closed = [], threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self, path=SECRET_PATH, userinfo="reader:hunter2@"):
        return f"http://{userinfo}127.0.0.1:{self.sock.getsockname()[1]}{path}"

    def _accept(self):
        while not self.closed.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        head = b""
        try:
            while True:
                while b"\r\n\r\n" not in head:
                    piece = conn.recv(65536)
                    if not piece:
                        return
                    head += piece
                request, head = head.split(b"\r\n\r\n", 1)
                first, last = map(int, re.search(rb"Range: bytes=(\d+)-(\d+)", request).groups())
                last = min(last, len(self.data) - 1)
                body = self.data[first:last + 1]
                how = self.plan[self.seen] if self.seen < len(self.plan) else "answer"
                self.seen += 1
                if how == "silent":
                    self.closed.wait()
                    return
                reply = (b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n\r\n"
                         % (first, last, len(self.data), len(body)) + body)
                if how == "half":
                    conn.sendall(reply[:len(reply) - len(body) // 2])
                    self.closed.wait()
                    return
                if how == "trickle":
                    for i in range(0, len(reply), len(reply) // 6 + 1):
                        conn.sendall(reply[i:i + len(reply) // 6 + 1])
                        if self.closed.wait(0.4):
                            return
                    continue
                conn.sendall(reply)
        except OSError:
            return

    def close(self):
        self.closed.set()
        self.sock.close()
        for conn in self.conns:
            conn.close()


@pytest.fixture
def archive(tmp_path):
    """A small queryable table archive (the first request of an open reads it whole)."""
    streams, _ = encode(tmp_path, "qcolumnar", TABLE, row_group=10)
    return container_bytes(streams, qz7.CODEC_ID["qcolumnar"], TABLE)


@pytest.fixture
def server(archive):
    servers = []

    def start(plan):
        s = StallServer(archive, plan)
        servers.append(s)
        return s

    yield start
    for s in servers:
        s.close()


def shown(s):
    return s.url(path="/t.qz7?\u2026", userinfo="")


def bounded(work, limit):
    """(what work returned or raised, seconds taken); the work runs on a thread of its
    own, so that a read that never ends fails the test after limit seconds."""
    out = []

    def run():
        start = time.monotonic()
        try:
            out.append(work())
        except BaseException as e:  # noqa: BLE001 -- what the read raised is the result
            out.append(e)
        out.append(time.monotonic() - start)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(limit)
    assert out, f"the read still waits after {limit} s"
    return out[0], out[1]


# Where the server stalls: the first request of the open, or the first block read of a query.
STALLS = {"never answers": ["silent"], "stops mid-body": ["half"], "stops in a block read": ["answer", "half"]}


@pytest.mark.parametrize("plan", STALLS.values(), ids=STALLS.keys())
def test_a_stalled_read_fails_within_its_time_out_naming_the_url(server, plan):
    s = server(plan)
    error, took = bounded(lambda: RemoteQZ7(s.url(), timeout=TIME_OUT).query(), TIME_OUT + MARGIN)
    assert isinstance(error, TimeoutError)
    assert str(error) == f"the server sent nothing for {TIME_OUT} s (time-out): {shown(s)}"
    assert took >= TIME_OUT and s.seen == len(plan)


def test_a_reply_that_keeps_moving_is_not_cut(server):
    # Each piece comes within the time-out, the whole reply after more than twice it.
    s = server(["trickle"])
    reader, took = bounded(lambda: RemoteQZ7(s.url(), timeout=1), 30)
    assert isinstance(reader, RemoteQZ7) and took > 2
    assert len(reader.query()[0]) == 30


def tool(modules, url, **env):
    return subprocess.Popen([sys.executable, str(modules / "qz7-tool"), "qz7remote", url], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ, **env))


@pytest.mark.parametrize("plan", STALLS.values(), ids=STALLS.keys())
def test_the_command_line_gives_up_with_one_line(server, modules, plan):
    s = server(plan)
    p = tool(modules, s.url(), QZ7_REMOTE_TIMEOUT=str(TIME_OUT))
    try:
        out, err = p.communicate(timeout=TIME_OUT + MARGIN)
    finally:
        p.kill()
    assert (p.returncode, err) == (1, f"error: the server sent nothing for {TIME_OUT} s (time-out): {shown(s)}\n")
    assert "hunter2" not in out + err and "0123456789abcdef" not in out + err


@pytest.mark.parametrize("plan", STALLS.values(), ids=STALLS.keys())
def test_ctrl_c_ends_a_waiting_command_line_at_once(server, modules, plan):
    s = server(plan)
    p = tool(modules, s.url())  # the default time-out, far longer than this test waits
    try:
        deadline = time.monotonic() + 60
        while s.seen < len(plan) and time.monotonic() < deadline and p.poll() is None:
            time.sleep(0.05)
        time.sleep(0.3)  # the stalled request is under way
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=5)
    finally:
        p.kill()
    assert (p.returncode, out, err) == (130, "", "error: interrupted\n")


@pytest.mark.parametrize("value,message", [
    (0, "timeout must be a number of seconds above 0: 0"),
    (-1, "timeout must be a number of seconds above 0: -1"),
    (float("nan"), "timeout must be a number of seconds above 0: nan"),
    ("soon", "timeout must be a number of seconds above 0: 'soon'"),
])
def test_a_time_out_that_is_no_wait_is_refused(value, message):
    with pytest.raises(ValueError) as e:
        RemoteQZ7("http://127.0.0.1:9/t.qz7", timeout=value)
    assert str(e.value) == message


def test_the_environment_sets_the_time_out_of_readers_opened_without_one(server, monkeypatch):
    s = server(["silent", "silent"])
    monkeypatch.setenv("QZ7_REMOTE_TIMEOUT", "1.5")
    error, _ = bounded(lambda: RemoteQZ7(s.url()), 1.5 + MARGIN)
    assert str(error).startswith("the server sent nothing for 1.5 s (time-out): ")
    # The argument wins over the variable.
    error, _ = bounded(lambda: RemoteQZ7(s.url(), timeout=1), 1 + MARGIN)
    assert str(error).startswith("the server sent nothing for 1 s (time-out): ")
    monkeypatch.setenv("QZ7_REMOTE_TIMEOUT", "never")
    with pytest.raises(ValueError, match=r"^QZ7_REMOTE_TIMEOUT must be a number of seconds above 0: 'never'$"):
        RemoteQZ7(s.url())
