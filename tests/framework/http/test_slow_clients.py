"""Slow and idle clients against every server built on the HTTP frame: the cloud
service, the S3 gateway, the cold-tier gateway and the desktop program. 300 connections
that send one header byte a second, all from the address of the real client, hold no
thread and shut nobody out; heads that come too slowly and bodies that stop are closed,
and bodies that keep moving are not."""
from __future__ import annotations

import re
import socket
import threading
import time
import urllib.request

import pytest

from frame_servers import DESKTOP_MODE, PAYLOAD, desktop, gate_bound, read_reply

SLOW = 300
# The deadline for a head (within so many seconds of its first byte) and the longest wait
# for body bytes that the test sets (the frame's defaults are 10 s and 60 s).
HEAD_SECONDS, READ_TIMEOUT = 4, 3


class Dripping:
    """n connections from 127.0.0.1, each sending one byte of a request head a second
    (the head never ends), and a count of those the server has closed."""

    HEAD = b"GET /qz7/object HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + b"slow" * 100

    def __init__(self, port, n):
        self.socks = []
        for _ in range(n):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.setblocking(False)
            self.socks.append(s)
        self.closed = set()
        self.sent = 0
        self.drip()
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def drip(self):
        byte = self.HEAD[self.sent % len(self.HEAD):][:1]
        self.sent += 1
        for i, s in enumerate(self.socks):
            if i in self.closed:
                continue
            try:
                s.send(byte)
                if s.recv(1) == b"":
                    self.closed.add(i)
            except BlockingIOError:
                pass
            except OSError:
                self.closed.add(i)

    def run(self):
        while not self.stopped.wait(1.0):
            self.drip()

    def close(self):
        self.stopped.set()
        self.thread.join()
        for s in self.socks:
            s.close()


# The slow heads have an hour here: a server that waited for them would answer nobody
# meanwhile (the normal request's client gives up long before).
@pytest.mark.server_env(QZ7_HTTP_HEAD_TIMEOUT="3600")
def test_slow_heads_shut_nobody_out(server):
    port, get, threads = server.port, server.get, server.threads
    assert get() in (PAYLOAD, DESKTOP_MODE)
    before = threads()
    slow = Dripping(port, SLOW)
    try:
        time.sleep(1.5)  # every slow connection has sent a byte or two
        assert get() in (PAYLOAD, DESKTOP_MODE)
        # The slow connections hold no thread each, and get no answer.
        assert threads() - before < 40
        assert slow.closed != set(range(SLOW))
    finally:
        slow.close()
    assert get() in (PAYLOAD, DESKTOP_MODE)


def test_heads_beyond_64_kib_are_refused(server):
    port, get = server.port, server.get
    head = b"GET /qz7/object HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"".join(
        b"X-Filler-%d: %s\r\n" % (i, b"f" * 1000) for i in range(70)) + b"\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(head)
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    assert re.match(rb"HTTP/1\.[01] 431 Request Header Fields Too Large\r\n", reply), reply[:100]
    assert get() in (PAYLOAD, DESKTOP_MODE)


def wait_closed(sock, limit, trickle=True):
    """Seconds until the server closes sock (its reads give the end or a reset), with a
    byte sent every half second when trickle is set (a head or a body trickling in);
    None after limit."""
    t = time.monotonic()
    sock.settimeout(0.5)
    while time.monotonic() - t < limit:
        try:
            if sock.recv(4096) == b"":
                return time.monotonic() - t
        except socket.timeout:
            pass
        except OSError:
            return time.monotonic() - t
        try:
            if trickle:
                sock.send(b"x")
        except OSError:
            return time.monotonic() - t
    return None


