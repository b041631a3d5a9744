"""Archives to Arrow tables (qz7_duckdb.read_qz7) against pyarrow's CSV reader.

    python3 bench/arrow_bench.py

Every table of corpus/csv without its header row, compressed with
`qz7 compress qcolumnar IN OUT --keep-queryable --row-group 4096`. In one run, median
of 9 (the runs of the three readers interleaved, so that a busy machine slows them
alike):
  - read_qz7 of the whole archive, against pyarrow.csv.read_csv of the original CSV;
    goal: at most 2x read_csv;
  - read_qz7 of one row group (a filter whose zone maps leave one group; for
    zipcodes.csv the zip codes 10000-10999), against the same read_csv;
    goal for zipcodes.csv: at most 0.5x read_csv.
For zipcodes.csv also the selective answer through each front end (read_qz7,
qz7_duckdb.attach_qz7 and a DuckDB query, qz7_sql.run_sql): the first on a fresh copy
of the archive (the column types read from the archive's record, or learnt from every
row group for an archive that records none, and counted in its figures), then the
median of the later ones, against read_csv; and a program's first selective read_qz7,
each in a process of its own (as every `qz7 sql` run is), against a first read_csv in a
process of its own, median of 9 each; goal: the selective read_qz7 no slower than
read_csv, the first one too (the others, which also open the archive to route it or run
a query, for comparison).
Check: each column equals the reader's cells converted by the interpreter's int(), the
codec's number rule or UTF-8 with replacement, and the IPC file reads back equal.
"""
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import CORPUS, mbps  # noqa: E402

import codec_qcolumnar  # noqa: E402
import duckdb  # noqa: E402
import pyarrow as pa  # noqa: E402
import pyarrow.csv as pacsv  # noqa: E402
import qz7_arrow  # noqa: E402
import qz7_core  # noqa: E402
import qz7_duckdb  # noqa: E402
import qz7_sql  # noqa: E402
from qz7reader import QZ7Reader  # noqa: E402

RUNS = 9
ZIP_FILTER = {0: (10000, 10999)}


def compress(src, out):
    script = Path(qz7_core.__file__).resolve().parent / "qz7"
    subprocess.run([sys.executable, str(script), "compress", "qcolumnar", str(src), str(out), "--keep-queryable",
                    "--row-group", "4096"], check=True, capture_output=True)


def one_group_filter(path):
    """A filter that the zone maps narrow to a single row group: a point on a numeric
    column inside one group's zone; the first that scans exactly one group (None when
    no zone map allows it)."""
    reader = QZ7Reader(path)
    schema = reader.schema
    for col, kind in enumerate(schema["coltypes"]):
        if kind == "text":
            continue
        for entry in reader._entries[col::schema["columns"]]:
            point = entry[2]
            where = {col: (point, point)}
            if reader.scan(where, [])[1]["groups_scanned"] == 1:
                return where
    return None


def expected_column(cells, kind):
    if kind == "int":
        return pa.array([int(c) for c in cells], pa.int64())
    if kind == "dec":
        return pa.array([codec_qcolumnar._as_float(c) for c in cells], pa.float64())
    return pa.array([c.encode("latin-1").decode("utf-8", "replace") for c in cells], pa.string())


def check(path, table, tmp):
    reader = QZ7Reader(path)
    rows, _ = reader.scan()
    for j, kind in enumerate(reader.schema["coltypes"]):
        want = expected_column([r[j] for r in rows], kind).to_pylist()
        got = table.column(j).to_pylist()
        if not all(a == b or (isinstance(a, float) and math.isnan(a) and math.isnan(b)) for a, b in zip(got, want)):
            return f"column {j} differs"
        if len(got) != len(want):
            return f"column {j} length differs"
    out = tmp / "check.arrow"
    qz7_arrow.write_ipc(path, str(out))
    if not pa.ipc.open_stream(str(out)).read_all().equals(table):
        return "IPC file differs"
    return "ok"


def zip_answers(path, tmp):
    """The zip codes 10000-10999 through each front end: (name, first seconds, first
    figures, later median seconds, later figures)."""
    def read(p):
        return qz7_duckdb.read_qz7(p, where=ZIP_FILTER)[1]

    con = duckdb.connect()

    def attach(p):
        stats = qz7_duckdb.attach_qz7(con, "t", p, where=ZIP_FILTER)
        con.sql("SELECT count(*) FROM t").fetchall()
        return stats

    def sql(statement):
        def run(p):
            (_, stats), reader = qz7_sql.run_sql(p, statement)
            reader.close()
            return stats
        return run

    out = []
    # A quoted literal compares as a value of the column's type, which its cells decide.
    for name, call in [("read_qz7", read), ("attach_qz7 + DuckDB", attach),
                       ("run_sql BETWEEN", sql("SELECT * WHERE 0 BETWEEN 10000 AND 10999")),
                       ("run_sql = '10001'", sql("SELECT * WHERE 0 = '10001'"))]:
        fresh = tmp / f"fresh-{len(out)}.qz7"
        fresh.write_bytes(Path(path).read_bytes())
        t = time.perf_counter()
        first = call(str(fresh))
        t_first = time.perf_counter() - t
        t_later = medians([lambda: call(str(fresh))])[0]
        out.append((name, t_first, first, t_later, call(str(fresh))))
    return out


# A program's first call, timed in a process of its own (modules loaded first).
FIRST_CALL = r"""
import json, sys, time
import pyarrow.csv as pacsv
import qz7_duckdb
what, path = sys.argv[1], sys.argv[2]
t = time.perf_counter()
if what == "read_csv":
    pacsv.read_csv(path)
    blocks = None
else:
    blocks = qz7_duckdb.read_qz7(path, where={0: (10000, 10999)})[1]["blocks_read"]
print(json.dumps([time.perf_counter() - t, blocks]))
"""


