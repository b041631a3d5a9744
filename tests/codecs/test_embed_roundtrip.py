"""codec_embed: every input round-trips; recognised numeric arrays are taken apart."""
import io

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from codec_embed import LosslessEmbed, _encode_with


def npy_bytes(array, version=None):
    buf = io.BytesIO()
    np.lib.format.write_array(buf, array, version=version, allow_pickle=True)
    return buf.getvalue()


def preamble(text):
    """A version 1.0 preamble around a header text of our own."""
    header = text.encode() + b"\n"
    return b"\x93NUMPY\x01\x00" + len(header).to_bytes(2, "little") + header


def roundtrip(path, data):
    """Encodes data from a file, decodes with a fresh codec; returns (streams, stats, codec)."""
    path.write_bytes(data)
    codec = LosslessEmbed()
    streams, stats, original = codec.encode(str(path))
    assert original == data
    assert all(isinstance(k, str) and isinstance(v, bytes) for k, v in streams.items())
    assert set(codec.stored_streams) <= set(streams)
    assert LosslessEmbed().decode(streams) == data
    return streams, stats, codec


T = np.linspace(0.0, 30.0, 6000)
SMOOTH = np.sin(T) * np.exp(-T / 20) + 0.2 * np.cos(3.3 * T)

# Arrays regular enough that the transformed streams must win.
TRANSFORMED = {
    "float64": SMOOTH,
    "float32_big_endian": SMOOTH.astype(">f4"),
    "float16": SMOOTH.astype(np.float16),
    "float64_fortran_2d": np.asfortranarray(SMOOTH.reshape(60, 100)),
    "float32_c_3d": SMOOTH.astype(np.float32).reshape(10, 20, 30),
    "complex128": np.exp(1j * T),
    "complex64_big_endian": np.exp(1j * T).astype(">c8"),
    "int64_counter": np.cumsum(np.arange(6000) % 7, dtype=np.int64),
    "int32_big_endian": (SMOOTH * 1e6).astype(">i4"),
    "int16_negative": (SMOOTH * -3000).astype(np.int16),
    "int8": (SMOOTH * 100).astype(np.int8),
    "uint64": np.arange(6000, dtype=np.uint64) * 1_000_003,
    "uint16_image": (np.add.outer(np.arange(80), np.arange(75)) * 7).astype(np.uint16),
    "uint8_rgb": (np.add.outer(np.arange(40), np.arange(50))[:, :, None] * [1, 2, 3] % 256).astype(np.uint8),
    "datetime64": np.datetime64("2024-01-01T00:00:00") + np.arange(6000) * np.timedelta64(1, "s"),
    "timedelta64": np.arange(6000).astype("timedelta64[ms]") * 250,
}


@pytest.mark.parametrize("name", list(TRANSFORMED))
def test_numeric_arrays_round_trip_transformed(tmp_path, name):
    array = TRANSFORMED[name]
    streams, stats, codec = roundtrip(tmp_path / "a.npy", npy_bytes(array))
    assert stats["transformed"] == 1
    assert stats["elements"] == array.size
    assert list(streams)[:2] == ["meta", "data"]
    assert ("stored" in streams) == ("stored" in codec.stored_streams)


@pytest.mark.parametrize("version", [(1, 0), (2, 0), (3, 0)])
def test_every_file_version_round_trips_transformed(tmp_path, version):
    data = npy_bytes(SMOOTH, version)
    assert data[6:8] == bytes(version)
    _, stats, _ = roundtrip(tmp_path / "a.npy", data)
    assert stats["transformed"] == 1


# (predictor, order, lag, lag2): 0 none, 1 polynomial extrapolation, 2 xor with the
# previous lane, 3 median of left/upper/gradient, 4 gradient.
TRANSFORMS = {
    "none": (0, 0, 0, 0),
    "previous_lane": (1, 1, 1, 0),
    "cubic_along_rows": (1, 3, 12, 0),
    "order_6": (1, 6, 1, 0),
    "xor": (2, 0, 1, 0),
    "xor_upper": (2, 0, 12, 0),
    "median": (3, 0, 1, 12),
    "median_blocks_of_3": (3, 0, 3, 12),
    "gradient": (4, 0, 1, 12),
    "gradient_whole_array": (4, 0, 4, 444),
}


