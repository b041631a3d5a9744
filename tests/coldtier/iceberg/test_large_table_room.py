"""Both gateways over the queryable archive of a CSV of 26 MB under address-space limits,
from a little above what an idle gateway and its conversion process map up to a few GB: the Parquet file of a table
is the same bytes at every limit and load, DuckDB reads it as the CSV, a table served at
one limit is served at every larger one, a refusal for room is for good (507, never a
503 asking again that can never succeed), no limit ends the gateway, the room a burst of
tables takes comes back, and boto3 at its defaults gets every table of a burst."""
import concurrent.futures
import hashlib
import os
import shutil
import time

import boto3
import botocore
import duckdb
import pytest
from botocore.config import Config

import qz7
from coldtier_helpers import conversions, get, queryable_csv_archives, serve

# Room beside what an idle gateway and its idle conversion process map under a limit,
# of which the gateway keeps 32 MiB for itself: less than the table of ROWS rows (a CSV
# of 26 MB) takes made whole (about 70-100 MB), more than a run of its row groups takes
# (about 15 MB).
ROOM = (32 + 45) << 20
ROWS = 600_000
# Where the gateway is measured: a limit makes it map less than it would without one.
MEASURED_UNDER = 1_000_000 << 10
# Tables other than big: links of its archive under other names.
KEYS = 10
MB = 1 << 20
GB = 1_000_000 << 10


@pytest.fixture(scope="module")
def tables(tmp_path_factory):
    """(root holding big.csv.qz7, small.csv.qz7 and whole.csv.qz7, the folder of their
    CSVs): whole.csv.qz7 holds the rows of big.csv in one row group."""
    root, sources = tmp_path_factory.mktemp("root"), tmp_path_factory.mktemp("csv")
    queryable_csv_archives(root, sources, {"big": ROWS, "small": 2000})
    qz7.compress("qcolumnar", str(sources / "big.csv"), str(root / "whole.csv.qz7"), preset=0, quiet=True,
                 keep_queryable=True, row_group=ROWS)
    # Other tables of the same size, each made on its own: links of the big archive under
    # names of their own.
    for i in range(KEYS):
        os.link(root / "big.csv.qz7", root / f"b{i}.csv.qz7")
    yield root, sources
    shutil.rmtree(root)
    shutil.rmtree(sources)


def mapped(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) << 10 for line in f if line.startswith("VmSize:"))


def idle_size(modules, root, cache):
    """What an idle gateway under a limit and its idle conversion process map together,
    once it has served the small table."""
    p, url = serve(modules, "iceberg_front", root, cache, MEASURED_UNDER)
    try:
        assert get(url + "/small.csv")[0] == 200
        time.sleep(0.5)
        return sum(mapped(pid) for pid in {p.pid} | conversions(p.pid))
    finally:
        p.kill()
        p.wait()


@pytest.fixture(scope="module")
def limit(tables, modules, tmp_path_factory):
    """An address-space limit leaving ROOM beside what an idle gateway under a limit and
    its conversion process map."""
    return idle_size(modules, tables[0], tmp_path_factory.mktemp("cache")) + ROOM


@pytest.fixture(scope="module")
def idle(tables, modules, tmp_path_factory):
    """What an idle gateway under a limit and its conversion process map."""
    return idle_size(modules, tables[0], tmp_path_factory.mktemp("cache"))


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


PREFIX = {"iceberg_front": "/", "s3_front": "/qz7/"}


def gateway_answers(modules, program, root, cache, limit, keys):
    """[(status, SHA-256 of the body, ETag, body)] of GETs of keys, sent at once to a fresh
    gateway under limit (None: without one), which must be alive after them."""
    p, url = serve(modules, program, root, cache, limit)
    try:
        with concurrent.futures.ThreadPoolExecutor(len(keys)) as pool:
            answers = list(pool.map(lambda key: get(url + PREFIX[program] + key), keys))
        assert p.poll() is None, f"the gateway ended under {limit}: {p.stderr.read()[-2000:]}"
        return [(status, hashlib.sha256(body).hexdigest(), headers.get("ETag"), body)
                for status, headers, body in answers]
    finally:
        p.kill()
        p.wait()
        shutil.rmtree(cache, ignore_errors=True)


