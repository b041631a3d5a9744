"""Reads within the memory budget: concurrent readers of one version share one decoded
copy on disk (counted in the statistics, replaced when the object changes), ranges
and HEAD are answered without decoding again, uploads wait for the memory gate, and a
store whose file system is full still answers HEAD and GET."""
import json
import os
import re
import subprocess
import sys
import threading
import time
import urllib.request
from pathlib import Path

import boto3
import botocore
import botocore.config
import pytest
from botocore.exceptions import ClientError

import qz7_cloud

sys.path.insert(0, str(Path(__file__).resolve().parent.parent.parent / "tiering"))
from disk_space import fill  # noqa: E402


def client(url):
    return boto3.client("s3", endpoint_url=url, region_name="us-east-1",
                        config=botocore.config.Config(signature_version=botocore.UNSIGNED,
                                                      s3={"addressing_style": "path"}, retries={"max_attempts": 1},
                                                      max_pool_connections=32))


def log_lines(n, salt=0):
    """n lines of a generated service log (compressible, quick to compress)."""
    return b"".join(b"2024-05-%02d 12:%02d:%02d INFO worker-%d request %d took %d ms salt %d\n"
                    % (i % 28 + 1, i % 60, (i * 7) % 60, i % 16, i, (i * 37) % 1000, salt) for i in range(n))


def stats(url):
    with urllib.request.urlopen(url + "/_qz7/stats") as r:
        return json.loads(r.read())


def integrity_lines(capsys):
    """How many decode lines the service printed since the last call: none, as a served
    request prints nothing (the statistics count the decodes)."""
    return capsys.readouterr().out.count("integrity: SHA-256 verified")


def cache_files(root):
    """The decoded copies on disk under the store's work folder."""
    return sorted(n for d, _, names in os.walk(os.path.join(root, ".qz7:work")) if "qz7cache" in d for n in names)


@pytest.fixture
def s3(service, capsys):
    svc, url = service()
    c = client(url)
    return svc, url, c


