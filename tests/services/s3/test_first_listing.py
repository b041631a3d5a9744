"""The first listing of a bucket behind a fresh gateway makes every object once: its
cost grows with the number of objects (a fill of the disk cache costs the same however
many files the cache holds), and the cache's bound holds all the while."""
import os
import subprocess
import sys
import threading

import boto3
import botocore
import pytest
from botocore.config import Config


def small_csvs(root, count, size):
    """count CSV files of about size bytes each, each its own."""
    root.mkdir()
    for i in range(count):
        head = f"id,name\n{i},object {i}\n".encode()
        (root / f"t{i:05d}.csv").write_bytes(head + b"x" * max(0, size - len(head)) + b"\n")


def cpu_seconds(pid):
    """The user and system CPU time the process has taken."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cache_files(cache):
    return [p for p in cache.iterdir() if p.name.endswith(".parquet")]


def first_listing(modules, tmp_path, name, count, size, cpu_cap=None, extra=(), left=()):
    """(keys listed, CPU seconds the gateway spent on them, the cache's files after) of
    the first listing of count objects of about size bytes behind a fresh gateway, page
    by page with boto3; its cache holds only the files left (old cache files of another
    run, oldest first); the gateway is stopped once it has spent cpu_cap seconds (the
    listing then fails)."""
    root, cache = tmp_path / f"root-{name}", tmp_path / f"cache-{name}"
    small_csvs(root, count, size)
    cache.mkdir(mode=0o700)
    for i, data in enumerate(left):
        (cache / f"{i:040x}.parquet").write_bytes(data)
        os.utime(cache / f"{i:040x}.parquet", (1e9 + i, 1e9 + i))
    p = subprocess.Popen([sys.executable, str(modules / "qz7-tool"), "s3_front", "serve", str(root), "--port", "0",
                          "--cache", str(cache), *extra],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        banner = p.stdout.readline()
        assert "http://127.0.0.1:" in banner, banner + p.stderr.read()
        url = "http://127.0.0.1:" + banner.split("http://127.0.0.1:")[1].split()[0].rstrip("/")
        s3 = boto3.client("s3", endpoint_url=url, region_name="us-east-1",
                          config=Config(signature_version=botocore.UNSIGNED, s3={"addressing_style": "path"},
                                        retries={"max_attempts": 1}, read_timeout=600))
        assert s3.list_objects_v2(Bucket="qz7", Prefix="none/")["KeyCount"] == 0  # the service under way
        start = cpu_seconds(p.pid)
        stop = threading.Event()

        def watch():
            while not stop.wait(0.2):
                if cpu_cap is not None and cpu_seconds(p.pid) - start > cpu_cap:
                    p.kill()
                    return

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            pages = s3.get_paginator("list_objects_v2").paginate(Bucket="qz7", PaginationConfig={"PageSize": 1000})
            keys = [c["Key"] for page in pages for c in page.get("Contents", [])]
        except (botocore.exceptions.BotoCoreError, botocore.exceptions.ClientError) as e:
            pytest.fail(f"the listing of {count} objects took more than {cpu_cap:.1f} CPU-seconds: {e!r}")
        finally:
            stop.set()
            watcher.join()
        return keys, cpu_seconds(p.pid) - start, cache_files(cache)
    finally:
        p.kill()
        p.wait()


def test_a_first_listing_costs_each_object_the_same_at_any_bucket_size(modules, tmp_path):
    few, few_cpu, _ = first_listing(modules, tmp_path, "few", 2000, 150)
    assert len(few) == 2000
    # Five times the objects: five times the work where each fill costs the same; the
    # cache's walk at every fill made it twenty-five.
    left = [bytes([i]) * (100 << 10) for i in range(3)]
    many, many_cpu, cached = first_listing(modules, tmp_path, "many", 10000, 150, cpu_cap=8 * few_cpu + 1,
                                           extra=("--max-cache-mb", "1"), left=left)
    assert many == sorted(f"t{i:05d}.csv" for i in range(10000))
    assert many_cpu <= 8 * few_cpu + 1, (few_cpu, many_cpu)
    # 1.5 MB of objects and what another run left behind a bound of 1 MiB: the oldest
    # went first, the files left among them.
    sizes = {p.name: p.stat().st_size for p in cached}
    assert 0 < sum(sizes.values()) <= (1 << 20) + max(sizes.values()), (len(sizes), sum(sizes.values()))
    assert len(sizes) < 10000 and not any(name.startswith("0" * 39) for name in sizes)
