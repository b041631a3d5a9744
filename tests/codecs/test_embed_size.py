"""codec_embed: never much larger than xz of the whole file; smaller on real-looking arrays.

Sizes are those of a container: magic and codec id, then per stream its name, a
backend byte, its length and its payload (xz at the given preset, or the bytes
themselves for the streams the codec names in stored_streams).
"""
import io
import lzma
import os

import numpy as np
import pytest

from codec_embed import LosslessEmbed
from qz7_core import encode_varint
from fitted_xz import xz_compress

# What a container of several streams may cost beyond the one-payload RAW container.
FEW_BYTES = 16


def container_size(streams, stored, preset):
    size = 5 + len(encode_varint(len(streams)))
    for name, data in streams.items():
        payload = len(data) if name in stored else len(xz_compress(data, preset=preset))
        size += len(encode_varint(len(name))) + len(name) + 1 + len(encode_varint(payload)) + payload
    return size


def raw_container_size(data, preset):
    return 6 + len(xz_compress(data, preset=preset))


def encoded_size(tmp_path, data, preset):
    path = tmp_path / "input.npy"
    path.write_bytes(data)
    codec = LosslessEmbed()
    streams, _, _ = codec.encode(str(path))
    return container_size(streams, codec.stored_streams, preset)


def npy_bytes(array):
    buf = io.BytesIO()
    np.save(buf, array)
    return buf.getvalue()


RNG = np.random.default_rng(21)
T = np.linspace(0, 40, 20000)
ANY_INPUT = {
    "random_bytes": os.urandom(30000),
    "text": b"no array here\n" * 2000,
    "uniform_noise_float64": npy_bytes(RNG.random(8000)),
    "uniform_noise_uint8": npy_bytes(RNG.integers(0, 256, 30000, dtype=np.uint8)),
    "tiny_smooth": npy_bytes(np.sin(T[:40])),
    "small_smooth": npy_bytes(np.sin(T[:600]).astype(np.float32)),
    "zeros": npy_bytes(np.zeros(20000)),
    "repeated_block": npy_bytes(np.tile(RNG.normal(size=500), 40)),
    "random_walk_float64": npy_bytes(np.cumsum(RNG.normal(size=20000))),
    "bools": npy_bytes(RNG.random(30000) < 0.1),
    "object_array": npy_bytes(np.array([{"k": i} for i in range(300)], dtype=object)),
}


@pytest.mark.parametrize("preset", [0, 9])
@pytest.mark.parametrize("name", list(ANY_INPUT))
def test_never_larger_than_xz_of_the_file_plus_a_few_bytes(tmp_path, name, preset):
    data = ANY_INPUT[name]
    assert encoded_size(tmp_path, data, preset) <= raw_container_size(data, preset) + FEW_BYTES


Y, X = np.mgrid[0:150, 0:200] / 40.0
# (array, largest share of the xz -9 container that the codec may take)
REAL_LOOKING = {
    "smooth_float64": (np.sin(T) * np.exp(-T / 30) + 0.3 * np.cos(2.7 * T), 0.5),
    "noisy_smooth_float32": ((np.sin(T) + RNG.normal(scale=1e-3, size=T.size)).astype(np.float32), 1.0),
    "random_walk_float64": (np.cumsum(RNG.normal(size=T.size)), 1.0),
    "counter_int64": (np.cumsum(RNG.poisson(4, size=T.size)).astype(np.int64), 1.0),
    "timestamps_int64": (1_700_000_000_000 + np.arange(T.size) * 1000 + RNG.integers(0, 50, size=T.size), 1.0),
    "image_float32": ((np.sin(X * Y) + np.cos(X - 2 * Y) * np.exp(-X / 4)).astype(np.float32), 1.0),
}


@pytest.mark.parametrize("name", list(REAL_LOOKING))
def test_smaller_than_xz_9_on_real_looking_arrays(tmp_path, name):
    array, share = REAL_LOOKING[name]
    data = npy_bytes(array)
    assert encoded_size(tmp_path, data, 9) < share * raw_container_size(data, 9)
