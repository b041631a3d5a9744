"""Queryable-file readers (qz7reader.QZ7Reader, qz7_rangereader.RangeReader).

    python3 bench/readers_bench.py

1. Real data: every table of corpus/csv compressed qcolumnar and
   corpus/json/earthquakes.ndjson compressed qjson. Both readers must give the same
   names and rows, and the rows must be the file's structured lines; prints open and
   full-scan times (MB/s of the input) of each reader.
2. Seek reader on a generated 120,000-row table in 59 row groups: a range on the
   sorted id column touching one group, two columns projected. Goal: file_bytes_read
   at most 1.5% of the file, at most 64 KiB beyond the reported block bytes. Anchor:
   the same query on Parquet with the same row groups through pyarrow (bytes read
   counted at the file object).
3. Four threads scanning one QZ7Reader, one decode thread per scan
   (codec_qcolumnar.DECODE_WORKERS = 1). Goal: at least 1.8 times the work of one
   thread in the same time.
4. Scan time against pyarrow on the Parquet file: the selective query of 2, a
   filtered full-table query, and a whole-table read.
"""
import io
import os
import random
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import CORPUS, best_time, mbps  # noqa: E402

import codec_qcolumnar  # noqa: E402
import codec_qjson  # noqa: E402
import qz7  # noqa: E402
from qz7_rangereader import RangeReader  # noqa: E402
from qz7reader import QZ7Reader  # noqa: E402

try:
    import pyarrow as pa
    import pyarrow.parquet as pq
except ImportError:  # the Parquet figures are left out
    pa = pq = None


def write_container(path, kind, src, **kw):
    codec = (codec_qcolumnar.QueryableColumnar if kind == "qcolumnar" else codec_qjson.QueryableJSON)(**kw)
    streams, _, data = codec.encode(str(src))
    body = qz7.MAGIC + bytes([qz7.CODEC_ID[kind]]) + qz7.pack(streams, preset=6, stored=("blocks",))[0]
    path.write_bytes(qz7._append_integrity(body, data))
    return streams, data


def structured_lines(data, streams):
    lines = data.decode("latin-1").split("\n")
    if data.endswith(b"\n"):
        lines.pop()
    return [line for line, mode in zip(lines, streams["row_modes"]) if mode == 1]


def part1(tmp):
    print("== 1. real data: both readers, same names and rows ==")
    print(f"  {'file':<22} {'kind':<9} {'rows':>7} {'open mem':>9} {'open seek':>9} {'scan mem':>10} {'scan seek':>10}"
          "  check")
    cases = [(p, "qcolumnar") for p in sorted((CORPUS / "csv").glob("*.csv"))]
    cases.append((CORPUS / "json" / "earthquakes.ndjson", "qjson"))
    for src, kind in cases:
        out = tmp / (src.name + ".qz7")
        streams, data = write_container(out, kind, src)
        t_open_m, memory = best_time(lambda: QZ7Reader(str(out)))
        t_open_s, seek = best_time(lambda: RangeReader(str(out)))
        t_scan_m, (rows, _) = best_time(memory.scan)
        t_scan_s, (seek_rows, _) = best_time(seek.scan)
        lines = structured_lines(data, streams)
        if kind == "qcolumnar":
            expected = [tuple(line.split(",")) for line in lines]
            same = rows == expected
        else:
            seg = codec_qjson.QueryableJSON._parse_template(streams["template"])
            same = ["".join(s + c for s, c in zip(seg, r)) + seg[-1] for r in rows] == lines
        ok = same and seek_rows == rows and seek.column_names() == memory.column_names()
        print(f"  {src.name:<22} {kind:<9} {len(rows):>7,} {t_open_m * 1e3:>7.1f}ms {t_open_s * 1e3:>7.1f}ms "
              f"{mbps(len(data), t_scan_m):>6.0f}MB/s {mbps(len(data), t_scan_s):>6.0f}MB/s  "
              f"{'same names and rows' if ok else 'MISMATCH'}")
        seek.close()


ROWS, GROUPS = 120_000, 59


def generated_table(tmp):
    rg = -(-ROWS // GROUPS)
    rng = random.Random(7)
    cities = ["Lisbon", "Oslo", "Quito", "Perth", "Dakar", "Hanoi", "Lima", "Turin", "Accra", "Cork"]
    status = ["ok", "ok", "ok", "retry", "failed"]
    cols = {"id": [], "ts": [], "user": [], "amount": [], "status": [], "city": []}
    lines = []
    ts = 1_700_000_000
    for i in range(ROWS):
        ts += rng.randint(0, 9)
        row = (i, ts, f"u{rng.randint(0, 40000):05d}", round(rng.uniform(0, 5000), 2), rng.choice(status),
               rng.choice(cities))
        for k, v in zip(cols, row):
            cols[k].append(v)
        lines.append("%d,%d,%s,%.2f,%s,%s\n" % row)
    src = tmp / "events.csv"
    src.write_text("".join(lines))
    out = tmp / "events.qz7"
    write_container(out, "qcolumnar", src, row_group=rg)
    parquet = None
    if pq is not None:
        parquet = tmp / "events.parquet"
        pq.write_table(pa.table(cols), str(parquet), row_group_size=rg, compression="zstd")
    return src, out, parquet, rg


class CountingFile(io.RawIOBase):
    """A read-only file that counts the bytes handed out."""

    def __init__(self, path):
        self.f = open(path, "rb")
        self.bytes = 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, off, whence=0):
        return self.f.seek(off, whence)

    def tell(self):
        return self.f.tell()

    def readinto(self, b):
        n = self.f.readinto(b)
        self.bytes += n or 0
        return n

    def close(self):
        self.f.close()
        super().close()


