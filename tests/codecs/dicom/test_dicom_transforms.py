"""codec_dicom pixel transforms: the native loops against the array formulas they
stand for, the worked examples, and the candidate sequence."""
import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from codec_dicom import LosslessDICOM, T_BYTEPLANE, T_HDELTA, T_RAW, T_VDELTA, _try_numpy

CODEC = LosslessDICOM()


def reference_candidates(region, cols, samples, bits):
    """The candidates as whole-array NumPy operations."""
    out = [(T_RAW, region)]
    dt = "<u2" if bits == 16 else "u1"
    a = np.frombuffer(region, dt)
    w = cols * samples
    if w == 0 or a.size % w:
        return out
    a = a.reshape(-1, w)
    zcol = np.zeros((a.shape[0], 1), dt)
    zrow = np.zeros((1, w), dt)
    out.append((T_HDELTA, np.diff(a, axis=1, prepend=zcol).astype(dt).tobytes()))
    out.append((T_VDELTA, np.diff(a, axis=0, prepend=zrow).astype(dt).tobytes()))
    if bits == 16:
        flat = a.ravel()
        out.append((T_BYTEPLANE, (flat >> 8).astype(np.uint8).tobytes() + (flat & 255).astype(np.uint8).tobytes()))
    return out


def candidates(region, cols, samples, bits, np_handle=np):
    return list(CODEC._candidates(np_handle, region, 1, cols, samples, bits))


@st.composite
def regions(draw):
    bits = draw(st.sampled_from([8, 16, 12, 32]))
    cols = draw(st.integers(1, 7))
    samples = draw(st.integers(1, 3))
    nrows = draw(st.integers(0, 6))
    width = 2 if bits == 16 else 1
    region = draw(st.binary(min_size=nrows * cols * samples * width, max_size=nrows * cols * samples * width))
    return region, cols, samples, bits


@settings(max_examples=150, deadline=None)
@given(regions())
def test_candidates_match_the_array_formulas_and_invert(case):
    region, cols, samples, bits = case
    got = candidates(region, cols, samples, bits)
    assert got == reference_candidates(region, cols, samples, bits)
    for tid, payload in got:
        assert len(payload) == len(region)
        assert LosslessDICOM._untransform(np, tid, payload, 1, cols, samples, bits) == region


@pytest.mark.parametrize("tid, region, bits, payload", [
    (T_HDELTA, bytes([10, 5, 250]), 8, bytes([10, 251, 245])),
    (T_HDELTA, bytes.fromhex("01000000"), 16, bytes.fromhex("0100ffff")),
    (T_BYTEPLANE, bytes.fromhex("34120201"), 16, bytes.fromhex("12013402")),
], ids=["8bit_row_wraps", "16bit_wraps_below_zero", "byteplane_high_then_low"])
def test_worked_examples(tid, region, bits, payload):
    cols = len(region) // (2 if bits == 16 else 1)
    assert dict(candidates(region, cols, 1, bits))[tid] == payload
    assert LosslessDICOM._untransform(np, tid, payload, 1, cols, 1, bits) == region


def test_single_row_and_single_column_deltas_keep_the_region():
    region = bytes(range(12))
    assert dict(candidates(region, 12, 1, 8))[T_VDELTA] == region
    assert dict(candidates(region, 1, 1, 8))[T_HDELTA] == region


@pytest.mark.parametrize("region, cols, samples, bits, np_handle", [
    (b"\x01\x02\x03\x04", 0, 1, 8, np),
    (b"\x01\x02\x03\x04", 2, 0, 8, np),
    (b"\x01\x02\x03", 2, 1, 8, np),
    (b"\x01\x02\x03\x04\x05\x06", 2, 1, 16, np),
    (b"\x01\x02\x03\x04", 2, 1, 8, None),
], ids=["cols_0", "samples_0", "no_whole_rows", "16bit_no_whole_rows", "without_numpy"])
def test_only_raw_is_offered(region, cols, samples, bits, np_handle):
    assert candidates(region, cols, samples, bits, np_handle) == [(T_RAW, region)]


def test_odd_16bit_region_fails_at_the_second_candidate():
    it = CODEC._candidates(np, b"\x01\x02\x03", 1, 3, 1, 16)
    assert next(it) == (T_RAW, b"\x01\x02\x03")
    with pytest.raises(ValueError):
        next(it)
    assert list(it) == []


@pytest.mark.parametrize("tid, payload, bits, cols, expected", [
    (T_RAW, b"\x05\x06\x07", 16, 0, b"\x05\x06\x07"),
    (7, bytes([1, 2, 3, 4]), 8, 2, bytes([1, 2, 4, 6])),
    (T_BYTEPLANE, bytes([9, 8, 1, 2]), 8, 1, bytes([1, 2])),
    (T_BYTEPLANE, b"\x07", 16, 1, b""),
], ids=["raw_whatever_the_values", "unknown_id_sums_columns", "byteplane_8bit_keeps_low_half",
        "byteplane_single_byte_is_empty"])
def test_untransform_cases(tid, payload, bits, cols, expected):
    assert LosslessDICOM._untransform(np, tid, payload, 0, cols, 1, bits) == expected


@pytest.mark.parametrize("tid, payload, bits, cols", [
    (T_HDELTA, b"\x01\x02\x03", 16, 1),
    (T_VDELTA, b"\x01\x02\x03", 8, 2),
    (T_HDELTA, b"\x01\x02", 8, 0),
    (T_BYTEPLANE, b"\x01\x02\x03", 16, 1),
], ids=["odd_16bit", "no_whole_rows", "width_0", "byteplane_halves_differ"])
def test_untransform_refuses_unreadable_payloads(tid, payload, bits, cols):
    with pytest.raises(ValueError):
        LosslessDICOM._untransform(np, tid, payload, 1, cols, 1, bits)


def test_as2d_is_a_read_only_view():
    region = bytes.fromhex("0100020003000400")
    matrix, dtype = LosslessDICOM._as2d(np, region, 0, 2, 1, 16)
    assert dtype == "<u2" and matrix.shape == (2, 2) and matrix.tolist() == [[1, 2], [3, 4]]
    assert not matrix.flags.writeable
    assert LosslessDICOM._as2d(np, region, 0, 3, 1, 8) == (None, "u1")


def test_try_numpy_gives_the_module():
    assert _try_numpy() is np


def test_candidates_description():
    assert LosslessDICOM._candidates.__doc__ == (
        "Yield (transform_id, transformed_bytes) for reversible byte-level transforms.")
