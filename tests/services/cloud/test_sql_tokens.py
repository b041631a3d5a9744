"""The SQL subset's tokens, identifier names and literal values."""
import math
import time

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import qz7_cloud
from qz7_cloud import SqlError


def reference_tokenize(sql):
    """The token loop as written against the module's own compiled pattern."""
    out, i = [], 0
    while i < len(sql):
        if sql[i].isspace():
            i += 1
            continue
        m = qz7_cloud._TOKEN.match(sql, i)
        if not m or m.end() == i:
            raise SqlError(f"unexpected character at {i}: {sql[i]!r}")
        out.append((m.lastgroup, m.group(m.lastgroup)))
        i = m.end()
    return out


def outcome(fn, sql):
    try:
        return fn(sql)
    except SqlError as e:
        return ("error", str(e))


@pytest.mark.parametrize(
    "sql, tokens",
    [
        ("x>=-5", [("ident", "x"), ("op", ">="), ("num", "-5")]),
        ("a-5", [("ident", "a-5")]),
        ("3abc", [("num", "3"), ("ident", "abc")]),
        ("1_000", [("num", "1"), ("ident", "_000")]),
        ("a<>b a!=b", [("ident", "a"), ("op", "<>"), ("ident", "b"), ("ident", "a"), ("op", "!="), ("ident", "b")]),
        ("a=>b", [("ident", "a"), ("op", "="), ("op", ">"), ("ident", "b")]),
        ("a==b", [("ident", "a"), ("op", "="), ("op", "="), ("ident", "b")]),
        ("'a''b'", [("str", "'a''b'")]),
        ("'' ''''", [("str", "''"), ("str", "''''")]),
        ("'multi\nline'", [("str", "'multi\nline'")]),
        ("\u0661\u0662.\u0663", [("num", "\u0661\u0662.\u0663")]),
        ("a\xa0b\u3000c\x1cd", [("ident", "a"), ("ident", "b"), ("ident", "c"), ("ident", "d")]),
        ('"a b" `it\'s` "x\'y"', [("ident", '"a b"'), ("ident", "`it's`"), ("ident", "\"x'y\"")]),
        ("logs/2024-01.csv", [("ident", "logs/2024-01.csv")]),
        ("count(*),", [("ident", "count"), ("punc", "("), ("punc", "*"), ("punc", ")"), ("punc", ",")]),
        ("", []),
        (" \t\n ", []),
    ],
)
def test_tokens(sql, tokens):
    assert qz7_cloud._tokenize(sql) == tokens == reference_tokenize(sql)


@pytest.mark.parametrize(
    "sql, message",
    [
        ("x >= - 5", "unexpected character at 5: '-'"),
        ("1.5.2", "unexpected character at 3: '.'"),
        ("1.", "unexpected character at 1: '.'"),
        (".5", "unexpected character at 0: '.'"),
        ("'a''", "unexpected character at 3: \"'\""),
        ("x = 'open", "unexpected character at 4: \"'\""),
        ('""', "unexpected character at 0: '\"'"),
        ("a;b", "unexpected character at 1: ';'"),
        ("a\\b", "unexpected character at 1: '\\\\'"),
        ("a\0", "unexpected character at 1: '\\x00'"),
        ("é", "unexpected character at 0: 'é'"),
        ("a \u200b", "unexpected character at 2: '\\u200b'"),
        ("!", "unexpected character at 0: '!'"),
    ],
)
def test_refusals(sql, message):
    with pytest.raises(SqlError) as info:
        qz7_cloud._tokenize(sql)
    assert str(info.value) == message == outcome(reference_tokenize, sql)[1]
    assert not isinstance(info.value, ValueError) and issubclass(SqlError, Exception)


ALPHABET = "aZ_09 \t'\"`-.,;()*<>=!/\\é\u0661\u00a0\u3000\n"


@settings(max_examples=400, deadline=None)
@given(st.text(alphabet=ALPHABET, max_size=40))
def test_same_tokens_as_the_pattern(sql):
    assert outcome(qz7_cloud._tokenize, sql) == outcome(reference_tokenize, sql)


def test_long_literals_take_linear_time():
    big = "a" * (1 << 20)
    cases = ["'" + big + "'", "'" + "''" * (1 << 19), "'" + big, "x = '" + "'' a" * 200000, "1" * (1 << 20)]
    for sql in cases:
        t = time.thread_time()  # the work of this thread, whatever else the machine runs
        outcome(qz7_cloud._tokenize, sql)
        assert time.thread_time() - t < 1.0
    assert qz7_cloud._tokenize("'" + big + "'") == [("str", "'" + big + "'")]


def test_unquote_ident():
    assert qz7_cloud._unquote_ident('"a b"') == "a b"
    assert qz7_cloud._unquote_ident("`x`") == "x"
    assert qz7_cloud._unquote_ident("plain") == "plain"
    assert qz7_cloud._unquote_ident("") == ""


@pytest.mark.parametrize(
    "kind, text, value",
    [
        ("str", "'a''b'", "a'b"),
        ("str", "''", ""),
        ("str", "''''", "'"),
        ("str", "'é☃'", "é☃"),
        ("num", "-0.50", -0.5),
        ("num", "007", 7),
        ("num", "-0", 0),
        ("num", "\u0661\u0662", 12),
        ("num", "1" * 4300, int("1" * 4300)),
        ("num", "0.1", 0.1),
        ("num", "9" * 400 + ".5", math.inf),
        ("num", "-" + "9" * 400 + ".5", -math.inf),
    ],
)
def test_literals(kind, text, value):
    got = qz7_cloud._literal(kind, text)
    assert got == value and type(got) is type(value)


def test_minus_zero_with_a_point_is_a_negative_float():
    assert math.copysign(1.0, qz7_cloud._literal("num", "-0.0")) == -1.0


@pytest.mark.parametrize(
    "kind, text, message",
    [
        ("ident", "SELECT", "expected a literal, got 'SELECT'"),
        ("op", ">=", "expected a literal, got '>='"),
        ("punc", "(", "expected a literal, got '('"),
        (None, None, "expected a literal, got None"),
        ("num", "1" * 4301, "number out of range"),
    ],
)
def test_literal_refusals(kind, text, message):
    with pytest.raises(SqlError) as info:
        qz7_cloud._literal(kind, text)
    assert str(info.value) == message
