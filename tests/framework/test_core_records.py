"""Typed fields and row-major records with their delta state (qz7_core)."""
import struct

import pytest
from hypothesis import given, strategies as st

import qz7_core as q
from qz7_core import encode_field, encode_records, encode_signed_varint, encode_varint

FIELD_TYPES = ["ENUM", "VOCAB_ID", "VARINT", "FIXED_INT", "DELTA_INT", "TIMESTAMP_DELTA", "RAW_BYTES"]


def test_field_type_constants_are_their_own_names():
    assert [getattr(q, name) for name in FIELD_TYPES] == FIELD_TYPES


class Text(str):
    """A str subclass: compared by equality, not by identity."""


@pytest.mark.parametrize(
    "value,field_type,hexbytes",
    [
        (300, q.ENUM, "ac 02"),
        (300, q.VOCAB_ID, "ac 02"),
        (300, q.VARINT, "ac 02"),
        (300, "VARINT", "ac 02"),
        (300, Text("ENUM"), "ac 02"),
        (2**70, q.VARINT, "80 80 80 80 80 80 80 80 80 80 01"),
        (258, q.FIXED_INT, "02 01 00 00"),
        (0, q.FIXED_INT, "00 00 00 00"),
        (4294967295, q.FIXED_INT, "ff ff ff ff"),
        (True, q.FIXED_INT, "01 00 00 00"),
        ("ab", q.RAW_BYTES, "61 62 00"),
        (b"ab", q.RAW_BYTES, "61 62 00"),
        (bytearray(b"ab"), q.RAW_BYTES, "61 62 00"),
        ("", q.RAW_BYTES, "00"),
        ("é", q.RAW_BYTES, "c3 a9 00"),
        (b"a\x00b", q.RAW_BYTES, "61 00 62 00"),
    ],
)
def test_encode_field_table(value, field_type, hexbytes):
    assert encode_field(value, field_type) == bytes.fromhex(hexbytes)


@pytest.mark.parametrize("field_type,key", [(q.DELTA_INT, "_delta_key"), (q.TIMESTAMP_DELTA, "_ts_key")])
def test_delta_fields_chain_through_the_callers_state(field_type, key):
    state = {"other": "kept"}
    out = [encode_field(v, field_type, state) for v in (100, 105, 103)]
    assert out == [b"\xc8\x01", b"\x0a", b"\x03"]
    assert state == {"other": "kept", key: 103}


def test_delta_of_big_numbers_uses_the_interpreters_arithmetic():
    state = {"_delta_key": -(2**80)}
    assert encode_field(2**80, q.DELTA_INT, state) == encode_signed_varint(2**81)
    assert state["_delta_key"] == 2**80


@pytest.mark.parametrize(
    "records,specs,hexbytes",
    [
        # one slot for every DELTA_INT field: differences 10, 5, -3, 8
        ([{"a": 10, "b": 15}, {"a": 12, "b": 20}], [("a", q.DELTA_INT), ("b", q.DELTA_INT)], "14 0a 05 10"),
        ([{"t": 1000, "d": 7}, {"t": 1010, "d": 5}], [("t", q.TIMESTAMP_DELTA), ("d", q.DELTA_INT)], "d0 0f 0e 14 03"),
        ([{}], [("x", q.VARINT), ("y", q.FIXED_INT), ("z", q.DELTA_INT)], "00 00 00 00 00 00"),
        ([{"k": 3, "n": "ab", "v": 1, "ignored": 9}], [("k", q.ENUM), ("n", q.RAW_BYTES), ("v", q.VOCAB_ID)],
         "03 61 62 00 01"),
        ([], [("x", q.VARINT)], ""),
        ([{"x": 1}, {"x": 2}], [], ""),
        ([{"x": 1}], [["x", q.VARINT]], "01"),
    ],
)
def test_encode_records_table(records, specs, hexbytes):
    assert encode_records(records, specs) == bytes.fromhex(hexbytes)


