"""The first listing of many never-seen objects through the read-only S3 gateway.

    python3 bench/first_listing_bench.py [--objects 10000 100000] [--tables 1000]

For each count, a folder of that many small plain objects and a cold cache folder: the
time of boto3's paginated listing (1,000 keys a page), which materialises every object
once through the cold-tier core and publishes it to the disk cache, then of a second
listing from the memos. The first should grow linearly with the count (goal: 10,000
objects in under 10 s); keys are checked once and in order. With --tables, the same
for that many small tables tiered as archives (each materialised as Parquet).
"""
import argparse
import sys
import tempfile
import time
from pathlib import Path

import boto3
from botocore.config import Config

import iceberg_front
import s3_front


def listing(url):
    s3 = boto3.client("s3", endpoint_url=url, aws_access_key_id="x", aws_secret_access_key="x",
                      region_name="us-east-1", config=Config(s3={"addressing_style": "path"}, read_timeout=600))
    t = time.perf_counter()
    keys = [c["Key"] for p in s3.get_paginator("list_objects_v2").paginate(Bucket="qz7") for c in p["Contents"]]
    return keys, time.perf_counter() - t


def measure(work, label, names):
    g = s3_front.S3Gateway(str(work / "root"), cache_dir=str(work / "cache"))
    url = g.start()
    try:
        keys, first = listing(url)
        again, second = listing(url)
    finally:
        g.stop()
    ok = keys == sorted(names) == again
    print(f"{label:>28}: first listing {first:8.2f} s ({len(keys) / first:8,.0f} objects/s), "
          f"second {second:6.2f} s, keys once and in order: {'ok' if ok else 'MISSED'}")
    return first


def plain_objects(n):
    with tempfile.TemporaryDirectory() as d:
        work = Path(d)
        root = work / "root"
        root.mkdir()
        names = [f"obj{i:06d}.txt" for i in range(n)]
        for name in names:
            (root / name).write_bytes(name.encode() * 3)
        return measure(work, f"{n:,} plain objects", names)


def tables(n):
    import pyarrow as pa
    import pyarrow.parquet as pq

    with tempfile.TemporaryDirectory() as d:
        work = Path(d)
        root = work / "root"
        root.mkdir()
        for i in range(n):
            pq.write_table(pa.table({"id": list(range(i, i + 20)), "v": [f"x{j}" for j in range(20)]}),
                           root / f"t{i:05d}.parquet")
        iceberg_front.tier_dir_to_qz7(str(root))
        return measure(work, f"{n:,} tiered tables", [f"t{i:05d}.parquet" for i in range(n)])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--objects", type=int, nargs="*", default=[10_000, 100_000], help="counts of plain objects")
    ap.add_argument("--tables", type=int, default=0, help="count of tiered tables (0: none)")
    args = ap.parse_args()
    times = {n: plain_objects(n) for n in args.objects}
    if 10_000 in times:
        print(f"goal: 10,000 objects in under 10 s: {'ok' if times[10_000] < 10 else 'MISSED'}")
    if len(times) > 1:
        small, large = min(times), max(times)
        print(f"{large:,} against {small:,}: {times[large] / times[small]:.1f}x the time for "
              f"{large / small:.0f}x the objects")
    if args.tables:
        tables(args.tables)


if __name__ == "__main__":
    sys.exit(main())