def part2(out, parquet, rg):
    print(f"\n== 2. seek reader: {ROWS:,} rows in {GROUPS} row groups of {rg:,}, one group's range, two columns ==")
    lo, hi = 30 * rg + 100, 30 * rg + 600
    r = RangeReader(str(out))
    rows, st = r.scan({"c0": (lo, hi)}, ["c2", "c3"])
    share = st["file_bytes_read"] / st["file_size"]
    beyond = st["file_bytes_read"] - st["block_bytes_read"]
    print(f"  qz7 RangeReader: {st['file_bytes_read']:,} of {st['file_size']:,} bytes read ({share:.2%}); "
          f"blocks {st['block_bytes_read']:,} in {st['blocks_read']} blocks, {st['groups_scanned']} group(s); "
          f"beyond the blocks {beyond:,} bytes; {len(rows)} rows")
    print(f"    goal <= 1.5%: {'met' if share <= 0.015 else f'MISSED by {share - 0.015:.2%}'}; "
          f"goal <= 64 KiB beyond the blocks: {'met' if beyond <= 65536 else 'MISSED'}")
    if parquet is not None:
        f = CountingFile(parquet)
        t = pq.read_table(f, columns=["user", "amount"], filters=[("id", ">=", lo), ("id", "<=", hi)])
        size = parquet.stat().st_size
        print(f"  Parquet (pyarrow): {f.bytes:,} of {size:,} bytes read ({f.bytes / size:.2%}); {t.num_rows} rows")
        f.close()
    r.close()
    return lo, hi


def part3(out):
    print("\n== 3. four threads scanning one QZ7Reader, one decode thread per scan ==")
    codec_qcolumnar.DECODE_WORKERS = 1
    reader = QZ7Reader(str(out))
    query = ({3: (4990.0, None)}, [0, 3])

    def work(n):
        for _ in range(n):
            reader.scan(*query)

    n = 12
    t1, _ = best_time(lambda: work(n), repeat=2)

    def four():
        threads = [threading.Thread(target=work, args=(n,)) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    t4, _ = best_time(four, repeat=2)
    ratio = (4 * n / t4) / (n / t1)
    print(f"  one thread: {n / t1:.1f} scans/s; four threads: {4 * n / t4:.1f} scans/s; {ratio:.2f}x the work "
          f"(goal >= 1.8x: {'met' if ratio >= 1.8 else f'MISSED by {1.8 - ratio:.2f}x'}; {os.cpu_count()} CPUs)")
    codec_qcolumnar.DECODE_WORKERS = min(os.cpu_count() or 2, 8)


def part4(src, out, parquet, lo, hi):
    print("\n== 4. scan time against pyarrow on Parquet (same rows; best of 3) ==")
    memory, seek = QZ7Reader(str(out)), RangeReader(str(out))
    mb = src.stat().st_size
    cases = [
        ("one group's range, 2 columns", lambda: memory.scan({0: (lo, hi)}, [2, 3]),
         lambda: seek.scan({0: (lo, hi)}, [2, 3]),
         lambda: pq.read_table(parquet, columns=["user", "amount"], filters=[("id", ">=", lo), ("id", "<=", hi)])),
        ("amount >= 4990, 2 columns", lambda: memory.scan({3: (4990.0, None)}, [0, 3]),
         lambda: seek.scan({3: (4990.0, None)}, [0, 3]),
         lambda: pq.read_table(parquet, columns=["id", "amount"], filters=[("amount", ">=", 4990.0)])),
        ("whole table", memory.scan, seek.scan, lambda: pq.read_table(parquet)),
    ]
    print(f"  {'query':<30} {'QZ7Reader':>11} {'RangeReader':>12} {'pyarrow':>10}")
    for name, m, s, p in cases:
        tm, (rows, _) = best_time(m)
        ts, _ = best_time(s)
        tp = best_time(p)[0] if pq is not None else None
        pa_text = f"{tp * 1e3:>8.1f}ms" if tp is not None else "     n/a"
        print(f"  {name:<30} {tm * 1e3:>9.1f}ms {ts * 1e3:>10.1f}ms {pa_text}   ({len(rows):,} rows)")
    tm, _ = best_time(memory.scan)
    print(f"  whole-table scan: QZ7Reader {mbps(mb, tm):.0f} MB/s of CSV (rows as Python tuples of str)")
    seek.close()


def main():
    with tempfile.TemporaryDirectory() as d:
        tmp = Path(d)
        part1(tmp)
        src, out, parquet, rg = generated_table(tmp)
        lo, hi = part2(out, parquet, rg)
        part3(out)
        part4(src, out, parquet, lo, hi)


if __name__ == "__main__":
    main()
