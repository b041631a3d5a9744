"""codec_columnar on the delimited tables of the corpus, against whole-file compressors.

    python3 bench/columnar_bench.py [--preset 9] [files ...]

For each table: the container-like size of the stream set (every stream packed with
xz at the preset, plus the stream directory and the 5-byte container head), the
sizes of xz -9e, zstd -19 and bzip2 -9 of the whole file, the ratio to the best of
those three, and the throughput of the codec's own encode and decode in MB/s on one
core. The last line gives the totals.
"""
import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import baselines, best_time, corpus_files, mbps  # noqa: E402

from _qz7_support import xz_compress  # noqa: E402
from codec_columnar import ColumnarDelimited  # noqa: E402

BASELINES = ("xz -9e", "zstd -19", "bzip2 -9")


def varint_len(n):
    size = 1
    while n >= 0x80:
        n >>= 7
        size += 1
    return size


def container_size(streams, preset):
    """Magic, codec id byte and the stream directory with every payload packed by xz."""
    size = 4 + 1 + varint_len(len(streams))
    per_stream = {}
    for name, payload in streams.items():
        packed = len(xz_compress(payload, preset))
        per_stream[name] = packed
        size += varint_len(len(name.encode())) + len(name.encode()) + 1 + varint_len(packed) + packed
    return size, per_stream


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--preset", type=int, default=9)
    ap.add_argument("--quote-aware", action="store_true")
    ap.add_argument("files", nargs="*")
    args = ap.parse_args(argv)
    files = [Path(f) for f in args.files] or corpus_files("csv/*.csv")
    if not files:
        sys.exit("no tables found (set QZ7_CORPUS to the corpus folder)")
    totals = {"ours": 0, "best": 0, "bytes": 0, "enc": 0.0, "dec": 0.0}
    print(f"{'file':<18} {'bytes':>10} {'ours':>9} " + " ".join(f"{b:>9}" for b in BASELINES)
          + f" {'vs best':>8} {'enc MB/s':>9} {'dec MB/s':>9}")
    for path in files:
        data = path.read_bytes()
        codec = ColumnarDelimited(",", args.quote_aware)
        enc_s, (streams, _, covered) = best_time(lambda: codec.encode(str(path)), repeat=5)
        assert covered == data
        dec_s, back = best_time(lambda: ColumnarDelimited(",", False).decode(streams), repeat=5)
        assert back == data, f"{path.name} does not round-trip"
        ours, per_stream = container_size(streams, args.preset)
        base = baselines(data)
        best = min(base[b] for b in BASELINES if base[b] is not None)
        totals["ours"] += ours
        totals["best"] += best
        totals["bytes"] += len(data)
        totals["enc"] += enc_s
        totals["dec"] += dec_s
        print(f"{path.name:<18} {len(data):>10,} {ours:>9,} "
              + " ".join(f"{base[b]:>9,}" if base[b] is not None else f"{'-':>9}" for b in BASELINES)
              + f" {ours / best:>8.3f} {mbps(len(data), enc_s):>9.1f} {mbps(len(data), dec_s):>9.1f}")
        print("    streams: " + ", ".join(f"{k} {v:,}" for k, v in per_stream.items()))
    print(f"{'total':<18} {totals['bytes']:>10,} {totals['ours']:>9,}  best of three {totals['best']:,}"
          f"  ratio {totals['ours'] / totals['best']:.3f}"
          f"  enc {mbps(totals['bytes'], totals['enc']):.1f} MB/s  dec {mbps(totals['bytes'], totals['dec']):.1f} MB/s")


if __name__ == "__main__":
    main()
