"""Decoded copies give way to writes: a write that finds too little room on the store's
file system first gives up the kept copies that nobody reads (least recently read
first), then the copies that readers hold, the slowest reader's first (its readers go
on decoding from the container), and is refused 507 only when objects alone leave no
room; copies nobody reads also go after an idle time."""
import json
import os
import sys
import threading
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import boto3
import botocore
import botocore.config
import pytest
from botocore.exceptions import ClientError

import qz7_cloud
from cloud_tables import log_bytes, raw_object
from preload_shims import NO_ROOM_ONCE, preloaded
from test_reader_pauses import open_get, take

sys.path.insert(0, str(Path(__file__).resolve().parent.parent.parent / "tiering"))
from disk_space import fill  # noqa: E402

MiB = 1 << 20


def client(url):
    return boto3.client("s3", endpoint_url=url, region_name="us-east-1",
                        config=botocore.config.Config(signature_version=botocore.UNSIGNED,
                                                      s3={"addressing_style": "path"}, retries={"max_attempts": 1},
                                                      max_pool_connections=16))


def stats(url):
    with urllib.request.urlopen(url + "/_qz7/stats") as r:
        return json.loads(r.read())


def settled(url):
    """The statistics once the staged objects are compressed."""
    deadline = time.monotonic() + 120
    while (s := stats(url))["staged_waiting"] and time.monotonic() < deadline:
        time.sleep(0.1)
    return s


def status(call):
    try:
        call()
        return 200
    except ClientError as e:
        return e.response["ResponseMetadata"]["HTTPStatusCode"]


@pytest.fixture
def started(monkeypatch):
    """started(root, **env): a CloudService over root, started with env set; stopped
    after the test."""
    made = []

    def start(root, **env):
        for name, value in env.items():
            monkeypatch.setenv(name, value)
        svc = qz7_cloud.CloudService(str(root))
        made.append(svc)
        return svc, svc.start()

    yield start
    for svc in made:
        svc.stop()


@pytest.mark.parametrize("small_disk", ["6m"], indirect=True)
@pytest.mark.parametrize("put_wait", ["20", "0"], ids=["compressed before the answer", "staged"])
def test_a_put_takes_the_room_of_copies_nobody_reads(small_disk, started, put_wait):
    """Four logs of 1 MB, stored and read once each, leave their decoded copies on a
    6 MiB file system: a fifth upload of 1 MB is stored (and, staged, compressed later),
    the copies it needed gone, and every object reads back byte for byte."""
    svc, url = started(small_disk / "store", QZ7_CLOUD_PUT_WAIT=put_wait)
    c = client(url)
    logs = {f"l{n}.log": log_bytes(MiB, salt=n) for n in range(5)}
    for key in list(logs)[:4]:
        c.put_object(Bucket="qz7", Key=key, Body=logs[key])
        settled(url)
    for key in list(logs)[:4]:
        assert c.get_object(Bucket="qz7", Key=key)["Body"].read() == logs[key]
    assert stats(url)["decoded_copies"] == 4
    assert status(lambda: c.put_object(Bucket="qz7", Key="l4.log", Body=logs["l4.log"])) == 200
    after = settled(url)
    assert after["decoded_copies"] < 4
    if put_wait == "0":
        # Every upload ends compressed: the background compression took room as well.
        assert after["staged_compressed"] == 5
    for key, data in logs.items():
        assert c.get_object(Bucket="qz7", Key=key)["Body"].read() == data


@pytest.mark.parametrize("put_wait,failing", [("20", "/.qz7put-"), ("0", "/staged.qz7")],
                         ids=["the sidecar of a compressed object", "a staged copy"])
def test_a_write_that_found_no_room_is_done_once_copies_gave_way(server, tmp_path, put_wait, failing):
    """A write of an upload that finds no room (its first write to the file fails with
    ENOSPC) while a decoded copy nobody reads is kept: the copy gives way and the write
    is done again from its start, and the upload is stored."""
    raw_object(str(tmp_path / "root"), "read.log", log_bytes(MiB, salt=1))
    p, url = server(env={**preloaded(tmp_path / "shim", "no_room_once", NO_ROOM_ONCE),
                         "QZ7_TEST_NO_ROOM_ONCE": failing, "QZ7_CLOUD_PUT_WAIT": put_wait})
    c = client(url)
    assert c.get_object(Bucket="qz7", Key="read.log")["Body"].read() == log_bytes(MiB, salt=1)
    assert stats(url)["decoded_copies"] == 1
    data = log_bytes(MiB, salt=2)
    # One request, which a client's retry would not hide.
    with urllib.request.urlopen(urllib.request.Request(url + "/qz7/new.log", data=data, method="PUT")) as r:
        assert r.status == 200
    assert settled(url)["decoded_copies"] == 0
    assert c.get_object(Bucket="qz7", Key="new.log")["Body"].read() == data