@pytest.mark.parametrize("descr", ["|b1", "|u1", "<i2", ">u2", "<f4", ">f4", "<f8", ">i8", ">c8", "<c16"])
@pytest.mark.parametrize("transform", list(TRANSFORMS))
def test_every_transform_round_trips_any_bytes(tmp_path, transform, descr):
    """Random bytes hit every key: NaN payloads, negative zero, infinities, odd bools."""
    dtype = np.dtype(descr)
    rng = np.random.default_rng(len(transform) * 31 + dtype.itemsize)
    raw = rng.integers(0, 256, size=37 * 12 * dtype.itemsize, dtype=np.uint8).tobytes()
    data = npy_bytes(np.zeros((37, 12), dtype=dtype))[: -len(raw)] + raw
    (tmp_path / "a.npy").write_bytes(data)
    lane_bytes = dtype.itemsize // (2 if dtype.kind == "c" else 1)
    for mask in (0, 0b01011010 & ((1 << lane_bytes) - 1)):
        streams, stats = _encode_with(str(tmp_path / "a.npy"), *TRANSFORMS[transform], mask)
        assert ("stored" in streams) == (mask != 0)
        assert LosslessEmbed().decode(streams) == data


# Valid files that are kept whole, and files that only look like one.
PLAIN = {
    "zero_d": npy_bytes(np.array(2.5)),
    "empty": npy_bytes(np.zeros((0, 4))),
    "empty_middle_axis": npy_bytes(np.zeros((3, 0, 2), dtype=np.int16)),
    "object_array": npy_bytes(np.array([1, "two", None, 3.0], dtype=object)),
    "structured_dtype": npy_bytes(np.zeros(50, dtype=[("a", "<i4"), ("b", "<f8")])),
    "unicode_strings": npy_bytes(np.array(["alpha", "beta"] * 50)),
    "long_double": npy_bytes(SMOOTH.astype(np.longdouble)),
    "trailing_bytes": npy_bytes(SMOOTH) + b"\x00",
    "truncated_array": npy_bytes(SMOOTH)[:-1],
    "header_cut_off": npy_bytes(SMOOTH)[:40],
    "bad_version": b"\x93NUMPY\x04\x00" + npy_bytes(SMOOTH)[8:],
    "extra_header_key": npy_bytes(SMOOTH).replace(b"'shape'", b"'shapes'"),
    "shape_not_a_tuple": preamble("{'descr': '<f8', 'fortran_order': False, 'shape': [5]}") + bytes(40),
    "shape_one_int_no_comma": preamble("{'descr': '<f8', 'fortran_order': False, 'shape': (5)}") + bytes(40),
    "shape_too_large": preamble("{'descr': '<f8', 'fortran_order': False, 'shape': (9,)}") + bytes(40),
    "shape_overflows": preamble(f"{{'descr': '<f8', 'fortran_order': False, 'shape': ({2**62}, {2**62})}}") + bytes(8),
    "negative_dim": preamble("{'descr': '<f8', 'fortran_order': False, 'shape': (-5,)}") + bytes(40),
    "duplicate_key": preamble("{'descr': '<f8', 'descr': '<f8', 'fortran_order': False, 'shape': (5,)}") + bytes(40),
    "unknown_dtype": preamble("{'descr': '<q8', 'fortran_order': False, 'shape': (5,)}") + bytes(40),
    "bad_bool": preamble("{'descr': '<f8', 'fortran_order': 0, 'shape': (5,)}") + bytes(40),
    "text_after_dict": preamble("{'descr': '<f8', 'fortran_order': False, 'shape': (5,)} x") + bytes(40),
    "magic_only": b"\x93NUMPY",
    "not_npy": b"just some text\n" * 100,
    "empty_file": b"",
}


