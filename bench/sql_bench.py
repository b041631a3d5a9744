"""SQL front-end (qz7_sql) against DuckDB on Parquet.

    python3 bench/sql_bench.py

Every table of corpus/csv without its header row is stored twice: as
`qz7 compress qcolumnar --keep-queryable --row-group 4096` and as Parquet-zstd written
by pyarrow with its defaults. For each table, two statements run in one process:
a selective range and two columns over all rows, through qz7_sql.run_sql and through
DuckDB's read_parquet(?) with the path as a parameter (both warm, median of 15, all
rows fetched as Python objects; lines the archive stores verbatim, such as the
airports lines with quoted commas, are not rows of its scans). Then the `qz7 sql` command runs against a Python
process that runs the DuckDB query and prints the same first 50 rows (median of 15).
Bytes read: the seek reader's file_bytes_read; DuckDB's profiler (io.total_bytes_read).

Goals: the zipcodes range (zip 10000-10999, one row group in eleven) at most 1.0x
DuckDB's time and at most a tenth of the file read; two columns over all rows at most
3x DuckDB; the `qz7 sql` command at most 1.0x the DuckDB process.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import CORPUS  # noqa: E402

import duckdb  # noqa: E402
import pyarrow.csv as pa_csv  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402
import qz7_core  # noqa: E402
import qz7_sql  # noqa: E402

MODULES = Path(qz7_core.__file__).resolve().parent
RUNS = 15

# table: the selective range and the two columns over all rows, each as a statement
# (columns by index) and as DuckDB's SQL text (the same columns as f0, f1, ...:
# pyarrow's generated names).
STATEMENTS = {
    "airports.csv": [
        ("range", "SELECT * WHERE 5 BETWEEN 40 AND 41",
         "SELECT * FROM read_parquet(?) WHERE f5 BETWEEN 40 AND 41"),
        ("2 columns", "SELECT 0, 5", "SELECT f0, f5 FROM read_parquet(?)")],
    "birdstrikes.csv": [
        ("range", "SELECT * WHERE 12 BETWEEN 100000 AND 200000",
         "SELECT * FROM read_parquet(?) WHERE f12 BETWEEN 100000 AND 200000"),
        ("2 columns", "SELECT 0, 12", "SELECT f0, f12 FROM read_parquet(?)")],
    "sp500-2000.csv": [
        ("range", "SELECT * WHERE 6 BETWEEN 2000000000 AND 2100000000",
         "SELECT * FROM read_parquet(?) WHERE f6 BETWEEN 2000000000 AND 2100000000"),
        ("2 columns", "SELECT 0, 4", "SELECT f0, f4 FROM read_parquet(?)")],
    "zipcodes.csv": [
        ("range", "SELECT * WHERE 0 BETWEEN 10000 AND 10999",
         "SELECT * FROM read_parquet(?) WHERE f0 BETWEEN 10000 AND 10999"),
        ("2 columns", "SELECT 1, 2", "SELECT f1, f2 FROM read_parquet(?)")],
}


def median_ms(func):
    func()
    times = []
    for _ in range(RUNS):
        t = time.perf_counter()
        func()
        times.append(time.perf_counter() - t)
    return statistics.median(times) * 1e3


def env():
    e = dict(os.environ)
    e["PYTHONPATH"] = os.pathsep.join(filter(None, [str(MODULES), e.get("PYTHONPATH")]))
    return e


def prepare(name, work):
    """(archive path, parquet path, csv bytes) of a table without its header row."""
    src = work / name
    src.write_bytes((CORPUS / "csv" / name).read_bytes().split(b"\n", 1)[1])
    archive, parquet = work / (name + ".qz7"), work / (name + ".parquet")
    subprocess.run([sys.executable, str(MODULES / "qz7"), "compress", "qcolumnar", str(src), str(archive),
                    "--keep-queryable", "--row-group", "4096"], check=True, capture_output=True, env=env())
    table = pa_csv.read_csv(src, read_options=pa_csv.ReadOptions(autogenerate_column_names=True))
    pq.write_table(table, parquet, compression="zstd")
    return str(archive), str(parquet), src.stat().st_size


def duckdb_bytes(sql, parquet):
    """Bytes DuckDB's profiler reports read for one run of sql."""
    con = duckdb.connect()
    con.execute("PRAGMA enable_profiling='no_output'")
    con.execute("SET tracked_metrics=['*']")
    con.execute(sql, [parquet]).fetchall()
    info = json.loads(con.get_profiling_information(format="json"))
    con.close()
    return info["io"]["total_bytes_read"]


