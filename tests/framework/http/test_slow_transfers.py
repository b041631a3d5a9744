"""Requests that hold a worker while bytes trickle: bodies that come slowly and replies
that the client takes slowly. A transfer that keeps moving finishes at any speed while
workers are free; when a request waits for a worker that a bound keeps from it, the
request served longest of the prefix, then the address, holding the most gives way
after a grace (a body read ends with 408); a reply that stops moving is dropped after
the read timeout; and the cloud service sends a large object from a file, piece by
piece, so that readers that stall cost it no memory."""
from __future__ import annotations

import contextlib
import json
import socket
import threading
import time
import urllib.request

import pytest
import qz7_cloud

from frame_servers import AK, PAYLOAD, SK, Server, boto3_client, cloud_program, read_reply, rss_mb, running

# The frame's grace before a request served may have to give way (QZ7_HTTP_GIVE_WAY_AFTER,
# set here for every server below the default of 10 s), and the read timeout the
# stalled readers' program is given (well after the 2 s at which their memory is taken).
GRACE, STALL_TIMEOUT = 3, 6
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


def still_open(sock):
    """True when the server has neither answered on sock nor closed it."""
    sock.settimeout(0.05)
    try:
        return not sock.recv(1, socket.MSG_PEEK)
    except socket.timeout:
        return True
    except OSError:
        return False


def slow_bodies_then_a_request(server, results):
    """All the workers of 127.0.0.1 taken by bodies at 600 B/s, then a normal request:
    how long it took, what it got, and what the slow ones got (None: still served)."""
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
        time.sleep(0.5)  # the one that gave way has its answer
        trickle.stop()
        statuses = []
        for s in socks:
            if still_open(s):
                statuses.append(None)
                continue
            s.settimeout(1)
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
    after the read timeout, set to STALL_TIMEOUT (None: the reply is still under way)."""
    with cloud_program(modules, store, {"QZ7_HTTP_READ_TIMEOUT": str(STALL_TIMEOUT)}) as (proc, url):
        boto3_client(url).put_object(Bucket="qz7", Key="large", Body=bytes(OBJECT_MB << 20))
        request = Server("cloud service", url, None, None).request_bytes(key="large")
        # The upload is compressed after its answer: once that is done the program is
        # idle and has given the memory of the work back.
        while json.loads(urllib.request.urlopen(url + "/_qz7/stats").read())["staged_compressed"] < 1:
            time.sleep(0.05)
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
        # Past the read timeout: the server has dropped them, and what was under way ends.
        time.sleep(max(0.0, start + STALL_TIMEOUT + 2 - time.monotonic()))
        taken = [taken_until_closed(s, time.monotonic() + 2) for s in readers]
        for s in readers:
            s.close()
    results["readers"] = grown, taken


def test_slow_transfers_give_way_to_a_request_of_their_address_and_stalled_replies_end(tmp_path, modules,
                                                                                         monkeypatch):
    monkeypatch.setenv("QZ7_HTTP_GIVE_WAY_AFTER", str(GRACE))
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
        assert served, (kind, served, waited)
        # One gave way; the others go on at their speed.
        assert sorted(statuses, key=str) == [408] + [None] * (WORKERS_PER_ADDRESS - 1), (kind, statuses)
    grown, taken = results["readers"]
    assert grown < 2 * OBJECT_MB, f"{READERS} stalled readers of {OBJECT_MB} MiB: {grown:.0f} MiB more"
    assert all(t is not None and t < OBJECT_MB << 19 for t in taken), taken
    print(f"{READERS} stalled readers of {OBJECT_MB} MiB: {grown:.1f} MiB more; received {taken}")


# Bytes a second, and for how long: past the time at which a floor of twice that rate,
# averaged from the end of the grace on, would end the transfer (2 * GRACE).
SLOW_RATE, SLOW_FOR = 8192, 2 * GRACE + 5
# The object read slowly is twice the most (4 MiB by default) that a socket's send queue
# grows to: its reply is still under way when the slow reading ends.
LARGE_GET, LARGE_PUT = 8 << 20, 2_000_000


def slow_get(url, results):
    """Reads the object "large" at SLOW_RATE for SLOW_FOR seconds, then the rest at once:
    (status, whether the body is the object)."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(30)
    with s:
        s.connect(("127.0.0.1", int(url.rsplit(":", 1)[1])))
        s.sendall(Server("cloud service", url, None, None).request_bytes(key="large"))
        data, start = b"", time.monotonic()
        try:
            while time.monotonic() - start < SLOW_FOR:
                chunk = s.recv(1024)
                if not chunk:
                    break
                data += chunk
                time.sleep(max(0.0, start + len(data) / SLOW_RATE - time.monotonic()))
            while len(data) < len(head_of(data)) + LARGE_GET and (chunk := s.recv(1 << 20)):
                data += chunk
        except OSError as e:
            results["GET"] = repr(e), len(data)
            return
    head = head_of(data)
    results["GET"] = int(head.split()[1]), data[len(head):] == large_object()


def head_of(reply):
    """The head of a reply, its empty line included (all of reply while it is short)."""
    end = reply.find(b"\r\n\r\n")
    return reply if end < 0 else reply[:end + 4]


