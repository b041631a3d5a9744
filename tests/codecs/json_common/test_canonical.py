"""The canonical-JSON recogniser, renderer and literal reader, checked against the
interpreter's json module.

A line is structured exactly when json.loads gives an object whose
json.dumps(..., separators=(",", ":"), ensure_ascii=False) is the line itself.
The recogniser is reached through ShredDeriveJSON.encode_lines (the flags stream).
"""
import json
import math
import struct

import pytest
from hypothesis import assume, given, settings, strategies as st

import codec_json_v3 as v3


def dumps(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


def python_says_structured(line):
    if not line.startswith("{"):
        return False
    try:
        v = json.loads(line)
    except ValueError:
        return False
    return isinstance(v, dict) and dumps(v) == line


def structured(line):
    streams, _ = v3.ShredDeriveJSON().encode_lines([line], False)
    return streams["flags"] == b"\x01"


HARD_LINES = {
    "plain": '{"a":1}',
    "empty_object": "{}",
    "blank_after_colon": '{"a": 1}',
    "leading_blank": ' {"a":1}',
    "trailing_blank": '{"a":1} ',
    "crlf_line_end": '{"a":1}\r',
    "duplicate_key": '{"a":1,"a":2}',
    "duplicate_key_nested": '{"x":{"a":1,"a":1}}',
    "same_key_in_sibling_objects": '{"x":{"a":1},"y":{"a":1}}',
    "escaped_slash": '{"a":"\\/"}',
    "unicode_escape_of_latin1": '{"a":"\\u00e9"}',
    "raw_latin1": '{"a":"\xe9"}',
    "upper_case_hex_escape": '{"a":"\\u001F"}',
    "lower_case_hex_escape": '{"a":"\\u001f"}',
    "u_escape_of_newline": '{"a":"\\u000a"}',
    "short_escapes": '{"a":"\\"\\\\\\b\\f\\n\\r\\t"}',
    "raw_control_character": '{"a":"\x01"}',
    "raw_del": '{"a":"\x7f"}',
    "escaped_surrogate": '{"a":"\\ud800"}',
    "int_zero": '{"a":0}',
    "minus_zero_int": '{"a":-0}',
    "minus_zero_float": '{"a":-0.0}',
    "leading_zero": '{"a":01}',
    "decimal_zeros": '{"a":1.00}',
    "float_one": '{"a":1.0}',
    "exponent_plain": '{"a":1e5}',
    "exponent_repr": '{"a":1e+16}',
    "exponent_without_sign": '{"a":1e16}',
    "upper_case_exponent": '{"a":1E+16}',
    "positional_1e15": '{"a":1000000000000000.0}',
    "small_repr": '{"a":1e-05}',
    "small_positional": '{"a":0.0001}',
    "denormal": '{"a":5e-324}',
    "overflow": '{"a":1e400}',
    "underflow": '{"a":1e-400}',
    "long_float": '{"a":0.30000000000000004}',
    "too_many_digits": '{"a":0.300000000000000044}',
    "nan": '{"a":NaN}',
    "infinities": '{"a":Infinity,"b":-Infinity}',
    "minus_nan": '{"a":-NaN}',
    "thirty_digit_int": '{"a":123456789012345678901234567890}',
    "int_at_digit_limit": '{"a":' + "9" * 4300 + "}",
    "negative_int_at_digit_limit": '{"a":-' + "9" * 4300 + "}",
    "int_over_digit_limit": '{"a":' + "9" * 4301 + "}",
    "dot_without_digits": '{"a":1.}',
    "exponent_without_digits": '{"a":1e}',
    "leading_dot": '{"a":.5}',
    "plus_sign": '{"a":+1}',
    "literals": '{"a":true,"b":false,"c":null}',
    "truncated_literal": '{"a":tru}',
    "array_line": "[1,2]",
    "string_line": '"text"',
    "trailing_garbage": '{"a":1}x',
    "two_objects": '{"a":1}{"b":2}',
    "trailing_comma": '{"a":1,}',
    "unterminated": '{"a":"x}',
    "backslash_at_end": '{"a":"\\',
    "nested_arrays": '{"x":[[1],[2,3]],"y":{}}',
    "key_with_slash_and_star": '{"a/b":1,"*":2}',
}


@pytest.mark.parametrize("name", list(HARD_LINES))
def test_hard_lines_are_judged_like_the_interpreter(name):
    line = HARD_LINES[name]
    assert structured(line) == python_says_structured(line)


def wide_object(n, inner=""):
    return "{" + ",".join('"k%d":%d' % (i, i) for i in range(n)) + inner + "}"


@pytest.mark.parametrize(
    "line",
    [wide_object(50_000), wide_object(50_000, ',"k0":1'), wide_object(20, ',"k19":0'),
     wide_object(40, ',"in":' + wide_object(40) + ',"k39x":1'), wide_object(40, ',"in":' + wide_object(40) + ',"k3":1')],
    ids=["wide", "wide_with_duplicate", "duplicate_just_past_the_linear_scan", "nested_wide_objects",
         "duplicate_after_nested_wide_object"],
)
def test_wide_objects_are_judged_like_the_interpreter(line):
    assert structured(line) == python_says_structured(line)


latin1_text = st.text(alphabet=st.characters(max_codepoint=0xFF), max_size=12)
json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | latin1_text,
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(latin1_text, inner, max_size=4),
    max_leaves=20,
)


