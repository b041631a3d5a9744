"""codec_qjson: container size against the reference compressors, encode, decode and
query times, the scan's own speed and the bounded-memory encode's memory.

    python3 bench/qjson_bench.py [--section sizes|query|scan|memory|all]

sizes:  per corpus NDJSON file, the container qz7.compress("qjson", keep_queryable)
        writes (preset 9) against xz -9e, zstd -19, bzip2 -9, qz7.compress("json")
        and DuckDB's Parquet with zstd (when duckdb is installed); encode and decode
        times of the codec.
query:  earthquakes.ndjson at --row-group 100: a 17-hour window on "time" projected
        on (time, mag): groups scanned, blocks read, time against a full decode.
scan:   split, template count, typing and zone maps per core: an encode on one worker
        less the compression of the same blocks, on a generated 24 MB file.
memory: peak RSS of encode_streaming (in a fresh interpreter) on generated 6, 24 and
        96 MB inputs, on one encode worker and on eight; from 6 to 24 MB the growth
        must stay below half the added bytes.
"""
import argparse
import os
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import best_time, container_size, corpus_files, mbps, ndjson_parquet_size, tool_size  # noqa: E402

import codec_qcolumnar as qc  # noqa: E402
import codec_qjson as q  # noqa: E402
import qz7  # noqa: E402

QJ = q.QueryableJSON


def kb(n):
    return "   n/a" if n is None else f"{n / 1000:6.1f}"


def section_sizes(files, workdir):
    print("[sizes] KB (1000 bytes); qjson = the kept-queryable container at preset 9")
    print(f"  {'file':<26}{'qjson':>8}{'xz -9e':>8}{'zstd-19':>8}{'bzip2-9':>8}{'json':>8}{'parquet':>8}"
          f"   qjson/xz  qjson/zstd  qjson/json   encode   decode")
    for path in files:
        data = path.read_bytes()
        sizes = {
            "qjson": container_size("qjson", path, workdir, keep_queryable=True),
            "xz": tool_size(data, "xz", "-9e", "-c", "-T1"),
            "zstd": tool_size(data, "zstd", "-19", "-c", "-q"),
            "bzip2": tool_size(data, "bzip2", "-9", "-c"),
            "json": container_size("json", path, workdir),
            "parquet": ndjson_parquet_size(path, workdir),
        }
        codec = QJ()
        t_enc, (streams, _, _) = best_time(lambda: codec.encode(path), repeat=3)
        t_dec, back = best_time(lambda: QJ().decode(streams), repeat=5)
        assert back == data
        print(f"  {path.name:<26}" + "".join(f"{kb(sizes[k]):>8}" for k in sizes)
              + f"   {sizes['qjson'] / sizes['xz']:8.3f}  {sizes['qjson'] / sizes['zstd']:10.3f}"
              f"  {sizes['qjson'] / sizes['json']:10.3f}   {t_enc * 1000:5.0f} ms {t_dec * 1000:5.1f} ms"
              f"  ({mbps(len(data), t_enc):.1f} / {mbps(len(data), t_dec):.0f} MB/s)")
    print("  goals: below xz -9e and zstd -19 on object-per-line files; <= 1.02x xz -9e on amazon_cellphones;"
          " <= 1.05x the json container")


