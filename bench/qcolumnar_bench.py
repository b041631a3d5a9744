"""codec_qcolumnar: block codec, pool and line reader; encode, decode and queries.

    python3 bench/qcolumnar_bench.py [--section blocks|lines|tables|million|all]

blocks:  _block_compress / _block_decompress MB/s on the column blocks of the corpus
         tables (16,384-row groups) against Python's lzma on the same payloads and
         libzstd called directly; _compress_many on 8 workers against serial.
lines:   _stream_lines against reading the whole file and splitting it (MB/s, and
         peak RSS of each in a fresh interpreter) on a generated 200 MB table.
The table and query sections are described at their functions.
"""
import argparse
import ctypes
import ctypes.util
import lzma
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import best_time, corpus_files, mbps  # noqa: E402

import codec_qcolumnar as q  # noqa: E402

ROW_GROUP = 16384


def column_blocks(path, rg=ROW_GROUP):
    """Raw payloads of the column blocks the codec would make of a table (naive split)."""
    lines = path.read_bytes().decode("latin-1").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    rows = [line.split(",") for line in lines]
    counts = {}
    for r in rows:
        counts[len(r)] = counts.get(len(r), 0) + 1
    ncols = max(counts, key=counts.get)
    rows = [r for r in rows if len(r) == ncols]
    out = []
    for lo in range(0, len(rows), rg):
        group = rows[lo:lo + rg]
        for c in range(ncols):
            out.append("\n".join(r[c] for r in group).encode("latin-1"))
    return out


def zstd_library():
    name = ctypes.util.find_library("zstd")
    lib = ctypes.CDLL(name)
    lib.ZSTD_decompress.restype = ctypes.c_size_t
    lib.ZSTD_decompress.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]
    lib.ZSTD_getFrameContentSize.restype = ctypes.c_ulonglong
    lib.ZSTD_getFrameContentSize.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    return lib


def section_blocks(files):
    payloads = [p for f in files for p in column_blocks(f)]
    total = sum(map(len, payloads))
    print(f"[blocks] {len(payloads)} column blocks of {len(files)} corpus tables, {total:,} bytes raw")

    t_auto, auto = best_time(lambda: [q._block_compress(p, 6) for p in payloads], repeat=1)
    t_lzma, xz_payloads = best_time(lambda: [lzma.compress(p, preset=6) for p in payloads], repeat=1)
    t_zstd, zstd_blocks = best_time(lambda: [q._block_compress(p, 6, "zstd") for p in payloads], repeat=1)
    packed = sum(map(len, auto))
    print(f"  compress auto (xz -6 + zstd -19) {mbps(total, t_auto):8.2f} MB/s   {packed:,} bytes, "
          f"{sum(b[0] == 1 for b in auto)} of {len(auto)} blocks zstd")
    print(f"  lzma.compress preset 6           {mbps(total, t_lzma):8.2f} MB/s   "
          f"{sum(map(len, xz_payloads)) + len(payloads):,} bytes")
    print(f"  compress zstd only               {mbps(total, t_zstd):8.2f} MB/s   {sum(map(len, zstd_blocks)):,} bytes")

    xz_blocks = [b"\x00" + x for x in xz_payloads]
    t_ours, _ = best_time(lambda: [q._block_decompress(b) for b in xz_blocks], repeat=5)
    t_base, _ = best_time(lambda: [lzma.decompress(x) for x in xz_payloads], repeat=5)
    print(f"  decode xz blocks                 {mbps(total, t_ours):8.1f} MB/s   lzma.decompress "
          f"{mbps(total, t_base):8.1f} MB/s   time ratio {t_ours / t_base:.3f} (goal <= 1.05)")

    lib = zstd_library()
    frames = [b[1:] for b in zstd_blocks]

    def bare_zstd():
        for f in frames:
            n = lib.ZSTD_getFrameContentSize(f, len(f))
            buf = ctypes.create_string_buffer(n)
            lib.ZSTD_decompress(buf, n, f, len(f))

    t_ours, _ = best_time(lambda: [q._block_decompress(b) for b in zstd_blocks], repeat=9)
    t_base, _ = best_time(bare_zstd, repeat=9)
    print(f"  decode zstd blocks               {mbps(total, t_ours):8.1f} MB/s   libzstd direct "
          f"{mbps(total, t_base):8.1f} MB/s   time ratio {t_ours / t_base:.3f} (goal <= 1.05)")

    saved = q.ENCODE_WORKERS
    q.ENCODE_WORKERS = 8
    try:
        t_serial, serial = best_time(lambda: q._compress_many(payloads, 6, None), repeat=1)
        pool = q._make_pool(max(len(payloads), 32))
        t_pool, pooled = best_time(lambda: q._compress_many(payloads, 6, pool), repeat=1)
        pool.shutdown()
    finally:
        q.ENCODE_WORKERS = saved
    assert pooled == serial == auto
    print(f"  _compress_many serial {t_serial:7.2f} s, 8 workers {t_pool:7.2f} s: "
          f"{t_serial / t_pool:.2f}x (goal >= 4x; {os.cpu_count()} processors)")


