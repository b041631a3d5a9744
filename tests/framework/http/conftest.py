"""Every server built on the HTTP frame, started for a test (frame_servers.py holds what
the suites use of them)."""
from __future__ import annotations

import threading
import urllib.request

import pytest

import iceberg_front
import qz7_cloud
import s3_front
from frame_servers import AK, PAYLOAD, SK, TOKEN, Server, boto3_client, desktop, threads_of

SERVERS = ["cloud service", "S3 gateway", "cold-tier gateway", "desktop"]


@pytest.fixture(params=SERVERS)
def server(request, tmp_path, modules):
    """One server of each kind, serving PAYLOAD (the cloud service with the SQL token
    TOKEN)."""
    root = tmp_path / "root"
    root.mkdir()
    kind = request.param
    if kind == "desktop":
        d = desktop(modules, tmp_path / "out")

        def get():
            with urllib.request.urlopen(d.url + "/api/mode", timeout=10) as r:
                return r.read()

        yield Server(kind, d.url, get, lambda: threads_of(d.proc.pid))
        d.stop()
        return
    if kind == "cloud service":
        svc = qz7_cloud.CloudService(str(root), access_key=AK, secret_key=SK, sql_token=TOKEN)
        url = svc.start()
        boto3_client(url).put_object(Bucket="qz7", Key="object", Body=PAYLOAD)
    else:
        (root / "object").write_bytes(PAYLOAD)
        if kind == "S3 gateway":
            svc = s3_front.S3Gateway(str(root), access_key=AK, secret_key=SK, cache_dir=str(tmp_path / "cache"))
        else:
            svc = iceberg_front.ColdTierGateway(str(root), cache_dir=str(tmp_path / "cache"))
        url = svc.start()
    if kind == "cold-tier gateway":
        def get():
            with urllib.request.urlopen(url + "/object", timeout=10) as r:
                return r.read()
    else:
        def get():
            # A new client: a connection of its own.
            return boto3_client(url).get_object(Bucket="qz7", Key="object")["Body"].read()
    yield Server(kind, url, get, threading.active_count)
    svc.stop()