def section_query(path):
    streams = QJ(100).encode(path)[0]
    names = QJ().field_names(streams)
    time_col, mag = names.index("time"), names.index("mag")
    meta = QJ._parse_meta(streams["meta"])
    entries = QJ()._parse_index(streams["index"], meta)
    zones = sorted(entries[g * meta["ncols"] + time_col][2] for g in range(meta["nrg"]))
    lo = zones[len(zones) // 2]
    hi = lo + 17 * 3600 * 1000
    t_query, (rows, stats) = best_time(lambda: QJ().query(streams, {time_col: (lo, hi)}, [time_col, mag]), repeat=9)
    t_decode, _ = best_time(lambda: QJ().decode(streams), repeat=9)
    print(f"[query] {path.name}, --row-group 100 ({meta['nrg']} groups of {meta['ncols']} columns): "
          f"17-hour window on 'time', projection (time, mag)")
    print(f"  groups scanned {stats['groups_scanned']} of {stats['total_groups']}, blocks read {stats['blocks_read']} "
          f"of {len(entries)}, bytes read {stats['bytes_read']:,} of {stats['total_block_bytes']:,}, "
          f"{stats['matched']} rows")
    print(f"  query {t_query * 1000:.2f} ms, full decode {t_decode * 1000:.2f} ms: ratio {t_query / t_decode:.3f} "
          "(goal <= 0.25)")


def generated(path, nbytes, source):
    """source's lines repeated up to nbytes (the template stays the modal one)."""
    lines = source.read_bytes().splitlines(keepends=True)
    size = 0
    with open(path, "wb") as f:
        while size < nbytes:
            for line in lines:
                f.write(line)
                size += len(line)
                if size >= nbytes:
                    break
    return path


def section_scan(source, workdir):
    path = generated(Path(workdir) / "scan.ndjson", 24 * 10**6, source)
    size = path.stat().st_size
    saved = qc.ENCODE_WORKERS
    qc.ENCODE_WORKERS = 1
    try:
        codec = QJ()
        t_encode, (streams, stats, _) = best_time(lambda: codec.encode(path), repeat=3)
        t_stream, _ = best_time(lambda: codec.encode_streaming(path), repeat=1)
    finally:
        qc.ENCODE_WORKERS = saved
    meta = QJ._parse_meta(streams["meta"])
    entries = QJ()._parse_index(streams["index"], meta)
    payloads = [qc._block_decompress(streams["blocks"][off:off + clen]) for off, clen, _, _ in entries]
    t_blocks, _ = best_time(lambda: [qc._block_compress(p, 6) for p in payloads], repeat=3)
    scan = t_encode - t_blocks
    print(f"[scan] generated {size:,} bytes ({stats['rows']:,} lines, {stats['columns']} columns), one worker")
    print(f"  encode {t_encode:.2f} s, its block compression alone {t_blocks:.2f} s: split, count, typing and zone"
          f" maps {scan:.2f} s = {mbps(size, scan):.0f} MB/s (goal >= 100 MB/s per core)")
    print(f"  encode_streaming {t_stream:.2f} s (three passes)")


def peak_rss_mb(code, workers):
    """Peak resident memory of a fresh interpreter running code (VmHWM) with the given
    encode workers (each xz compressor at preset 6 holds about 94 MB)."""
    probe = ("\nfor line in open('/proc/self/status'):\n"
             "    if line.startswith('VmHWM:'): print(int(line.split()[1]))")
    out = subprocess.run([sys.executable, "-c", code + probe], capture_output=True, text=True, check=True,
                         env=dict(os.environ, QZ7_ENCODE_WORKERS=str(workers)))
    return int(out.stdout.split()[-1]) / 1024


def section_memory(source, workdir):
    sizes = (6, 24, 96)
    paths = [generated(Path(workdir) / f"m{mb}.ndjson", mb * 10**6, source) for mb in sizes]
    code = "import codec_qjson as q\nq.QueryableJSON(1000).encode_streaming({!r})"
    added = (paths[1].stat().st_size - paths[0].stat().st_size) / 2**20
    print("[memory] encode_streaming, row group 1000: peak RSS of a fresh interpreter (MiB) on "
          + ", ".join(f"{mb} MB" for mb in sizes))
    for workers in (1, 8):
        rss = [peak_rss_mb(code.format(str(p)), workers) for p in paths]
        growth = rss[1] - rss[0]
        print(f"  {workers} encode worker(s): " + ", ".join(f"{r:.0f}" for r in rss)
              + f"; 6 -> 24 MB: +{growth:.1f} for +{added:.1f} of input = {growth / added:.2f} (goal < 0.5)")
    print("  (with workers, each thread's xz compressor keeps about 94 MB once used: a ceiling set by the"
          " worker count, not by the input)")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--section", default="all", choices=["sizes", "query", "scan", "memory", "all"])
    args = ap.parse_args(argv)
    files = corpus_files("json/*.ndjson")
    if not files:
        sys.exit("no NDJSON files found (set QZ7_CORPUS to the corpus folder)")
    quakes = next(f for f in files if f.name == "earthquakes.ndjson")
    with tempfile.TemporaryDirectory() as workdir:
        if args.section in ("sizes", "all"):
            section_sizes(files, workdir)
        if args.section in ("query", "all"):
            section_query(quakes)
        if args.section in ("scan", "all"):
            section_scan(quakes, workdir)
        if args.section in ("memory", "all"):
            section_memory(quakes, workdir)


if __name__ == "__main__":
    main()
