"""codec_embed on generated, real-looking NumPy arrays, against xz -9 and zstd -19.

    python3 bench/embed_bench.py [--elements N]

For each array saved with numpy.save it prints the .npy size, the sizes of xz -9 and
zstd -19 of the whole file, the size of the codec's container with each of those
backends (streams named in stored_streams kept as they are), and the codec's own
encode and decode speed (MB of .npy file per second, backend compression not
included). The last column is the xz container against xz -9 of the file.
"""
import argparse
import io
import lzma
import os
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from codec_embed import LosslessEmbed  # noqa: E402
from common import best_time, mbps, tool_size  # noqa: E402
from qz7_core import encode_varint  # noqa: E402


def fractal(rng, h, w):
    """A 1/f^2 random field: the spectrum of natural images, scaled to [0, 1]."""
    fy = np.fft.fftfreq(h)[:, None]
    fx = np.fft.rfftfreq(w)[None, :]
    f = np.hypot(fx, fy)
    f[0, 0] = 1
    spectrum = (rng.normal(size=f.shape) + 1j * rng.normal(size=f.shape)) / f**1.5
    field = np.fft.irfft2(spectrum, s=(h, w))
    return (field - field.min()) / (field.max() - field.min())


def arrays(n):
    rng = np.random.default_rng(7)
    t = np.linspace(0, 60, n)
    smooth = np.sin(t) * np.exp(-t / 40) + 0.3 * np.cos(3.1 * t + 0.5) + 0.05 * np.sin(17 * t)
    side = int(np.sqrt(n))
    yield "smooth signal float64", smooth
    yield "smooth signal float32", smooth.astype(np.float32)
    yield "noisy signal float64", smooth + rng.normal(scale=1e-3, size=n)
    yield "noisy signal float32", (smooth + rng.normal(scale=1e-3, size=n)).astype(np.float32)
    yield "random walk float64", np.cumsum(rng.normal(size=n))
    yield "random walk float32", np.cumsum(rng.normal(size=n)).astype(np.float32)
    yield "random walk int64", np.cumsum(rng.integers(-100, 101, size=n))
    yield "counter int64", np.cumsum(rng.poisson(3, size=n))
    yield "timestamps int64 (ns)", 1_700_000_000_000_000_000 + np.arange(n) * 1_000_000_000 + rng.integers(0, 1000, n)
    yield "datetime64[s] irregular", np.datetime64("2024-01-01") + np.cumsum(rng.integers(1, 120, n)).astype("m8[s]")
    yield "sensor grid float64 (3 ch)", np.stack([smooth, smooth**2, np.cos(smooth)], axis=1) + rng.normal(
        scale=1e-6, size=(n, 3))
    yield "image float32 (field)", fractal(rng, side, side).astype(np.float32)
    rgb = np.stack([0.7 * fractal(rng, side, side) + 0.3 * fractal(rng, side, side) for _ in range(3)], axis=-1)
    yield "image uint8 RGB", np.clip(rgb * 255 + rng.normal(scale=2, size=rgb.shape), 0, 255).astype(np.uint8)
    gray = fractal(rng, side, side) * 4000 + rng.normal(scale=3, size=(side, side))
    yield "image uint16 gray (Fortran)", np.asfortranarray(gray.astype(np.uint16))


def container_size(streams, stored, compress):
    """Magic, codec id and stream directory, with each stream compressed by compress."""
    size = 5 + len(encode_varint(len(streams)))
    for name, data in streams.items():
        payload = len(data) if name in stored else compress(data)
        size += len(encode_varint(len(name))) + len(name) + 1 + len(encode_varint(payload)) + payload
    return size


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--elements", type=int, default=1 << 20, help="elements per array (default 1048576)")
    args = parser.parse_args()

    xz9 = lambda data: len(lzma.compress(data, preset=9))  # noqa: E731
    zstd19 = lambda data: tool_size(data, "zstd", "-19", "-c", "-q")  # noqa: E731
    header = (f"{'array':<28} {'npy':>10} {'xz -9':>10} {'zstd -19':>10} {'embed+xz9':>10} {'embed+zstd':>10}"
              f" {'enc MB/s':>8} {'dec MB/s':>8}  vs xz -9")
    print(header)
    print("-" * len(header))
    totals = [0, 0, 0, 0, 0]
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "array.npy")
        for name, array in arrays(args.elements):
            buf = io.BytesIO()
            np.save(buf, array)
            data = buf.getvalue()
            Path(path).write_bytes(data)
            codec = LosslessEmbed()
            t_enc, (streams, _, _) = best_time(lambda: codec.encode(path))
            t_dec, back = best_time(lambda: LosslessEmbed().decode(streams))
            assert back == data, name
            stored = codec.stored_streams
            sizes = [len(data), xz9(data), zstd19(data) or 0, container_size(streams, stored, xz9),
                     container_size(streams, stored, lambda d: zstd19(d) or len(d))]
            totals = [a + b for a, b in zip(totals, sizes)]
            print(f"{name:<28} {sizes[0]:>10,} {sizes[1]:>10,} {sizes[2]:>10,} {sizes[3]:>10,} {sizes[4]:>10,}"
                  f" {mbps(len(data), t_enc):>8.1f} {mbps(len(data), t_dec):>8.1f}  {sizes[3] / sizes[1]:.3f}")
    print("-" * len(header))
    print(f"{'total':<28} {totals[0]:>10,} {totals[1]:>10,} {totals[2]:>10,} {totals[3]:>10,} {totals[4]:>10,}"
          f" {'':>8} {'':>8}  {totals[3] / totals[1]:.3f}")


if __name__ == "__main__":
    main()