def first_calls(path, csv):
    """(median seconds of a program's first selective read_qz7, its blocks read, median
    seconds of a program's first read_csv), each run in a process of its own, interleaved."""
    reads, csvs, blocks = [], [], None
    for _ in range(RUNS):
        for what, out in (("read_qz7", reads), ("read_csv", csvs)):
            done = subprocess.run([sys.executable, "-c", FIRST_CALL, what, path if what == "read_qz7" else csv],
                                  check=True, capture_output=True, text=True)
            seconds, got = json.loads(done.stdout)
            out.append(seconds)
            blocks = got if got is not None else blocks
    return statistics.median(reads), blocks, statistics.median(csvs)


def medians(funcs):
    times = [[] for _ in funcs]
    for _ in range(RUNS):
        for i, f in enumerate(funcs):
            t = time.perf_counter()
            f()
            times[i].append(time.perf_counter() - t)
    return [statistics.median(t) for t in times]


def main():
    print(f"read_qz7 against pyarrow.csv.read_csv, median of {RUNS}; {os.cpu_count()} CPUs, "
          f"decode workers {codec_qcolumnar.DECODE_WORKERS}, load average {os.getloadavg()[0]:.1f}")
    print(f"  {'table':<17} {'rows':>7} {'CSV':>9} {'archive':>9} {'read_csv':>9} {'whole':>8} {'ratio':>6} "
          f"{'MB/s':>6} {'one group':>10} {'groups':>7} {'ratio':>6}  check")
    results = {}
    with tempfile.TemporaryDirectory() as d:
        tmp = Path(d)
        for original in sorted((CORPUS / "csv").glob("*.csv")):
            src = tmp / original.name
            src.write_bytes(original.read_bytes().split(b"\n", 1)[1])
            path = str(tmp / (original.stem + ".qz7"))
            compress(src, path)
            where = ZIP_FILTER if original.name == "zipcodes.csv" else one_group_filter(path)
            table, _ = qz7_duckdb.read_qz7(path)
            t_csv, t_whole, t_one = medians([
                lambda: pacsv.read_csv(str(original)),
                lambda: qz7_duckdb.read_qz7(path),
                (lambda: qz7_duckdb.read_qz7(path, where=where)) if where else (lambda: None),
            ])
            size = original.stat().st_size
            stats = qz7_duckdb.read_qz7(path, where=where)[1] if where else None
            total = QZ7Reader(path).schema["row_groups"]
            groups = f"{stats['groups_scanned']}/{stats['total_groups']}" if stats else f"-/{total}"
            one = f"{t_one * 1e3:>8.2f}ms" if where else f"{'n/a':>10}"
            one_ratio = f"{t_one / t_csv:>6.2f}" if where else f"{'':>6}"
            print(f"  {original.name:<17} {table.num_rows:>7,} {size:>9,} {os.path.getsize(path):>9,} "
                  f"{t_csv * 1e3:>7.2f}ms {t_whole * 1e3:>6.2f}ms {t_whole / t_csv:>6.2f} "
                  f"{mbps(size, t_whole):>6.0f} {one} {groups:>7} {one_ratio}  {check(path, table, tmp)}")
            results[original.name] = (t_csv, t_whole, t_one if where else None)
            if original.name == "zipcodes.csv":
                answers = (zip_answers(path, tmp), t_csv, first_calls(path, str(original)))
    print()
    worst = max(results.items(), key=lambda kv: kv[1][1] / kv[1][0])
    ratio = worst[1][1] / worst[1][0]
    print(f"  goal: whole archive at most 2x read_csv: worst {ratio:.2f}x ({worst[0]}): "
          f"{'met' if ratio <= 2 else f'MISSED by {ratio - 2:.2f}x'}")
    zc = results.get("zipcodes.csv")
    if zc:
        ratio = zc[2] / zc[0]
        print(f"  goal: zipcodes.csv, zip codes 10000-10999, at most 0.5x read_csv: {ratio:.2f}x: "
              f"{'met' if ratio <= 0.5 else f'MISSED by {ratio - 0.5:.2f}x'}")
        rows, t_csv, (t_first_read, first_blocks, t_first_csv) = answers
        print()
        print(f"  zipcodes.csv, zip codes 10000-10999 by front end (read_csv {t_csv * 1e3:.2f}ms):")
        print(f"  {'front end':<20} {'first':>9} {'blocks':>7} {'bytes':>9} {'later':>9} {'blocks':>7} "
              f"{'bytes':>9} {'ratio':>6}")
        for name, t_first, first, t_later, later in rows:
            print(f"  {name:<20} {t_first * 1e3:>7.2f}ms {first['blocks_read']:>7} {first['bytes_read']:>9,} "
                  f"{t_later * 1e3:>7.2f}ms {later['blocks_read']:>7} {later['bytes_read']:>9,} "
                  f"{t_later / t_csv:>6.2f}")
        print(f"  a program's first selective read_qz7 (a process of its own): {t_first_read * 1e3:.2f}ms, "
              f"{first_blocks} blocks; a program's first read_csv: {t_first_csv * 1e3:.2f}ms")
        ratio = rows[0][3] / t_csv
        print(f"  goal: the selective read_qz7 no slower than read_csv: {ratio:.2f}x: "
              f"{'met' if ratio <= 1 else f'MISSED by {ratio - 1:.2f}x'}")
        ratio = t_first_read / t_first_csv
        print(f"  goal: a program's first selective read_qz7 no slower than its first read_csv: {ratio:.2f}x: "
              f"{'met' if ratio <= 1 else f'MISSED by {ratio - 1:.2f}x'}")


if __name__ == "__main__":
    main()