@settings(max_examples=300, deadline=None)
@given(st.dictionaries(latin1_text, json_values, max_size=6))
def test_every_canonical_rendering_is_structured(obj):
    line = dumps(obj)
    assert structured(line)


MUTATION_CHARS = ' "\\,:{}[]0123456789-+.eEuabfnrt/\x00\x1f\x7f\xe9IN'


@settings(max_examples=500, deadline=None)
@given(
    st.dictionaries(latin1_text, json_values, min_size=1, max_size=5),
    st.integers(min_value=0),
    st.sampled_from(["insert", "delete", "replace", "duplicate"]),
    st.sampled_from(MUTATION_CHARS),
)
def test_near_json_lines_are_judged_like_the_interpreter(obj, where, how, ch):
    line = dumps(obj)
    i = where % len(line)
    if how == "insert":
        line = line[:i] + ch + line[i:]
    elif how == "delete":
        line = line[:i] + line[i + 1:]
    elif how == "replace":
        line = line[:i] + ch + line[i + 1:]
    else:
        line = line[:i] + line[i:i + 5] + line[i:]
    assert structured(line) == python_says_structured(line)


number_tokens = st.from_regex(r"-?(0|[1-9][0-9]{0,25})(\.[0-9]{1,20})?([eE][-+]?[0-9]{1,3})?", fullmatch=True)


@settings(max_examples=500, deadline=None)
@given(number_tokens)
def test_number_tokens_are_judged_like_the_interpreter(token):
    line = '{"n":' + token + "}"
    assert structured(line) == python_says_structured(line)


string_fragments = st.lists(
    st.sampled_from(['"', "\\", "/", "\b", "\x00", "\x1f", " ", "a", "\xe9", "\x7f"])
    | st.from_regex(r"\\(u[0-9a-fA-F]{4}|[\"\\/bfnrtx])", fullmatch=True),
    max_size=6,
)


@settings(max_examples=300, deadline=None)
@given(string_fragments)
def test_string_literals_are_judged_like_the_interpreter(fragments):
    line = '{"s":"' + "".join(fragments) + '"}'
    assert structured(line) == python_says_structured(line)


@settings(max_examples=1000, deadline=None)
@given(st.integers(min_value=0, max_value=2**64 - 1))
def test_float_rendering_matches_repr_for_any_bit_pattern(bits):
    x = struct.unpack("<d", struct.pack("<Q", bits))[0]
    assert v3.cdump(x) == json.dumps(x)
    if math.isfinite(x):
        assert structured('{"x":' + repr(x) + "}")


@pytest.mark.parametrize("x", [0.0, -0.0, 1.0, 100.0, 1e15, 1e16, 1.5e16, 1e-4, 1e-5, 5e-324, 1e22, 1.7976931348623157e308,
                               0.1, 123456789.123, 2.0 ** 53, float("nan"), float("inf"), float("-inf")])