@pytest.mark.parametrize("small_disk", ["40m"], indirect=True)
def test_puts_beside_paused_readers_take_their_copies_only_when_unread_ones_are_not_enough(small_disk, started):
    """Two paused readers hold copies of 8 MiB, three objects read once leave copies
    of 4 MiB nobody holds, and the rest of the file system is filled: 16 uploads of
    256 KiB at once are all stored, the readers' copies stay; an upload that would not
    find room were every copy gone is refused 507 and takes none of them; one larger
    than all the unheld copies is stored once the readers' copies gave way, and the
    readers read on from the containers to the last byte."""
    root = small_disk / "store"
    held = {f"held{n}.log": log_bytes(8 * MiB, salt=n) for n in range(2)}
    read = {f"read{n}.log": log_bytes(4 * MiB, salt=10 + n) for n in range(3)}
    for key, data in {**held, **read}.items():
        raw_object(str(root), key, data)
    svc, url = started(root)
    c = client(url)
    readers = {key: open_get(url, key, receive_buffer=16 * 1024) for key in held}
    try:
        for key, data in read.items():
            assert c.get_object(Bucket="qz7", Key=key)["Body"].read() == data
        assert stats(url)["decoded_copy_bytes"] == 2 * 8 * MiB + 3 * 4 * MiB
        filler = fill(small_disk)
        small = {f"small{n}.log": log_bytes(256 * 1024, salt=20 + n) for n in range(16)}
        with ThreadPoolExecutor(8) as pool:
            answers = list(pool.map(lambda k: status(lambda: c.put_object(Bucket="qz7", Key=k, Body=small[k])), small))
        assert answers == [200] * 16
        assert stats(url)["decoded_copy_bytes"] >= 2 * 8 * MiB
        # Objects alone leave no room for this one: nothing gives way to it.
        with pytest.raises(ClientError) as e:
            c.put_object(Bucket="qz7", Key="huge.log", Body=log_bytes(36 * MiB, salt=31))
        assert (e.value.response["ResponseMetadata"]["HTTPStatusCode"], e.value.response["Error"]["Code"]) == \
            (507, "InsufficientStorage")
        left = stats(url)
        assert left["decoded_copy_bytes"] >= 2 * 8 * MiB and left["decoded_copy_taken_back"] == 0
        # Larger than every unheld copy: the readers' copies give way.
        large = log_bytes(13 * MiB, salt=30)
        assert status(lambda: c.put_object(Bucket="qz7", Key="large.log", Body=large)) == 200
        assert stats(url)["decoded_copy_taken_back"] >= 1
        for key, (s, head, rest) in readers.items():
            assert head.startswith(b"HTTP/1.1 200") and take(s, rest, len(held[key])) == held[key]
        filler.unlink()
        for key, data in {**small, **read, "large.log": large}.items():
            assert c.get_object(Bucket="qz7", Key=key)["Body"].read() == data
    finally:
        for s, _, _ in readers.values():
            s.close()


class SlowDownload(threading.Thread):
    """A GET of key taken at rate bytes a second, steadily, until hurry is set, then at
    once to its end; body is what it took."""

    def __init__(self, url, key, size, rate):
        super().__init__()
        self.sock, head, self.first = open_get(url, key, receive_buffer=16 * 1024)
        assert head.startswith(b"HTTP/1.1 200")
        self.size, self.rate, self.hurry, self.body = size, rate, threading.Event(), b""

    def run(self):
        parts, n, began = [self.first], len(self.first), time.monotonic()
        try:
            while n < self.size:
                slow = not self.hurry.is_set()
                chunk = self.sock.recv(min(4096 if slow else 1 << 20, self.size - n))
                if not chunk:
                    break
                parts.append(chunk)
                n += len(chunk)
                if slow:
                    time.sleep(max(0.0, began + n / self.rate - time.monotonic()))
        finally:
            self.body = b"".join(parts)
            self.sock.close()


