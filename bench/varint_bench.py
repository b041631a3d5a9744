"""Varint writers and reader on a million values, through the Python API.

    python3 bench/varint_bench.py

Prints the time per call and the throughput in MB of varint bytes per second.
"""
import random
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from qz7_core import encode_signed_varint, encode_varint  # noqa: E402
from codec_ssh import decode_varint  # noqa: E402

N = 1_000_000


def main():
    rng = random.Random(7)
    values = [rng.getrandbits(rng.choice((7, 14, 21, 35, 63))) for _ in range(N)]
    signed = [v - (1 << 30) for v in values]

    t = time.perf_counter()
    parts = [encode_varint(v) for v in values]
    t_enc = time.perf_counter() - t
    blob = b"".join(parts)

    t = time.perf_counter()
    for v in signed:
        encode_signed_varint(v)
    t_senc = time.perf_counter() - t

    t = time.perf_counter()
    pos, end = 0, len(blob)
    while pos < end:
        _, pos = decode_varint(blob, pos)
    t_dec = time.perf_counter() - t

    mb = len(blob) / 1e6
    print(f"{N:,} values, {len(blob):,} varint bytes")
    for label, secs in (("encode_varint", t_enc), ("encode_signed_varint", t_senc), ("decode_varint", t_dec)):
        print(f"  {label:<22} {secs * 1e9 / N:7.1f} ns/call  {mb / secs:7.1f} MB/s")


if __name__ == "__main__":
    main()
