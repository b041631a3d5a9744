"""Appendable tables (qz7_table.AppendableTable) on corpus tables split into batches.

    python3 bench/table_bench.py [--batches N]

1. Append latency: every corpus CSV, header row removed, split into N batches (20 by
   default) appended one by one; each append against the bare command it runs,
   `qz7 compress qcolumnar BATCH OUT --keep-queryable` started the same way (median
   of the batches, interleaved). Goal: an append at most 1.2x the bare command.
2. Scans with N segments: a full scan and a predicate scan on each table. On a
   generated event table of N batches with rising ids, a range inside one batch must
   open only that segment (segments_scanned 1, file bytes read at most its size).
3. Time travel: segments_as_of and scan_as_of halfway through the history hash and
   read only the segments of that state; the later segment files are then deleted
   and the same scan still answers.
4. Compaction of all segments: MB/s of the merged content against one in-process
   `qz7.compress` of the same content (qcolumnar, kept queryable, quiet), and the
   peak RSS of each, measured in child processes. Goal: compaction at least 0.8x the
   speed of that compress.
5. Bytes read per point query against the table's size: a table grown to 10, 25, 50,
   100 and 200 segments; at each size a point query (one row) in a fresh process, its
   bytes read (/proc/self/io rchar around the scan, modules loaded before) against the
   segments' total size. Goal: the segment it answers from (hashed, then read), the
   metadata of the others (their directories, which the catalogue reads to skip them)
   and the manifest once: at most 2 segments + 2 x the skipped segments' directories +
   the manifest, and never a byte of a skipped segment's blocks. `--point-only` runs
   this part alone.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import CORPUS  # noqa: E402

import qz7_catalog  # noqa: E402
import qz7_table  # noqa: E402

TABLES = ["airports.csv", "sp500-2000.csv", "birdstrikes.csv", "zipcodes.csv"]
# A range on a numeric column of each table (column index, bounds).
PREDICATES = {"airports.csv": {5: (30, 31)}, "sp500-2000.csv": {4: (1400, 1410)},
              "birdstrikes.csv": {13: (100, 120)}, "zipcodes.csv": {1: (40, 41)}}


def split_batches(path, n, work):
    """The file's lines after the header, in n batch files of about equal line counts."""
    lines = path.read_bytes().splitlines(keepends=True)[1:]
    size = -(-len(lines) // n)
    out = []
    for i in range(n):
        part = b"".join(lines[i * size:(i + 1) * size])
        if not part:
            break
        p = work / f"{path.stem}.{i:03d}.csv"
        p.write_bytes(part)
        out.append(p)
    return out, sum(len(x) for x in lines)


def bare_command(batch, out):
    return [sys.executable, os.path.join(qz7_table.HERE, "qz7"), "compress", "qcolumnar", str(batch), str(out),
            "--keep-queryable"]


def timed(fn):
    t = time.perf_counter()
    result = fn()
    return time.perf_counter() - t, result


def run_measured(code, *args):
    """(seconds, peak RSS in MB) of a child interpreter running code."""
    t = time.perf_counter()
    proc = subprocess.Popen([sys.executable, "-c", code, *map(str, args)], env=dict(os.environ),
                            stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    seconds = time.perf_counter() - t
    if proc.returncode != 0:
        raise RuntimeError(f"child failed ({proc.returncode}): {code}")
    return seconds, usage.ru_maxrss / 1024


COMPACT = """
import sys, time, qz7_table
t = qz7_table.AppendableTable(sys.argv[1])
s = time.perf_counter(); t.compact(); print(time.perf_counter() - s, file=sys.stderr)
"""

COMPRESS = """
import sys, time, qz7
s = time.perf_counter()
qz7.compress("qcolumnar", sys.argv[1], sys.argv[2], keep_queryable=True, quiet=True)
print(time.perf_counter() - s, file=sys.stderr)
"""


def inner_seconds(code, *args):
    """(seconds the child reports for its work, peak RSS in MB)."""
    proc = subprocess.Popen([sys.executable, "-c", code, *map(str, args)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(err)
    return float(err.strip().splitlines()[-1]), usage.ru_maxrss / 1024


def bench_table(name, n, work):
    src = CORPUS / "csv" / name
    batches, total = split_batches(src, n, work)
    print(f"\n{name}: {len(batches)} batches, {total:,} bytes without the header")
    t = qz7_table.AppendableTable(str(work / f"{src.stem}.table"))
    appends, bares = [], []
    for i, b in enumerate(batches):
        dt, _ = timed(lambda: t.append_csv(str(b)))
        appends.append(dt)
        out = work / f"bare.{i}.qz7"
        dt, r = timed(lambda: subprocess.run(bare_command(b, out), capture_output=True))
        assert r.returncode == 0 and out.exists()
        bares.append(dt)
        out.unlink()
    a, c = statistics.median(appends), statistics.median(bares)
    ratio = a / c
    print(f"  append      median {a * 1000:7.1f} ms   bare command {c * 1000:7.1f} ms   ratio {ratio:.3f}  "
          f"(goal <= 1.2: {'met' if ratio <= 1.2 else f'MISSED by {ratio - 1.2:.3f}'})")

    dt, (rows, st) = timed(lambda: t.scan())
    print(f"  full scan   {dt * 1000:7.1f} ms   {len(rows):,} rows from {st['segments_scanned']} segments, "
          f"{st['file_bytes_read']:,} of {st['total_size']:,} bytes")

    where = PREDICATES[name]
    dt, (rows, st) = timed(lambda: t.scan(where))
    print(f"  range scan  {dt * 1000:7.1f} ms   {where}: {len(rows):,} rows, {st['segments_scanned']} segments "
          f"scanned, {st['segments_skipped']} skipped, {st['file_bytes_read']:,} bytes read")

    half = len(t.manifest["events"]) // 2 - 1
    dt, paths = timed(lambda: t.segments_as_of(half))
    state_bytes = sum(os.path.getsize(p) for p in paths)
    dt2, (rows_then, st_then) = timed(lambda: t.scan_as_of(half))
    print(f"  time travel to event {half}: replay and digests {dt * 1000:6.1f} ms over {len(paths)} of "
          f"{len(t.segment_paths())} segments ({state_bytes:,} bytes); scan {dt2 * 1000:6.1f} ms, "
          f"{len(rows_then):,} rows, {st_then['file_bytes_read']:,} bytes read")

    # Compaction of every segment, against one compress of the merged content.
    copy = work / f"{src.stem}.compact"
    shutil.copytree(t.dir, copy)
    merged = work / f"{src.stem}.merged.csv"
    merged.write_bytes(b"".join(b.read_bytes() for b in batches))
    sc, rss_c = inner_seconds(COMPACT, copy)
    sb, rss_b = inner_seconds(COMPRESS, merged, work / "merged.qz7")
    size = merged.stat().st_size
    speed, base = size / 1e6 / sc, size / 1e6 / sb
    print(f"  compaction  {sc:6.2f} s  {speed:6.2f} MB/s  peak RSS {rss_c:6.1f} MB   "
          f"compress alone {sb:6.2f} s  {base:6.2f} MB/s  peak RSS {rss_b:6.1f} MB   "
          f"speed ratio {speed / base:.3f} (goal >= 0.8: {'met' if speed / base >= 0.8 else 'MISSED'})")
    return t


def bench_pruning(n, work):
    """A generated event table of n batches with rising ids: a range inside one batch."""
    t = qz7_table.AppendableTable(str(work / "events.table"))
    per = 5000
    for i in range(n):
        p = work / f"events.{i}.csv"
        p.write_text("".join(f"{k},{1700000000 + k * 7},user{k % 977},{(k * 37) % 10000}.{k % 100:02d}\n"
                             for k in range(i * per, (i + 1) * per)))
        t.append_csv(str(p))
    target = n // 2
    lo = target * per + 100
    dt, (rows, st) = timed(lambda: t.scan({0: (lo, lo + 49)}))
    seg_size = os.path.getsize(t.segment_paths()[target])
    ok = st["segments_scanned"] == 1 and st["file_bytes_read"] <= seg_size and len(rows) == 50
    print(f"\ngenerated events, {n} segments of {per:,} rows: a 50-row range inside segment {target}: "
          f"{dt * 1000:.1f} ms, segments_scanned {st['segments_scanned']}, skipped {st['segments_skipped']}, "
          f"{st['file_bytes_read']:,} bytes read of a {seg_size:,}-byte segment "
          f"(goal: one segment, at most its size: {'met' if ok else 'MISSED'})")
    dt, (rows, st) = timed(lambda: t.scan())
    print(f"  full scan {dt * 1000:.1f} ms, {len(rows):,} rows, {st['file_bytes_read']:,} bytes")

    # Time travel reads only the segments of its state: later files may be gone.
    half = n // 2 - 1
    for p in t.segment_paths()[half + 1:]:
        os.remove(p)
    dt, (rows, st) = timed(lambda: t.scan_as_of(half, {0: (0, 10 ** 9)}))
    print(f"  time travel to event {half} with every later segment file deleted: {dt * 1000:.1f} ms, "
          f"{len(rows):,} rows from {st['files_total']} segments")


POINT_QUERY = """
import sys, qz7_table, qz7_catalog, qz7reader, json
def rchar():
    for line in open("/proc/self/io"):
        if line.startswith("rchar:"):
            return int(line.split()[1])
before = rchar()
rows, st = qz7_table.AppendableTable(sys.argv[1]).scan({0: (int(sys.argv[2]), int(sys.argv[2]))})
read = rchar() - before
print(json.dumps({"rows": len(rows), "read": read, "skipped": st["segments_skipped"]}))
"""


def bench_point_queries(work, sizes=(10, 25, 50, 100, 200), per=20000):
    """Bytes a point query reads against the table's size, as the table grows."""
    import json
    t = qz7_table.AppendableTable(str(work / "points.table"))
    batch = work / "points.csv"
    print(f"\npoint queries on a table of n segments of {per:,} rows (bytes read by the query's process):")
    for n in sizes:
        while len(t.manifest["segments"]) < n:
            i = len(t.manifest["segments"])
            batch.write_text("".join(f"{k},{1700000000 + k * 7},user{k % 977},{(k * 37) % 10000}.{k % 100:02d}\n"
                                     for k in range(i * per, (i + 1) * per)))
            t.append_csv(str(batch))
        paths = t.segment_paths()
        sizes_now = [os.path.getsize(p) for p in paths]
        directories = 0
        for p in paths:
            r = qz7_catalog.RangeReader(p)
            directories += r.file_size - r._blocks_len
            r.close()
        manifest = os.path.getsize(t.mpath)
        key = (n // 2) * per + 123
        r = subprocess.run([sys.executable, "-c", POINT_QUERY, t.dir, str(key)], capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(r.stderr)
        got = json.loads(r.stdout)
        bound = 2 * max(sizes_now) + 2 * directories + manifest
        print(f"  {n:4d} segments, {sum(sizes_now):>12,} bytes (manifest {manifest:,}, directories "
              f"{directories:,}): {got['rows']} row, {got['skipped']} skipped, {got['read']:>10,} bytes read = "
              f"{got['read'] / sum(sizes_now):6.1%} of the table, {got['read'] / (sum(sizes_now) / n):5.2f} "
              f"segments' worth (goal <= {bound:,}: {'met' if got['read'] <= bound else 'MISSED'})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--batches", type=int, default=20)
    ap.add_argument("--point-only", action="store_true")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        work = Path(d)
        if args.point_only:
            bench_point_queries(work)
            return
        bench_point_queries(work)
        for name in TABLES:
            bench_table(name, args.batches, work)
        bench_pruning(args.batches, work)


if __name__ == "__main__":
    main()
