"""The line splitter and the field-name rule: the documented cuts, the interpreter's
str of every width, and a plain-Python transcription on generated lines."""
import re

import pytest
from hypothesis import given, settings, strategies as st

import codec_qjson as q
import qjson_reference as ref


@pytest.mark.parametrize("line,segments,values", [
    ("", [""], []),
    ("{}", ["{}"], []),
    ('{"a":1}', ['{"a":', "}"], ["1"]),
    ('{"a" \t :"x"}', ['{"a" \t :', "}"], ['"x"']),
    ('{"a"\r:"x"}', ["{", "\r:", "}"], ['"a"', '"x"']),
    ('{"k":"a:[}\\"b"}', ['{"k":', "}"], ['"a:[}\\"b"']),
    ('{"k":"a\\\\"}', ['{"k":', "}"], ['"a\\\\"']),
    ('"a""b"', ["", "", ""], ['"a"', '"b"']),
    ("1e5 -0 -12.5E+3 1.2.3", ["", " ", " ", " ", ""], ["1e5", "-0", "-12.5E+3", "1.2.3"]),
    ("+1", ["+", ""], ["1"]),
    ("- --", ["", " ", ""], ["-", "--"]),
    ("12ab", ["", "ab"], ["12"]),
    ("\xb2", ["", ""], ["\xb2"]),
    ("x\xb9\xb2.5y", ["x", "y"], ["\xb9\xb2.5"]),
    ("\xbc", ["\xbc"], []),
    ("trueish nullable falsey", ["", "ish ", "able ", "y"], ["true", "null", "false"]),
    ("TRUE NaN Infinity tru", ["TRUE NaN Infinity tru"], []),
    ('[[1,{"a":"]"}],"x"]', ["", ""], ['[[1,{"a":"]"}],"x"]']),
    ("[1}2]", ["", "", "]"], ["[1}", "2"]),
    ('{"a":[1,2', ['{"a":', ""], ["[1,2"]),
    ('{"a":"open', ['{"a":', ""], ['"open']),
    ('{"a":"open\\', ['{"a":', ""], ['"open\\']),
    ("user 42 logged in [ok] at -3", ["user ", " logged in ", " at ", ""], ["42", "[ok]", "-3"]),
    ("ä€😀 1", ["ä€😀 ", ""], ["1"]),
    ("€\xb2", ["€", ""], ["\xb2"]),
])
def test_split_line_cuts_as_documented(line, segments, values):
    assert q.split_line(line) == (segments, values)
    assert ref.split_line(line) == (segments, values)


@pytest.mark.parametrize("line,spans", [
    ('"abc', [(0, 5)]),           # open string: n + 1
    ('"ab\\', [(0, 6)]),          # ... ending in a backslash: n + 2
    ('x"a":1', [(5, 6)]),
    ("", []),
])
def test_scan_value_spans_keep_ends_past_the_line(line, spans):
    assert q.scan_value_spans(line) == spans


@pytest.mark.parametrize("s,i,end", [
    ("[1,[2]]x", 0, 7),
    ('["]",1]', 0, 7),
    ("[1", 0, 2),
    ("{]", 0, 2),
    ("x]", 0, 2),          # no opener: depth goes below zero and never back to it
    ("[]", 5, 2),
    ("a[b]", -3, 0),       # negative starts count from the end, as str indexing does
    ('[1]"[', -2, 5),
])
def test_balanced_end(s, i, end):
    assert q._balanced_end(s, i) == end
    if i >= 0:
        assert ref.balanced_end(s, min(i, len(s))) == end


def test_balanced_end_before_the_text_is_an_index_error():
    with pytest.raises(IndexError):
        q._balanced_end("[1]", -4)


@pytest.mark.parametrize("bad", [b"{}", None, 5])
def test_split_line_takes_str_only(bad):
    with pytest.raises(TypeError):
        q.split_line(bad)


LINE_ALPHABET = st.sampled_from(list('{}[]":,\\ \t\r-+.eE0123456789truefalsn\xb2\xb3\xb9\xbc\xa0\x85Ä€😀'))


@settings(max_examples=300, deadline=None)
@given(st.text(LINE_ALPHABET, max_size=40))
def test_split_line_matches_the_transcription(line):
    segments, values = q.split_line(line)
    assert (segments, values) == ref.split_line(line)
    assert q.scan_value_spans(line) == ref.scan_value_spans(line)
    assert "".join(s + v for s, v in zip(segments, values + [""])) == line


def test_key_re_is_the_compiled_rule():
    assert isinstance(q._KEY_RE, re.Pattern)
    assert q._KEY_RE.pattern == ref.KEY_RE.pattern


def encoded(segments):
    """The streams of a template whose value columns follow the given segments."""
    import os
    import tempfile
    line = "".join(seg + "1" for seg in segments)
    with tempfile.NamedTemporaryFile("wb", suffix=".ndjson", delete=False) as f:
        f.write(line.encode("latin-1"))
    try:
        streams, _, _ = q.QueryableJSON().encode(f.name)
    finally:
        os.unlink(f.name)
    return streams


def names(segments):
    """Field names (the keys the paths stream holds) of such a template."""
    return q.QueryableJSON._parse_paths(encoded(segments)["paths"])


@pytest.mark.parametrize("segment,name", [
    ('{"a":', "a"),
    ('{"a":{"b":', "b"),
    ('{"a" \t: \x1c\x85\xa0', "a"),
    ('{"":', ""),
    ('{"x\\"y":', 'x\\"y'),
    ('{"\\u00e9":', "\\u00e9"),
    ("plain ", "[0]"),
    ('{"a": x', "[0]"),
])
def test_field_name_rule(segment, name):
    assert ref.field_name(segment, 0) == name
    assert names([segment]) == [name]


SPACE = st.text(st.sampled_from(list(" \t\x0b\x1c\x1f\x85\xa0")), max_size=2)
KEY = st.builds(lambda k, a, b: '"' + k + '"' + a + ":" + b, st.text(st.sampled_from(list('ab\\"')), max_size=4),
                SPACE, SPACE)
SEGMENT = st.lists(st.one_of(KEY, st.sampled_from(list('"\\: \t\x0b\x1c\x85\xa0a{,'))), max_size=6).map("".join)


@settings(max_examples=300, deadline=None)
@given(SEGMENT)
def test_field_name_matches_the_regular_expression(segment):
    # A segment of a real template holds no digits, so the line of one value per
    # segment cuts back into exactly these segments when the splitter agrees.
    line_segments, values = ref.split_line(segment + "1")
    if line_segments != [segment, ""]:
        return
    assert names([segment]) == [ref.field_name(segment, 0)]


@settings(max_examples=120, deadline=None)
@given(st.lists(SEGMENT, min_size=1, max_size=4))
def test_field_paths_match_the_reference(segments):
    # As above: only templates that the splitter cuts back into these segments.
    if ref.split_line("".join(seg + "1" for seg in segments))[0] != [*segments, ""]:
        return
    streams = encoded(segments)
    assert q.QueryableJSON().field_names(streams) == ref.field_paths(segments, len(segments))
