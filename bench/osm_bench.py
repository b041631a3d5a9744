"""OSM XML codecs on the Liechtenstein extracts: speed and packed size.

    python3 bench/osm_bench.py [--preset N] [--repeat N] [--no-baselines]

For the row-major codec (codec_osm.CodecOSM) and the columnar codec of the osm domain
(codec_osm_v2.ColumnarOSM) it prints the codec's own encode and decode speed in MB/s
of XML (one core, xz excluded), and the size of the stream set with every stream
compressed by xz (the developer stream file of each module), against xz -9, zstd -19
and the .osm.pbf size of the same extract given in corpus/README.md.
"""
import argparse
import bz2
import lzma
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import CORPUS, baselines, best_time, mbps, size_line  # noqa: E402

# .osm.pbf sizes of the same extracts, from the corpus README.
PBF_SIZES = {
    "liechtenstein-2013-08-03-public.osm": 530_048,
    "liechtenstein-2013-08-03.osm": 592_630,
}


def codecs():
    import codec_osm

    out = [("codec_osm (row-major)", codec_osm, codec_osm.CodecOSM)]
    try:
        import codec_osm_v2
    except ImportError:
        return out
    return out + [("codec_osm_v2 (columnar, osm domain)", codec_osm_v2, codec_osm_v2.ColumnarOSM)]


def bench_file(path, preset, repeat, with_baselines):
    data = path.read_bytes()
    pbf = PBF_SIZES.get(path.name)
    print(f"\n{path.name}: {len(data):,} bytes of XML")
    for label, module, cls in codecs():
        t_enc, (streams, counts, raw) = best_time(lambda: cls().encode(path), repeat)
        t_dec, decoded = best_time(lambda: cls().decode(streams), repeat)
        assert decoded == raw == data, f"{label}: round trip is not lossless"
        blob, _ = module.serialize(streams, preset)
        blob_e, _ = module.serialize(streams, preset | lzma.PRESET_EXTREME)
        structured = sum(n for kind, n in counts.items() if kind != "verbatim")
        print(f"  {label}: {structured:,} elements structured, {counts.get('verbatim', 0):,} verbatim blocks")
        print(f"    encode {mbps(len(data), t_enc):8.1f} MB/s   decode {mbps(len(data), t_dec):8.1f} MB/s   (xz excluded)")
        print("  " + size_line(f"xz {preset} streams", len(blob), len(data)))
        print("  " + size_line(f"xz {preset}e streams", len(blob_e), len(data)))
        if pbf:
            best = min(len(blob), len(blob_e))
            print(f"    against .osm.pbf {pbf:,}: {(best / pbf - 1) * 100:+.1f}%")
    if with_baselines:
        for name, size in baselines(data).items():
            if name in ("xz -9", "xz -9e", "zstd -19"):
                print(size_line(name, size, len(data)))
    if pbf:
        print(size_line(".osm.pbf", pbf, len(data)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--preset", type=int, default=9, help="xz preset of the stream payloads (default 9)")
    parser.add_argument("--repeat", type=int, default=3, help="timing runs per measurement; the best counts")
    parser.add_argument("--no-baselines", action="store_true", help="skip the external xz and zstd runs")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        for name in PBF_SIZES:
            src = CORPUS / "osm" / f"{name}.bz2"
            if not src.is_file():
                print(f"{src} not found", file=sys.stderr)
                continue
            path = Path(tmp) / name
            path.write_bytes(bz2.decompress(src.read_bytes()))
            bench_file(path, args.preset, args.repeat, not args.no_baselines)


if __name__ == "__main__":
    main()
