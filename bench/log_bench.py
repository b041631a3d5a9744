"""Generic log codec (codec_log) on the corpus logs.

    python3 bench/log_bench.py [LOG ...]

For each log (default: every logs/*.log of the corpus) prints the codec's own
encode and decode throughput on one core (xz excluded: encode from the file to the
stream set, decode from the stream set to the bytes), the harness blob size with
every stream at xz -9, and the sizes of xz -9 and zstd -19 on the whole file.
"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import best_time, corpus_files, mbps, size_line, tool_size  # noqa: E402

from codec_log import LosslessLog, serialize  # noqa: E402


def bench(path: Path):
    data = path.read_bytes()
    codec = LosslessLog()
    repeat = max(3, int(50e6 // max(len(data), 1)))  # about 50 MB of work per measurement
    t_enc, (streams, stats, raw) = best_time(lambda: [codec.encode(path) for _ in range(repeat)][-1])
    t_dec, decoded = best_time(lambda: [codec.decode(streams) for _ in range(repeat)][-1])
    assert raw == data and decoded == data, f"{path.name}: round trip failed"
    blob, _ = serialize(streams, preset=9)
    print(f"{path.name}: {len(data):,} bytes, {stats['lines']:,} lines, {stats['templates']:,} templates, "
          f"{stats['verbatim']:,} verbatim")
    print(f"  encode {mbps(len(data) * repeat, t_enc):8.1f} MB/s   decode {mbps(len(data) * repeat, t_dec):8.1f} MB/s")
    print(size_line("codec_log", len(blob), len(data)))
    print(size_line("xz -9", tool_size(data, "xz", "-9", "-c", "-T1"), len(data)))
    print(size_line("zstd -19", tool_size(data, "zstd", "-19", "-c", "-q"), len(data)))


def main(argv):
    paths = [Path(a) for a in argv] or corpus_files("logs/*.log")
    if not paths:
        sys.exit("no logs given and none found in the corpus")
    for path in paths:
        bench(path)


if __name__ == "__main__":
    main(sys.argv[1:])
