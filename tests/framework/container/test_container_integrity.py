"""The integrity trailer: SHA-256 of the input, then A1 53 36 01, as the last 36 bytes."""
import hashlib

import pytest
from hypothesis import given, strategies as st

import qz7

TRAILER_MAGIC = bytes.fromhex("a1533601")


def test_constants():
    assert qz7.INTEG_MAGIC == TRAILER_MAGIC and qz7.INTEG_LEN == 36


@pytest.mark.parametrize("core", [b"", b"x", b"QZ7\x02\x00\x00", b"ends like a trailer" + TRAILER_MAGIC])
@pytest.mark.parametrize("original", [b"", b"some input\n" * 10])
def test_append_then_split_gives_back_core_and_digest(core, original):
    blob = qz7._append_integrity(core, original)
    assert blob == core + hashlib.sha256(original).digest() + TRAILER_MAGIC
    assert qz7._split_integrity(blob) == (core, hashlib.sha256(original).digest())


def test_a_twice_trailed_core_loses_only_the_outer_trailer():
    once = qz7._append_integrity(b"core", b"a")
    twice = qz7._append_integrity(once, b"b")
    assert qz7._split_integrity(twice)[0] == once


@pytest.mark.parametrize(
    "blob,core_len,has_digest",
    [
        (b"\x07" * 32 + TRAILER_MAGIC, 0, True),
        (b"\x07" * 31 + TRAILER_MAGIC, 35, False),
        (b"\x07" * 40, 40, False),
        (b"\x07" * 32 + TRAILER_MAGIC[:3] + b"\x02", 36, False),
        (b"", 0, False),
    ],
)
def test_split_looks_only_at_length_and_last_four_bytes(blob, core_len, has_digest):
    core, digest = qz7._split_integrity(blob)
    assert core == blob[:core_len]
    assert digest == (blob[-36:-4] if has_digest else None)


@given(st.binary(max_size=200))
def test_split_never_raises(blob):
    core, digest = qz7._split_integrity(blob)
    assert core + (digest + TRAILER_MAGIC if digest is not None else b"") == blob
