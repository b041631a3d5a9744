"""Container layer throughput: pack/unpack per backend, and what the container adds.

For each corpus file, the file is cut into four line-interleaved streams (a stand-in
for a codec's columns) and packed with xz at presets 0, 6 and 9 and with zstd; then
the whole file is packed as one stream and compared with the bare backend payload,
which shows the directory's overhead in bytes and time.

    python3 bench/container_bench.py [corpus glob ...]
"""
import sys

from common import best_time, corpus_files, mbps

import qz7

CONFIGS = [("xz -0", qz7.B_XZ, 0), ("xz -6", qz7.B_XZ, 6), ("xz -9", qz7.B_XZ, 9), ("zstd 3", qz7.B_ZSTD, 9),
           ("zstd 19", qz7.B_ZSTD, 19)]


def as_streams(data: bytes):
    lines = data.split(b"\n")
    return {f"col{k}": b"\n".join(lines[k::4]) for k in range(4)}


def main(patterns):
    files = corpus_files(*(patterns or ["csv/*.csv", "json/*", "logs/*.log"]))
    print(f"{'file':<26} {'config':<8} {'pack MB/s':>10} {'unpack MB/s':>12} {'bytes':>11} {'ratio':>7}")
    for path in files:
        data = path.read_bytes()
        streams = as_streams(data)
        for label, backend, preset in CONFIGS:
            t_pack, (body, _) = best_time(lambda: qz7.pack(streams, preset, backend))
            t_unpack, _ = best_time(lambda: qz7.unpack(body))
            print(f"{path.name:<26} {label:<8} {mbps(len(data), t_pack):>10.1f} {mbps(len(data), t_unpack):>12.1f} "
                  f"{len(body):>11,} {len(body) / len(data):>7.4f}")
    print()
    print("container over the bare backend (one stream, xz -6):")
    print(f"{'file':<26} {'payload':>11} {'directory':>11} {'+bytes':>7} {'payload s':>10} {'pack s':>8}")
    for path in files:
        data = path.read_bytes()
        t_raw, payload = best_time(lambda: qz7._backend_compress(data, qz7.B_XZ, 6))
        t_dir, (body, _) = best_time(lambda: qz7.pack({"data": data}, 6, qz7.B_XZ))
        print(f"{path.name:<26} {len(payload):>11,} {len(body):>11,} {len(body) - len(payload):>7} "
              f"{t_raw:>10.4f} {t_dir:>8.4f}")


if __name__ == "__main__":
    main(sys.argv[1:])
