"""ShredJSON.decode: rebuilding lines by concatenation, and its failures on damaged
stream sets."""
import sys

import pytest

import codec_json_v2 as v2
from qz7_core import encode_varint as vi


def stream_set(n_lines=1, trailing=0, flags=b"\x01", tape=b"", keys=(), columns=(), verbatim=b""):
    chunks = [b"\n".join(c) for c in columns]
    return {
        "meta": vi(n_lines) + bytes([trailing]),
        "flags": flags,
        "tape": tape,
        "keyvocab": b"\n".join(keys),
        "value_index": vi(len(chunks)) + b"".join(vi(len(c)) for c in chunks),
        "values": b"\x00".join(chunks),
        "verbatim": verbatim,
    }


def decode(streams, **kw):
    return v2.ShredJSON().decode(streams, **kw)


@pytest.mark.parametrize(
    "streams, expected",
    [
        (stream_set(tape=b"\x01\x01\x00\x00\x00", keys=(b'"a"',), columns=[(b"1",)]), b'{"a":1}'),
        (stream_set(n_lines=0, flags=b""), b""),
        (stream_set(n_lines=0, trailing=1, flags=b""), b"\n"),
        (stream_set(flags=b"\x00"), b""),
        (stream_set(n_lines=2, trailing=2, flags=b"\x01\x02", tape=b"\x01\x00\x05\x00"), b"{}\n[]"),
        (stream_set(tape=b"\x03\x00"), b"[]"),  # no derived tokens here: 3 is an array
        (stream_set(tape=b"\x00\x00"), None),  # a leaf at the root, from a column that does not exist
        (stream_set(n_lines=2, flags=b"\x01\x01", tape=b"\x00\x00\x00\x00", columns=[(b"1", b"\xe2\x80\xa8")]),
         b"1\n\xe2\x80\xa8"),
        (stream_set(n_lines=2, flags=b"\x00\x00", verbatim=b"\xef\xbb\xbfbom\r\nx"), b"\xef\xbb\xbfbom\r\nx"),
        (dict(stream_set(tape=b"\x00\x00", columns=[(b"x",)]), value_index=vi(1) + vi(1 << 62)), b"x"),
    ],
    ids=["one_line", "no_lines", "no_lines_newline", "empty_verbatim", "any_flag_and_token",
         "token_3_is_an_array", "missing_column", "values_keep_line_separators_but_newline",
         "bom_and_cr_stay", "chunk_cut_at_end"],
)
def test_decode_cases(streams, expected):
    if expected is None:
        with pytest.raises(IndexError):
            decode(streams)
    else:
        assert decode(streams) == expected


def without(name, **kw):
    s = stream_set(**kw)
    del s[name]
    return s


FAILURES = {
    "missing_meta": (without("meta"), KeyError),
    "missing_values_after_valid_index": (without("values"), KeyError),
    "index_read_before_missing_values": (dict(without("values"), value_index=b"\x81"), ValueError),
    "missing_verbatim_before_index": (dict(without("verbatim"), value_index=b""), KeyError),
    "meta_without_newline_byte": (dict(stream_set(), meta=b"\x01"), IndexError),
    "short_flags": (stream_set(n_lines=2, flags=b"\x01", tape=b"\x01\x00"), IndexError),
    "verbatim_runs_out": (stream_set(n_lines=2, flags=b"\x00\x00"), IndexError),
    "keyvocab_not_utf8": (stream_set(keys=(b"\xff",), tape=b"\x01\x00"), UnicodeDecodeError),
    "verbatim_not_utf8": (stream_set(flags=b"\x00", verbatim=b"\xed\xa0\x80"), UnicodeDecodeError),
    "chunk_not_utf8": (stream_set(tape=b"\x00\x00", columns=[(b"\xc0\x80",)]), UnicodeDecodeError),
    "tape_ends": (stream_set(tape=b"\x02\x02\x02\x00"), IndexError),
    "truncated_count": (stream_set(tape=b"\x02\xff"), ValueError),
    "key_out_of_range": (stream_set(tape=b"\x01\x01\x01\x02\x00"), IndexError),  # one (empty) key only
    "column_used_up": (stream_set(tape=b"\x02\x02\x00\x00\x00\x00", columns=[(b"1",)]), IndexError),
}


@pytest.mark.parametrize("name", list(FAILURES))
def test_decode_failures(name):
    streams, error = FAILURES[name]
    with pytest.raises(error):
        decode(streams)


def test_deep_tapes_end_in_an_error_and_leave_the_recursion_limit():
    limit = sys.getrecursionlimit()
    depth = v2.MAX_DEPTH
    assert decode(stream_set(tape=b"\x02\x01" * (depth - 1) + b"\x02\x00")) == b"[" * depth + b"]" * depth
    with pytest.raises(ValueError, match="deeper"):
        decode(stream_set(tape=b"\x01\x01\x00" * 100_000, keys=(b'"k"',)))
    assert sys.getrecursionlimit() == limit


def test_decode_caps_its_output():
    # 5 tape bytes per element re-emit a 1 KB key: 100 KB of tape, 20 MB out.
    streams = stream_set(tape=b"\x02" + vi(20_000) + b"\x01\x01\x00\x01\x00" * 20_000,
                         keys=(b'"' + b"k" * 1000 + b'"',))
    assert len(decode(streams)) > 20_000_000
    with pytest.raises(ValueError, match="exceeds"):
        decode(streams, max_output=10_000_000)