DUCKDB_PROCESS = (
    "import sys, duckdb\n"
    "rows = duckdb.connect().execute(sys.argv[1], [sys.argv[2]]).fetchall()\n"
    "for r in rows[:50]: print(','.join('' if c is None else str(c) for c in r))\n"
    "if len(rows) > 50: print(f'... ({len(rows):,} rows total; showing 50)')\n")


def process_ms(cmd):
    def run():
        subprocess.run(cmd, check=True, capture_output=True, env=env())
    return median_ms(run)


def main():
    print(f"qz7_sql against DuckDB {duckdb.__version__} on Parquet-zstd (pyarrow defaults); "
          f"warm, median of {RUNS}\n")
    results = []
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        con = duckdb.connect()
        for name, statements in STATEMENTS.items():
            archive, parquet, csv_size = prepare(name, work)
            qsize, psize = os.path.getsize(archive), os.path.getsize(parquet)
            print(f"{name}: csv {csv_size:,} B, qz7 {qsize:,} B ({csv_size / qsize:.2f}x), "
                  f"parquet {psize:,} B ({csv_size / psize:.2f}x); qz7/parquet {qsize / psize:.3f}")
            for kind, statement, sql in statements:

                def ours():
                    (rows, stats), reader = qz7_sql.run_sql(archive, statement)
                    reader.close()
                    return rows, stats

                def theirs():
                    return con.execute(sql, [parquet]).fetchall()

                rows, stats = ours()
                duck_rows = theirs()
                t_ours, t_duck = median_ms(ours), median_ms(theirs)
                b_duck = duckdb_bytes(sql, parquet)
                cmd_ours = process_ms([sys.executable, str(MODULES / "qz7"), "sql", archive, statement])
                cmd_duck = process_ms([sys.executable, "-c", DUCKDB_PROCESS, sql, parquet])
                results.append((name, kind, t_ours / t_duck, cmd_ours / cmd_duck,
                                stats["file_bytes_read"] / stats["file_size"]))
                print(f"  {kind:<9} {statement}")
                # Lines with quoted commas (airports) are stored verbatim, not as rows.
                print(f"    rows {len(rows):,} (duckdb {len(duck_rows):,})  "
                      f"groups {stats['groups_scanned']}/{stats['total_groups']}")
                print(f"    run_sql {t_ours:8.2f} ms   duckdb {t_duck:8.2f} ms   ratio {t_ours / t_duck:.2f}x")
                print(f"    read    {stats['file_bytes_read']:,}/{stats['file_size']:,} B "
                      f"({stats['file_bytes_read'] / stats['file_size']:.1%})   duckdb {b_duck:,}/{psize:,} B "
                      f"({b_duck / psize:.1%})")
                print(f"    qz7 sql {cmd_ours:8.1f} ms   duckdb process {cmd_duck:8.1f} ms   "
                      f"ratio {cmd_ours / cmd_duck:.2f}x")
            print()
        con.close()

    print("goals:")
    for name, kind, ratio, cmd_ratio, read in results:
        if name == "zipcodes.csv" and kind == "range":
            print(f"  zipcodes range: {ratio:.2f}x DuckDB (goal <= 1.0x) "
                  f"{'met' if ratio <= 1.0 else 'MISSED'}; read {read:.1%} of the file (goal <= 10%) "
                  f"{'met' if read <= 0.1 else 'MISSED'}")
        if kind == "2 columns":
            print(f"  {name} two columns: {ratio:.2f}x DuckDB (goal <= 3x) {'met' if ratio <= 3 else 'MISSED'}")
        print(f"  {name} {kind} qz7 sql command: {cmd_ratio:.2f}x the DuckDB process (goal <= 1.0x) "
              f"{'met' if cmd_ratio <= 1.0 else 'MISSED'}")


if __name__ == "__main__":
    main()
