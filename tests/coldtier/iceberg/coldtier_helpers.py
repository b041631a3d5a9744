"""Tables, Parquet bytes and HTTP exchanges shared by the cold-tier suites."""
import datetime
import http.client
import io
import os
import random
import resource
import socket
import subprocess
import sys
import urllib.error
import urllib.request

import pyarrow as pa
import pyarrow.parquet as pq


def sample_table(n, seed=3):
    """n rows of six columns of the kinds a cold tier keeps: integers, floats, texts
    with commas and quotes, dates, zoned timestamps, booleans; nulls in every column."""
    rng = random.Random(seed)

    def col(make, type_):
        return pa.array([None if rng.random() < 0.05 else make() for _ in range(n)], type_)

    return pa.table({
        "id": pa.array(range(n), pa.int64()),
        "amount": col(lambda: round(rng.uniform(-1e4, 1e4), 2), pa.float64()),
        "city": col(lambda: rng.choice(["Oslo", "São Paulo", 'a "q", b', "Zürich"]), pa.string()),
        "day": col(lambda: datetime.date(2020, 1, 1) + datetime.timedelta(days=rng.randint(0, 900)), pa.date32()),
        "at": col(lambda: rng.randint(0, 2**40), pa.timestamp("us", tz="UTC")),
        "ok": col(lambda: rng.random() < 0.5, pa.bool_()),
    })


def queryable_csv_archives(root, sources, rows_by_name, seed=5):
    """For each name and row count: sources/<name>.csv, a CSV of that many rows of
    five columns (id, name, amount, day, flag), and root/<name>.csv.qz7, its queryable
    archive."""
    import qz7

    rng = random.Random(seed)
    for name, rows in rows_by_name.items():
        src = sources / f"{name}.csv"
        with open(src, "w") as f:
            f.write("id,name,amount,day,flag\n")
            for i in range(rows):
                f.write(f"{i},user {rng.randrange(10**6)},{rng.randrange(10**7) / 100},"
                        f"2024-{1 + i % 12:02d}-{1 + i % 28:02d},{'true' if rng.random() < 0.5 else 'false'}\n")
        qz7.compress("qcolumnar", str(src), str(root / f"{name}.csv.qz7"), preset=0, quiet=True, keep_queryable=True)


def table_of(data):
    return pq.read_table(pa.BufferReader(data))


def exchange(url, method, target, headers=None):
    """(status, reason, [(header, value)...], body) of one request; the target is sent as is."""
    host, port = url.removeprefix("http://").rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=30)
    conn.request(method, target, headers=headers or {})
    r = conn.getresponse()
    body = r.read()
    conn.close()
    return r.status, r.reason, r.getheaders(), body


def raw_exchange(url, request: bytes):
    """The whole answer to raw request bytes (b"" when the server closes without one)."""
    host, port = url.removeprefix("http://").rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=30) as s:
        s.sendall(request)
        out = io.BytesIO()
        while chunk := s.recv(65536):
            out.write(chunk)
    return out.getvalue()


# The two gateways over one cold-tier folder: the path prefix of their objects.
PREFIX = {"iceberg_front": "/", "s3_front": "/qz7/"}


def started(program, root, cache):
    """(gateway, its cold-tier core, base URL) of a gateway program's server object over
    root with its disk cache in cache, started; the caller stops it."""
    import iceberg_front
    import s3_front

    if program == "iceberg_front":
        g = iceberg_front.ColdTierGateway(str(root), cache_dir=str(cache))
        return g, g, g.start()
    g = s3_front.S3Gateway(str(root), cache_dir=str(cache))
    return g, g.core, g.start()


def s3_client(url):
    """boto3's S3 client of the gateway at url, at its defaults (retries included),
    unsigned, path-style."""
    import boto3
    import botocore
    from botocore.config import Config

    return boto3.client("s3", endpoint_url=url, region_name="us-east-1",
                        config=Config(signature_version=botocore.UNSIGNED, s3={"addressing_style": "path"}))


def serve(modules, program, root, cache, limit=None, options=()):
    """The gateway process (under the address-space limit limit, when given) and its base
    URL; options: more of its command line."""
    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    p = subprocess.Popen([sys.executable, str(modules / "qz7-tool"), program, "serve", str(root), "--port", "0",
                          "--cache", str(cache), *options],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         preexec_fn=limited if limit else None)
    banner = p.stdout.readline()
    assert "http://127.0.0.1:" in banner, banner + p.stderr.read()
    return p, "http://127.0.0.1:" + banner.split("http://127.0.0.1:")[1].split()[0].rstrip("/")


def get(url):
    """(status, headers, body) of a plain GET."""
    try:
        with urllib.request.urlopen(url, timeout=600) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def conversions(pid):
    """The conversion processes the gateway pid started that live or have not been
    waited for (zombies); a process being started, which shares the gateway's memory
    until it runs the interpreter, is not one yet."""
    kids = set()
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                kids |= {int(k) for k in f.read().split()}
        except OSError:
            pass

    def converts(kid):
        try:
            with open(f"/proc/{kid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
            with open(f"/proc/{kid}/cmdline", "rb") as f:
                return b"_parquet_worker" in f.read()
        except OSError:
            return False

    return {kid for kid in kids if converts(kid)}
