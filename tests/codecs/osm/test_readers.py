"""decode_signed_varint and decode_vocab: the readers of the core writers' forms."""
import random

import pytest

from codec_osm import decode_signed_varint, decode_vocab
from qz7_core import encode_signed_varint, encode_vocab


@pytest.mark.parametrize(
    "hexbytes,pos,expected",
    [
        ("00", 0, (0, 1)),
        ("01", 0, (-1, 1)),
        ("02", 0, (1, 1)),
        ("03", 0, (-2, 1)),
        ("7f", 0, (-64, 1)),
        ("8001", 0, (64, 2)),
        ("ff01", 0, (-128, 2)),
        ("ff" * 9 + "7f", 0, (-(2**69), 10)),
        ("fe" + "ff" * 8 + "7f", 0, (2**69 - 1, 10)),
        ("aa 03 8001", 2, (64, 4)),  # position relative to the whole buffer
    ],
)
def test_decode_signed_varint_table(hexbytes, pos, expected):
    assert decode_signed_varint(bytes.fromhex(hexbytes), pos) == expected


@pytest.mark.parametrize(
    "buf,pos,message",
    [(b"", 0, "truncated varint"), (b"\x02", 1, "truncated varint"), (b"\x80\x80", 0, "truncated varint"),
     (b"\xff" * 10 + b"\x01", 0, "varint too long")],
)
def test_decode_signed_varint_errors(buf, pos, message):
    with pytest.raises(ValueError, match=message):
        decode_signed_varint(buf, pos)


def test_decode_signed_varint_reads_back_every_writable_value():
    rng = random.Random(5)
    values = [0, -1, 1, 2**63, -(2**63), 2**64, 2**69 - 1, -(2**69)]
    values += [rng.randrange(-(2**69), 2**69) >> rng.randrange(70) for _ in range(2000)]
    for v in values:
        blob = b"\x05" + encode_signed_varint(v) + b"\x00"
        assert decode_signed_varint(blob, 1) == (v, len(blob) - 1)


def test_decode_signed_varint_takes_keywords_and_mutable_buffers():
    assert decode_signed_varint(buf=bytearray(b"\x03"), pos=0) == (-2, 1)
    assert decode_signed_varint(memoryview(b"\x00\x04"), True) == (2, 2)


@pytest.mark.parametrize(
    "hexbytes,expected",
    [("00", []), ("00 ff ff", []), ("02 61 00 00", ["a", ""]), ("01 c3 a9 00", ["é"]), ("01 61 00 62 62", ["a"])],
)
def test_decode_vocab_table(hexbytes, expected):
    assert decode_vocab(bytes.fromhex(hexbytes)) == expected


@pytest.mark.parametrize(
    "hexbytes,error",
    [("", ValueError), ("02 61 00 62", ValueError), ("01 ff 00", UnicodeDecodeError), ("ff" * 10 + "01", ValueError),
     ("ffffffffffffffff7f", ValueError)],  # a huge count fails at the end, nothing is reserved
)
def test_decode_vocab_errors(hexbytes, error):
    with pytest.raises(error):
        decode_vocab(bytes.fromhex(hexbytes))


def test_decode_vocab_reads_back_encode_vocab():
    items = ["highway", "", "name:de", "Straße", "𝔘", "a" * 300] + [str(i) for i in range(200)]
    assert decode_vocab(buf=encode_vocab(items)) == items
