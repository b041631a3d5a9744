"""End-to-end compress/decompress per corpus file, and the framed path's memory.

    python3 bench/pipeline_bench.py                 # corpus table
    python3 bench/pipeline_bench.py --rss [MB]      # framed path on a generated log (default 1000 MB)

Each corpus file goes through qz7.compress (preset 9, the verification gate and the
RAW fallback included) and qz7.decompress with the codec of its domain; files whose
codec module is not built yet are listed as such. The --rss run compresses a
generated log with compress_stream in a child process and reports its peak RSS,
which must stay bounded by the chunk size, not the input size. Until the log codec
is built it uses a stand-in line codec (one stream per chunk), which measures the
pipeline and container alone.
"""
import contextlib
import io
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from common import CORPUS, baselines, best_time, corpus_files, mbps

import qz7

DOMAINS = {".csv": "columnar", ".ndjson": "json", ".json": "jsondoc", ".log": "log"}


def domain_of(path: Path):
    if path.name.startswith("OpenSSH"):
        return "ssh"
    return DOMAINS.get(path.suffix)


def corpus_table():
    print(f"{'file':<26} {'domain':<9} {'bytes':>10} {'qz7':>9} {'xz -9':>9} {'zstd -19':>9} {'brotli 11':>9} "
          f"{'comp MB/s':>9} {'dec MB/s':>9}")
    with tempfile.TemporaryDirectory() as tmp:
        out, back = os.path.join(tmp, "o.qz7"), os.path.join(tmp, "b")
        for path in corpus_files("csv/*.csv", "json/*", "logs/*.log"):
            domain = domain_of(path)
            data = path.read_bytes()
            try:
                qz7.make_codec(domain)
            except ImportError:
                print(f"{path.name:<26} {domain:<9} {len(data):>10,}  (codec module not built yet)")
                continue
            t_c, size = best_time(lambda: qz7.compress(domain, str(path), out, 9, quiet=True), repeat=1)
            with contextlib.redirect_stdout(io.StringIO()):
                t_d, _ = best_time(lambda: qz7.decompress(out, back), repeat=1)
            base = baselines(data)
            cells = [f"{base[k]:>9,}" if base[k] else f"{'-':>9}" for k in ("xz -9", "zstd -19", "brotli -q 11")]
            print(f"{path.name:<26} {domain:<9} {len(data):>10,} {size:>9,} {' '.join(cells)} "
                  f"{mbps(len(data), t_c):>9.2f} {mbps(len(data), t_d):>9.2f}")


CHILD = r"""
import resource, sys, qz7
class Lines:
    def __init__(self, *a, **k): pass
    def encode_lines(self, lines, trailing):
        return {"lines": ("\n".join(lines) + ("\n" if trailing else "")).encode("latin-1")}, {"lines": len(lines)}
    def decode(self, streams):
        return streams["lines"]
try:
    qz7.make_codec("log")
except ImportError:
    qz7.LosslessLog = Lines
    print("(stand-in line codec: codec_log is not built)")
qz7.compress_stream("log", sys.argv[1], sys.argv[2], 0, int(sys.argv[3]), backend=int(sys.argv[4]))
print("peak RSS MiB", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)
"""


def rss_run(megabytes: int):
    line = b"Dec 10 06:55:46 LabSZ sshd[24200]: Failed password for invalid user %d from 173.234.31.%d port %d ssh2\n"
    with tempfile.TemporaryDirectory(dir=os.environ.get("QZ7_BENCH_TMP")) as tmp:
        src, out = os.path.join(tmp, "big.log"), os.path.join(tmp, "big.qz7")
        with open(src, "wb") as f:
            i, written = 0, 0
            while written < megabytes * 1_000_000:
                block = b"".join(line % (i + k, (i + k) % 250, 40000 + (i + k) % 9999) for k in range(10000))
                f.write(block)
                written += len(block)
                i += 10000
        for chunk_lines, backend in ((500000, qz7.B_ZSTD), (100000, qz7.B_ZSTD)):
            t = time.perf_counter()
            r = subprocess.run([sys.executable, "-c", CHILD, src, out, str(chunk_lines), str(backend)],
                               capture_output=True, text=True)
            dt = time.perf_counter() - t
            print(f"{written / 1e6:.0f} MB log, chunk_lines {chunk_lines}, zstd: {mbps(written, dt):.1f} MB/s, "
                  f"{os.path.getsize(out):,} bytes; {r.stdout.strip()} {r.stderr.strip()[-300:]}")


if __name__ == "__main__":
    if "--rss" in sys.argv:
        rest = sys.argv[sys.argv.index("--rss") + 1:]
        rss_run(int(rest[0]) if rest else 1000)
    else:
        corpus_table()