def test_concurrent_gets_share_one_decoded_copy(s3, capsys):
    svc, url, c = s3
    data = log_lines(20000)
    c.put_object(Bucket="qz7", Key="app.log", Body=data)
    capsys.readouterr()
    bodies, barrier = [], threading.Barrier(16)

    def read():
        barrier.wait()
        bodies.append(c.get_object(Bucket="qz7", Key="app.log")["Body"].read())

    threads = [threading.Thread(target=read) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert bodies == [data] * 16
    assert integrity_lines(capsys) == 0
    doc = stats(url)
    assert (doc["gets"], doc["decodes"], doc["decoded_copy_hits"]) == (16, 1, 15)
    assert doc["decoded_copy_bytes"] == len(data) and len(cache_files(svc.store.root)) == 1


@pytest.mark.parametrize("first", ["get", "head"])
def test_ranges_and_head_do_not_decode_again(s3, capsys, first):
    svc, url, c = s3
    data = log_lines(20000)
    c.put_object(Bucket="qz7", Key="app.log", Body=data)
    capsys.readouterr()
    if first == "get":
        assert c.get_object(Bucket="qz7", Key="app.log")["Body"].read() == data
    head = c.head_object(Bucket="qz7", Key="app.log")
    assert head["ContentLength"] == len(data)
    part = c.get_object(Bucket="qz7", Key="app.log", Range="bytes=1000-2023")
    assert part["Body"].read() == data[1000:2024] and part["ContentRange"] == f"bytes 1000-2023/{len(data)}"
    assert c.get_object(Bucket="qz7", Key="app.log", Range="bytes=-10")["Body"].read() == data[-10:]
    # HEAD knows the size from the sidecar; the ranges share the one copy.
    assert integrity_lines(capsys) == 0
    assert stats(url)["decodes"] == 1


def test_head_of_an_object_without_a_recorded_size_decodes_once(s3, capsys):
    svc, url, c = s3
    data = log_lines(3000)
    c.put_object(Bucket="qz7", Key="bare.log", Body=data)
    os.unlink(os.path.join(svc.store.root, "bare.log.qz7meta"))
    capsys.readouterr()
    for _ in range(3):
        head = c.head_object(Bucket="qz7", Key="bare.log")
        assert head["ContentLength"] == len(data) and head["ContentType"] == "application/octet-stream"
    assert c.get_object(Bucket="qz7", Key="bare.log")["Body"].read() == data
    assert integrity_lines(capsys) == 0 and stats(url)["decodes"] == 1


def test_a_new_version_replaces_the_decoded_copy(s3, capsys):
    svc, url, c = s3
    old, new = log_lines(4000), log_lines(5000, salt=1)
    c.put_object(Bucket="qz7", Key="app.log", Body=old)
    assert c.get_object(Bucket="qz7", Key="app.log")["Body"].read() == old
    before = cache_files(svc.store.root)
    c.put_object(Bucket="qz7", Key="app.log", Body=new)
    assert cache_files(svc.store.root) == []
    assert c.get_object(Bucket="qz7", Key="app.log", Range="bytes=0-99")["Body"].read() == new[:100]
    assert c.get_object(Bucket="qz7", Key="app.log")["Body"].read() == new
    doc = stats(url)
    assert (doc["decodes"], doc["decoded_copy_bytes"]) == (2, len(new))
    assert len(before) == 1 and len(cache_files(svc.store.root)) == 1 and cache_files(svc.store.root) != before
    c.delete_object(Bucket="qz7", Key="app.log")
    assert stats(url)["decoded_copy_bytes"] == 0 and cache_files(svc.store.root) == []
    with pytest.raises(ClientError):
        c.get_object(Bucket="qz7", Key="app.log")


def test_copies_past_the_bound_serve_their_readers_and_go(service, capsys, monkeypatch):
    monkeypatch.setenv("QZ7_CLOUD_CACHE_BYTES", "64K")
    svc, url = service()
    c = client(url)
    data = log_lines(3000)
    c.put_object(Bucket="qz7", Key="big.log", Body=data)
    for _ in range(2):
        assert c.get_object(Bucket="qz7", Key="big.log")["Body"].read() == data
    doc = stats(url)
    assert (doc["decoded_copy_bound"], doc["decoded_copy_bytes"], doc["decodes"]) == (65536, 0, 2)
    assert cache_files(svc.store.root) == []


@pytest.mark.parametrize("given,budget", [
    (None, 1 << 30), ("512M", 512 << 20), ("2G", 2 << 30), ("3 GiB", 3 << 30), ("1048576", 1 << 20),
    ("lots", 1 << 30), ("0", 1 << 30),
])
def test_memory_budget_from_the_environment(service, monkeypatch, given, budget):
    if given is None:
        monkeypatch.delenv("QZ7_MEMORY_BUDGET", raising=False)
    else:
        monkeypatch.setenv("QZ7_MEMORY_BUDGET", given)
    _, url = service()
    assert stats(url)["memory_budget"] == budget


def test_uploads_wait_for_the_memory_gate(service, capsys, monkeypatch):
    # A budget the compression of each upload fits (its encoder at preset 9 fitted to
    # the input, and the input), but that admits only one such upload at a time.
    monkeypatch.setenv("QZ7_MEMORY_BUDGET", "64M")
    svc, url = service()
    c = client(url)
    bodies = {f"k{i}": log_lines(500, salt=i) for i in range(6)}
    threads = [threading.Thread(target=c.put_object, kwargs=dict(Bucket="qz7", Key=k, Body=b)) for k, b in bodies.items()]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert {k: svc.store.get(k) for k in svc.store.list_keys()} == bodies
    doc = stats(url)
    assert doc["work_admitted"] == 6 and doc["work_waited"] >= 1 and doc["puts"] == 6


def vm_kb(pid, field):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise AssertionError(field)


def test_concurrent_gets_keep_memory_bounded(modules, tmp_path):
    """24 readers of a 12 MB object in a service process of its own: its peak resident
    set grows by far less than one decode per reader would take."""
    with open(tmp_path / "out", "w") as out:
        p = subprocess.Popen([sys.executable, str(modules / "qz7-cloud"), "serve", str(tmp_path / "root"),
                              "--port", "0"], stdout=out, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 60
        while not (found := re.search(r" at (http://127\.0\.0\.1:\d+) ", (tmp_path / "out").read_text())):
            assert p.poll() is None and time.monotonic() < deadline
            time.sleep(0.05)
        c = client(found[1])
        data = os.urandom(1 << 20) * 12
        c.put_object(Bucket="qz7", Key="blob.bin", Body=data)
        with open(f"/proc/{p.pid}/clear_refs", "w") as f:
            f.write("5")  # the peak so far (the upload's) is forgotten
        base = vm_kb(p.pid, "VmRSS")
        ok, barrier = [], threading.Barrier(24)

        def read():
            barrier.wait()
            ok.append(c.get_object(Bucket="qz7", Key="blob.bin")["Body"].read() == data)

        threads = [threading.Thread(target=read) for _ in range(24)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        growth_mb = (vm_kb(p.pid, "VmHWM") - base) / 1024
        assert ok == [True] * 24 and growth_mb < 150, f"peak RSS grew by {growth_mb:.0f} MB"
    finally:
        p.terminate()
        p.wait(timeout=30)


def test_full_disk_still_serves_head_and_get(small_disk, capsys):
    svc = qz7_cloud.CloudService(str(small_disk / "store"))
    url = svc.start()
    try:
        c = client(url)
        data = log_lines(2500)
        c.put_object(Bucket="qz7", Key="app.log", Body=data)
        c.put_object(Bucket="qz7", Key="bare.log", Body=data[:1000])
        os.unlink(os.path.join(svc.store.root, "bare.log.qz7meta"))
        filler = fill(small_disk)
        assert c.head_object(Bucket="qz7", Key="app.log")["ContentLength"] == len(data)
        assert c.get_object(Bucket="qz7", Key="app.log")["Body"].read() == data
        assert c.get_object(Bucket="qz7", Key="app.log", Range="bytes=5000-5999")["Body"].read() == data[5000:6000]
        # Nothing could be kept: each read decoded straight into its reply.
        assert stats(url)["decodes"] == 0
        with pytest.raises(ClientError) as e:
            c.put_object(Bucket="qz7", Key="more.log", Body=data)
        assert e.value.response["ResponseMetadata"]["HTTPStatusCode"] == 507
        assert e.value.response["Error"]["Code"] == "InsufficientStorage"
        # An object whose size is not recorded needs a copy first: refused with the reason.
        with pytest.raises(ClientError) as e:
            c.get_object(Bucket="qz7", Key="bare.log")
        assert (e.value.response["ResponseMetadata"]["HTTPStatusCode"], e.value.response["Error"]["Code"]) == \
            (507, "InsufficientStorage")
        filler.unlink()
        assert c.get_object(Bucket="qz7", Key="bare.log")["Body"].read() == data[:1000]
    finally:
        svc.stop()
        del svc
