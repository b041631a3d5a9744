"""SQL statements over stored objects (qz7_cloud.CloudService.run_sql).

    python3 bench/cloud_sql_bench.py

A generated header-less table of 200,000 rows (a clustered integer timestamp, a
sensor id, a decimal value, a status and a region; 13 row groups) stored by put. The
statement: a timestamp range inside one row group plus a condition on the sensor,
two of the five columns. The same rows as Parquet (pyarrow's defaults, zstd) under
DuckDB, warm, with the answers compared.

Goals: the range reads at most 1/10 of the block bytes (estimate 1/30); run_sql warm
at most 1x DuckDB's time.
"""
import contextlib
import io
import random
import statistics
import sys
import tempfile
import time
from pathlib import Path

import duckdb
import pyarrow as pa
import pyarrow.parquet as pq

import codec_qcolumnar
import qz7_cloud

ROWS = 200_000
T0 = 1_700_000_000


def generate():
    rnd = random.Random(7)
    ts = [T0 + 10 * i + rnd.randrange(10) for i in range(ROWS)]
    sensor = [rnd.randrange(1000) for _ in range(ROWS)]
    value = [f"{rnd.uniform(-50, 150):.2f}" for _ in range(ROWS)]
    status = [rnd.choice(["ok", "warn", "fail", "idle"]) for _ in range(ROWS)]
    region = [rnd.choice(["eu-west", "us-east", "ap-south", "sa-east"]) for _ in range(ROWS)]
    text = "".join(f"{a},{b},{c},{d},{e}\n" for a, b, c, d, e in zip(ts, sensor, value, status, region))
    table = pa.table({"ts": ts, "sensor": sensor, "value": [float(v) for v in value], "status": status,
                      "region": region})
    return text.encode(), table


def median_time(func, runs=25):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        result = func()
        times.append(time.perf_counter() - t)
    return statistics.median(times), result


def main():
    data, table = generate()
    # rows 82,000 .. 97,999 lie in row group 5 (rows 81,920 .. 98,303)
    lo, hi = T0 + 10 * 82_000 + 9, T0 + 10 * 97_999
    with tempfile.TemporaryDirectory() as tmp:
        svc = qz7_cloud.CloudService(str(Path(tmp) / "store"))
        t = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):
            meta = svc.store.put("metrics.csv", data)
        put_s = time.perf_counter() - t
        sql = f'SELECT "0", "2" FROM metrics.csv WHERE "0" BETWEEN {lo} AND {hi} AND "1" < 31'
        cold_s, first = median_time(lambda: svc.run_sql(sql), runs=1)
        warm_s, answer = median_time(lambda: svc.run_sql(sql))
        # the same with the scan's blocks decoded on the calling thread, and the xz
        # decode of those blocks alone
        workers = codec_qcolumnar.DECODE_WORKERS
        codec_qcolumnar.DECODE_WORKERS = 1
        serial_s, _ = median_time(lambda: svc.run_sql(sql))
        codec_qcolumnar.DECODE_WORKERS = workers
        reader, _ = svc.store.reader_for("metrics.csv")
        blocks = reader._streams["blocks"]
        read = [e for g, e in enumerate(reader._entries) if g // 5 == 5 and g % 5 in (0, 1, 2)]
        pieces = [blocks[e[0]:e[0] + e[1]] for e in read]
        decode_s, _ = median_time(lambda: [codec_qcolumnar._block_decompress(p) for p in pieces])

        parquet = Path(tmp) / "metrics.parquet"
        pq.write_table(table, parquet, compression="zstd")
        con = duckdb.connect()
        query = f"SELECT ts, value FROM read_parquet('{parquet}') WHERE ts BETWEEN {lo} AND {hi} AND sensor < 31"
        con.execute(query).fetchall()
        duck_s, duck_rows = median_time(lambda: con.execute(query).fetchall())

    stats = answer["stats"]
    same = [(int(a), float(b)) for a, b in answer["rows"]] == [(a, b) for a, b in duck_rows]
    share = stats["bytes_read"] / stats["total_block_bytes"]
    print(f"table: {ROWS:,} rows, {len(data):,} bytes, stored {meta['compressed_bytes']:,} bytes "
          f"({meta['codec']}) in {put_s:.2f} s")
    print(f"statement: {sql}")
    print(f"rows: {answer['row_count']} (DuckDB {len(duck_rows)}, same rows: {same})")
    print(f"row groups read {stats['groups_scanned']} of {stats['total_groups']}; block bytes "
          f"{stats['bytes_read']:,} of {stats['total_block_bytes']:,} = 1/{1 / share:.1f} (goal <= 1/10)")
    print(f"run_sql cold {cold_s * 1e3:.1f} ms, warm {warm_s * 1e3:.2f} ms (median of 25); "
          f"DuckDB on Parquet {duck_s * 1e3:.2f} ms; warm / DuckDB = {warm_s / duck_s:.2f} (goal <= 1)")
    print(f"  with DECODE_WORKERS = 1 (was {workers}): {serial_s * 1e3:.2f} ms = {serial_s / duck_s:.2f} x DuckDB; "
          f"xz decode of the {len(pieces)} blocks alone {decode_s * 1e3:.2f} ms")
    assert first == answer and same


if __name__ == "__main__":
    main()
