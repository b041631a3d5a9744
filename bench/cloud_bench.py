"""Cloud object store (qz7_cloud.CloudStore): objects stored with put.

    python3 bench/cloud_bench.py

1. Every CSV, log and NDJSON file of the corpus stored by put into a fresh store and
   read back with get (checked byte for byte). Per object: the stored container
   against the best of `xz -9` and `zstd -19 --long` of the file, and the put time
   against `qz7.compress` of the file alone (the same codec and options, quiet);
   "select s" is the codec choice (qz7.auto_select with "query") that put makes first.
   Goals: each object at most 1.3 times the best classic, all together below it;
   put at most 1.5 times that compress.
2. Tables are queryable in place: every line of each stored CSV is a structured row
   of its reader. A generated header-less 50,000-row table stored by put: a range on
   its first column reads one row group of four; the same table with a header row
   (text columns) gives the same rows for the same range.
"""
import contextlib
import io
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import corpus_files, tool_size  # noqa: E402

import qz7  # noqa: E402
import qz7_cloud  # noqa: E402


def quiet(func, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()):
        return func(*args, **kwargs)


def timed(func, *args, **kwargs):
    t = time.perf_counter()
    result = quiet(func, *args, **kwargs)
    return time.perf_counter() - t, result


def best_of(n, func, *args, **kwargs):
    runs = [timed(func, *args, **kwargs) for _ in range(n)]
    return min(r[0] for r in runs), runs[-1][1]


def stored_objects(work):
    store = qz7_cloud.CloudStore(str(work / "store"))
    files = corpus_files("csv/*.csv", "logs/*.log", "json/*.ndjson")
    print(f"{'object':<30} {'bytes':>10} {'stored':>9} {'best classic':>13} {'x best':>7} "
          f"{'put s':>7} {'select s':>8} {'compress s':>10} {'x comp':>7}  codec")
    total_stored = total_best = 0
    worst_size = worst_time = 0.0
    for path in files:
        data = path.read_bytes()
        key = f"{path.parent.name}/{path.name}"
        put_s, meta = best_of(2, store.put, key, data)
        assert quiet(store.get, key) == data, key
        select_s, (domain, delim) = best_of(2, qz7.auto_select, str(path), "query")
        out = work / "alone.qz7"
        comp_s, _ = best_of(2, qz7.compress, domain, str(path), str(out), 9, None, None, delim or ",", True,
                            qz7.B_XZ, None, quiet=True, keep_queryable=True)
        best = min(tool_size(data, "xz", "-9", "-c", "-T1"), tool_size(data, "zstd", "-19", "--long", "-c", "-q"))
        stored = meta["compressed_bytes"]
        total_stored += stored
        total_best += best
        worst_size = max(worst_size, stored / best)
        worst_time = max(worst_time, put_s / comp_s)
        print(f"{key:<30} {len(data):>10,} {stored:>9,} {best:>13,} {stored / best:>7.3f} "
              f"{put_s:>7.3f} {select_s:>8.3f} {comp_s:>10.3f} {put_s / comp_s:>7.2f}  {meta['codec']}")
    print(f"{'all objects':<30} {'':>10} {total_stored:>9,} {total_best:>13,} {total_stored / total_best:>7.3f}")
    print(f"goal: each <= 1.3x the best classic (worst {worst_size:.3f}), all below it "
          f"({total_stored:,} vs {total_best:,}); put <= 1.5x compress alone (worst {worst_time:.2f})")
    return store


def table(rows, header=False):
    lines = ["id,amount,name,code,flag"] if header else []
    for i in range(rows):
        lines.append(f"{i},{(i * 37) % 1000}.{i % 100:02d},name{i % 50},{i % 7:03d},{'yes' if i % 3 else 'no'}")
    return ("\n".join(lines) + "\n").encode()


def queryable_in_place(store):
    print()
    for key in store.list_keys("csv/"):
        reader, _ = store.reader_for(key)
        schema = reader.schema
        data = quiet(store.get, key)
        lines = data.count(b"\n") + (0 if data.endswith(b"\n") else 1)
        print(f"{key:<30} lines {lines:>6,}  rows {schema['rows']:>6,}  structured {schema['structured']:>6,}  "
              f"row groups {schema['row_groups']}")
        assert schema["structured"] == schema["rows"] == lines, key
    svc = qz7_cloud.CloudService(store.root)
    quiet(store.put, "gen/plain", table(50000))
    quiet(store.put, "gen/headed", table(50000, header=True))
    plain = svc.run_sql('SELECT * FROM gen/plain WHERE "0" BETWEEN 30000 AND 30999')
    headed = svc.run_sql("SELECT * FROM gen/headed WHERE id BETWEEN 30000 AND 30999")
    ps, hs = plain["stats"], headed["stats"]
    print(f"header-less 50,000 rows: {plain['row_count']} rows, row groups read {ps['groups_scanned']} of "
          f"{ps['total_groups']}, block bytes {ps['bytes_read']:,} of {ps['total_block_bytes']:,}")
    print(f"with a header row:       {headed['row_count']} rows, row groups read {hs['groups_scanned']} of "
          f"{hs['total_groups']} (text columns), same rows: {plain['rows'] == headed['rows']}")
    assert ps["groups_scanned"] == 1 and ps["total_groups"] == 4 and plain["rows"] == headed["rows"]


def main():
    with tempfile.TemporaryDirectory() as tmp:
        store = stored_objects(Path(tmp))
        queryable_in_place(store)


if __name__ == "__main__":
    main()