def generated_table(path, nbytes):
    """A header-less table of about nbytes: clustered timestamp, user, decimal amount, text."""
    rows = []
    size = 0
    i = 0
    with open(path, "w", encoding="latin-1", newline="") as f:
        while size < nbytes:
            rows.clear()
            for _ in range(10000):
                ts = 1_600_000_000 + i * 3 + (i * 7919) % 5
                row = f"{ts},user{(i * 2654435761) % 50000:05d},{(i * 37 % 100000) / 100:.2f},item-{i % 97}\n"
                rows.append(row)
                i += 1
            chunk = "".join(rows)
            f.write(chunk)
            size += len(chunk)
    return i


def peak_rss_mb(code):
    """Peak resident memory of a fresh interpreter running code (VmHWM: ru_maxrss would
    carry over the parent's peak through fork and exec)."""
    probe = ("\nfor line in open('/proc/self/status'):\n"
             "    if line.startswith('VmHWM:'): print(int(line.split()[1]))")
    out = subprocess.run([sys.executable, "-c", code + probe], capture_output=True, text=True, check=True,
                         env=os.environ)
    return int(out.stdout.split()[-1]) / 1024


def section_lines(workdir):
    path = Path(workdir) / "lines.csv"
    generated_table(path, 200 * 10**6)
    size = path.stat().st_size

    def streamed():
        n = 0
        for _ in q._stream_lines(path):
            n += 1
        return n

    def whole():
        return len(path.read_bytes().decode("latin-1").split("\n"))

    t_stream, n1 = best_time(streamed, repeat=3)
    t_whole, n2 = best_time(whole, repeat=3)
    assert n1 == n2
    base = peak_rss_mb("import codec_qcolumnar")
    rss_stream = peak_rss_mb(f"import codec_qcolumnar as q\nfor _ in q._stream_lines({str(path)!r}): pass")
    rss_whole = peak_rss_mb(f"from pathlib import Path\nPath({str(path)!r}).read_bytes().decode('latin-1').split()")
    print(f"[lines] generated table {size:,} bytes, {n1:,} pieces")
    print(f"  _stream_lines {mbps(size, t_stream):7.1f} MB/s   whole read + split {mbps(size, t_whole):7.1f} MB/s   "
          f"speed ratio {t_whole / t_stream:.2f} (goal >= 0.5)")
    print(f"  peak RSS: interpreter + module {base:.0f} MB, _stream_lines {rss_stream:.0f} MB "
          f"(+{rss_stream - base:.0f} MB; chunk 1 MB), whole read {rss_whole:.0f} MB")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--section", default="all", choices=["blocks", "lines", "tables", "million", "all"])
    args = ap.parse_args(argv)
    files = corpus_files("csv/*.csv")
    if not files:
        sys.exit("no tables found (set QZ7_CORPUS to the corpus folder)")
    with tempfile.TemporaryDirectory() as workdir:
        if args.section in ("blocks", "all"):
            section_blocks(files)
        if args.section in ("lines", "all"):
            section_lines(workdir)


if __name__ == "__main__":
    main()
