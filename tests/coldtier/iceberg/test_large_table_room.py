"""Both gateways over the queryable archive of a CSV whose table does not fit whole in
the room an address-space limit leaves them (a limit under which they serve a smaller
archive): a plain GET and boto3 at its defaults get the Parquet file that DuckDB reads
as the CSV, or a refusal for good, never a 503 asking again that can never succeed."""
import resource
import shutil
import subprocess
import sys
import urllib.error
import urllib.request

import boto3
import botocore
import duckdb
import pytest
from botocore.config import Config

import qz7
from coldtier_helpers import queryable_csv_archives

# Room beside what an idle gateway maps under a limit: less than the table of ROWS rows
# (a CSV of 26 MB) takes made whole (about 70-100 MB), more than a run of its row
# groups takes (about 15 MB).
ROOM = 45 << 20
ROWS = 600_000
# Where the gateway is measured: a limit makes it map less than it would without one.
MEASURED_UNDER = 1_000_000 << 10


@pytest.fixture(scope="module")
def tables(tmp_path_factory):
    """(root holding big.csv.qz7, small.csv.qz7 and whole.csv.qz7, the folder of their
    CSVs): whole.csv.qz7 holds the rows of big.csv in one row group."""
    root, sources = tmp_path_factory.mktemp("root"), tmp_path_factory.mktemp("csv")
    queryable_csv_archives(root, sources, {"big": ROWS, "small": 2000})
    qz7.compress("qcolumnar", str(sources / "big.csv"), str(root / "whole.csv.qz7"), preset=0, quiet=True,
                 keep_queryable=True, row_group=ROWS)
    yield root, sources
    shutil.rmtree(root)
    shutil.rmtree(sources)


def serve(modules, program, root, cache, limit=None):
    """The gateway process and its base URL."""
    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    p = subprocess.Popen([sys.executable, str(modules / "qz7-tool"), program, "serve", str(root), "--port", "0",
                          "--cache", str(cache)],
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


def mapped(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) << 10 for line in f if line.startswith("VmSize:"))


@pytest.fixture(scope="module")
def limit(tables, modules, tmp_path_factory):
    """An address-space limit leaving ROOM beside what an idle gateway under a limit maps
    once it has served the small table."""
    root, _ = tables
    p, url = serve(modules, "iceberg_front", root, tmp_path_factory.mktemp("cache"), MEASURED_UNDER)
    try:
        assert get(url + "/small.csv")[0] == 200
        return mapped(p.pid) + ROOM
    finally:
        p.kill()
        p.wait()


def same_table(parquet, csv):
    """Whether DuckDB reads the Parquet file as it reads the CSV: column names and types,
    and every row."""
    con = duckdb.connect()
    names = [(r[0], r[1]) for r in con.execute(f"DESCRIBE SELECT * FROM read_parquet('{parquet}')").fetchall()]
    expected = [(r[0], r[1]) for r in con.execute(f"DESCRIBE SELECT * FROM read_csv('{csv}')").fetchall()]
    assert names == expected
    tables = (f"read_parquet('{parquet}')", f"read_csv('{csv}')")
    for a, b in (tables, tables[::-1]):
        assert con.execute(f"SELECT count(*) FROM (SELECT * FROM {a} EXCEPT ALL SELECT * FROM {b})").fetchone() == (0,)
    return True


def answer(url, s3, key):
    """(status, lower-case headers, body) that a plain client and boto3 at its defaults
    end with for key: the plain client asks again as long as it is told to (a few times);
    boto3 must end with the same answer within its own retries."""
    for _ in range(3):
        status, headers, body = get(url + key)
        if status != 503:
            break
    headers = {name.lower(): value for name, value in headers.items()}
    if s3 is not None:
        try:
            got = s3.get_object(Bucket="qz7", Key=key.rsplit("/", 1)[1])
        except botocore.exceptions.ClientError as e:
            meta = e.response["ResponseMetadata"]
            assert (meta["HTTPStatusCode"], "retry-after" in meta["HTTPHeaders"]) == (status, "retry-after" in headers)
        else:
            assert (status, got["Body"].read()) == (200, body)
    return status, headers, body


@pytest.mark.parametrize("program, prefix", [("iceberg_front", "/"), ("s3_front", "/qz7/")])
def test_a_table_larger_than_the_room_is_served_or_refused_for_good(tables, limit, modules, tmp_path, program, prefix):
    root, sources = tables
    p, url = serve(modules, program, root, tmp_path / "cache", limit)
    s3 = None
    if program == "s3_front":
        s3 = boto3.client("s3", endpoint_url=url, region_name="us-east-1",
                          config=Config(signature_version=botocore.UNSIGNED, s3={"addressing_style": "path"}))
    try:
        status, _, small = answer(url, s3, prefix + "small.csv")
        assert status == 200 and small.startswith(b"PAR1")
        # Served a run of row groups at a time: the table DuckDB reads from the CSV.
        status, headers, body = answer(url, s3, prefix + "big.csv")
        assert status == 200, (status, headers, body[:300])
        (tmp_path / "big.parquet").write_bytes(body)
        assert same_table(tmp_path / "big.parquet", sources / "big.csv")
        # One row group larger than the room: refused for good, naming the limit.
        status, headers, body = answer(url, s3, prefix + "whole.csv")
        assert status >= 400 and status != 503 and "retry-after" not in headers, (status, headers)
        assert b"address-space limit" in body, body
        assert p.poll() is None
    finally:
        p.kill()
        p.wait()