@pytest.mark.parametrize("name", list(PLAIN))
def test_unrecognised_input_is_kept_whole(tmp_path, name):
    data = PLAIN[name]
    streams, stats, codec = roundtrip(tmp_path / "a.npy", data)
    assert streams == {"raw": data}
    assert stats["transformed"] == 0
    assert codec.stored_streams == ()


def test_header_with_unusual_spelling_is_still_recognised(tmp_path):
    # Keys out of order, double quotes, Python 2 long suffixes, no trailing comma.
    data = preamble("{\"shape\": (60L, 100L), 'fortran_order': True, 'descr': '<f8'}")
    data += np.asfortranarray(SMOOTH.reshape(60, 100)).tobytes(order="F")
    _, stats, _ = roundtrip(tmp_path / "a.npy", data)
    assert stats["transformed"] == 1


def test_noise_is_kept_whole(tmp_path):
    noise = np.random.default_rng(5).integers(0, 256, size=20000, dtype=np.uint8)
    streams, stats, _ = roundtrip(tmp_path / "a.npy", npy_bytes(noise))
    assert stats["transformed"] == 0 and list(streams) == ["raw"]


def test_incompressible_planes_are_named_for_storing(tmp_path):
    walk = np.cumsum(np.random.default_rng(6).normal(size=50000))
    streams, stats, codec = roundtrip(tmp_path / "a.npy", npy_bytes(walk))
    assert codec.stored_streams == ("stored",)
    assert stats["stored_bytes"] == len(streams["stored"]) > 0
    assert len(streams["stored"]) % walk.size == 0


def test_max_lines_does_not_cut_a_binary_file(tmp_path):
    data = npy_bytes(SMOOTH)
    (tmp_path / "a.npy").write_bytes(data)
    streams, _, original = LosslessEmbed().encode(str(tmp_path / "a.npy"), max_lines=1)
    assert original == data and LosslessEmbed().decode(streams) == data


@pytest.mark.parametrize("args, error", [
    (("missing.npy",), FileNotFoundError),
    (("a.npy", "3"), TypeError),
])
def test_encode_argument_errors(tmp_path, monkeypatch, args, error):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a.npy").write_bytes(npy_bytes(SMOOTH))
    with pytest.raises(error):
        LosslessEmbed().encode(*args)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.binary(max_size=3000))
def test_arbitrary_bytes_round_trip(tmp_path, data):
    roundtrip(tmp_path / "a.bin", data)


DTYPES = ["|b1", "<i1", "|u1", "<i2", ">u2", "<i4", ">i4", "<u8", ">i8", "<f2", ">f4", "<f8", ">f8", "<c8", ">c16", "<M8[us]"]


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    descr=st.sampled_from(DTYPES),
    shape=st.builds(lambda first, rest: [first, *rest], st.integers(0, 5000), st.lists(st.integers(1, 6), max_size=2)),
    fortran=st.booleans(),
    seed=st.integers(0, 2**32 - 1),
    smooth=st.booleans(),
)
def test_arbitrary_array_bytes_round_trip(tmp_path, descr, shape, fortran, seed, smooth):
    """Any bytes under a valid header round-trip, NaN payloads and odd bools included."""
    dtype = np.dtype(descr)
    count = int(np.prod(shape))
    rng = np.random.default_rng(seed)
    if smooth:  # a random walk in the dtype, with a few bytes flipped
        walk = np.cumsum(rng.integers(-3, 4, size=count))
        values = walk.astype(np.int64).view(dtype) if dtype.kind == "M" else walk.astype(dtype)
        raw = bytearray(values.reshape(shape).tobytes(order="F" if fortran else "C"))
        for at in rng.integers(0, max(len(raw), 1), size=min(len(raw), 3)):
            raw[at] ^= 0xFF
        raw = bytes(raw)
    else:
        raw = rng.integers(0, 256, size=count * dtype.itemsize, dtype=np.uint8).tobytes()
    header = npy_bytes(np.zeros(tuple(shape), dtype=dtype, order="F" if fortran else "C"))
    header = header[: len(header) - count * dtype.itemsize]
    roundtrip(tmp_path / "a.npy", header + raw)
