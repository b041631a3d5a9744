"""parquet_bridge on the corpus tables: archives against Parquet-zstd, and back.

    python3 bench/parquet_bench.py [--rows 40000] [files ...]

For each CSV table of the corpus (read with pyarrow) and for a generated table of
--rows rows (nulls, zoned timestamps, uint64, 16/32-bit floats, texts with commas,
quotes and line breaks): the table as Parquet with zstd at the writer's default level
and at level 19, the archive to_qz7 makes from the default-level file and its ratio
to both, then the time of each step: writing the Parquet file, to_qz7, from_qz7 with
as_table, and writing Parquet again from the table that came back. Every table read
back is checked against the source, value for value. The totals line covers the
corpus tables; the goals are at most 0.55 x Parquet-zstd in total and 1.05 x for any
one table.
"""
import argparse
import contextlib
import io
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "interop" / "parquet"))

import pyarrow.csv as pacsv  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402

import parquet_bridge  # noqa: E402
from common import corpus_files, mbps  # noqa: E402
from parquet_helpers import assert_same_table, mixed_table  # noqa: E402

TOTAL_GOAL, TABLE_GOAL = 0.55, 1.05


def timed(func):
    t = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        result = func()
    return time.perf_counter() - t, result


def run_table(name, table, folder):
    """Sizes and step times of one table; raises if a value does not come back."""
    src, src19, again = folder / f"{name}.parquet", folder / f"{name}.19.parquet", folder / f"{name}.again.parquet"
    t_pq, _ = timed(lambda: pq.write_table(table, src, compression="zstd"))
    pq.write_table(table, src19, compression="zstd", compression_level=19)
    source = pq.read_table(src)
    t_to, r = timed(lambda: parquet_bridge.to_qz7(str(src), str(folder / f"{name}.qz7")))
    t_from, back = timed(lambda: parquet_bridge.from_qz7(r["out"], as_table=True))
    assert_same_table(back, source)
    t_again, _ = timed(lambda: pq.write_table(back, again, compression="zstd"))
    csv_bytes = len(_csv_of(source))
    return {"name": name, "rows": r["rows"], "csv": csv_bytes, "pq": src.stat().st_size,
            "pq19": src19.stat().st_size, "qz7": r["qz7"], "again": again.stat().st_size,
            "t_pq": t_pq, "t_to": t_to, "t_from": t_from, "t_again": t_again}


def _csv_of(table):
    buf = io.BytesIO()
    pacsv.write_csv(table, buf, pacsv.WriteOptions(include_header=False))
    return buf.getvalue()


def line(m):
    return (f"{m['name']:<18} {m['rows']:>7,} {m['pq']:>10,} {m['pq19']:>10,} {m['qz7']:>10,} "
            f"{m['qz7'] / m['pq']:>6.3f} {m['qz7'] / m['pq19']:>6.3f} {m['t_pq']:>7.2f} "
            f"{m['t_to']:>7.2f} {mbps(m['csv'], m['t_to']):>6.1f} {m['t_from']:>7.2f} {mbps(m['csv'], m['t_from']):>6.1f} "
            f"{m['t_again']:>7.2f}")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=40000, help="rows of the generated table (0: none)")
    ap.add_argument("files", nargs="*")
    args = ap.parse_args(argv)
    files = [Path(f) for f in args.files] or corpus_files("csv/*.csv")
    if not files:
        sys.exit("no tables found (set QZ7_CORPUS to the corpus folder)")
    print("sizes in bytes; x pq = archive / Parquet-zstd (default level), x pq19 = / Parquet-zstd 19;")
    print("times in seconds; MB/s over the table's CSV text; every table read back equals its source")
    print(f"{'table':<18} {'rows':>7} {'pq-zstd':>10} {'pq-zstd19':>10} {'qz7':>10} {'x pq':>6} {'x pq19':>6} "
          f"{'t pq':>7} {'t to':>7} {'MB/s':>6} {'t from':>7} {'MB/s':>6} {'t pq2':>7}")
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        corpus = []
        for path in files:
            m = run_table(path.name, pacsv.read_csv(path), folder)
            corpus.append(m)
            print(line(m))
        total = {k: sum(m[k] for m in corpus) for k in ("rows", "csv", "pq", "pq19", "qz7", "again",
                                                         "t_pq", "t_to", "t_from", "t_again")}
        total["name"] = "corpus total"
        print(line(total))
        if args.rows:
            print(line(run_table(f"generated-{args.rows // 1000}k", mixed_table(args.rows), folder)))
    worst = max(corpus, key=lambda m: m["qz7"] / m["pq"])
    ratio = total["qz7"] / total["pq"]
    print(f"goal total <= {TOTAL_GOAL:.2f} x Parquet-zstd: {ratio:.3f} "
          f"({'met' if ratio <= TOTAL_GOAL else 'MISSED by %.3f' % (ratio - TOTAL_GOAL)})")
    worst_ratio = worst["qz7"] / worst["pq"]
    print(f"goal every table <= {TABLE_GOAL:.2f} x: worst {worst['name']} {worst_ratio:.3f} "
          f"({'met' if worst_ratio <= TABLE_GOAL else 'MISSED by %.3f' % (worst_ratio - TABLE_GOAL)})")


if __name__ == "__main__":
    main()
