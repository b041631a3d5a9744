"""ShredDeriveJSON.decode: the tape replay, the stream set read on its own, and its
behaviour on damaged or hostile stream sets."""
import json
import sys

import pytest

import codec_json_v3 as v3
from qz7_core import encode_varint as vi


def rules_stream(rules):
    out = vi(len(rules))
    for lits, srcs in rules:
        out += vi(len(lits)) + b"".join(vi(len(x)) + x for x in lits)
        out += vi(len(srcs)) + b"".join(vi(s) for s in srcs)
    return out


def stream_set(n_lines=1, trailing=0, flags=b"\x01", tape=b"", keys=(), rules=(), columns=(), verbatim=b""):
    chunks = [b"\n".join(c) for c in columns]
    return {
        "meta": vi(n_lines) + bytes([trailing]),
        "flags": flags,
        "tape": tape,
        "keyvocab": b"\n".join(keys),
        "rules": rules_stream(rules),
        "value_index": vi(len(chunks)) + b"".join(vi(len(c)) for c in chunks),
        "values": b"\x00".join(chunks),
        "verbatim": verbatim,
    }


def decode(streams, **kw):
    return v3.ShredDeriveJSON().decode(streams, **kw)


def test_replay_example_rebuilds_its_line():
    streams = stream_set(
        tape=bytes.fromhex("01 02 00 01 02 01 00 00 02 03 03 03 02 02 00 01 00 01"),
        keys=(b'"actor"', b'"login"', b'"display_login"', b'"n"'),
        rules=[((b"",), ())] * 3 + [((b"", b""), (0,))],
        columns=[(b'"abc"',), (b"1", b"true")],
    )
    assert decode(streams) == b'{"actor":{"login":"abc","display_login":"abc"},"n":[1,true]}'


@pytest.mark.parametrize(
    "streams, expected",
    [
        (stream_set(n_lines=0, flags=b""), b""),
        (stream_set(n_lines=0, trailing=1, flags=b""), b"\n"),
        (stream_set(n_lines=1, trailing=2, flags=b"\x00", verbatim=b"v"), b"v"),
        (stream_set(n_lines=1, flags=b"\x00"), b""),
        (stream_set(n_lines=3, flags=b"\x02\xff\x01", tape=b"\x01\x00\x05\x00\x02\x00"), b"{}\n[]\n[]"),
        (stream_set(tape=b"\x01\x01\x00\x00\x00", keys=(b'"a"',), columns=[()]), b'{"a":}'),
        (stream_set(n_lines=2, flags=b"\x01\x01", tape=b"\x00\x00\x00\x01", columns=[(b"1", b"2"), (b"3",)]),
         b"1\n3"),
        (dict(stream_set(tape=b"\x02\x02\x00\x00\x00\x01", columns=[(b"x",), (b"y",)]), values=b"x\xffy"), b"[x,y]"),
        (dict(stream_set(tape=b"\x00\x00", columns=[(b"x",)]), value_index=vi(1) + vi(1 << 60)), b"x"),
        (stream_set(tape=b"\x03\x00", rules=[((b"a", b"b"), (0,))]), b'"a\x00b"'),
        (stream_set(tape=b"\x03\x00", rules=[((b"only",), ())]), b'"only"'),
        (stream_set(tape=b"\x03\x00", rules=[((b"a", b"b"), (0, 0))]), b'"a\x00b\x00b"'),
        (stream_set(tape=b"\x02\x02\x00\x00\x03\x00", rules=[((b"<", b">"), (0,))], columns=[(b"7",)]), b'[7,"<7>"]'),
        (stream_set(n_lines=2, flags=b"\x01\x01", tape=b"\x00\x00\x03\x00", rules=[((b"", b""), (0,))],
                    columns=[(b'"a\\"b\\u0001"',)]), b'"a\\"b\\u0001"\n"a"b\x01"'),
    ],
    ids=["no_lines", "no_lines_newline", "newline_byte_2", "empty_verbatim", "flags_and_tokens_as_arrays",
         "empty_chunk_is_one_empty_value", "columns_continue_across_lines", "separator_of_any_value",
         "chunk_cut_at_end", "missing_source_is_nul", "rule_without_sources", "literals_as_many_as_sources",
         "number_is_its_own_content", "content_is_unescaped"],
)
def test_decode_edge_cases(streams, expected):
    assert decode(streams) == expected


def test_extra_streams_and_leftover_bytes_are_ignored():
    streams = stream_set(n_lines=1, flags=b"\x01\x01", tape=b"\x00\x00\xff", columns=[(b"1", b"2")],
                         verbatim=b"unused")
    streams["meta"] += b"junk"
    streams["other"] = b"?"
    assert decode(streams) == b"1"


def without(name, **kw):
    s = stream_set(**kw)
    del s[name]
    return s