def slow_put(url, results):
    """Sends a PUT of LARGE_PUT bytes at SLOW_RATE for SLOW_FOR seconds, then the rest
    at once: its status."""
    request = Server("cloud service", url, None, None).request_bytes("PUT", key="put", body=large_object()[:LARGE_PUT])
    with socket.create_connection(("127.0.0.1", int(url.rsplit(":", 1)[1])), timeout=30) as s:
        sent, start = 0, time.monotonic()
        try:
            while time.monotonic() - start < SLOW_FOR:
                s.sendall(request[sent:sent + 1024])
                sent += 1024
                time.sleep(max(0.0, start + sent / SLOW_RATE - time.monotonic()))
            s.sendall(request[sent:])
            results["PUT"] = read_reply(s)[0]
        except OSError as e:
            results["PUT"] = repr(e)


def large_object():
    """LARGE_GET bytes of numbered lines in numbered pieces (quick to make and to compress)."""
    lines = b"".join(b"%08d slow link\n" % i for i in range(4096))
    return b"".join(b"piece %08d\n" % k + lines for k in range(LARGE_GET // len(lines) + 1))[:LARGE_GET]


def test_slow_links_finish_while_probes_from_their_address_are_answered(tmp_path, monkeypatch):
    monkeypatch.setenv("QZ7_HTTP_GIVE_WAY_AFTER", str(GRACE))
    svc = qz7_cloud.CloudService(str(tmp_path), access_key=AK, secret_key=SK)
    url = svc.start()
    try:
        s3 = boto3_client(url)
        s3.put_object(Bucket="qz7", Key="object", Body=PAYLOAD)
        s3.put_object(Bucket="qz7", Key="large", Body=large_object())
        results = {}
        runs = [threading.Thread(target=t, args=(url, results)) for t in (slow_get, slow_put)]
        for r in runs:
            r.start()
        probes = []  # (the probe's answer is the object, both slow links still under way after it)
        while any(r.is_alive() for r in runs):
            probes.append((s3.get_object(Bucket="qz7", Key="object")["Body"].read() == PAYLOAD,
                           all(r.is_alive() for r in runs)))
            time.sleep(1)
        for r in runs:
            r.join()
        assert results == {"GET": (200, True), "PUT": 200}
        assert s3.get_object(Bucket="qz7", Key="put")["Body"].read() == large_object()[:LARGE_PUT]
        assert all(ok for ok, _ in probes) and sum(beside for _, beside in probes) >= 2, probes
    finally:
        svc.stop()


# (the bound lowered, the addresses of the slow requests in the order they began, the
# address of the request that waits, which slow request gives way)
GIVE_WAY = [
    pytest.param("QZ7_HTTP_MAX_WORKERS_PER_ADDRESS", ["127.0.0.1"] * 3, "127.0.0.1", 0, id="address_oldest"),
    pytest.param("QZ7_HTTP_MAX_WORKERS_PER_PREFIX", ["127.0.0.2", "127.0.0.3", "127.0.0.3"], "127.0.0.4", 1,
                 id="prefix_address_holding_most"),
    pytest.param("QZ7_HTTP_MAX_WORKERS", ["127.0.1.2", "127.0.2.2", "127.0.2.3"], "127.0.3.5", 1,
                 id="all_prefix_holding_most"),
    pytest.param("QZ7_HTTP_MAX_WORKERS", ["127.0.2.2", "127.0.1.2", "127.0.1.2"], "127.0.1.2", 1,
                 id="all_address_holding_most"),
]


@pytest.mark.parametrize("bound, slow, waiting, gives_way", GIVE_WAY)
def test_when_workers_run_short_the_holder_of_most_for_longest_gives_way(tmp_path, monkeypatch, bound, slow,
                                                                          waiting, gives_way):
    monkeypatch.setenv(bound, str(len(slow)))
    monkeypatch.setenv("QZ7_HTTP_GIVE_WAY_AFTER", "1")
    svc = qz7_cloud.CloudService(str(tmp_path), access_key=AK, secret_key=SK)
    url = svc.start()
    server = Server("cloud service", url, None, None)
    boto3_client(url).put_object(Bucket="qz7", Key="object", Body=PAYLOAD)
    socks = []
    try:
        for address in slow:
            s = socket.create_connection(("127.0.0.1", server.port), timeout=10, source_address=(address, 0))
            s.sendall(server.body_head(BODY) + b" " * TRICKLE)
            socks.append(s)
            time.sleep(0.1)  # an order of age
        trickle = Trickle(socks)
        # Answered once a slow request gives way (a trickling body would hold its worker
        # for half an hour).
        with socket.create_connection(("127.0.0.1", server.port), timeout=120, source_address=(waiting, 0)) as s:
            s.sendall(server.request_bytes())
            answer = read_reply(s)
        time.sleep(0.5)
        trickle.stop()
        open_now = [still_open(s) for s in socks]
        socks[gives_way].settimeout(2)
        assert answer == (200, PAYLOAD), answer
        assert open_now == [i != gives_way for i in range(len(slow))]
        assert read_reply(socks[gives_way])[0] == 408
    finally:
        for s in socks:
            s.close()
        svc.stop()
