"""The service under an address-space limit (ulimit -v): what its threads, stacks and
allocator arenas map counts, work that does not fit waits for room, and a request
that finds no memory is answered 503 SlowDown (its client asks again), never 500,
never an abort and never a cut connection."""
import hashlib
from concurrent.futures import ThreadPoolExecutor

import boto3
import botocore
import botocore.config
import pytest

MB = 10**6


def wide_table(size=7_600_000, columns=3000):
    """A CSV of size bytes: a header and rows of 3,000 columns of small numbers."""
    header = ",".join(["upload0000"] + ["c%d" % i for i in range(1, columns)]) + "\n"
    rows, total, r = [header], len(header), 0
    while total < size:
        row = ",".join(str((r * 7919 + i * 104729) % 1000) for i in range(columns)) + "\n"
        rows.append(row)
        total += len(row)
        r += 1
    return "".join(rows).encode()[:size]


def long_lines(size=7_600_000):
    """A log of size bytes whose lines hold 8,000 fields each (about 60 KB a line)."""
    lines, total, i = [], 0, 0
    while total < size:
        line = "2024-05-01 12:00:%02d INFO upload0000 request %d " % (i % 60, i) + " ".join(
            "k%d=%d" % (j, (i * 131 + j * 7) % 1000) for j in range(8000)) + "\n"
        lines.append(line)
        total += len(line)
        i += 1
    return "".join(lines).encode()[:size]


def boto3_retrying(url, connections):
    """boto3 as an application makes it: its own retries and time-outs (unsigned,
    path-style addressing), with a connection for each upload."""
    return boto3.client("s3", endpoint_url=url, region_name="us-east-1",
                        config=botocore.config.Config(signature_version=botocore.UNSIGNED,
                                                      s3={"addressing_style": "path"},
                                                      max_pool_connections=connections))


@pytest.mark.parametrize("limit_kb, uploads, shape", [
    (1_500_000, 8, wide_table), (1_500_000, 16, long_lines), (2_000_000, 16, wide_table),
])
def test_concurrent_uploads_under_an_address_space_limit_are_all_stored(server, limit_kb, uploads, shape):
    """Uploads of 7.6 MB sent at once to a service under ulimit -v: every attempt is
    answered 200 or 503 (no 500, no connection cut), every upload is stored once boto3
    has retried as it does, and the service lives and reads back what it stored."""
    p, url = server(address_space=limit_kb * 1024)
    base = shape()
    bodies = {f"up{n}": base.replace(b"upload0000", b"upload%04d" % n, 1) for n in range(uploads)}
    c = boto3_retrying(url, uploads)
    attempts = []  # the status of each attempt, or the error that ended it

    def seen(response=None, caught_exception=None, **_):
        attempts.append(response[0].status_code if response else type(caught_exception).__name__)

    c.meta.events.register("needs-retry.s3.PutObject", seen)
    with ThreadPoolExecutor(uploads) as pool:
        list(pool.map(lambda item: c.put_object(Bucket="qz7", Key=item[0], Body=item[1]), bodies.items()))
    assert p.poll() is None
    assert set(attempts) <= {200, 503} and attempts.count(200) == uploads, attempts
    etags = {key: c.head_object(Bucket="qz7", Key=key)["ETag"].strip('"') for key in bodies}
    assert etags == {key: hashlib.md5(body).hexdigest() for key, body in bodies.items()}
    assert c.get_object(Bucket="qz7", Key="up0")["Body"].read() == base