FAILURES = {
    "missing_meta": (without("meta"), KeyError, "meta"),
    "empty_meta_before_missing_flags": (dict(without("flags"), meta=b""), ValueError, "truncated varint"),
    "missing_rules": (without("rules"), KeyError, "rules"),
    "missing_values": (without("values"), KeyError, "values"),
    "value_index_before_missing_values": (dict(without("values"), value_index=b"\x02\x01"), ValueError,
                                          "truncated varint"),
    "meta_without_newline_byte": (dict(stream_set(), meta=b"\x01"), IndexError, None),
    "short_flags": (stream_set(n_lines=2, flags=b"\x00"), IndexError, None),
    "verbatim_lines_run_out": (stream_set(n_lines=2, flags=b"\x00\x00"), IndexError, None),
    "tape_ends": (stream_set(tape=b""), IndexError, None),
    "tape_ends_inside_object": (stream_set(tape=b"\x01\x02\x00\x00\x00\x00", keys=(b'"a"',), columns=[(b"1",)]),
                                IndexError, None),
    "truncated_operand": (stream_set(tape=b"\x01\x80"), ValueError, "truncated varint"),
    "overlong_operand": (stream_set(tape=b"\x00" + b"\xff" * 10), ValueError, "varint too long"),
    "column_out_of_range": (stream_set(tape=b"\x00\x05", columns=[(b"1",)]), IndexError, None),
    "column_used_up": (stream_set(tape=b"\x02\x02\x00\x00\x00\x00", columns=[(b"1",)]), IndexError, None),
    "huge_column_id": (stream_set(tape=b"\x00" + b"\xff" * 9 + b"\x01", columns=[(b"1",)]), IndexError, None),
    "key_out_of_range": (stream_set(tape=b"\x01\x01\x01\x00\x00", keys=(b'"a"',), columns=[(b"1",)]), IndexError,
                         None),
    "rule_out_of_range": (stream_set(tape=b"\x03\x01", rules=[((b"",), ())]), IndexError, None),
    "rule_without_literals": (stream_set(tape=b"\x03\x00", rules=[((), ())]), IndexError, None),
    "rule_with_fewer_literals_than_sources": (stream_set(tape=b"\x03\x00", rules=[((b"a",), (0, 0))]), IndexError,
                                              None),
    "literal_runs_past_rules": (dict(stream_set(), rules=b"\x01\x01\x7fabc"), ValueError, "truncated varint"),
    "huge_rule_count": (dict(stream_set(), rules=b"\xff\xff\xff\xff\x0f"), ValueError, "truncated varint"),
    "huge_column_count": (dict(stream_set(), value_index=b"\xff\xff\xff\xff\xff\xff\xff\xff\x7f"), ValueError,
                          "truncated varint"),
    "bad_quoted_value": (stream_set(tape=b"\x00\x00", columns=[(b'"open',)]), json.JSONDecodeError,
                         "Unterminated string"),
    "quoted_value_with_raw_control": (stream_set(tape=b"\x00\x00", columns=[(b'"\x01"',)]), json.JSONDecodeError,
                                      "Invalid control character"),
    "derived_text_beyond_latin1": (stream_set(n_lines=2, flags=b"\x01\x01", tape=b"\x00\x00\x03\x00",
                                              rules=[((b"", b""), (0,))], columns=[(b'"\\u20ac"',)]),
                                   UnicodeEncodeError, None),
}


@pytest.mark.parametrize("name", list(FAILURES))
def test_decode_failures(name):
    streams, error, message = FAILURES[name]
    with pytest.raises(error) as e:
        decode(streams)
    if message:
        assert message in str(e.value)


def nested_tape(depth):
    return b"\x02\x01" * depth + b"\x02\x00"


def test_replay_nests_as_deep_as_encoded_lines_and_refuses_deeper_tapes():
    assert decode(stream_set(tape=nested_tape(v3.MAX_DEPTH - 1))) == b"[" * v3.MAX_DEPTH + b"]" * v3.MAX_DEPTH
    with pytest.raises(ValueError, match="deeper"):
        decode(stream_set(tape=nested_tape(200_000)))
    assert sys.getrecursionlimit() < 1_000_000


def test_decode_caps_its_output():
    # A 1 KB literal re-emitted by every 2-byte derived token: 20 KB of tape, 10 MB out.
    streams = stream_set(n_lines=1, tape=b"\x02" + vi(10_000) + b"\x03\x00" * 10_000, rules=[((b"x" * 1000,), ())])
    assert len(decode(streams)) == 10_000 * 1003 + 1
    with pytest.raises(ValueError, match="exceeds"):
        decode(streams, max_output=1_000_000)


def test_decode_needs_nothing_but_the_stream_set():
    line = '{"repo":{"name":"o/r","url":"' + v3.API_ROOT + '/repos/o/r"}}'
    encoder = v3.ShredDeriveJSON()
    streams, stats = encoder.encode_lines([line], True)
    assert stats["derived"] == 1
    encoder.encode_lines(['{"other":1}'], False)
    fresh = v3.ShredDeriveJSON()
    assert fresh.decode(streams) == fresh.decode(streams) == (line + "\n").encode()
