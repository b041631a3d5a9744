"""The service under an address-space limit (ulimit -v): what its threads, stacks and
allocator arenas map counts, work that does not fit waits for room, an upload whose
compression finds no memory is stored staged (compressed later), a query of such a
table is answered or refused with the reason (asked again only while its compression is
under way), and a request that finds no memory for itself is answered 503 SlowDown (its
client asks again), never 500, never an abort and never a cut connection."""
import hashlib
import json
import time
import urllib.error
import urllib.request
from concurrent.futures import ThreadPoolExecutor

import duckdb

import boto3
import botocore
import botocore.config
import pytest
from botocore.exceptions import ClientError

from cloud_tables import one_long_line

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


def put_as_told(c, key, body, within=60.0):
    """PUTs body under key, asking again as each 503 SlowDown's Retry-After says, for at
    most within seconds; the statuses answered, the last one 200 once it is stored."""
    answered, deadline = [], time.monotonic() + within
    while True:
        try:
            c.put_object(Bucket="qz7", Key=key, Body=body)
            return answered + [200]
        except ClientError as e:
            meta = e.response["ResponseMetadata"]
            answered.append(meta["HTTPStatusCode"])
            if meta["HTTPStatusCode"] != 503 or time.monotonic() > deadline:
                return answered
            time.sleep(float(meta["HTTPHeaders"].get("retry-after", "1")))


@pytest.mark.parametrize("embedded, limit_kb, burst", [(True, 1_500_000, 8), (False, 680_000, 16)],
                         ids=["qz7_cloud.main in a program", "qz7-cloud serve"])
def test_uploads_that_find_no_memory_to_compress_are_stored_within_a_minute(server, embedded, limit_kb, burst):
    """Uploads of one 7.6 MB line sent at once, then one more alone, to a service under
    ulimit -v whose room (the program's own allocator keeps what a burst mapped, or the
    limit leaves less than the line's compression needs) does not clear: each is stored
    within a minute of asking again as Retry-After says (staged, its compression left
    for later), every byte right, and the service lives."""
    p, url = server(address_space=limit_kb * 1024, embedded=embedded)
    base = one_long_line()
    bodies = {f"up{n}": base.replace(b"upload0000", b"upload%04d" % n, 1) for n in range(burst + 1)}
    c = boto3.client("s3", endpoint_url=url, region_name="us-east-1",
                     config=botocore.config.Config(signature_version=botocore.UNSIGNED,
                                                   s3={"addressing_style": "path"}, retries={"max_attempts": 1},
                                                   max_pool_connections=burst))
    with ThreadPoolExecutor(burst) as pool:
        answered = list(pool.map(lambda key: put_as_told(c, key, bodies[key]), list(bodies)[:burst]))
    answered.append(put_as_told(c, f"up{burst}", bodies[f"up{burst}"]))
    assert p.poll() is None
    assert [a[-1] for a in answered] == [200] * (burst + 1), answered
    for key, body in bodies.items():
        assert c.get_object(Bucket="qz7", Key=key)["Body"].read() == body


def ask_as_told(url, path, body, within=60.0):
    """POSTs the JSON body to path, asking again as each 503's Retry-After says, for at
    most within seconds: every answer, as (status, Retry-After, JSON body)."""
    answers, deadline = [], time.monotonic() + within
    while True:
        request = urllib.request.Request(url + path, data=json.dumps(body).encode(), method="POST")
        try:
            with urllib.request.urlopen(request) as r:
                answers.append((r.status, r.headers.get("Retry-After"), json.loads(r.read())))
        except urllib.error.HTTPError as e:
            answers.append((e.code, e.headers.get("Retry-After"), json.loads(e.read())))
        if answers[-1][0] != 503 or time.monotonic() > deadline:
            return answers
        time.sleep(float(answers[-1][1] or "1"))


def test_queries_of_a_table_put_after_a_burst_are_answered_or_refused(server, tmp_path):
    """The service in a program under ulimit -v, after a burst of uploads of one long
    line: a table of about 750 KB PUT then is stored (staged when its compression finds
    no memory); select and POST /sql over it, each asking again only as a 503's
    Retry-After says, end within a minute in DuckDB's rows or in a refusal that is not to
    be asked again (no Retry-After) and says why."""
    p, url = server(address_space=1_500_000 * 1024, embedded=True)
    base = one_long_line()
    burst = {f"up{n}": base.replace(b"upload0000", b"upload%04d" % n, 1) for n in range(8)}
    c = boto3.client("s3", endpoint_url=url, region_name="us-east-1",
                     config=botocore.config.Config(signature_version=botocore.UNSIGNED,
                                                   s3={"addressing_style": "path"}, retries={"max_attempts": 1},
                                                   max_pool_connections=8))
    with ThreadPoolExecutor(8) as pool:
        assert [a[-1] for a in pool.map(lambda key: put_as_told(c, key, burst[key]), burst)] == [200] * 8
    table = b"id,amount,name\n" + b"".join(b"%d,%d.%02d,name%d\n" % (i, i * 37 % 1000, i % 100, i % 50)
                                           for i in range(36000))
    (tmp_path / "t.csv").write_bytes(table)
    c.put_object(Bucket="qz7", Key="t.csv", Body=table)
    csv = f"read_csv('{tmp_path / 't.csv'}', all_varchar=true)"
    queries = [
        ("/qz7/t.csv?select", {"where": {"id": [10, 12]}, "select": ["id"]},
         f"SELECT id FROM {csv} WHERE CAST(id AS INTEGER) BETWEEN 10 AND 12 ORDER BY CAST(id AS INTEGER)"),
        ("/sql", {"sql": "SELECT id, name FROM t.csv WHERE id = 7"}, f"SELECT id, name FROM {csv} WHERE id = '7'"),
    ]
    for path, body, duck in queries:
        answers = ask_as_told(url, path, body)
        status, retry_after, last = answers[-1]
        assert status != 503, answers
        assert all(a[0] == 503 and a[1] == "2" for a in answers[:-1]), answers
        if status == 200:
            assert last["rows"] == [list(row) for row in duckdb.sql(duck).fetchall()], answers
        else:
            assert (status, retry_after) == (409, None), answers
            assert "cannot be queried until it is compressed" in last["error"], answers
    assert p.poll() is None
    assert c.get_object(Bucket="qz7", Key="t.csv")["Body"].read() == table
