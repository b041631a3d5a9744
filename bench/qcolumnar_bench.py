"""codec_qcolumnar: block codec, pool and line reader; encode, decode and queries.

    python3 bench/qcolumnar_bench.py [--section blocks|lines|tables|million|all]

blocks:  _block_compress / _block_decompress MB/s on the column blocks of the corpus
         tables (16,384-row groups) against Python's lzma on the same payloads and
         libzstd called directly; _compress_many on 8 workers against serial.
lines:   _stream_lines against reading the whole file and splitting it (MB/s, and
         peak RSS of each in a fresh interpreter) on a generated 200 MB table.
tables:  each corpus table (and its copy without the header row) as a qcolumnar
         container (--keep-queryable, preset 9) against Parquet (pyarrow: zstd 19,
         dictionary, 122,880-row groups) and the best of xz -9e, zstd -19, bzip2 -9;
         encode time against xz -9, decode time against xz -d.
million: a generated 1,000,000-row header-less table (clustered timestamp, 50,000
         users, decimal amount, short text): size against Parquet; encode against
         xz -9, decode against xz -d; selective timestamp range, user lookup with
         bloom filters and an unpruned amount range against DuckDB on the Parquet file
         (default blocks and zstd blocks; in memory and through read_block on the
         file); pruning checked against the zone maps and filters.
stream:  encode_streaming against encode on the million-row table, and the peak RSS
         of encode_streaming on a generated 1 GB table (--stream-gb to change).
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


def run(*cmd, data=None):
    """Seconds and output of an external command."""
    t = time.perf_counter()
    out = subprocess.run(cmd, input=data, capture_output=True, check=True).stdout
    return time.perf_counter() - t, out


def container(src, workdir, **kw):
    """The qcolumnar container of src (kept queryable, preset 9), its bytes."""
    import qz7
    out = Path(workdir) / (Path(src).name + ".qz7")
    qz7.compress("qcolumnar", str(src), str(out), 9, keep_queryable=True, quiet=True, **kw)
    return out.read_bytes()


def unpack_container(blob):
    import qz7
    core, _ = qz7._split_integrity(blob)
    return qz7.unpack(core, 5)


def parquet_file(src, dest, header):
    import pyarrow.csv as pacsv
    import pyarrow.parquet as pq
    read = pacsv.ReadOptions(autogenerate_column_names=not header)
    table = pacsv.read_csv(src, read_options=read)
    pq.write_table(table, dest, compression="zstd", compression_level=19, use_dictionary=True,
                   row_group_size=122880)
    return Path(dest).stat().st_size


def section_tables(files, workdir):
    print("[tables] container (--keep-queryable, preset 9) against Parquet and whole-file compressors")
    print(f"  {'table':<24} {'bytes':>10} {'qz7':>9} {'parquet':>9} {'best3':>9} {'vs pq':>6} {'vs best':>7} "
          f"{'enc s':>6} {'xz-9 s':>6} {'dec s':>6} {'xz-d s':>6}")
    tot = {"qz7": 0, "pq": 0, "best": 0}
    for path in files:
        for header in (True, False):
            data = path.read_bytes() if header else path.read_bytes().split(b"\n", 1)[1]
            src = Path(workdir) / (path.stem + ("" if header else "-noheader") + ".csv")
            src.write_bytes(data)
            blob = container(src, workdir)
            pq_size = parquet_file(src, str(src) + ".parquet", header)
            t_xz, xz = run("xz", "-9", "-c", "-T1", data=data)
            sizes = [len(xz), len(run("xz", "-9e", "-c", "-T1", data=data)[1]),
                     len(run("zstd", "-19", "-c", "-q", data=data)[1]), len(run("bzip2", "-9", "-c", data=data)[1])]
            best = min(sizes[1:])
            codec = q.QueryableColumnar()
            t_enc, (streams, _, _) = best_time(lambda: codec.encode(src), repeat=1)
            t_dec, back = best_time(lambda: codec.decode(streams), repeat=3)
            t_xzd, _ = best_time(lambda: run("xz", "-d", "-c", data=xz), repeat=3)
            assert back == data
            tot["qz7"] += len(blob)
            tot["pq"] += pq_size
            tot["best"] += best
            print(f"  {src.name:<24} {len(data):>10,} {len(blob):>9,} {pq_size:>9,} {best:>9,} "
                  f"{len(blob) / pq_size:>6.3f} {len(blob) / best:>7.3f} {t_enc:>6.2f} {t_xz:>6.2f} "
                  f"{t_dec:>6.3f} {t_xzd:>6.3f}")
    print(f"  {'total':<24} {'':>10} {tot['qz7']:>9,} {tot['pq']:>9,} {tot['best']:>9,} "
          f"{tot['qz7'] / tot['pq']:>6.3f} {tot['qz7'] / tot['best']:>7.3f}")
    print("  goals: total <= 0.6x Parquet, each <= 1.15x; total under the best of xz -9e/zstd -19/bzip2 -9, "
          "each <= 1.15x")


def million_table(path, rows=1_000_000):
    """Header-less: clustered timestamp, user (50,000), amount with two decimals, status text."""
    import random
    rnd = random.Random(20240501)
    statuses = ["ok"] * 6 + ["retry", "fail", "pending"]
    with open(path, "w", newline="") as f:
        ts = 1_600_000_000
        for _ in range(rows):
            ts += rnd.randrange(7)
            f.write(f"{ts},user{rnd.randrange(50000):05d},{rnd.randrange(100000) / 100:.2f},{rnd.choice(statuses)}\n")


def timed_query(codec, streams, preds, projection, read_block=None, repeat=7):
    return best_time(lambda: codec.query(streams, preds, projection, read_block), repeat=repeat)


def section_million(workdir):
    import duckdb
    src = Path(workdir) / "million.csv"
    million_table(src)
    data = src.read_bytes()
    pq_path = str(src) + ".parquet"
    pq_size = parquet_file(src, pq_path, False)
    print(f"[million] generated table: 1,000,000 rows, {len(data):,} bytes; Parquet {pq_size:,} bytes")

    blob = container(src, workdir)
    print(f"  container {len(blob):,} bytes = {len(blob) / pq_size:.3f}x Parquet (goal <= 0.8x)")
    codec = q.QueryableColumnar()
    t_enc, (streams, stats, _) = best_time(lambda: codec.encode(src), repeat=1)
    t_xz, xz = run("xz", "-9", "-c", "-T1", data=data)
    print(f"  encode {t_enc:.2f} s, xz -9 {t_xz:.2f} s: {t_enc / t_xz:.3f}x (goal <= 0.5x; "
          f"ENCODE_WORKERS={q.ENCODE_WORKERS})")
    t_dec, back = best_time(lambda: codec.decode(streams), repeat=3)
    t_xzd, _ = best_time(lambda: run("xz", "-d", "-c", data=xz), repeat=3)
    assert back == data
    print(f"  decode {t_dec:.3f} s, xz -d {t_xzd:.3f} s: {t_dec / t_xzd:.3f}x (goal < 1x)")

    t0 = 1_600_000_000 + 3 * 500_000
    sql = {
        "range": (f"SELECT * FROM '{pq_path}' WHERE f0 BETWEEN {t0} AND {t0 + 300}", {0: (t0, t0 + 300)}),
        "lookup": (f"SELECT * FROM '{pq_path}' WHERE f1 = 'user01234'", {1: ("=", "user01234")}),
        "amount": (f"SELECT * FROM '{pq_path}' WHERE f2 BETWEEN 500.00 AND 500.50", {2: (500.0, 500.5)}),
    }
    con = duckdb.connect()
    duck = {}
    for name, (query, _) in sql.items():
        t, rows = best_time(lambda: con.execute(query).fetchall(), repeat=7)
        duck[name] = (t, len(rows))

    variants = {
        "default": unpack_container(container(src, workdir, bloom=True)),
        "zstd": unpack_container(container(src, workdir, bloom=True, block_backend="zstd")),
    }
    goals = {"range": "<= 0.5x", "lookup": "<= 0.5x", "amount": "<= 3x default, <= 1x zstd"}
    print(f"  {'query':<8} {'blocks':<8} {'ours ms':>8} {'file ms':>8} {'duckdb ms':>9} {'ratio':>6} {'rows':>6} "
          f"{'groups':>9}  goal")
    for name, (_, preds) in sql.items():
        for variant, st in variants.items():
            blob_path = Path(workdir) / f"{variant}.blocks"
            blob_path.write_bytes(st["blocks"])
            fh = open(blob_path, "rb")

            def read_block(off, n, fh=fh):
                fh.seek(off)
                return fh.read(n)

            footer = {k: v for k, v in st.items() if k != "blocks"}
            t, (rows, qstats) = timed_query(codec, st, preds, None)
            t_file, (rows_file, _) = timed_query(codec, footer, preds, None, read_block)
            fh.close()
            assert rows == rows_file and len(rows) == duck[name][1], (name, len(rows), duck[name][1])
            check_pruning(st, preds, qstats)
            print(f"  {name:<8} {variant:<8} {t * 1e3:>8.1f} {t_file * 1e3:>8.1f} {duck[name][0] * 1e3:>9.1f} "
                  f"{t / duck[name][0]:>6.2f} {len(rows):>6} {qstats['groups_scanned']:>4}/{qstats['total_groups']:<4}"
                  f"  {goals[name]}")


def check_pruning(streams, preds, stats):
    """The groups a query scanned are exactly those the zone maps and filters keep."""
    meta = q.QueryableColumnar._parse_meta(streams["meta"])
    entries = q.QueryableColumnar()._parse_index(streams["index"], meta)
    filters = q._parse_bloom_stream(streams.get("bloom"))
    matchers = q.QueryableColumnar._norm_predicates(preds, meta["coltypes"])
    keep = 0
    for g in range(meta["nrg"]):
        ok = True
        for c, m in matchers.items():
            _, _, zmin, zmax = entries[g * meta["ncols"] + c]
            if m[0] == "eq_text":
                if (g, c) in filters:
                    mm, bits = filters[(g, c)]
                    ok = q._bloom_maybe(bits, mm, m[1]) or q._bloom_maybe(bits, mm, f'"{m[1]}"')
            elif zmin is not None:
                ok = not (zmax < m[1] or zmin > m[2])
            if not ok:
                break
        keep += ok
    assert keep == stats["groups_scanned"], (keep, stats)


def section_stream(workdir, gigabytes):
    src = Path(workdir) / "million.csv"
    if not src.exists():
        million_table(src)
    codec = q.QueryableColumnar()
    t_mem, (s1, _, _) = best_time(lambda: codec.encode(src), repeat=1)
    t_str, (s2, _, _) = best_time(lambda: codec.encode_streaming(src), repeat=1)
    assert s1 == s2
    print(f"[stream] million-row table: encode {t_mem:.2f} s, encode_streaming {t_str:.2f} s: "
          f"{t_str / t_mem:.2f}x (goal <= 1.5x)")
    big = Path(workdir) / "big.csv"
    with open(big, "wb") as out, open(src, "rb") as part:
        chunk = part.read()
        while out.tell() < gigabytes * 10**9:
            out.write(chunk)
    size = big.stat().st_size
    code = ("import codec_qcolumnar as q, time\nt = time.perf_counter()\n"
            f"s, st, _ = q.QueryableColumnar().encode_streaming({str(big)!r})\n"
            "print('out', sum(map(len, s.values())), 'seconds', round(time.perf_counter() - t, 1))")
    probe = ("\nfor line in open('/proc/self/status'):\n"
             "    if line.startswith('VmHWM:'): print('hwm', int(line.split()[1]))")
    out = subprocess.run([sys.executable, "-c", code + probe], capture_output=True, text=True, check=True,
                         env=os.environ).stdout.split()
    streams_size, seconds, hwm = int(out[1]), float(out[3]), int(out[5]) * 1024
    print(f"  {size:,}-byte input: streams {streams_size:,} bytes ({streams_size / size:.3f}x), "
          f"peak RSS {hwm:,} bytes = {hwm / size:.3f}x the input (goal <= 0.6x), {seconds} s "
          f"({mbps(size, seconds):.1f} MB/s)")
    big.unlink()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--section", default="all", choices=["blocks", "lines", "tables", "million", "stream", "all"])
    ap.add_argument("--stream-gb", type=float, default=1.0)
    args = ap.parse_args(argv)
    files = corpus_files("csv/*.csv")
    if not files:
        sys.exit("no tables found (set QZ7_CORPUS to the corpus folder)")
    with tempfile.TemporaryDirectory() as workdir:
        if args.section in ("blocks", "all"):
            section_blocks(files)
        if args.section in ("lines", "all"):
            section_lines(workdir)
        if args.section in ("tables", "all"):
            section_tables(files, workdir)
        if args.section in ("million", "all"):
            section_million(workdir)
        if args.section in ("stream", "all"):
            section_stream(workdir, args.stream_gb)


if __name__ == "__main__":
    main()
