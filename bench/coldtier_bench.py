"""The cold-tier gateway on the corpus tables: size at rest, cold and warm requests,
bytes a one-column reader receives.

    python3 bench/coldtier_bench.py [--warm 200]

Each CSV table of the corpus is read with pyarrow and written as Parquet with the
writer's defaults and with zstd level 19; iceberg_front.tier_dir_to_qz7 tiers the
default files (each archive verified before its Parquet file goes). Reported: the
archives' total against both Parquet forms (goals: at most 0.4 x default and 0.6 x
zstd-19), then, through a gateway on 127.0.0.1, the time of the first range request
of each key (a full materialisation) against the mean of --warm repeats (goal: warm
at least 50 x faster), the bytes a reader of one column of zipcodes (six columns)
receives through range requests against that column's chunks (goal: at most those
chunks + 256 KiB), and whether every table comes back equal.
"""
import argparse
import contextlib
import http.client
import io
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import pyarrow as pa  # noqa: E402
import pyarrow.csv as pacsv  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402

import iceberg_front  # noqa: E402
from common import corpus_files  # noqa: E402

SIZE_GOAL_DEFAULT, SIZE_GOAL_ZSTD19, SPEEDUP_GOAL, COLUMN_SLACK = 0.4, 0.6, 50, 256 * 1024


class RangeFile(io.RawIOBase):
    """A read-only file over HTTP range requests, counting the body bytes received."""

    def __init__(self, port, key):
        self.port, self.key, self.pos, self.received = port, key, 0, 0
        status, headers, _ = self._get("bytes=0-0")
        self.size = int(headers["Content-Range"].rsplit("/", 1)[1])

    def _get(self, rng):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        conn.request("GET", "/" + self.key, headers={"Range": rng})
        r = conn.getresponse()
        body = r.read()
        conn.close()
        self.received += len(body)
        return r.status, dict(r.getheaders()), body

    def readable(self):
        return True

    def seekable(self):
        return True

    def tell(self):
        return self.pos

    def seek(self, offset, whence=0):
        self.pos = [offset, self.pos + offset, self.size + offset][whence]
        return self.pos

    def readinto(self, buf):
        n = min(len(buf), self.size - self.pos)
        if n <= 0:
            return 0
        _, _, body = self._get(f"bytes={self.pos}-{self.pos + n - 1}")
        buf[:len(body)] = body
        self.pos += len(body)
        return len(body)


def get(port, key, rng):
    """The body of one range request (the answer's headers cut off)."""
    with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
        s.sendall(f"GET /{key} HTTP/1.0\r\nRange: {rng}\r\n\r\n".encode())
        out = bytearray()
        while chunk := s.recv(1 << 20):
            out += chunk
    return bytes(out[out.index(b"\r\n\r\n") + 4:])


def start_gateway(root, cache):
    """The gateway's serve command in a process of its own (as engines meet it): (process, port)."""
    import iceberg_front as _module

    tool = Path(_module.__file__).resolve().parent / "qz7-tool"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(tool.parent), os.environ.get("PYTHONPATH")])))
    p = subprocess.Popen([sys.executable, str(tool), "iceberg_front", "serve", str(root), "--port", "0", "--cache",
                          str(cache)], stdout=subprocess.PIPE, text=True, env=env)
    url = p.stdout.readline().rstrip("\n").rsplit(" at ", 1)[1]
    p.stdout.readline()
    return p, int(url.rsplit(":", 1)[1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--warm", type=int, default=200)
    args = ap.parse_args()
    files = corpus_files("csv/*.csv")
    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        root = work / "root"
        root.mkdir()
        tables, default_b, zstd19_b = {}, 0, 0
        for f in files:
            table = pacsv.read_csv(f)
            tables[f.stem] = table
            pq.write_table(table, root / f"{f.stem}.parquet")
            pq.write_table(table, work / f"{f.stem}.19.parquet", compression="zstd", compression_level=19)
            default_b += (root / f"{f.stem}.parquet").stat().st_size
            zstd19_b += (work / f"{f.stem}.19.parquet").stat().st_size
        t = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):
            summary = iceberg_front.tier_dir_to_qz7(str(root))
        t_tier = time.perf_counter() - t
        archives = summary["qz7_bytes"]
        print(f"{'tables':<28}{len(files):>12}")
        print(f"{'Parquet, writer defaults':<28}{default_b:>12,} B")
        print(f"{'Parquet, zstd 19':<28}{zstd19_b:>12,} B")
        print(f"{'archives (tier)':<28}{archives:>12,} B   {archives / default_b:.3f} x default (goal <= "
              f"{SIZE_GOAL_DEFAULT}), {archives / zstd19_b:.3f} x zstd-19 (goal <= {SIZE_GOAL_ZSTD19}); "
              f"tiered {summary['files']} files in {t_tier:.2f} s, {default_b / t_tier / 1e6:.2f} MB/s")

        server, port = start_gateway(root, work / "cache")
        try:
            print(f"\n{'key':<24}{'cold ms':>10}{'warm ms':>10}{'speed-up':>10}  equal")
            worst = None
            for name, table in tables.items():
                key = f"{name}.parquet"
                t = time.perf_counter()
                get(port, key, "bytes=-8")
                cold = time.perf_counter() - t
                t = time.perf_counter()
                for _ in range(args.warm):
                    get(port, key, "bytes=-8")
                warm = (time.perf_counter() - t) / args.warm
                whole = get(port, key, "bytes=0-")
                equal = pq.read_table(pa.BufferReader(whole)).equals(table)
                speedup = cold / warm
                worst = speedup if worst is None else min(worst, speedup)
                print(f"{key:<24}{cold * 1e3:>10.1f}{warm * 1e3:>10.3f}{speedup:>9.0f}x  {equal}")
            print(f"lowest speed-up {worst:.0f}x (goal >= {SPEEDUP_GOAL}x)")

            meta = pq.ParquetFile(pa.BufferReader(get(port, "zipcodes.parquet", "bytes=0-"))).metadata
            print(f"\none column of zipcodes ({meta.num_columns} columns, {meta.num_row_groups} row group(s), "
                  f"{meta.serialized_size:,} B footer)")
            for c in range(meta.num_columns):
                name = meta.schema.column(c).name
                chunks = sum(meta.row_group(r).column(c).total_compressed_size for r in range(meta.num_row_groups))
                f = RangeFile(port, "zipcodes.parquet")
                col = pq.ParquetFile(f).read(columns=[name])
                assert col.column(0).equals(tables["zipcodes"].column(name))
                over = f.received - chunks
                print(f"  {name:<12} received {f.received:>9,} B of {f.size:,}; chunks {chunks:>9,} B; over "
                      f"{over:>7,} B ({'ok' if over <= COLUMN_SLACK else 'MISSED'}: goal <= {COLUMN_SLACK:,})")
        finally:
            server.send_signal(signal.SIGINT)
            out = server.communicate(timeout=60)[0]
        decodes = out.count("decompressed ->")
        print(f"\ndecodes in the gateway: {decodes} for {len(tables)} keys (goal: one per key)")

if __name__ == "__main__":
    main()
