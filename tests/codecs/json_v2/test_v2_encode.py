"""ShredJSON encoding: strict UTF-8 lines, the token tape, path columns and the
seven-stream set."""
import json

import pytest
from hypothesis import given, settings, strategies as st

import codec_json_v2 as v2


def dumps(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


def encode_text(tmp_path, text, codec=None, **kw):
    path = tmp_path / "in.ndjson"
    path.write_bytes(text.encode("utf-8") if isinstance(text, str) else text)
    return (codec or v2.ShredJSON()).encode(str(path), **kw)


def test_three_line_example_gives_the_documented_streams(tmp_path):
    streams, stats, raw = encode_text(tmp_path, '{"a":1,"b":[true,"x"]}\nnot json\n{"b":[],"a":2.5}\n')
    assert {k: v.hex(" ") for k, v in streams.items()} == {
        "meta": "03 01",
        "flags": "01 00 01",
        "tape": "01 02 00 00 00 01 02 02 00 01 00 01 01 02 01 02 00 00 00 00",
        "keyvocab": "22 61 22 0a 22 62 22",
        "value_index": "02 05 08",
        "values": "31 0a 32 2e 35 00 74 72 75 65 0a 22 78 22",
        "verbatim": "6e 6f 74 20 6a 73 6f 6e",
    }
    assert list(streams) == ["meta", "flags", "tape", "keyvocab", "value_index", "values", "verbatim"]
    assert stats == {"lines": 3, "structured": 2, "verbatim": 1, "columns": 2, "keys": 2}
    assert v2.ShredJSON().decode(streams) == raw


@pytest.mark.parametrize(
    "text, meta, flags, tape",
    [("", "01 00", "00", ""), ("\n", "01 01", "00", ""), ("{}", "01 00", "01", "01 00")],
    ids=["empty_file", "single_newline", "empty_object"],
)
def test_small_files(tmp_path, text, meta, flags, tape):
    streams, stats, raw = encode_text(tmp_path, text)
    assert (streams["meta"].hex(" "), streams["flags"].hex(" "), streams["tape"].hex(" ")) == (meta, flags, tape)
    assert streams["value_index"] == b"\x00" and streams["keyvocab"] == streams["values"] == streams["verbatim"] == b""
    assert raw == text.encode()


VERBATIM = ['{"a": 1}', ' {"a":1}', '{"a":1}\r', '{"a":1,"a":2}', '{"a":"\\/"}', '{"a":"\\u00e9"}', '{"a":"\\u001F"}',
            '{"a":1.00}', '{"a":1e5}', '{"a":-0}', "[1,2]", '"text"', '{"a":1}x']
STRUCTURED = ['{"a":"é"}', '{"a":"\\u001f"}', '{"a":1.0}', '{"a":1e+16}', '{"a":-0.0}', '{"a":NaN}',
              '{"a":-Infinity}', '{"a":' + "7" * 30 + "}", '{"a":"\u2028\u0085\U0001f600"}']


@pytest.mark.parametrize("line", VERBATIM + STRUCTURED)
def test_which_lines_are_structured(tmp_path, line):
    streams, _, raw = encode_text(tmp_path, line + "\n")
    assert streams["flags"] == (b"\x01" if line in STRUCTURED else b"\x00")
    if line in STRUCTURED:
        assert streams["values"] == line[5:-1].encode()  # the leaf text exactly as written
    assert v2.ShredJSON().decode(streams) == raw


@pytest.mark.parametrize(
    "lines, keys, columns, tapes",
    [
        (['{"a":1}', '{"a":{"b":2}}'], ['"a"', '"b"'], {"/a": ["1"], "/a/b": ["2"]},
         ["01 01 00 00 00", "01 01 00 01 01 01 00 01"]),
        (['{"a/b":1}', '{"a":{"b":2}}'], ['"a/b"', '"a"', '"b"'], {"/a/b": ["1", "2"]}, None),
        (['{"a":[1]}', '{"a":1}'], ['"a"'], {"/a/*": ["1"], "/a": ["1"]}, None),
        (['{"x":[[1],[2,3]],"y":{}}'], ['"x"', '"y"'], {"/x/*/*": ["1", "2", "3"]},
         ["01 02 00 02 02 02 01 00 00 02 02 00 00 00 00 01 01 00"]),
        (['{"a\\"b":"\\u001f\\n"}'], ['"a\\"b"'], {'/a"b': ['"\\u001f\\n"']}, None),
        (['{"a":{"b":1}}'], ['"a"', '"b"'], {"/a/b": ["1"]}, None),
    ],
    ids=["nested_paths", "shared_path", "array_path_first", "nested_arrays", "escaped_key", "independent_ids"],
)
def test_paths_keys_and_columns(tmp_path, lines, keys, columns, tapes):
    codec = v2.ShredJSON()
    streams, _, _ = encode_text(tmp_path, "\n".join(lines), codec)
    assert codec.key_list == keys
    assert codec.key_vocab == {k: i for i, k in enumerate(keys)}
    assert dict(zip(codec.path_map, codec.columns)) == columns
    assert list(codec.path_map.values()) == list(range(len(columns)))
    if tapes:
        assert streams["tape"].hex(" ") == " ".join(tapes)


def test_tables_grow_over_every_encode_of_one_object(tmp_path):
    codec = v2.ShredJSON()
    encode_text(tmp_path, '{"a":1}', codec)
    streams, stats, _ = encode_text(tmp_path, '{"b":2,"a":3}', codec)
    assert codec.key_list == ['"a"', '"b"'] and codec.columns == [["1", "3"], ["2"]]
    assert stats["keys"] == 2 and streams["values"] == b"1\n3\x002"
    assert streams["tape"] == bytes.fromhex("01 02 01 00 01 00 00 00")


def test_emit_appends_to_the_callers_bytearray():
    codec = v2.ShredJSON()
    tape = bytearray(b"\x09")
    codec._emit({"k": [1, "é", None], "m": {}}, "", tape)
    assert tape == bytes.fromhex("09 01 02 00 02 03 00 00 00 00 00 00 01 01 00")
    assert codec.columns == [["1", '"é"', "null"]] and codec.path_map == {"/k/*": 0}
    assert [codec._key_id("k"), codec._key_id("new"), codec._col_id("/k/*")] == [0, 2, 0]


def test_input_that_is_not_utf8_fails(tmp_path):
    with pytest.raises(UnicodeDecodeError):
        encode_text(tmp_path, b'{"a":"ok"}\n{"a":"\xe9"}\n')


def test_a_line_nested_past_the_cap_is_verbatim_whatever_it_starts_with(tmp_path):
    deep = v2.MAX_DEPTH + 1
    lines = ['{"a":' + "[" * (deep - 1) + "]" * (deep - 1) + "}", "[" * deep + "]" * deep, '{"b":1}']
    streams, stats, raw = encode_text(tmp_path, "\n".join(lines))
    assert streams["flags"] == b"\x00\x00\x01"
    assert v2.ShredJSON().decode(streams) == raw


@pytest.mark.parametrize(
    "text, max_lines, n, raw",
    [("a\nb\nc", 2, 2, "a\nb"), ("a\nb\nc\n", -1, 2, "a\nb\n"), ("a\nb\n", 0, 0, "\n"), ("é\nb", 1, 1, "é")],
    ids=["cut", "negative", "zero", "utf8"],
)
def test_max_lines(tmp_path, text, max_lines, n, raw):
    streams, stats, got = encode_text(tmp_path, text, max_lines=max_lines)
    assert (stats["lines"], got, streams["meta"][0]) == (n, raw.encode(), n)


utf8_text = st.text(alphabet=st.characters(blacklist_categories=("Cs",)), max_size=8)
values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | utf8_text,
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(utf8_text, inner, max_size=3),
    max_leaves=12,
)
noise = st.sampled_from(['{"a": 1}', "[1]", "", "x\r", '{"a":1,"a":1}', '{"a":"\\u00e9"}'])


def python_says_structured(line):
    try:
        v = json.loads(line) if line.startswith("{") else None
    except ValueError:
        return False
    return isinstance(v, dict) and dumps(v) == line


@settings(max_examples=200, deadline=None)
@given(st.lists(st.dictionaries(utf8_text, values, max_size=4).map(dumps) | noise, max_size=6), st.booleans())
def test_generated_files_round_trip_with_the_interpreters_verdict(tmp_path_factory, lines, trailing_nl):
    text = "\n".join(lines) + ("\n" if trailing_nl else "")
    streams, stats, raw = encode_text(tmp_path_factory.mktemp("gen"), text)
    split = text.split("\n")
    if text.endswith("\n"):
        split.pop()
    assert streams["flags"] == bytes(python_says_structured(line) for line in split)
    assert v2.ShredJSON().decode(streams) == raw == text.encode()


def test_real_files_round_trip(corpus):
    for name, structured in (("earthquakes.ndjson", 1707), ("amazon_cellphones.ndjson", 0)):
        path = corpus / "json" / name
        streams, stats, raw = v2.ShredJSON().encode(path)
        assert stats["structured"] == structured and raw == path.read_bytes()
        assert v2.ShredJSON().decode(streams) == raw