def test_state_slots_end_at_the_last_values_written():
    state = {}
    encode_records([{"t": 1000, "d": 7}, {"t": 1010, "d": 5}], [("t", q.TIMESTAMP_DELTA), ("d", q.DELTA_INT)], state)
    assert state == {"_ts_key": 1010, "_delta_key": 5}


def test_calls_without_state_start_afresh_and_a_shared_state_continues():
    records, specs = [{"d": 10}, {"d": 30}], [("d", q.DELTA_INT)]
    assert encode_records(records, specs) == encode_records(records, specs) == b"\x14\x28"
    state = {}
    first = encode_records(records, specs, state)
    second = encode_records(records, specs, state=state)
    assert first == b"\x14\x28" and second == encode_signed_varint(10 - 30) + b"\x28"


class Record:
    """A mapping that is not a dict: read through its own get."""

    def __init__(self, **values):
        self.values = values

    def get(self, key, default):
        return self.values.get(key, default)


def test_records_and_state_may_be_any_mapping():
    from collections import OrderedDict

    state = OrderedDict()
    assert encode_records([Record(a=5)], [("a", q.DELTA_INT), ("b", q.VARINT)], state) == b"\x0a\x00"
    assert state == {"_delta_key": 5}


@given(st.lists(st.tuples(st.integers(0, 2**40), st.integers(-(2**62), 2**62), st.text(max_size=5)), max_size=20))
def test_encode_records_matches_a_field_by_field_encoding(rows):
    specs = [("v", q.VARINT), ("d", q.DELTA_INT), ("s", q.RAW_BYTES), ("t", q.TIMESTAMP_DELTA)]
    records = [{"v": v, "d": d, "s": s, "t": d} for v, d, s in rows]
    expected, prev = b"", 0
    for v, d, s in rows:
        expected += encode_varint(v) + encode_signed_varint(d - prev) + s.encode() + b"\x00" + encode_signed_varint(d - prev)
        prev = d
    assert encode_records(records, specs) == expected


@pytest.mark.parametrize(
    "value,field_type,error,message",
    [
        (1, "XYZ", ValueError, "^Unknown field type: XYZ$"),
        (1, 5, ValueError, "^Unknown field type: 5$"),
        (1, "EN\ud800", ValueError, "^Unknown field type: EN\ud800$"),
        (4294967296, q.FIXED_INT, struct.error, "^'I' format requires 0 <= number <= 4294967295$"),
        (-1, q.FIXED_INT, struct.error, "^argument out of range$"),
        (1.5, q.FIXED_INT, struct.error, "^required argument is not an integer$"),
        (-1, q.VARINT, ValueError, None),
        ("3", q.ENUM, TypeError, None),
        (0, q.RAW_BYTES, TypeError, None),
        (None, q.RAW_BYTES, TypeError, None),
        ("\ud800", q.RAW_BYTES, UnicodeEncodeError, None),
        ("x", q.DELTA_INT, TypeError, None),
    ],
)
def test_encode_field_errors(value, field_type, error, message):
    with pytest.raises(error, match=message):
        encode_field(value, field_type, {})


@pytest.mark.parametrize("field_type", [q.DELTA_INT, q.TIMESTAMP_DELTA])
def test_delta_without_state_fails(field_type):
    with pytest.raises(AttributeError):
        encode_field(5, field_type)


def test_a_failure_keeps_the_state_updates_before_it():
    state = {}
    specs = [("a", q.DELTA_INT), ("b", "BOGUS")]
    with pytest.raises(ValueError, match="Unknown field type: BOGUS"):
        encode_records([{"a": 7, "b": 1}], specs, state)
    assert state == {"_delta_key": 7}


def test_missing_raw_bytes_field_is_a_type_error():
    with pytest.raises(TypeError):
        encode_records([{}], [("name", q.RAW_BYTES)])


@pytest.mark.parametrize("spec,error", [(("a",), ValueError), (("a", q.VARINT, 1), ValueError), (5, TypeError)])
def test_malformed_field_specs_fail_like_unpacking(spec, error):
    with pytest.raises(error):
        encode_records([{"a": 1}], [spec])
