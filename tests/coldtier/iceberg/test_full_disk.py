"""Both gateways with their disk cache on a file system that fills (a tmpfs of its own):
a table whose Parquet file finds no room makes cached files give way, the least
recently used first, and is served whole, as it is served without pressure; a cached
file being read is never given up (the table waits: 503 with Retry-After); a table
larger than the file system is refused for good, 507 naming the room it takes and the
room there is. Never 500 or a closed connection, nothing partial left in the cache, and
boto3 at its defaults gets its table or that 507 at its first request."""
import hashlib
import random

import botocore.exceptions
import pytest

import iceberg_front
import qz7
from coldtier_helpers import PREFIX, exchange, s3_client, started

# The cache's file system, and tables whose Parquet files take a little more than half of
# it (a and b: the two do not fit together) and more than all of it (c).
DISK, DISK_BYTES = "10m", 10 << 20
ROWS = {"a": 140_000, "b": 150_000, "c": 330_000}


@pytest.fixture(scope="module")
def tables(tmp_path_factory):
    """(root holding a.csv.qz7, b.csv.qz7 and c.csv.qz7, queryable archives of CSVs of
    barely compressible cells; {key: (size, SHA-256) of its Parquet file as a gateway
    serves it without pressure})."""
    root, sources = tmp_path_factory.mktemp("root"), tmp_path_factory.mktemp("csv")
    rng = random.Random(11)
    for name, rows in ROWS.items():
        with open(sources / f"{name}.csv", "w") as f:
            f.write("id,token\n")
            f.writelines(f"{i},{rng.getrandbits(128):032x}\n" for i in range(rows))
        qz7.compress("qcolumnar", str(sources / f"{name}.csv"), str(root / f"{name}.csv.qz7"), preset=0,
                     quiet=True, keep_queryable=True)
    g = iceberg_front.ColdTierGateway(str(root), cache_dir=str(tmp_path_factory.mktemp("cache")))
    try:
        served = {f"{name}.csv": g._materialize(f"{name}.csv") for name in ROWS}
    finally:
        g.stop()
    sizes = {key: len(body) for key, body in served.items()}
    # Each of a and b fits beside the file system's own room, the two together do not,
    # and c is larger than the whole.
    assert max(sizes["a.csv"], sizes["b.csv"]) < DISK_BYTES - (1 << 20) < sizes["a.csv"] + sizes["b.csv"], sizes
    assert sizes["c.csv"] > DISK_BYTES, sizes
    return root, {key: (len(body), hashlib.sha256(body).hexdigest()) for key, body in served.items()}


def cache_state(cache):
    """{name: size} of what the cache folder holds; every name must be a published
    Parquet file (no staged file left)."""
    files = {p.name: p.stat().st_size for p in cache.iterdir()}
    assert all(name.endswith(".parquet") and not name.startswith(".") for name in files), files
    return files


def fetched(url, key):
    """(status, headers, (size, SHA-256) of the body, body) of a GET."""
    status, _, headers, body = exchange(url, "GET", key)
    return status, dict(headers), (len(body), hashlib.sha256(body).hexdigest()), body


@pytest.mark.parametrize("small_disk", [DISK], indirect=True)
@pytest.mark.parametrize("program", ["iceberg_front", "s3_front"])
def test_cached_tables_give_way_and_a_table_larger_than_the_disk_is_refused(tables, small_disk, program):
    root, expected = tables
    cache = small_disk / "cache"
    gateway, core, url = started(program, root, cache)
    prefix = PREFIX[program]
    try:
        status, _, got, _ = fetched(url, prefix + "a.csv")
        assert (status, got) == (200, expected["a.csv"])
        a_file = core._cache_path("a.csv")
        assert cache_state(cache) == {a_file.rsplit("/", 1)[1]: expected["a.csv"][0]}
        # b finds no room beside a: a, cached and not being read, gives way; boto3 gets b
        # at its first request.
        if program == "s3_front":
            answer = s3_client(url).get_object(Bucket="qz7", Key="b.csv")
            body = answer["Body"].read()
            assert answer["ResponseMetadata"]["RetryAttempts"] == 0
            assert (len(body), hashlib.sha256(body).hexdigest()) == expected["b.csv"]
        else:
            status, _, got, body = fetched(url, prefix + "b.csv")
            assert (status, got) == (200, expected["b.csv"]), body[:300]
        assert cache_state(cache) == {core._cache_path("b.csv").rsplit("/", 1)[1]: expected["b.csv"][0]}
        # c fits in no room the disk can give: refused for good, with its reason.
        for _ in range(2):
            status, _, headers, body = exchange(url, "GET", prefix + "c.csv")
            assert status == 507 and "Retry-After" not in dict(headers), (status, body[:300])
            assert b"no room on the disk of the cache for the Parquet file of c.csv: it takes more than" in body
            assert b"with no cached file left to give up" in body, body
            assert set(cache_state(cache).values()) <= {expected["b.csv"][0]}
        for key in ("a.csv", "b.csv"):
            status, _, got, _ = fetched(url, prefix + key)
            assert (status, got) == (200, expected[key]), key
        if program == "s3_front":
            with pytest.raises(botocore.exceptions.ClientError) as refused:
                s3_client(url).get_object(Bucket="qz7", Key="c.csv")
            answer = refused.value.response
            assert answer["ResponseMetadata"]["HTTPStatusCode"] == 507, answer
            assert answer["ResponseMetadata"]["RetryAttempts"] == 0, answer
            assert answer["Error"]["Code"] == "InsufficientStorage" and "it takes more than" in answer["Error"]["Message"]
    finally:
        gateway.stop()
    cache_state(cache)


@pytest.mark.parametrize("small_disk", [DISK], indirect=True)
@pytest.mark.parametrize("program", ["iceberg_front", "s3_front"])
def test_a_cached_file_being_read_is_never_given_up(tables, small_disk, program, monkeypatch):
    root, expected = tables
    cache = small_disk / "cache"
    # A memory budget below what this process holds: the memory cache takes nothing, and
    # every table is read from its file.
    monkeypatch.setenv("QZ7_MEMORY_BUDGET", "48M")
    gateway, core, url = started(program, root, cache)
    prefix = PREFIX[program]
    try:
        body, size, _, _ = core._open_version("a.csv")
        a_name = core._cache_path("a.csv").rsplit("/", 1)[1]
        with body:
            # a's room comes back once its reader is done: b waits its turn.
            for _ in range(2):
                status, _, headers, answer = exchange(url, "GET", prefix + "b.csv")
                assert status == 503 and dict(headers).get("Retry-After"), (status, answer[:300])
                assert cache_state(cache) == {a_name: expected["a.csv"][0]}
            assert (size, hashlib.sha256(body.read()).hexdigest()) == expected["a.csv"]
        status, _, got, answer = fetched(url, prefix + "b.csv")
        assert (status, got) == (200, expected["b.csv"]), answer[:300]
        assert a_name not in cache_state(cache)
    finally:
        gateway.stop()
