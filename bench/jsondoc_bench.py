"""codec_jsondoc on the whole JSON documents of the corpus.

    python3 bench/jsondoc_bench.py [files ...]

For each document: the size of the container `qz7.compress("jsondoc", ...)` writes at
preset 9 (the RAW fallback included, as the pipeline decides), against xz -9, xz -9e,
zstd -19 and bzip2 -9 of the whole file; then the codec's own encode and decode time
(no xz) on one core, against json.loads of the same bytes. Goals: encode at least as
fast as json.loads, decode three times as fast.
"""
import json
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import baselines, best_time, corpus_files, mbps, size_line  # noqa: E402

import qz7  # noqa: E402
from codec_jsondoc import JSONDoc  # noqa: E402

ANCHORS = ("xz -9e", "zstd -19", "bzip2 -9")


def bench(path):
    raw = path.read_bytes()
    codec = JSONDoc()
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "out.qz7"
        size = qz7.compress("jsondoc", str(path), str(out), 9, quiet=True)
        kind = "RAW container" if out.read_bytes()[4] == qz7.RAW_ID else "jsondoc container"
    streams = codec._encode_bytes(raw)
    stats = streams.pop("_stats")
    t_enc, _ = best_time(lambda: codec._encode_bytes(raw), 10)
    t_dec, back = best_time(lambda: codec.decode(streams), 10)
    t_loads, _ = best_time(lambda: json.loads(raw), 10)
    assert back == raw

    base = baselines(raw)
    best = min(base[k] for k in ANCHORS if base[k] is not None)
    print(f"{path.name}: {len(raw):,} bytes, mode {stats['mode']}, {stats['cols']} columns, {stats['values']} values")
    print(size_line("QZ-7 jsondoc", size, len(raw)) + f"  ({kind}; {size / best:.3f}x best of xz -9e/zstd -19/bzip2 -9)")
    for name in ("xz -9", *ANCHORS):
        print(size_line(name, base[name], len(raw)))
    print(f"  encode  {t_enc * 1e3:7.2f} ms  {mbps(len(raw), t_enc):7.1f} MB/s   "
          f"({t_loads / t_enc:.2f}x json.loads speed; goal >= 1)")
    print(f"  decode  {t_dec * 1e3:7.2f} ms  {mbps(len(raw), t_dec):7.1f} MB/s   "
          f"({t_loads / t_dec:.2f}x json.loads speed; goal >= 3)")
    print(f"  json.loads {t_loads * 1e3:5.2f} ms  {mbps(len(raw), t_loads):7.1f} MB/s")


def main():
    paths = [Path(a) for a in sys.argv[1:]] or corpus_files(
        "json/twitter.json", "json/citm_catalog.json", "json/earthquakes.json")
    for path in paths:
        bench(path)


if __name__ == "__main__":
    main()