def test_a_table_is_one_parquet_file_at_every_limit_and_load(tables, limit, modules, tmp_path):
    root, sources = tables
    seen = set()
    for program in ("iceberg_front", "s3_front"):
        for under in (limit, GB, 3 * GB, None):
            # Four clients asking at once, as range readers of one file do.
            for status, digest, etag, body in gateway_answers(modules, program, root, tmp_path / "cache", under,
                                                              ["big.csv"] * 4):
                assert status == 200, (program, under, status, body[:300])
                seen.add((digest, etag))
    assert len(seen) == 1, seen
    (tmp_path / "big.parquet").write_bytes(body)
    assert same_table(tmp_path / "big.parquet", sources / "big.csv")


# Limits beside what an idle gateway and its conversion process map, in MB, and whole
# limits: every gateway from a little above its idle size (and the 32 MiB it keeps for
# itself) up.
NEAR_IDLE = {"iceberg_front": range(80, 135, 5), "s3_front": (80, 105, 130)}
WHOLE = (GB, 1_400_000 << 10, 1_500_000 << 10, 1_600_000 << 10, 3 * GB)


@pytest.mark.parametrize("program", ["iceberg_front", "s3_front"])
def test_a_table_served_at_a_limit_is_served_at_every_larger_one(tables, idle, modules, tmp_path, program):
    root, _ = tables
    answers = []
    for under in [idle + mb * MB for mb in NEAR_IDLE[program]] + list(WHOLE):
        [(status, _, _, body)] = gateway_answers(modules, program, root, tmp_path / "cache", under, ["big.csv"])
        assert status in (200, 507), (under, status, body[:300])
        answers.append((under, status))
    served = [under for under, status in answers if status == 200]
    assert served, answers
    assert all(status == 200 for under, status in answers if under > served[0]), answers


def test_no_limit_ends_the_gateway_while_it_makes_tables(tables, idle, modules, tmp_path):
    """Ten tables made at once at each of the three lowest limits: each answered (200, or
    507 for good), the gateway alive after them."""
    root, _ = tables
    for mb in (80, 85, 90):
        answers = gateway_answers(modules, "iceberg_front", root, tmp_path / "cache", idle + mb * MB,
                                  [f"b{i}.csv" for i in range(KEYS)])
        assert {status for status, *_ in answers} <= {200, 507}, (mb, answers)
        assert len({digest for status, digest, *_ in answers if status == 200}) <= 1


@pytest.mark.parametrize("under", [GB, 1_500_000 << 10])
def test_a_burst_of_tables_gives_its_room_back_and_boto3_gets_every_one(tables, modules, tmp_path, under):
    root, sources = tables
    p, url = serve(modules, "s3_front", root, tmp_path / "cache", under)
    s3 = boto3.client("s3", endpoint_url=url, region_name="us-east-1",
                      config=Config(signature_version=botocore.UNSIGNED, s3={"addressing_style": "path"}))
    try:
        assert get(url + "/qz7/small.csv")[0] == 200
        digests = set()
        for burst in (range(0, 4), range(4, 8)):
            before = mapped(p.pid)
            with concurrent.futures.ThreadPoolExecutor(4) as pool:
                bodies = list(pool.map(lambda i: s3.get_object(Bucket="qz7", Key=f"b{i}.csv")["Body"].read(), burst))
            digests |= {hashlib.sha256(body).hexdigest() for body in bodies}
            deadline = time.monotonic() + 10
            while mapped(p.pid) > before + 100 * MB and time.monotonic() < deadline:
                time.sleep(0.5)
            assert mapped(p.pid) <= before + 100 * MB, (under, before >> 20, mapped(p.pid) >> 20)
        # Each table alone, once the bursts are over.
        for i in range(8):
            assert get(f"{url}/qz7/b{i}.csv")[0] == 200
        assert len(digests) == 1 and p.poll() is None
    finally:
        p.kill()
        p.wait()
