"""Bloom filters: sizing, hashing, bits, the stream and its parser."""
import pytest
from hypothesis import given, settings, strategies as st

import codec_qcolumnar as q
import qcolumnar_reference as ref
from qz7_core import encode_varint


@pytest.mark.parametrize("n,m", [(0, 64), (5, 64), (6, 72), (7, 88), (32, 384), (33, 400), (1000, 12000),
                                 (2**70, 12 * 2**70)])
def test_bloom_m(n, m):
    assert q._bloom_m(n) == m


def test_fnv1a_published_values_and_positions():
    assert q._fnv1a(b"abc", 14695981039346656037) == 0xE71FA2190541574B
    assert q._fnv1a(b"abc", 1099511628211) == 0xAC0CE808EDEB368D
    assert q._fnv1a(b"", 5) == 5 and q._fnv1a(b"a", 2**64 + 5) == q._fnv1a(b"a", 5)
    it = q._bloom_hashes("abc", 384)
    assert iter(it) is it and list(it) == [75, 88, 101, 370, 383, 12, 281, 294]
    assert list(q._bloom_hashes("", 1000)) == [(14695981039346656037 + i * 1099511628211) % 2**64 % 1000
                                               for i in range(8)]
    assert list(q._bloom_hashes("a\u0100b", 777)) == list(q._bloom_hashes("a?b", 777))
    bits = q._bloom_build(["abc"], 384)
    assert isinstance(bits, bytearray) and len(bits) == 48
    assert {i: b for i, b in enumerate(bits) if b} == {9: 0x08, 11: 0x01, 12: 0x20, 46: 0x04, 47: 0x80, 1: 0x10,
                                                       35: 0x02, 36: 0x40}


@settings(max_examples=200, deadline=None)
@given(st.lists(st.text(max_size=12), max_size=40), st.integers(1, 5000), st.text(max_size=12))
def test_build_and_maybe_agree_with_the_reference(values, m, probe):
    m = m * 8
    assert list(q._bloom_hashes(probe, m)) == ref.bloom_positions(probe, m)
    bits = q._bloom_build(values, m)
    assert all(q._bloom_maybe(bits, m, v) for v in values)
    expected = all(bits[p // 8] >> (p % 8) & 1 for p in ref.bloom_positions(probe, m))
    assert q._bloom_maybe(bytes(bits), m, probe) is expected


def test_maybe_refuses_a_broken_filter():
    with pytest.raises(ValueError):
        q._bloom_maybe(b"\xff" * 8, 0, "x")
    with pytest.raises(ValueError):
        q._bloom_maybe(b"\xff" * 2, 384, "abc")  # positions past the stored bytes
    with pytest.raises(IndexError):
        q._bloom_build(["abc"], 71)  # a position of 64..70 needs a ninth byte


def stream_of(cols, coltypes, nrg, rg, n_struct):
    return q._build_bloom_stream(cols, coltypes, nrg, rg, n_struct)


def distinct(n, prefix="v"):
    return [f"{prefix}{i:04d}" for i in range(n)]


@pytest.mark.parametrize("cells,built", [
    (distinct(31), False),
    (distinct(31) * 3, False),
    (distinct(32), True),
    (distinct(32) + ["v0000"] * 48, True),   # 80 rows: 0.4 * 80 == 32
    (distinct(32) + ["v0000"] * 49, False),  # 81 rows: 32.4 > 32
])
def test_cardinality_threshold(cells, built):
    out = stream_of([cells], [q.T_TEXT], 1, len(cells), len(cells))
    assert (out != b"") is built


def test_stream_layout_order_and_round_trip():
    g0 = distinct(40, "a")
    cols = [distinct(80, "x"), distinct(80, "n"), [str(i) for i in range(80)], distinct(80, "y"), distinct(80, "z"),
            distinct(80, "w")]
    types = [q.T_TEXT, q.T_DEC, q.T_INT, q.T_TEXT, 7, q.T_TEXT]
    blob = stream_of(cols, types, 3, 40, 80)  # group 2 is past the rows: no entry
    parsed = q._parse_bloom_stream(blob)
    assert list(parsed) == [(0, 0), (0, 3), (0, 5), (1, 0), (1, 3), (1, 5)]
    assert blob[:3] == encode_varint(6) + b"\x00\x00" and blob[3:5] == encode_varint(480)
    for (g, c), (m, bits) in parsed.items():
        group = cols[c][g * 40:(g + 1) * 40]
        assert m == q._bloom_m(len(set(group))) and bits == bytes(q._bloom_build(set(group), m))
        assert all(q._bloom_maybe(bits, m, v) for v in group)
    assert stream_of([g0], [q.T_INT], 1, 40, 40) == b""
    assert stream_of([g0], [q.T_TEXT], 0, 40, 40) == b""
    one = stream_of([[""] * 0, distinct(32)], [q.T_INT, q.T_TEXT], 1, 32, 32)
    assert one[:5] == b"\x01\x00\x01\x80\x03" and len(one) == 5 + 48


@pytest.mark.parametrize("blob,result", [
    (None, {}), (b"", {}), (b"\x00", {}), (b"\x00junk", {}),
    (b"\x01\x02\x03\x10" + b"\xaa\xbb" + b"tail", {(2, 3): (16, b"\xaa\xbb")}),
    (b"\x01\x00\x00\x40" + b"\x01\x02", {(0, 0): (64, b"\x01\x02")}),  # cut bits are kept as they are
    (b"\x02\x00\x00\x00\x00\x00\x08\x01", {(0, 0): (8, b"\x01")}),     # a repeated key keeps the later entry
])
def test_parse_bloom_stream(blob, result):
    assert q._parse_bloom_stream(blob) == result


@pytest.mark.parametrize("blob", [b"\x02\x00\x00\x00", b"\x01\x00", b"\x80", b"\x01" + b"\x80" * 10 + b"\x00"])
def test_parse_bloom_stream_errors(blob):
    with pytest.raises(ValueError, match="^(truncated varint|varint too long)$"):
        q._parse_bloom_stream(blob)


@settings(max_examples=300, deadline=None)
@given(st.binary(max_size=64), st.text(max_size=8))
def test_random_bloom_streams_parse_or_fail_cleanly(blob, probe):
    try:
        filters = q._parse_bloom_stream(blob)
    except ValueError as e:
        assert str(e) in ("truncated varint", "varint too long")
        return
    for m, bits in filters.values():
        try:
            q._bloom_maybe(bits, m, probe)
        except ValueError:
            pass