def test_float_rendering_matches_json_at_the_layout_boundaries(x):
    assert v3.cdump(x) == json.dumps(x)


@settings(max_examples=300, deadline=None)
@given(json_values)
def test_cdump_matches_json_dumps(v):
    assert v3.cdump(v) == dumps(v)


@pytest.mark.parametrize(
    "value",
    [
        {1: "int key", 2.5: "float key", True: "bool key", None: "none key", float("nan"): "nan key"},
        (1, [2, (3,)]),
        {"s": "\ud800 lone surrogate", "w": "\u20ac\U0001f600"},
        10**100,
        True,
    ],
    ids=["non_str_keys", "tuples", "wide_and_surrogate_text", "big_int", "bool_before_int"],
)
def test_cdump_matches_json_dumps_on_python_specific_values(value):
    assert v3.cdump(value) == dumps(value)


def test_cdump_raises_like_json_dumps():
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="Circular reference detected"):
        v3.cdump(loop)
    with pytest.raises(TypeError, match="not JSON serializable"):
        v3.cdump({1, 2})
    with pytest.raises(TypeError, match="keys must be str, int, float, bool or None"):
        v3.cdump({(1,): 2})
    with pytest.raises(ValueError):  # the interpreter's integer digit limit
        v3.cdump(10**5000)


def test_cdump_nests_deeper_than_the_machine_stack():
    deep = []
    for _ in range(200_000):
        deep = [deep]
    assert v3.cdump(deep) == "[" * 200_001 + "]" * 200_001


@pytest.mark.parametrize(
    "text",
    ['"a\\"b"', '"plain"', '""', '"\\u00e9\\/\\n"', '"\\ud83d\\ude00"', '"\\ud800x"', '"x"  \t\r', "42", "true", "null", ""],
)
def test_leaf_content_matches_json_loads(text):
    expected = json.loads(text) if text.startswith('"') else text
    assert v3.leaf_content(text) == expected


@pytest.mark.parametrize("text", ['"unterminated', '"bad \\x escape"', '"raw \x01 control"', '"\\u12"', '"a"b', '"\\'])
def test_leaf_content_raises_the_json_decode_error(text):
    with pytest.raises(json.JSONDecodeError) as got:
        v3.leaf_content(text)
    with pytest.raises(json.JSONDecodeError) as want:
        json.loads(text)
    assert (got.value.msg, got.value.pos) == (want.value.msg, want.value.pos)


@settings(max_examples=300, deadline=None)
@given(string_fragments)
def test_leaf_content_agrees_with_json_loads_on_generated_literals(fragments):
    text = '"' + "".join(fragments) + '"'
    try:
        expected = json.loads(text)
    except json.JSONDecodeError as e:
        with pytest.raises(json.JSONDecodeError) as got:
            v3.leaf_content(text)
        assert (got.value.msg, got.value.pos) == (e.msg, e.pos)
    else:
        assert v3.leaf_content(text) == expected


def nested_line(depth):
    """An object line whose nesting is depth levels (the root object is level 1)."""
    return '{"a":' + "[" * (depth - 1) + "]" * (depth - 1) + "}"


def test_lines_up_to_the_depth_cap_are_structured_and_deeper_ones_verbatim():
    codec = v3.ShredDeriveJSON()
    lines = [nested_line(v3.MAX_DEPTH), nested_line(v3.MAX_DEPTH + 1), "[" * 100_000 + "]" * 100_000]
    streams, stats = codec.encode_lines(lines, True)
    assert streams["flags"] == b"\x01\x00\x00"
    assert codec.decode(streams) == ("\n".join(lines) + "\n").encode("latin-1")


def test_structured_lines_keep_the_interpreter_recursion_limit():
    import sys

    before = sys.getrecursionlimit()
    codec = v3.ShredDeriveJSON()
    streams, _ = codec.encode_lines([nested_line(5000)], False)
    codec.decode(streams)
    assert sys.getrecursionlimit() == before
