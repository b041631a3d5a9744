"""Requests that hold a worker while bytes trickle: bodies that come slowly and replies
that the client takes slowly. After a grace, a body must come at the frame's floor rate
or its request ends with 408 and frees its worker; a reply taken below the floor rate is
dropped after the same grace; and the cloud service sends a large object from a file,
piece by piece, so that readers that stall cost it no memory."""
from __future__ import annotations

import contextlib
import socket
import threading
import time

from frame_servers import Server, boto3_client, cloud_program, read_reply, rss_mb, running

# The frame's grace before its floor rate applies, to bodies and replies alike.
GRACE = 10
# The requests one client address may have served at once.
WORKERS_PER_ADDRESS = 128
BODY, TRICKLE = 1_000_000, 300  # bytes declared; bytes sent each half second (600 B/s)


class Trickle:
    """Sends TRICKLE bytes every half second on each socket until it has something to
    read (the reply) or fails."""

    def __init__(self, socks):
        self.socks, self.stopped = list(socks), threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        live = list(self.socks)
        while live and not self.stopped.wait(0.5):
            for s in list(live):
                try:
                    s.setblocking(False)
                    try:
                        s.recv(1, socket.MSG_PEEK)
                        live.remove(s)  # answered, or closed
                        continue
                    except BlockingIOError:
                        pass
                    s.send(b" " * TRICKLE)
                except OSError:
                    live.remove(s)
                finally:
                    s.setblocking(True)

    def stop(self):
        self.stopped.set()
        self.thread.join()


def slow_bodies_then_a_request(server, results):
    """All the workers of 127.0.0.1 taken by bodies at 600 B/s, then a normal request:
    how long it took, what it got, and what the slow ones got."""
    socks = []
    try:
        for _ in range(WORKERS_PER_ADDRESS):
            s = socket.create_connection(("127.0.0.1", server.port), timeout=GRACE + 10)
            s.sendall(server.body_head(BODY) + b" " * TRICKLE)
            socks.append(s)
        trickle = Trickle(socks)
        time.sleep(0.5)  # every slow request holds a worker
        start = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", server.port), timeout=GRACE + 10) as s:
                s.sendall(server.request_bytes())
                answer = read_reply(s)
        except OSError as e:
            answer = repr(e)
        waited = time.monotonic() - start
        trickle.stop()
        statuses = []
        for s in socks:
            s.settimeout(max(0.01, start + GRACE + 5 - time.monotonic()))
            try:
                statuses.append(read_reply(s)[0])
            except OSError as e:
                statuses.append(type(e).__name__)
        results[server.kind] = answer == (200, server.expected()), waited, statuses
    finally:
        for s in socks:
            s.close()


READERS, OBJECT_MB = 12, 16


def taken_until_closed(sock, until):
    """The bytes sock receives until the server ends the connection, or None when it
    is still open at the time until."""
    got = 0
    while time.monotonic() < until:
        sock.settimeout(max(0.01, until - time.monotonic()))
        try:
            data = sock.recv(1 << 20)
        except socket.timeout:
            return None
        except ConnectionResetError:
            return got
        if not data:
            return got
        got += len(data)
    return None


def stalled_readers(modules, store, results):
    """READERS clients of the cloud program that ask for an object of OBJECT_MB MiB and
    read nothing: the program's memory they take, and what each receives once it reads
    after the grace (None: the reply is still under way)."""
    with cloud_program(modules, store) as (proc, url):
        boto3_client(url).put_object(Bucket="qz7", Key="large", Body=bytes(OBJECT_MB << 20))
        request = Server("cloud service", url, None, None).request_bytes(key="large")
        time.sleep(1.2)  # idle: the memory of the upload is given back
        before = rss_mb(proc.pid)
        readers = []
        for _ in range(READERS):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", int(url.rsplit(":", 1)[1])))
            s.sendall(request)
            readers.append(s)
        start = time.monotonic()
        time.sleep(2)  # every reply has begun, and stalls
        grown = rss_mb(proc.pid) - before
        # Past the grace: the server has dropped them, and what was under way ends.
        time.sleep(max(0.0, start + GRACE + 2 - time.monotonic()))
        taken = [taken_until_closed(s, time.monotonic() + 2) for s in readers]
        for s in readers:
            s.close()
    results["readers"] = grown, taken


def test_transfers_below_the_floor_rate_end_after_the_grace(tmp_path, modules):
    kinds = ["cloud service", "S3 gateway", "desktop"]
    results = {}
    with contextlib.ExitStack() as stack:
        runs = [threading.Thread(target=stalled_readers, args=(modules, tmp_path / "store", results))]
        for i, kind in enumerate(kinds):
            (tmp_path / str(i)).mkdir()
            server = stack.enter_context(running(kind, tmp_path / str(i), modules))
            runs.append(threading.Thread(target=slow_bodies_then_a_request, args=(server, results)))
        # All at once: one grace for them all.
        for r in runs:
            r.start()
        for r in runs:
            r.join()
    for kind in kinds:
        served, waited, statuses = results[kind]
        assert served and waited < GRACE + 5, (kind, served, waited)
        assert statuses == [408] * WORKERS_PER_ADDRESS, (kind, statuses)
    grown, taken = results["readers"]
    assert grown < 2 * OBJECT_MB, f"{READERS} stalled readers of {OBJECT_MB} MiB: {grown:.0f} MiB more"
    assert all(t is not None and t < OBJECT_MB << 19 for t in taken), taken
    print(f"{READERS} stalled readers of {OBJECT_MB} MiB: {grown:.1f} MiB more; received {taken}")