@pytest.mark.parametrize("small_disk", ["32m"], indirect=True)
def test_uploads_beside_a_slow_steady_downloader_are_stored(small_disk, started):
    """One client downloads four logs of 4 MiB at 64 KiB/s each, never pausing, so that
    their four decoded copies are held, and the rest of the file system is filled: three
    uploads of 2 MiB, one after another, are stored (the downloads' copies give way),
    and every download, gone on from the containers, reads back byte for byte."""
    root = small_disk / "store"
    logs = {f"log{n}.log": log_bytes(4 * MiB, salt=n) for n in range(4)}
    for key, data in logs.items():
        raw_object(str(root), key, data)
    svc, url = started(root)
    c = client(url)
    downloads = {key: SlowDownload(url, key, len(data), 64 * 1024) for key, data in logs.items()}
    for d in downloads.values():
        d.start()
    try:
        assert (stats(url)["decoded_copies"], stats(url)["decoded_copy_taken_back"]) == (4, 0)
        filler = fill(small_disk)
        uploads = {f"new{n}.log": log_bytes(2 * MiB, salt=10 + n) for n in range(3)}
        answers = [status(lambda k=k: c.put_object(Bucket="qz7", Key=k, Body=uploads[k])) for k in uploads]
        assert answers == [200] * 3
        assert stats(url)["decoded_copy_taken_back"] >= 1
        assert all(d.is_alive() for d in downloads.values())  # still downloading: they held their copies
    finally:
        for d in downloads.values():
            d.hurry.set()
            d.join()
    for key, d in downloads.items():
        assert d.body == logs[key], key
    filler.unlink()
    for key, data in uploads.items():
        assert c.get_object(Bucket="qz7", Key=key)["Body"].read() == data


@pytest.mark.parametrize("small_disk", ["32m"], indirect=True)
def test_an_upload_takes_the_room_of_paused_readers_own_copies(small_disk, started):
    """A paused reader holds the one decoded copy the 1 MiB bound lets exist (of an 8 MiB
    log), so a reader of another 8 MiB log is decoded straight from its container; it
    takes nothing, so the rest goes into a copy of that reader's own. With the rest of
    the file system filled, an upload of 4 MiB (its body and the check of its compression
    take more than the shared copy frees) is stored: the shared copy, then the reader's
    own copy give way, and both readers, decoding again from the containers, read their
    logs to the last byte."""
    root = small_disk / "store"
    logs = {"first.log": log_bytes(8 * MiB, salt=1), "paused.log": log_bytes(8 * MiB, salt=2)}
    for key, data in logs.items():
        raw_object(str(root), key, data)
    svc, url = started(root, QZ7_CLOUD_CACHE_BYTES="1m", QZ7_CLOUD_READER_IDLE="0.5")
    c = client(url)
    readers = {key: open_get(url, key, receive_buffer=16 * 1024) for key in logs}
    try:
        deadline = time.monotonic() + 60
        while (s := stats(url))["decoded_reader_copies"] < 1:
            assert time.monotonic() < deadline, s
            time.sleep(0.1)
        assert (s["decoded_copies"], s["decoded_copy_taken_back"]) == (1, 0)
        filler = fill(small_disk)
        data = log_bytes(4 * MiB, salt=9)
        assert status(lambda: c.put_object(Bucket="qz7", Key="new.log", Body=data)) == 200
        # The shared copy goes first; the reader's own copy goes too unless the reader had
        # not yet written enough of it to matter (a loaded machine).
        assert stats(url)["decoded_copy_taken_back"] >= 1
        for key, (sock, head, rest) in readers.items():
            assert head.startswith(b"HTTP/1.1 200") and take(sock, rest, len(logs[key])) == logs[key], key
        filler.unlink()
        assert c.get_object(Bucket="qz7", Key="new.log")["Body"].read() == data
    finally:
        for sock, _, _ in readers.values():
            sock.close()


def test_copies_nobody_reads_go_after_the_idle_time(started, tmp_path):
    """With QZ7_CLOUD_CACHE_IDLE=0.5 the copy of an object read once goes within
    seconds, while the copy a paused reader holds stays and serves it to its end."""
    root = tmp_path / "store"
    held, once = log_bytes(8 * MiB, salt=1), log_bytes(MiB, salt=2)
    raw_object(str(root), "held.log", held)
    raw_object(str(root), "once.log", once)
    svc, url = started(root, QZ7_CLOUD_CACHE_IDLE="0.5")
    c = client(url)
    s, head, rest = open_get(url, "held.log", receive_buffer=16 * 1024)
    try:
        assert c.get_object(Bucket="qz7", Key="once.log")["Body"].read() == once
        assert stats(url)["decoded_copies"] == 2
        deadline = time.monotonic() + 15
        while stats(url)["decoded_copies"] > 1 and time.monotonic() < deadline:
            time.sleep(0.1)
        assert (stats(url)["decoded_copies"], stats(url)["decoded_copy_bytes"]) == (1, 8 * MiB)
        assert head.startswith(b"HTTP/1.1 200") and take(s, rest, len(held)) == held
    finally:
        s.close()
    # Let go, it goes too, and nothing of the copies stays on disk.
    deadline = time.monotonic() + 15
    while stats(url)["decoded_copies"] and time.monotonic() < deadline:
        time.sleep(0.1)
    assert [n for d, _, names in os.walk(root / ".qz7:work") for n in names if "qz7cache" in d] == []
