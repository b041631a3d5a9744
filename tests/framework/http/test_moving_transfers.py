"""Replies that keep moving, however slowly, on the three object servers (the cloud
service, the S3 gateway and the cold-tier gateway): a reply's progress is what its
client has taken from the socket, so a reader at a few KiB/s is never reset while one
that takes nothing for the timeout is; and when workers run short, a crowd of trickling
readers spread over many /24s gives way before an office's downloads behind one
address, which finish."""
from __future__ import annotations

import contextlib
import hashlib
import random
import re
import socket
import threading
import time

import pytest

from frame_servers import Server, running

KINDS = ["cloud service", "S3 gateway", "cold-tier gateway"]


def pattern(size):
    """size bytes that the cloud service stores quickly: a block of 64 KiB of noise,
    repeated."""
    block = random.Random(88).randbytes(1 << 16)
    return (block * (size // len(block) + 1))[:size]


class Download:
    """A GET of the server's object on a connection from source, read at rate bytes a
    second (at most chunk bytes a receive): its MD5 and length as it goes."""

    def __init__(self, server, rate, chunk, source="127.0.0.1", rcvbuf=None):
        self.rate, self.chunk = rate, chunk
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(30)
        self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", server.port))
        self.sock.sendall(server.request_bytes())
        self.head, self.body, self.md5, self.length = b"", 0, hashlib.md5(), None
        self.start = time.monotonic()

    def take(self, data):
        if self.length is None:
            self.head += data
            if b"\r\n\r\n" not in self.head:
                return
            self.head, _, data = self.head.partition(b"\r\n\r\n")
            self.length = int(re.search(rb"\r\nContent-Length: *(\d+)", self.head, re.I)[1])
        self.body += len(data)
        self.md5.update(data)

    def done(self):
        return self.length is not None and self.body >= self.length

    def read(self, seconds=None, rate=None):
        """Reads at the rate (or rate) for seconds, or until the body is whole; raises
        OSError when the server ends the connection first."""
        rate, until = rate or self.rate, None if seconds is None else time.monotonic() + seconds
        began, taken = time.monotonic(), 0
        while not self.done() and (until is None or time.monotonic() < until):
            data = self.sock.recv(self.chunk)
            if not data:
                raise ConnectionError(f"closed after {self.body} bytes of the body")
            self.take(data)
            taken += len(data)
            time.sleep(max(0.0, began + taken / rate - time.monotonic()))

    def close(self):
        self.sock.close()


@contextlib.contextmanager
def servers(tmp_path, modules, payload):
    with contextlib.ExitStack() as stack:
        started = []
        for i, kind in enumerate(KINDS):
            (tmp_path / str(i)).mkdir()
            started.append(stack.enter_context(running(kind, tmp_path / str(i), modules, payload)))
        yield started


def in_threads(calls):
    threads = [threading.Thread(target=call) for call in calls]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


# The servers' read and idle timeouts here, and for how long the slow readers read at
# their speed: many timeouts.
TIMEOUT, SLOW_FOR = 2, 10
# Larger than the socket buffers of both ends can hold: the server is still sending.
LARGE = 6 << 20


def test_a_slow_reader_is_never_reset_and_a_stalled_one_is(tmp_path, modules, monkeypatch):
    monkeypatch.setenv("QZ7_HTTP_READ_TIMEOUT", str(TIMEOUT))
    monkeypatch.setenv("QZ7_HTTP_IDLE_TIMEOUT", str(TIMEOUT))
    payload = pattern(LARGE)
    whole = (hashlib.md5(payload).hexdigest(), len(payload))
    results = {}

    def slow(server, rate):
        d = Download(server, rate, 1024, rcvbuf=4096)
        try:
            d.read(SLOW_FOR)
            moved = d.body
            d.read(rate=1 << 30)  # the rest at once
            results[server.kind, rate] = moved >= rate * SLOW_FOR // 2, (d.md5.hexdigest(), d.body)
        except OSError as e:
            results[server.kind, rate] = repr(e), d.body
        finally:
            d.close()

    def stalled(server):
        d = Download(server, 1 << 30, 1024, rcvbuf=4096)
        try:
            while d.body < 8192:
                d.read(0.01)
            time.sleep(3 * TIMEOUT)  # takes nothing
            d.read()
            results[server.kind, "stalled"] = "whole", d.body
        except OSError:
            results[server.kind, "stalled"] = "ended", d.body
        finally:
            d.close()

    with servers(tmp_path, modules, payload) as started:
        in_threads([lambda s=s, r=r: slow(s, r) for s in started for r in (4096, 12288)] +
                   [lambda s=s: stalled(s) for s in started])
    for kind in KINDS:
        for rate in (4096, 12288):
            assert results[kind, rate] == (True, whole), (kind, rate, results[kind, rate])
        verdict, taken = results[kind, "stalled"]
        assert verdict == "ended" and taken < LARGE, (kind, verdict, taken)


# Workers, the grace before a request may give way, and the crowd: trickling readers
# spread four to a /24, and an office of clients behind one address reading at a
# normal rate, together more than the workers.
WORKERS, GRACE, CROWD, OFFICE = 24, 1, 20, 20
TRICKLE, NORMAL = 2048, 4 << 20
OBJECT = 12 << 20


def test_a_trickling_crowd_gives_way_before_an_office_behind_one_address(tmp_path, modules, monkeypatch):
    monkeypatch.setenv("QZ7_HTTP_MAX_WORKERS", str(WORKERS))
    monkeypatch.setenv("QZ7_HTTP_GIVE_WAY_AFTER", str(GRACE))
    payload = pattern(OBJECT)
    whole = (hashlib.md5(payload).hexdigest(), len(payload))
    stop, office, cuts = threading.Event(), {}, {kind: 0 for kind in KINDS}

    def trickler(server, source):
        # Reads slowly; asks again as soon as it is cut.
        while not stop.is_set():
            d = Download(server, TRICKLE, 1024, source=source, rcvbuf=4096)
            try:
                while not stop.is_set() and not d.done():
                    d.read(0.2)
            except OSError:
                if not stop.is_set():
                    cuts[server.kind] += 1
            finally:
                d.close()

    def worker_of_the_office(server, i):
        d = Download(server, NORMAL, 1 << 16)
        try:
            d.read()
            office[server.kind, i] = d.md5.hexdigest(), d.body
        except OSError as e:
            office[server.kind, i] = repr(e), d.body
        finally:
            d.close()

    with servers(tmp_path, modules, payload) as started:
        crowd = [threading.Thread(target=trickler, args=(s, f"127.0.{10 + i // 4}.{i % 4 + 1}"))
                 for s in started for i in range(CROWD)]
        try:
            for t in crowd:
                t.start()
            time.sleep(GRACE + 0.5)  # the crowd holds its workers, longer than the grace
            in_threads([lambda s=s, i=i: worker_of_the_office(s, i) for s in started for i in range(OFFICE)])
        finally:
            stop.set()
            for t in crowd:
                t.join()
    cut = {key: got for key, got in office.items() if got != whole}
    assert not cut, cut
    # The office had its workers from the crowd: tricklers were cut while it downloaded.
    assert all(cuts.values()), cuts
