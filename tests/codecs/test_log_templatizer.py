"""Templates of the generic log codec: MARK, SPLIT_RE, templatize and fill.

The character classes are the interpreter's own ("\\s" of re, str.isdigit), so the
reference here is the standard library itself.
"""
import re

import pytest
from hypothesis import given, settings, strategies as st

import codec_log
from codec_log import MARK, SPLIT_RE, fill, templatize

PY_SPLIT = re.compile(r"(\s+)")


def reference_templatize(line):
    template, variables = [], []
    for tok in PY_SPLIT.split(line):
        if tok and not tok.isspace() and any(ch.isdigit() for ch in tok):
            template.append(MARK)
            variables.append(tok)
        else:
            template.append(tok)
    return "".join(template), variables


def reference_fill(template, vars_):
    segs = template.split(MARK)
    res = [segs[0]]
    for v, s in zip(vars_, segs[1:]):
        res += [v, s]
    return "".join(res)


LATIN1 = [chr(c) for c in range(256)]


def test_module_constants_and_docstring():
    assert MARK == "\x00"
    assert SPLIT_RE.pattern == r"(\s+)"
    assert SPLIT_RE.flags & re.ASCII == 0
    assert templatize.__doc__ == "Return (template, [variable tokens]). Variable = token containing a digit."
    assert codec_log.__doc__.splitlines()[0] == (
        "Generic lossless log codec -- auto-templating, no hand-written patterns.")


@pytest.mark.parametrize("ch", LATIN1, ids=lambda c: f"{ord(c):02x}")
def test_every_latin1_character_is_classed_like_the_interpreter(ch):
    for text in (ch, f"a{ch}b", f"1{ch}1", f"{ch}{ch}x", f"x{ch}"):
        assert SPLIT_RE.split(text) == PY_SPLIT.split(text)
        assert templatize(text) == reference_templatize(text)


@pytest.mark.parametrize("line,template,variables", [
    ("", "", []),
    ("  ", "  ", []),
    (" 5", " \x00", ["5"]),
    ("id 42 done", "id \x00 done", ["42"]),
    ("from 10.0.0.1 port 22 ssh2", "from \x00 port \x00 \x00", ["10.0.0.1", "22", "ssh2"]),
    ("GET /a 200\r", "GET /a \x00\r", ["200"]),
    ("x\xb2 y", "\x00 y", ["x\xb2"]),                  # superscript two is a digit
    ("\xbd \xbc\xbe", "\xbd \xbc\xbe", []),            # vulgar fractions are not
    ("1\xa02", "\x00\xa0\x00", ["1", "2"]),            # no-break space separates
    ("took 4242ms user=alice", "took \x00 user=alice", ["4242ms"]),
    ("a\x1c1\x85b", "a\x1c\x00\x85b", ["1"]),          # information separator, next line
])
def test_templatize_cases(line, template, variables):
    assert templatize(line) == (template, variables)
    assert templatize(line=line) == (template, variables)


@pytest.mark.parametrize("template,vars_,expected", [
    ("", ["x"], ""),
    ("plain", ["x", "y"], "plain"),
    ("a\x00b\x00c", ["1"], "a1b"),          # fewer variables: the rest is dropped
    ("a\x00b", ["1", "2"], "a1b"),          # more variables: extras ignored
    ("\x00\x00", ["1", "2"], "12"),
    ("a\x00", [], "a"),
    ("a\x00b", ("t",), "atb"),              # any iterable
])
def test_fill_cases(template, vars_, expected):
    assert fill(template, vars_) == expected
    assert fill(template=template, vars_=vars_) == expected


def test_a_marker_in_static_text_shifts_the_variables():
    template, variables = templatize("x\x00 1")
    assert (template, variables) == ("x\x00 \x00", ["1"])
    assert fill(template, variables) == "x1 "


@pytest.mark.parametrize("call", [
    lambda: templatize(b"a 1"),
    lambda: templatize(5),
    lambda: fill(b"a\x00", ["1"]),
    lambda: fill("a\x00", [1]),
    lambda: fill("a\x00", 5),
    lambda: SPLIT_RE.split(None),
])
def test_non_text_arguments_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_extra_variables_are_not_type_checked():
    assert fill("a\x00", ["1", 2]) == "a1"


@pytest.mark.parametrize("maxsplit", [-1, 0, 1, 2, 5])
@pytest.mark.parametrize("text", ["", " ", "a b  c", " a\t\tb\xa0", "\u2003x\u3000 1"])
def test_split_honours_maxsplit_like_re(text, maxsplit):
    assert SPLIT_RE.split(text, maxsplit) == PY_SPLIT.split(text, maxsplit)


latin1_text = st.text(alphabet=st.sampled_from(LATIN1), max_size=60)
loggy_text = st.text(alphabet=st.sampled_from(list("ab=:.[]-/ 01239\t\r\x0b\x1f\x85\xa0\xb2\xb9\xbd\xe9\x00")), max_size=80)
any_text = st.text(max_size=40)  # Unicode beyond Latin-1 too (em space, Arabic-Indic digits, ...)


@settings(max_examples=300, deadline=None)
@given(st.one_of(latin1_text, loggy_text, any_text))
def test_templatize_and_split_match_the_interpreter_on_generated_lines(line):
    assert SPLIT_RE.split(line) == PY_SPLIT.split(line)
    template, variables = templatize(line)
    assert (template, variables) == reference_templatize(line)
    assert fill(template, variables) == reference_fill(template, variables)
    if MARK not in line:
        assert fill(template, variables) == line


@settings(max_examples=200, deadline=None)
@given(st.one_of(loggy_text, any_text), st.lists(st.one_of(loggy_text, any_text), max_size=5))
def test_fill_matches_the_reference_on_any_counts(template, variables):
    assert fill(template, variables) == reference_fill(template, variables)
