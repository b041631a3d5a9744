"""Memory comes back after load: the cloud service (a child process, the frame's
heaviest user) under rounds of clients that fetch and store whole objects returns,
once idle, to about what it held before, round after round. (bench/
cloud_memory_bench.py measures the full mix at scale.)"""
from __future__ import annotations

import threading
import time

import pytest

from frame_servers import boto3_client, cloud_program, rss_mb

CLIENTS, ROUNDS, SECONDS = 12, 3, 1.0
# What an idle service may hold beyond its start, and gain from one round to the next.
ABOVE_START_MB, GROWTH_MB = 60, 25


@pytest.fixture
def cloud(modules, tmp_path):
    with cloud_program(modules, tmp_path / "store") as running:
        yield running


def test_idle_memory_returns_after_each_round_of_load(cloud, corpus):
    proc, url = cloud
    table = (corpus / "csv" / "zipcodes.csv").read_bytes()
    logs = b"".join(p.read_bytes() for p in sorted((corpus / "logs").glob("*_2k.log")))
    boto3_client(url).put_object(Bucket="qz7", Key="zipcodes.csv", Body=table)
    time.sleep(1.5)
    start = rss_mb(proc.pid)

    clients = [boto3_client(url) for _ in range(CLIENTS)]

    def client(n, stop, failures):
        s3 = clients[n]
        i = 0
        while not stop.is_set():
            try:
                if i % 3 == 2:
                    s3.put_object(Bucket="qz7", Key=f"client{n}.log", Body=logs)
                else:
                    assert s3.get_object(Bucket="qz7", Key="zipcodes.csv")["Body"].read() == table
            except Exception as e:  # noqa: BLE001 (reported below)
                failures.append(repr(e))
            i += 1

    idle = []
    for _ in range(ROUNDS):
        stop, failures = threading.Event(), []
        threads = [threading.Thread(target=client, args=(n, stop, failures)) for n in range(CLIENTS)]
        for t in threads:
            t.start()
        time.sleep(SECONDS)
        stop.set()
        for t in threads:
            t.join()
        assert failures == []
        time.sleep(1.3)  # the frame gives memory back after a second without requests
        idle.append(rss_mb(proc.pid))
    print(f"idle RSS: start {start:.0f} MB, after each round {', '.join(f'{m:.0f}' for m in idle)} MB")
    assert max(idle) < start + ABOVE_START_MB, (start, idle)
    assert idle[-1] < idle[0] + GROWTH_MB, (start, idle)
