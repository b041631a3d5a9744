"""Varint and signed varint writers (qz7_core) and the shared reader (codec_ssh)."""
import pytest
from hypothesis import given, strategies as st

from qz7_core import encode_signed_varint, encode_varint
from codec_ssh import decode_varint

VARINTS = [
    (0, "00"),
    (1, "01"),
    (127, "7f"),
    (128, "80 01"),
    (300, "ac 02"),
    (16383, "ff 7f"),
    (16384, "80 80 01"),
    (2**32 - 1, "ff ff ff ff 0f"),
    (2**63, "80 80 80 80 80 80 80 80 80 01"),
    (2**64 - 1, "ff ff ff ff ff ff ff ff ff 01"),
    (2**70 - 1, "ff ff ff ff ff ff ff ff ff 7f"),
    (2**70, "80 80 80 80 80 80 80 80 80 80 01"),
]

SIGNED = [
    (0, "00"), (-1, "01"), (1, "02"), (-2, "03"), (2, "04"), (63, "7e"), (-64, "7f"),
    (64, "80 01"), (-65, "81 01"), (-300, "d7 04"),
    (2**63 - 1, "fe ff ff ff ff ff ff ff ff 01"),
    (-(2**63), "ff ff ff ff ff ff ff ff ff 01"),
    (2**63, "80 80 80 80 80 80 80 80 80 02"),
    (-(2**63) - 1, "81 80 80 80 80 80 80 80 80 02"),
]


@pytest.mark.parametrize("value,hexbytes", VARINTS)
def test_encode_varint_table(value, hexbytes):
    assert encode_varint(value) == bytes.fromhex(hexbytes)


@pytest.mark.parametrize("value,hexbytes", SIGNED)
def test_encode_signed_varint_table(value, hexbytes):
    assert encode_signed_varint(value) == bytes.fromhex(hexbytes)


class Index:
    def __index__(self):
        return 300


@pytest.mark.parametrize("value,expected", [(True, b"\x01"), (False, b"\x00"), (Index(), b"\xac\x02")])
def test_integer_like_values_are_accepted(value, expected):
    assert encode_varint(value) == expected


@pytest.mark.parametrize("func", [encode_varint, encode_signed_varint])
@pytest.mark.parametrize("value", [1.5, "3", None, b"\x01"])
def test_non_integers_are_type_errors(func, value):
    with pytest.raises(TypeError):
        func(value)


@pytest.mark.parametrize("value", [-1, -(2**80)])
def test_negative_varint_is_a_value_error(value):
    with pytest.raises(ValueError):
        encode_varint(value)


def zigzag(n):
    return 2 * n if n >= 0 else 2 * -n - 1


@given(st.integers(min_value=-(2**90), max_value=2**90))
def test_signed_is_zigzag_then_varint(n):
    assert encode_signed_varint(n) == encode_varint(zigzag(n))


@given(st.integers(min_value=0, max_value=2**70 - 1))
def test_every_readable_value_round_trips(v):
    data = encode_varint(v)
    assert decode_varint(data, 0) == (v, len(data))
    # Fewest bytes: one per started group of seven bits.
    assert len(data) == max(1, -(-v.bit_length() // 7))


READS = [
    ("00", 0, (0, 1)),
    ("7f", 0, (127, 1)),
    ("ac 02", 0, (300, 2)),
    ("00 ac 02", 1, (300, 3)),
    ("80 00", 0, (0, 2)),
    ("ff ff ff ff ff ff ff ff ff 01", 0, (2**64 - 1, 10)),
    ("ff ff ff ff ff ff ff ff ff 7f", 0, (2**70 - 1, 10)),
    ("", 0, "truncated varint"),
    ("80", 0, "truncated varint"),
    ("00", 1, "truncated varint"),
    ("ff " * 9, 0, "truncated varint"),
    ("ff " * 10, 0, "varint too long"),
    ("ff " * 11, 0, "varint too long"),
]


@pytest.mark.parametrize("hexbytes,pos,expected", READS)
def test_decode_varint_table(hexbytes, pos, expected):
    buf = bytes.fromhex(hexbytes)
    if isinstance(expected, str):
        with pytest.raises(ValueError, match=f"^{expected}$"):
            decode_varint(buf, pos)
    else:
        assert decode_varint(buf, pos) == expected


@pytest.mark.parametrize("wrap", [bytes, bytearray, memoryview, list, lambda b: memoryview(b)[0:]])
def test_decode_varint_reads_any_byte_sequence(wrap):
    buf = wrap(b"\x00\xac\x02")
    assert decode_varint(buf, 1) == (300, 3)
    assert decode_varint(buf=buf, pos=0) == (0, 1)


@pytest.mark.parametrize("buf,expected", [
    ([0x1AC, 2], (300, 2)),         # only the low eight bits of an element count
    ([-1, 1], (255, 2)),
    ([True, False], (1, 1)),
    (["a"], TypeError),
    ([1.0], TypeError),
    ([0x80, None], TypeError),
])
def test_decode_varint_reads_elements_as_integers(buf, expected):
    if isinstance(expected, tuple):
        assert decode_varint(buf, 0) == expected
    else:
        with pytest.raises(expected):
            decode_varint(buf, 0)


def test_decode_varint_walks_a_buffer():
    values = [0, 1, 127, 128, 2**35, 2**64 - 1, 5]
    buf = b"".join(encode_varint(v) for v in values)
    pos, seen = 0, []
    while pos < len(buf):
        v, pos = decode_varint(buf, pos)
        seen.append(v)
    assert seen == values


def test_decode_varint_position_beyond_buffer_is_truncated():
    assert pytest.raises(ValueError, decode_varint, b"\x01", 2**100).match("truncated varint")
