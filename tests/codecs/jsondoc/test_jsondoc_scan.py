"""The skeleton scan (_parse, _scan_string) against a plain-Python model whose keys
are read by the interpreter's json module."""
import json
import sys
from pathlib import Path

import pytest
from hypothesis import given, settings, strategies as st

sys.path.insert(0, str(Path(__file__).parent))

import codec_jsondoc  # noqa: E402
import jsondoc_reference as ref  # noqa: E402

DOC = codec_jsondoc.JSONDoc()

SCAN_CASES = {
    "worked_example": '{"a": [1, 2], "b": "x"}',
    "top_level_scalar": "42",
    "empty": "",
    "whitespace_only": " \n\t ",
    "two_documents": '{"a":1}{"b":2}',
    "ndjson": '{"a":1}\n{"a":2}\n',
    "trailing_line_feeds": '{"a":1}\n\n',
    "unclosed_array": "[1,2",
    "lone_close": "]",
    "mismatched_close": '{"a":1]',
    "member_without_colon": '{"a" 1}',
    "value_after_inner_array": "[[1] 2]",
    "empty_key": '{"":1}',
    "key_bad_escape": '{"a\\x":1}',
    "key_raw_tab": '{"a\tb":1}',
    "value_bad_escape": '["a\\x"]',
    "value_raw_tab": '["a\tb"]',
    "truncated_word": "tru",
    "top_level_trailing_word": "trueX",
    "array_trailing_word": "[trueX]",
    "plus_one": "+1",
    "nan": "NaN",
    "byte_order_mark": "\ufeff[1]",
    "lone_minus": "[-]",
    "two_points": "[1.2.3]",
    "escaped_key_equals_plain": '{"a":1,"\\u0061":2}',
    "colon_in_array": "[1:2]",
    "colon_twice": '{"a":1:2}',
    "comma_at_top": "1,",
    "comma_clears_key": '{"a",:1}',
    "nested_paths": '{"features":[{"geometry":{"coordinates":[[1,2],[3,4]]}}]}',
    "slash_in_key": '{"a/b":1,"a":{"b":2}}',
    "star_key_is_array_path": '{"*":1,"x":[2]}',
    "surrogate_pair_escape": '{"\\ud83d\\ude00":1,"\U0001F600":2}',
    "lone_surrogates": '{"\\ud83d":1,"\\ude00":2,"\\ud83d\\u0041":3}',
    "upper_hex_escape": '{"\\u00E9":1,"é":2}',
    "short_u_escape": '{"\\u00":1}',
    "key_with_unicode": '{"ключ":[true,false,null]}',
    "unterminated_value": '["abc',
    "unterminated_key": '{"abc',
    "final_backslash": '["abc\\',
    "number_run": "[1e+-5, 00, 1-2, -0]",
    "raw_line_feed_in_value": '["a\nb"]',
    "comment": "[1] // c",
}


@pytest.mark.parametrize("text", list(SCAN_CASES.values()), ids=list(SCAN_CASES))
def test_parse_matches_the_model(text):
    assert DOC._parse(text) == ref.parse(text)


@pytest.mark.parametrize(
    "text,expected",
    [
        ('{"a": [1, 2], "b": "x"}', (b'{"a": [\x00, \x00], "b": \x00}', b"\x00\x00\x01", [["1", "2"], ['"x"']])),
        ("42", (b"\x00", b"\x00", [["42"]])),
        ('{"a/b":1,"a":{"b":2}}', (b'{"a/b":\x00,"a":{"b":\x00}}', b"\x00\x00", [["1", "2"]])),
        ('{"a":1,"\\u0061":2}', (b'{"a":\x00,"\\u0061":\x00}', b"\x00\x00", [["1", "2"]])),
        ("[[1] 2]", (b"[[\x00] \x00]", b"\x00\x00", [["1", "2"]])),
        ('{"a" 1}', (b'{"a" \x00}', b"\x00", [["1"]])),
        ("{}", (b"{}", b"", [])),
    ],
)
def test_worked_cases(text, expected):
    assert DOC._parse(text) == expected


def test_a_path_is_its_decoded_text():
    # An escaped pair and the raw character share a column; lone surrogates do not.
    _, colids, cols = DOC._parse(SCAN_CASES["surrogate_pair_escape"])
    assert colids == b"\x00\x00" and cols == [["1", "2"]]
    _, colids, cols = DOC._parse(SCAN_CASES["lone_surrogates"])
    assert colids == b"\x00\x01\x02"


KEY_PIECES = list('ab/*"\\\t\n') + ["\\u0061", "\\ud83d", "\\ude00", "\\uDE00", "\\/", "\\n", "é", "\U0001F600",
                                     "\\u00", "\\x"]
KEY_TEXTS = st.lists(st.sampled_from(KEY_PIECES), max_size=6).map("".join)


@settings(max_examples=300, deadline=None)
@given(st.lists(KEY_TEXTS, min_size=1, max_size=5))
def test_keys_read_as_the_interpreter_reads_them(keys):
    text = "{" + ",".join(f'"{k}":[{i}]' for i, k in enumerate(keys)) + "}"
    assert DOC._parse(text) == ref.parse(text)


TOKENS = st.sampled_from(['{', '}', '[', ']', ',', ':', ' ', '\n', '"a"', '"b"', '"a/b"', '"\\u0061"', '"x\\"y"',
                          '1', '-2.5e3', 'true', 'null', 'false', '"\\ud83d\\ude00"', '"😀"', '"*"', 'X'])


@settings(max_examples=400, deadline=None)
@given(st.lists(TOKENS, max_size=25))
def test_generated_texts_match_the_model(tokens):
    text = "".join(tokens)
    assert DOC._parse(text) == ref.parse(text)


@settings(max_examples=200, deadline=None)
@given(st.recursive(st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(max_size=5),
                    lambda kids: st.lists(kids, max_size=4) | st.dictionaries(st.text(max_size=4), kids, max_size=4),
                    max_leaves=20),
       st.sampled_from([None, 2]), st.booleans())
def test_real_documents_match_the_model(value, indent, ascii_only):
    text = json.dumps(value, indent=indent, ensure_ascii=ascii_only)
    assert DOC._parse(text) == ref.parse(text)


@pytest.mark.parametrize(
    "s,i,expected",
    [('"abc"', 0, 5), ('x"a\\"b"y', 1, 7), ('"a\\\\"', 0, 5), ('"\n"', 0, 3), (b'"ab"', 0, 4), ('"é"', 0, 3)],
)
def test_scan_string(s, i, expected):
    assert codec_jsondoc._scan_string(s, i) == expected == codec_jsondoc.JSONDoc._scan_string(s, i)


@pytest.mark.parametrize("s", ['"abc', '"abc\\', '"\\"'])
def test_scan_string_unterminated(s):
    with pytest.raises(ValueError, match="^unterminated string$"):
        codec_jsondoc._scan_string(s, 0)
