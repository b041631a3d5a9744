"""codec_embed: crafted stream sets fail decode with ValueError, never a crash."""
import io

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from codec_embed import LosslessEmbed
from codec_ssh import decode_varint
from qz7_core import encode_varint

WALK = np.cumsum(np.random.default_rng(11).normal(size=3000))


def npy_bytes(array):
    buf = io.BytesIO()
    np.save(buf, array)
    return buf.getvalue()


FILE = npy_bytes(WALK)
PREAMBLE = FILE[: len(FILE) - WALK.nbytes]


@pytest.fixture(scope="module")
def streams(tmp_path_factory):
    path = tmp_path_factory.mktemp("embed") / "walk.npy"
    path.write_bytes(FILE)
    streams, stats, _ = LosslessEmbed().encode(str(path))
    assert stats["transformed"] == 1 and "stored" in streams
    assert LosslessEmbed().decode(streams) == FILE
    return streams


def meta(preamble=PREAMBLE, predictor=1, order=1, lag=1, lag2=0, mask=None, fmt=1, tail=b""):
    """A meta stream in the codec's layout."""
    return (bytes([fmt]) + encode_varint(len(preamble)) + preamble + bytes([predictor, order])
            + encode_varint(lag) + encode_varint(lag2) + encode_varint(mask) + tail)


def mask_of(streams):
    """The plane mask: the last field of the meta stream."""
    m = streams["meta"]
    length, pos = decode_varint(m, 1)
    pos += length + 2
    for _ in range(3):
        value, pos = decode_varint(m, pos)
    assert pos == len(m)
    return value


def preamble(text):
    header = text.encode() + b"\n"
    return b"\x93NUMPY\x01\x00" + len(header).to_bytes(2, "little") + header


HUGE = preamble("{'descr': '<f8', 'fortran_order': False, 'shape': (9000,)}")
BEYOND = preamble(f"{{'descr': '<f8', 'fortran_order': False, 'shape': ({2**60},)}}")
CASES = {
    "unknown_stream": lambda s: {**s, "extra": b""},
    "raw_beside_others": lambda s: {**s, "raw": FILE},
    "no_streams": lambda s: {},
    "missing_data": lambda s: {k: v for k, v in s.items() if k != "data"},
    "missing_meta": lambda s: {k: v for k, v in s.items() if k != "meta"},
    "empty_meta": lambda s: {**s, "meta": b""},
    "unknown_format": lambda s: {**s, "meta": meta(fmt=2, mask=mask_of(s))},
    "truncated_varint": lambda s: {**s, "meta": b"\x01\x80"},
    "preamble_longer_than_meta": lambda s: {**s, "meta": b"\x01" + encode_varint(2**60) + PREAMBLE},
    "meta_ends_after_preamble": lambda s: {**s, "meta": b"\x01" + encode_varint(len(PREAMBLE)) + PREAMBLE},
    "trailing_meta_byte": lambda s: {**s, "meta": meta(mask=mask_of(s), tail=b"\x00")},
    "unknown_predictor": lambda s: {**s, "meta": meta(predictor=5, mask=mask_of(s))},
    "extrapolation_without_lag": lambda s: {**s, "meta": meta(lag=0, mask=mask_of(s))},
    "extrapolation_of_order_0": lambda s: {**s, "meta": meta(order=0, mask=mask_of(s))},
    "extrapolation_of_order_7": lambda s: {**s, "meta": meta(order=7, mask=mask_of(s))},
    "lag_beyond_array": lambda s: {**s, "meta": meta(lag=WALK.size + 1, mask=mask_of(s))},
    "none_with_lag": lambda s: {**s, "meta": meta(predictor=0, order=0, lag=1, mask=mask_of(s))},
    "xor_with_order": lambda s: {**s, "meta": meta(predictor=2, order=1, mask=mask_of(s))},
    "grid_lags_not_multiples": lambda s: {**s, "meta": meta(predictor=3, order=0, lag=2, lag2=5, mask=mask_of(s))},
    "grid_lags_reversed": lambda s: {**s, "meta": meta(predictor=4, order=0, lag=4, lag2=2, mask=mask_of(s))},
    "mask_beyond_width": lambda s: {**s, "meta": meta(mask=1 << 8)},
    "mask_without_stored_stream": lambda s: {k: v for k, v in s.items() if k != "stored"},
    "stored_stream_without_mask": lambda s: {**s, "meta": meta(mask=0)},
    "mask_disagrees_with_plane_sizes": lambda s: {**s, "meta": meta(mask=mask_of(s) ^ 0x80)},
    "data_one_byte_short": lambda s: {**s, "data": s["data"][:-1]},
    "data_one_byte_long": lambda s: {**s, "data": s["data"] + b"\x00"},
    "shape_larger_than_streams": lambda s: {**s, "meta": meta(preamble=HUGE, mask=mask_of(s))},
    "shape_beyond_any_size": lambda s: {**s, "meta": meta(preamble=BEYOND, mask=mask_of(s))},
    "preamble_not_npy": lambda s: {**s, "meta": meta(preamble=b"x" * len(PREAMBLE), mask=mask_of(s))},
}


@pytest.mark.parametrize("name", list(CASES))
def test_crafted_stream_sets_raise_value_error(streams, name):
    with pytest.raises(ValueError):
        LosslessEmbed().decode(CASES[name](dict(streams)))


def test_every_predictor_and_lag_decodes_to_the_announced_size(streams):
    """Valid but unusual meta (another predictor than the encoder chose) decodes, never overruns."""
    for predictor, order, lag, lag2 in [(0, 0, 0, 0), (1, 1, 7, 0), (1, 6, 3000, 0), (1, 6, 1, 0), (2, 0, 2, 0),
                                        (3, 0, 1, 3000), (4, 0, 5, 10)]:
        crafted = {**streams, "meta": meta(predictor=predictor, order=order, lag=lag, lag2=lag2,
                                           mask=mask_of(streams))}
        assert len(LosslessEmbed().decode(crafted)) == len(FILE)


@pytest.mark.parametrize("bad, error", [
    ([("raw", b"x")], TypeError),
    ({"raw": "text"}, TypeError),
    ({1: b"x"}, TypeError),
])
def test_streams_of_the_wrong_type_raise_type_error(bad, error):
    with pytest.raises(error):
        LosslessEmbed().decode(bad)


def test_a_kept_whole_set_decodes_to_its_bytes():
    assert LosslessEmbed().decode({"raw": b"\x93NUMPY anything"}) == b"\x93NUMPY anything"


@settings(max_examples=200, deadline=None)
@given(name=st.sampled_from(["meta", "data", "stored"]), at=st.integers(0, 10**6), value=st.integers(0, 255),
       cut=st.booleans())
def test_damaged_streams_decode_or_raise_value_error(streams, name, at, value, cut):
    damaged = dict(streams)
    blob = bytearray(damaged[name])
    at %= max(len(blob), 1)
    if cut:
        del blob[at:]
    elif blob:
        blob[at] = value
    damaged[name] = bytes(blob)
    try:
        out = LosslessEmbed().decode(damaged)
    except ValueError:
        return
    assert len(out) == len(FILE)
