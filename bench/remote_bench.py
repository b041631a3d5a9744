"""HTTP range reader (qz7remote.RemoteQZ7) against a local server answering byte ranges.

    python3 bench/remote_bench.py

The metric is what crosses the network: bytes and requests of the open and of each
query, against the archive's size, with the seek reader's file bytes beside them.

1. A generated 500,000-row table (sorted integer key, default row groups) at the
   default preset. Goals: open plus a one-row-group, two-column query moves under 5%
   of the archive; every query makes http_requests = blocks_read and
   http_bytes_fetched = bytes_read; a fully pruned query makes no request.
2. corpus/csv/zipcodes.csv compressed with --keep-queryable --row-group 1000 --bloom,
   and corpus/json/earthquakes.ndjson as qjson: open and a few queries, rows checked
   against the seek reader.
Times are local (no network latency): a real store adds one round trip per request.
"""
import contextlib
import io
import random
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "readers"))

from common import CORPUS  # noqa: E402

import codec_qcolumnar  # noqa: E402
import qz7  # noqa: E402
from qz7_rangereader import RangeReader  # noqa: E402
from qz7remote import RemoteQZ7  # noqa: E402
from range_server import RangeServer  # noqa: E402

ROWS = 500_000


def generated_table(tmp):
    rng = random.Random(11)
    cities = ["Lisbon", "Oslo", "Quito", "Perth", "Dakar", "Hanoi", "Lima", "Turin", "Accra", "Cork"]
    status = ["ok", "ok", "ok", "retry", "failed"]
    ts, lines = 1_700_000_000, []
    for i in range(ROWS):
        ts += rng.randint(0, 9)
        lines.append("%d,%d,u%05d,%.2f,%s,%s\n" % (i, ts, rng.randint(0, 40000), rng.uniform(0, 5000),
                                                    rng.choice(status), rng.choice(cities)))
    src = tmp / "events.csv"
    src.write_text("".join(lines))
    codec = codec_qcolumnar.QueryableColumnar()
    streams, _, data = codec.encode(str(src))
    body = qz7.MAGIC + bytes([qz7.CODEC_ID["qcolumnar"]]) + qz7.pack(streams, preset=6, stored=("blocks",))[0]
    out = tmp / "events.qz7"
    out.write_bytes(qz7._append_integrity(body, data))
    return out


def check(stats):
    return stats["http_requests"] == stats["blocks_read"] and stats["http_bytes_fetched"] == stats["bytes_read"]


def query_line(label, stats, size, seconds, same):
    return (f"  {label:<34} {stats['http_requests']:>4} req {stats['http_bytes_fetched']:>10,} B "
            f"({stats['http_bytes_fetched'] / size:6.2%})  {stats['matched']:>6,} rows  {seconds * 1e3:6.1f} ms  "
            f"{'counts ok' if check(stats) else 'COUNTS DIFFER'}{'' if same else '  ROWS DIFFER'}")


def run_queries(server, path, size, queries):
    t = time.perf_counter()
    r = RemoteQZ7(server.url("/" + path.name))
    t_open = time.perf_counter() - t
    print(f"  open: {r.http_requests} request(s), {r.http_bytes:,} B ({r.http_bytes / size:.2%} of {size:,}), "
          f"{t_open * 1e3:.1f} ms")
    local = RangeReader(str(path))
    results = []
    for label, predicates, select in queries:
        t = time.perf_counter()
        rows, stats = r.query(predicates, select)
        seconds = time.perf_counter() - t
        local_rows, local_stats = local.scan(predicates, select)
        print(query_line(label, stats, size, seconds, rows == local_rows) +
              f"  (seek reader: {local_stats['file_bytes_read']:,} B of the file)")
        results.append(stats)
    local.close()
    return r, results


def part1(tmp, server):
    print(f"== 1. generated table: {ROWS:,} rows, sorted integer key, default row groups ==")
    path = generated_table(tmp)
    server.objects["/" + path.name] = data = path.read_bytes()
    size = len(data)
    rg = codec_qcolumnar.QueryableColumnar._parse_meta(RangeReader(str(path))._streams["meta"])["rg"]
    lo = 17 * rg + 100
    queries = [
        ("one row group, two columns", {0: (lo, lo + 500)}, [0, 3]),
        ("one row group, three columns", {0: (lo, lo + 500)}, [2, 3]),
        ("two row groups, one column", {0: (lo, lo + rg)}, [0]),
        ("fully pruned", {0: (ROWS + 10, ROWS + 20)}, [0, 1, 2]),
        ("whole column 3", None, [3]),
    ]
    r, results = run_queries(server, path, size, queries)
    moved = r.http_bytes - sum(s["http_bytes_fetched"] for s in results[1:])
    share = moved / size
    print(f"  open + one-row-group two-column query: {moved:,} B of {size:,} ({share:.2%}); "
          f"goal < 5%: {'met' if share < 0.05 else f'MISSED by {share - 0.05:.2%}'}")
    pruned = results[3]
    print(f"  fully pruned query: {pruned['http_requests']} requests "
          f"(goal 0: {'met' if pruned['http_requests'] == 0 else 'MISSED'}); "
          f"counters equal the codec's on every query: {'met' if all(map(check, results)) else 'MISSED'}")


def part2(tmp, server):
    print("\n== 2. real data ==")
    zips = tmp / "zipcodes.qz7"
    with contextlib.redirect_stdout(io.StringIO()):
        qz7.main(["compress", "qcolumnar", str(CORPUS / "csv" / "zipcodes.csv"), str(zips), "--keep-queryable",
                  "--row-group", "1000", "--bloom"])
    server.objects["/" + zips.name] = zips.read_bytes()
    print(f"  zipcodes.csv ({(CORPUS / 'csv' / 'zipcodes.csv').stat().st_size:,} B) -> {zips.stat().st_size:,} B, "
          "row groups of 1,000, bloom filters (the header row makes every column text: no zone maps)")
    run_queries(server, zips, zips.stat().st_size, [
        ("zip 60000..61000, 2 columns", {0: (60000, 61000)}, [0, 3]),
        ("city = Holtsville (bloom), 2 cols", {3: ("=", "Holtsville")}, [0, 3]),
        ("city = Nowhere (bloom), 2 cols", {3: ("=", "Nowhere")}, [0, 3]),
        ("state = VT, 3 columns", {4: ("=", "VT")}, [0, 3, 4]),
        ("latitude 40.5..40.6, all columns", {1: (40.5, 40.6)}, None),
    ])
    quakes = tmp / "earthquakes.qz7"
    with contextlib.redirect_stdout(io.StringIO()):
        qz7.main(["compress", "qjson", str(CORPUS / "json" / "earthquakes.ndjson"), str(quakes), "--keep-queryable"])
    server.objects["/" + quakes.name] = quakes.read_bytes()
    print(f"  earthquakes.ndjson -> {quakes.stat().st_size:,} B (qjson)")
    run_queries(server, quakes, quakes.stat().st_size, [("one column, every row", None, [1])])


def main():
    server = RangeServer()
    try:
        with tempfile.TemporaryDirectory() as d:
            part1(Path(d), server)
            part2(Path(d), server)
    finally:
        server.close()


if __name__ == "__main__":
    main()