def test_heads_that_trickle_and_bodies_that_stop_are_closed(tmp_path, modules, monkeypatch):
    monkeypatch.setenv("QZ7_HTTP_HEAD_TIMEOUT", str(HEAD_SECONDS))
    monkeypatch.setenv("QZ7_HTTP_READ_TIMEOUT", str(READ_TIMEOUT))
    d = desktop(modules, tmp_path / "out")
    try:
        head = socket.create_connection(("127.0.0.1", d.port))
        head.sendall(b"GET /api/mode HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
        bodies = [socket.create_connection(("127.0.0.1", d.port)) for _ in range(2)]
        for body in bodies:
            body.sendall(b"POST /api/query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n{")
        results = {}
        # A head and a body that trickle, and a body that stops: the head and the stopped
        # body are closed once their time is up (the minute is a bound on the wait, not
        # the server's), the trickling body is still served when the head's time is up.
        waits = [threading.Thread(target=lambda n, s, t, limit: results.__setitem__(n, wait_closed(s, limit, t)),
                                  args=(name, s, trickle, limit))
                 for name, s, trickle, limit in (("head", head, True, 60), ("body", bodies[0], True, HEAD_SECONDS + 3),
                                                 ("stopped", bodies[1], False, 60))]
        for w in waits:
            w.start()
        # Meanwhile the server answers.
        with urllib.request.urlopen(d.url + "/api/mode", timeout=10) as r:
            assert r.status == 200
        for w in waits:
            w.join()
        assert results["head"] is not None and results["head"] > HEAD_SECONDS - 1, results
        # A body that keeps moving is served while workers are free, however slowly.
        assert results["body"] is None, results
        assert results["stopped"] is not None and results["stopped"] > READ_TIMEOUT - 1, results
        head.close()
        for body in bodies:
            body.close()
    finally:
        d.stop()


# Requests whose heads already decide a refusal, each with a body of 1,000,000 bytes
# of which a little is sent: no key (cloud SQL), no signature (gateway select).
REFUSED_BY_HEAD = {
    "cloud service": (b"POST /sql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      b"Content-Length: 1000000\r\n\r\n", 401),
    "S3 gateway": (b"POST /qz7/object?select HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                   b"Content-Length: 1000000\r\n\r\n", 403),
}
# More than the requests one client address may have served at once.
UNAUTHENTICATED = 140


# Bodies have an hour to come here: a request that waited for one would hold its worker
# long after the normal request's client gives up.
@pytest.mark.server_env(QZ7_HTTP_READ_TIMEOUT="3600")
@pytest.mark.parametrize("server,head,status", [(k, *v) for k, v in REFUSED_BY_HEAD.items()],
                         ids=REFUSED_BY_HEAD.keys(), indirect=["server"])
def test_unauthenticated_bodies_hold_no_worker(server, head, status):
    socks = []
    try:
        for _ in range(UNAUTHENTICATED):
            s = socket.create_connection(("127.0.0.1", server.port), timeout=5)
            s.sendall(head + b'{"sql": "' + b"x" * 100)
            socks.append(s)
        # Each is answered from its head, at once, and the body is never waited for.
        for s in socks:
            got, _ = read_reply(s)
            assert got == status
        assert server.get() == PAYLOAD
    finally:
        for s in socks:
            s.close()


def test_a_churn_of_silent_connections_displaces_none_that_has_spoken(server):
    # Connections that have spoken, from the real client's address: one whose head is
    # half sent and, where connections are kept (HTTP/1.1), one served before and idle.
    idle = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    if server.keeps_alive:
        idle.sendall(server.request_bytes())
        assert read_reply(idle) == (200, server.expected())
    request = server.request_bytes()
    half = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    half.sendall(request[:20])
    time.sleep(0.3)
    # Silent connections from many loopback addresses, more than the server keeps open.
    silent = []
    try:
        for i in range(gate_bound() + 100):
            silent.append(socket.create_connection(("127.0.0.1", server.port), timeout=10,
                                                   source_address=(f"127.1.{i // 250}.{i % 250 + 1}", 0)))
            if i % 50 == 49:
                time.sleep(0.01)  # within what the server accepts: no connect waits for a second try
        time.sleep(0.5)
        half.sendall(request[20:])
        assert read_reply(half) == (200, server.expected())
        if server.keeps_alive:
            idle.sendall(server.request_bytes())
            assert read_reply(idle) == (200, server.expected())
        # Those displaced are silent ones, by share: each of the four full /24s gives
        # up as many as the others (one more at most), the first accepted first.
        closed = []
        for s in silent[:1000]:
            s.setblocking(False)
            try:
                closed.append(s.recv(1) == b"")
            except BlockingIOError:
                closed.append(False)
            except OSError:
                closed.append(True)
        counts = [sum(closed[p * 250:(p + 1) * 250]) for p in range(4)]
        assert sum(counts) >= 90 and max(counts) - min(counts) <= 1, counts
        assert all(closed[p * 250:(p + 1) * 250] == [True] * n + [False] * (250 - n) for p, n in enumerate(counts))
    finally:
        for s in silent + [idle, half]:
            s.close()
