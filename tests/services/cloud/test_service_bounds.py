"""The service's memory, descriptors and disk are bounded, and large work never holds
small work: an upload's body goes to disk as it arrives, a decoded copy holds no
descriptor while nobody reads it and one version has one copy however slowly its
readers read, small requests are answered beside a large upload, an upload whose client
left before its compression is dropped, and a listing decodes nothing. Slow readers never
turn other reads away and hold their copies for a bounded time, small uploads cost what
they hold, and the budget in force is read at each admission."""
import hashlib
import json
import os
import re
import resource
import select
import socket
import sys
import threading
import time
import urllib.request
from http.client import HTTPConnection

import pytest
from cloud_tables import log_bytes, raw_object

MiB = 1 << 20


def stats(url):
    with urllib.request.urlopen(url + "/_qz7/stats") as r:
        return json.loads(r.read())


def host_port(url):
    host, port = url.rsplit("/", 1)[-1].rsplit(":", 1)
    return host, int(port)


def put_request(key, body):
    return (f"PUT /qz7/{key} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body


def status_of(sock):
    """The status of the reply on sock (read until the headers end)."""
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(65536)
        if not chunk:
            break
        head += chunk
    return int(head.split(b" ", 2)[1]) if head else None


def idempotent(c, method, path):
    """The reply to an idempotent request on the connection c, sent again on a new one
    when the service closed c while it sat idle (its limit is 60 s), as S3 clients do."""
    try:
        c.request(method, path)
        return c.getresponse()
    except ConnectionError:  # the service's close, seen as the request goes or its reply
        c.close()
        c.request(method, path)
        return c.getresponse()


def status_kb(pid, field):
    """A figure of /proc/pid/status in kB: VmHWM (the peak resident set), VmRSS."""
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise AssertionError(field)


def test_uploads_go_to_disk_as_they_arrive(server):
    """6 concurrent uploads of 32 MB under a 256 MiB budget: the service's peak resident
    set stays within the budget (the bodies wait their turn on disk, not in memory).
    The bodies are lines of mostly zeros, which compress quickly."""
    p, url = server(env={"QZ7_MEMORY_BUDGET": "256M"})
    bodies = [b"body %d\n" % n + (bytes(127) + b"\n") * (32 * MiB // 128) for n in range(6)]
    socks = []
    for n, body in enumerate(bodies):
        s = socket.create_connection(host_port(url), timeout=600)
        socks.append(s)
        threading.Thread(target=s.sendall, args=(put_request(f"big{n}.log", body),), daemon=True).start()
    assert [status_of(s) for s in socks] == [200] * 6
    for s in socks:
        s.close()
    peak_mb = status_kb(p.pid, "VmHWM") / 1024
    assert peak_mb < 256, f"peak RSS {peak_mb:.0f} MB over the 256 MiB budget"
    c = HTTPConnection(*host_port(url), timeout=600)
    c.request("GET", "/qz7/big5.log")
    assert c.getresponse().read() == bodies[5]


def test_distinct_reads_one_after_another_keep_descriptors_bounded(server, tmp_path):
    """1,250 distinct objects (about five times the limit) read one after another by a
    service limited to 256 descriptors: every read answers, and the copies hold no
    descriptor."""
    root = tmp_path / "root"
    for n in range(1250):
        raw_object(str(root / f"d{n // 250}"), f"o{n}", b"object %d\n" % n * 8)
    p, url = server(nofile=256)
    c = HTTPConnection(*host_port(url), timeout=60)
    failed = []
    for n in range(1250):
        c.request("GET", f"/qz7/d{n // 250}/o{n}")
        r = c.getresponse()
        if r.read() != b"object %d\n" % n * 8 or r.status != 200:
            failed.append(n)
    assert failed == []
    assert len(os.listdir(f"/proc/{p.pid}/fd")) < 100
    doc = stats(url)
    assert doc["decodes"] == 1250 and doc["decoded_copies"] == 1250


def paused_reader(url, key):
    """A GET of key that reads 64 KB of the body and then pauses (a small receive buffer,
    so that the service cannot push the rest into it)."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    s.connect(host_port(url))
    s.sendall(f"GET /qz7/{key} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
    got = b""
    while len(got) < 64 * 1024:
        got += s.recv(65536)
    return s, got


def test_paused_readers_of_one_object_hold_one_copy(service, monkeypatch, tmp_path):
    """8 readers of a 24 MB object that read 64 KB and pause, under a 4 MB bound of the
    copies: one decode, one copy, counted in the statistics while they hold it; once they
    read on, every one gets the whole object, and the copy goes."""
    monkeypatch.setenv("QZ7_CLOUD_CACHE_BYTES", "4M")
    data = log_bytes(24 * MiB)
    svc, url = service()
    raw_object(svc.store.root, "big.log", data)
    readers = [paused_reader(url, "big.log") for _ in range(8)]
    doc = stats(url)
    assert (doc["decodes"], doc["decoded_copy_bytes"]) == (1, len(data)) and doc["decoded_copies"] == 1
    for s, got in readers:
        s.settimeout(60)
        while len(got) < len(data) + 100:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            got += chunk
        s.close()
        assert got.endswith(data)
    deadline = time.monotonic() + 10
    while stats(url)["decoded_copy_bytes"] and time.monotonic() < deadline:
        time.sleep(0.05)
    doc = stats(url)
    assert (doc["decodes"], doc["decoded_copies"], doc["decoded_copy_bytes"]) == (1, 0, 0)


def test_small_work_is_answered_beside_a_large_upload(server, tmp_path):
    """While a 7.5 MiB upload compresses under a 384 MiB budget before its answer (a
    larger one is answered staged; two of this size do not fit the large share beside the
    small one), 10 uploads and 10 cold reads of small objects are answered, all before
    the large upload's answer; a second large upload whose client leaves while it waits
    is never compressed or stored."""
    root = tmp_path / "root"
    for n in range(10):
        raw_object(str(root), f"cold{n}.txt", b"cold object %d\n" % n * 40)
    # The large upload is answered once its compression ends, however long that takes.
    p, url = server(env={"QZ7_MEMORY_BUDGET": "384M", "QZ7_CLOUD_PUT_WAIT": "3600"})
    big = log_bytes(7 * MiB + MiB // 2)
    large = socket.create_connection(host_port(url), timeout=600)
    large.sendall(put_request("large.log", big))
    deadline = time.monotonic() + 60
    while stats(url)["work_admitted"] < 1:  # the large upload compresses
        assert time.monotonic() < deadline
        time.sleep(0.02)
    gone = socket.create_connection(host_port(url), timeout=60)
    gone.sendall(put_request("gone.log", big[:-1]))
    while stats(url)["work_waited"] < 1:  # it waits its turn
        assert time.monotonic() < deadline
        time.sleep(0.02)
    gone.close()
    c = HTTPConnection(*host_port(url), timeout=120)
    for n in range(10):
        c.request("PUT", f"/qz7/small{n}.txt", body=b"small %d\n" % n * 20)
        assert c.getresponse().read() == b""
        c.request("GET", f"/qz7/cold{n}.txt")
        assert c.getresponse().read() == b"cold object %d\n" % n * 40
    # Answered beside the large upload, not after it: its answer has not come yet.
    answered = select.poll()
    answered.register(large, select.POLLIN)
    assert answered.poll(0) == [], "the small requests waited for the large upload"
    # The upload whose client left is out of the line, never to be compressed.
    deadline = time.monotonic() + 120
    while stats(url)["work_abandoned"] < 1:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    assert stats(url)["puts"] == 10 and not (root / "gone.log.qz7").exists()
    large.close()


def test_a_listing_decodes_nothing_and_the_etags_are_learnt_in_the_background(service, tmp_path):
    """40 objects stored before the MD5 was recorded: the listing takes no decode, naming
    the ETags they were stored with; the MD5s are then learnt in the background, each a
    decode of the memory gate (40 decodes in all), and listed."""
    svc, url = service()
    base = log_bytes(256 << 10)
    objects = {f"old/{n:02d}.log": b"object %d\n" % n + base for n in range(40)}
    for key, data in objects.items():
        raw_object(os.path.join(svc.store.root, "old"), key[4:], data, md5=False)
    c = HTTPConnection(*host_port(url), timeout=60)
    c.request("GET", "/qz7?list-type=2")
    listing = c.getresponse().read().decode()
    sizes = re.findall(r"<Key>([^<]+)</Key>.*?<ETag>&quot;(\w+)&quot;</ETag><Size>(\d+)</Size>", listing)
    assert sizes == [(k, hashlib.sha256(d).hexdigest()[:32], str(len(d))) for k, d in objects.items()]
    deadline = time.monotonic() + 120
    while (doc := stats(url))["etags_learnt"] < 40:
        assert time.monotonic() < deadline
        time.sleep(0.1)
    assert doc["decodes"] == 40 and doc["work_admitted"] == 40
    c.request("GET", "/qz7?list-type=2")
    etags = re.findall(r"<ETag>&quot;(\w+)&quot;</ETag>", c.getresponse().read().decode())
    assert etags == [hashlib.md5(d).hexdigest() for d in objects.values()]


def test_readers_that_stop_reading_hold_no_admission(small_disk, monkeypatch):
    """With no room on disk for copies, each read is decoded straight into its reply; two
    readers that stop reading give their share of the 256 MiB budget back by themselves
    (the service would end their replies only after the hour its read time-out is set to
    here), so a read waiting for it is answered."""
    import qz7_cloud
    monkeypatch.setenv("QZ7_MEMORY_BUDGET", "256M")
    monkeypatch.setenv("QZ7_HTTP_READ_TIMEOUT", "3600")
    root = str(small_disk / "store")
    raw_object(root, "zeros.bin", bytes(16 * MiB))
    raw_object(root, "small.txt", b"small object\n" * 10)
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tiering"))
    from disk_space import fill
    svc = qz7_cloud.CloudService(root)
    url = svc.start()
    try:
        filler = fill(small_disk)
        stalled = []
        for _ in range(2):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(host_port(url))
            s.sendall(b"GET /qz7/zeros.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            stalled.append(s)
        deadline = time.monotonic() + 30
        while stats(url)["work_admitted"] < 2:
            assert time.monotonic() < deadline
            time.sleep(0.02)
        c = HTTPConnection(*host_port(url), timeout=300)
        c.request("GET", "/qz7/small.txt")
        assert c.getresponse().read() == b"small object\n" * 10
        for s in stalled:
            s.close()
        filler.unlink()
    finally:
        svc.stop()


@pytest.mark.parametrize("size, framed", [(9 * MiB, True), (4 * MiB, False)])
def test_a_large_upload_of_lines_compresses_in_frames_side_by_side(server, tmp_path, size, framed):
    """An upload of lines of 8 MiB or more is compressed in frames that go side by side on
    the cores the budget allows (in memory its largest stream kept one core busy for
    about a second a MiB, past the minute a client waits); a smaller one in memory. The
    lines are mostly of zeros, then a MiB of real ones (quick to compress)."""
    import qz7
    from test_staged_uploads import quick_log

    p, url = server()
    body = quick_log(size)
    c = HTTPConnection(*host_port(url), timeout=600)
    c.request("PUT", "/qz7/up.log", body=body)
    r = c.getresponse()
    assert (r.status, r.read()) == (200, b"")
    # The larger one is answered staged, and compressed in the background (so is the
    # smaller one when its compression outlasts the wait of its answer).
    deadline = time.monotonic() + 600
    while (stored := (tmp_path / "root" / "up.log.qz7").read_bytes()).startswith(b"QZ7\x02\xff\x02"):
        assert time.monotonic() < deadline
        time.sleep(0.2)
    assert stored.startswith(qz7.MAGIC_STREAM) == framed and stored.startswith(qz7.MAGIC) != framed
    sidecar = json.loads((tmp_path / "root" / "up.log.qz7meta").read_text())
    assert (sidecar["codec"], sidecar["orig_bytes"], sidecar["sha256"]) == ("log", size, hashlib.sha256(body).hexdigest())
    # The connection sat idle while the upload compressed.
    assert idempotent(c, "GET", "/qz7/up.log").read() == body


def test_a_service_started_while_memory_was_short_admits_the_full_budget_once_it_returns(server, tmp_path):
    """Started while another program left 150 MB available, the service admits work
    within what it may hold then; once 20 GB are available again it admits within its
    whole 1 GiB budget (it asks at every admission, not once at its start)."""
    from memory_inputs import fake_system

    system = fake_system(tmp_path / "system", available=150 * 10**6)
    p, url = server(env={"QZ7_MEMORY_BUDGET": "1G", "QZ7_SYSTEM_FILES": str(system)})
    c = HTTPConnection(*host_port(url), timeout=600)
    c.request("PUT", "/qz7/before.log", body=log_bytes(64 << 10))
    r = c.getresponse()
    assert (r.status, r.read()) == (200, b"")
    assert stats(url)["memory_budget"] < 512 * MiB
    fake_system(system, available=20 * 10**9)
    c.request("PUT", "/qz7/after.log", body=log_bytes(64 << 10, salt=1))
    r = c.getresponse()
    assert (r.status, r.read()) == (200, b"")
    assert stats(url)["memory_budget"] == 1 << 30


def boto3_at_its_defaults(url):
    """An S3 client as an application makes one: boto3's own retries and time-outs
    (unsigned, path-style addressing for an address without a bucket name)."""
    import boto3
    import botocore
    import botocore.config
    return boto3.client("s3", endpoint_url=url, region_name="us-east-1",
                        config=botocore.config.Config(signature_version=botocore.UNSIGNED,
                                                      s3={"addressing_style": "path"}))


def read_on(reader, size):
    """What a paused reader has had and reads now, until the reply of size bytes ends."""
    s, got = reader
    s.settimeout(60)
    while len(got) < size + 100:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        got += chunk
    return got


@pytest.fixture
def trickled(service, monkeypatch):
    """A service whose decoded copies are all held: 4 readers of 4 distinct 6 MiB objects
    read 64 KB and pause, under a 24 MiB bound; 20 other objects of 1 KB and 2 MiB are
    stored beside them. (url, the store's folder, the readers, their objects, the other
    objects)"""
    monkeypatch.setenv("QZ7_CLOUD_CACHE_BYTES", "24M")
    svc, url = service()
    held = {f"big{n}.log": log_bytes(6 * MiB, salt=n) for n in range(4)}
    cold = {f"cold{n}.log": log_bytes((1000, 2 * MiB)[n % 2], salt=10 + n) for n in range(20)}
    for key, data in {**held, **cold}.items():
        raw_object(svc.store.root, key, data)
    readers = {key: paused_reader(url, key) for key in held}
    doc = stats(url)
    assert (doc["decoded_copies"], doc["decoded_copy_bytes"]) == (4, 24 * MiB)
    yield url, svc.store.root, readers, held, cold
    for s, _ in readers.values():
        s.close()


def test_readers_that_hold_every_copy_refuse_no_other_read(trickled):
    """While slow readers hold every decoded copy the bound allows, 20 cold GETs of other
    objects by boto3 at its defaults are each answered 200 with their bytes, decoded
    straight into their replies rather than waiting for room (which only a hold taken
    back, 10 s into the holds, would make), and the slow readers still get theirs."""
    from concurrent.futures import ThreadPoolExecutor
    url, _, readers, held, cold = trickled
    c = boto3_at_its_defaults(url)
    busy = stats(url)["decoded_copy_busy"]

    def get(key):
        answer = c.get_object(Bucket="qz7", Key=key)
        return answer["ResponseMetadata"]["HTTPStatusCode"], answer["Body"].read()

    with ThreadPoolExecutor(len(cold)) as pool:
        answers = dict(zip(cold, pool.map(get, cold)))
    assert answers == {key: (200, data) for key, data in cold.items()}
    doc = stats(url)
    # Every read was served without a copy, unless one came after a hold was taken back.
    assert doc["decoded_copy_busy"] - busy >= len(cold) or doc["decoded_copy_taken_back"] > 0, doc
    assert doc["decoded_copy_busy"] > busy and doc["decoded_copy_bytes"] <= 24 * MiB
    for key, reader in readers.items():
        assert read_on(reader, len(held[key])).endswith(held[key])


def test_a_copy_held_past_the_hold_limit_gives_its_room_to_another_read(trickled):
    """Once the slow readers have held their copies for 10 s, a read of another object
    takes the room of one of them: that reader's hold is taken back, its copy goes, and
    the reader reads on without it. Every reader gets its whole object, the copies stay
    within the bound, and a reader served without a copy meanwhile that pauses for longer
    than its decode waits (5 s) reads on where it was."""
    url, root, readers, held, cold = trickled
    longer = log_bytes(16 * MiB, salt=99)  # more than the connection's buffers take
    raw_object(root, "longer.log", longer)
    without = paused_reader(url, "longer.log")
    time.sleep(10.5)
    c = HTTPConnection(*host_port(url), timeout=60)
    c.request("GET", "/qz7/cold1.log")
    r = c.getresponse()
    assert (r.status, r.read()) == (200, cold["cold1.log"])
    doc = stats(url)
    assert (doc["decoded_copy_taken_back"], doc["decodes"], doc["decoded_copies"]) == (1, 5, 4)
    assert doc["decoded_copy_bytes"] == 3 * 6 * MiB + 2 * MiB
    for key, reader in readers.items():
        assert read_on(reader, len(held[key])).endswith(held[key])
    assert read_on(without, len(longer)).endswith(longer)
    without[0].close()


# Small corpus files, uploaded beside large work.
MIXED_UPLOADS = ["csv/airports.csv", "json/amazon_cellphones.ndjson", "logs/Apache_2k.log", "logs/HDFS_2k.log",
                 "logs/Linux_2k.log", "logs/OpenSSH_2k.log"]


def test_small_uploads_are_admitted_together_beside_large_work(server, corpus):
    """While a 48 MB upload's compression holds the large share of the 1 GiB budget, 8
    uploads of small corpus files (0.2-0.3 MB, each about 30 MB of work) sent at once are
    all admitted at once: none waits for another, as none would if each were counted as
    the 192 MiB an upload once was."""
    p, url = server()
    uploads = [(corpus / key).read_bytes() for key in MIXED_UPLOADS]
    uploads += uploads[:2]
    admitted = stats(url)["work_admitted"]
    large = socket.create_connection(host_port(url), timeout=600)
    threading.Thread(target=large.sendall, args=(put_request("large.log", log_bytes(48 * MiB)),), daemon=True).start()
    deadline = time.monotonic() + 120
    while stats(url)["work_admitted"] <= admitted:  # the large upload compresses
        assert time.monotonic() < deadline
        time.sleep(0.05)
    waited, statuses = stats(url)["work_waited"], []

    def put(n):
        c = HTTPConnection(*host_port(url), timeout=300)
        c.request("PUT", f"/qz7/small{n}", body=uploads[n])
        r = c.getresponse()
        statuses.append((r.status, r.read()))

    threads = [threading.Thread(target=put, args=(n,)) for n in range(len(uploads))]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert statuses == [(200, b"")] * len(uploads)
    assert stats(url)["work_waited"] == waited
    large.close()


def test_the_budget_in_force_is_read_at_each_admission(server):
    """The service asks what the system lets it hold at each admission, not once at its
    start: while its address-space limit leaves it 300 MiB more, its uploads are admitted
    within less than the stated 1 GiB; once the limit is lifted, within all of it."""
    p, url = server()
    c = HTTPConnection(*host_port(url), timeout=60)

    def budget_of_an_upload(n):
        c.request("PUT", f"/qz7/small{n}.txt", body=b"small object %d\n" % n * 20)
        assert c.getresponse().read() == b""
        return stats(url)["memory_budget"]

    assert budget_of_an_upload(0) == 1 << 30
    held = status_kb(p.pid, "VmSize") * 1024
    resource.prlimit(p.pid, resource.RLIMIT_AS, (held + 300 * MiB, resource.RLIM_INFINITY))
    assert budget_of_an_upload(1) < 300 * MiB + status_kb(p.pid, "VmRSS") * 1024
    resource.prlimit(p.pid, resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    assert budget_of_an_upload(2) == 1 << 30
