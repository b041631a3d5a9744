"""The statement compiler: tokens with the interpreter's Unicode classes, literals,
the projection, the condition records and the error texts."""
import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import qz7_sql


def num(t):
    return ("num", t)


@pytest.mark.parametrize("statement, select, conds", [
    ("select * where x between 1 and 5", None, {"x": {"lo": num("1"), "hi": num("5")}}),
    ("SELECT a,b WHERE x >= 5", ["a", "b"], {"x": {"lo": num("5"), "lo_excl": False}}),
    ("SELECT a b", ["a", "b"], {}),
    ("SELECT a,,b", ["a", "b"], {}),
    ("SELECT", [], {}),
    ("SELECT WHERE x = 1", [], {"x": {"eq": num("1")}}),
    # Nothing is read between the star and WHERE: anything else ends the statement.
    ("SELECT *, a WHERE x = 1", None, {}),
    ("SELECT * FROM t WHERE x = 1", None, {}),
    ("SELECT a FROM t", ["a", "FROM", "t"], {}),
    ("SELECT * WHERE x = 'a b'", None, {"x": {"eq": ("str", "a b")}}),
    ('SELECT * WHERE x = "it\'s"', None, {"x": {"eq": ("str", "it's")}}),
    ("SELECT * WHERE x = abc", None, {"x": {"eq": num("abc")}}),
    ("SELECT * WHERE x = -2.5", None, {"x": {"eq": num("-2.5")}}),
    ("SELECT * WHERE x = 1e5", None, {"x": {"eq": num("1")}}),
    ("SELECT * WHERE x = 1 OR y = 2", None, {"x": {"eq": num("1")}}),
    ("SELECT * WHERE", None, {}),
    ("SELECT * WHERE x = 1 AND", None, {"x": {"eq": num("1")}}),
    ("SELECT * WHERE x < 9 AND x > 1  \t\n", None, {"x": {"hi": num("9"), "hi_excl": True,
                                                          "lo": num("1"), "lo_excl": True}}),
    # One record per reference: each condition writes only its own keys.
    ("SELECT * WHERE x >= 5 AND x >= 7", None, {"x": {"lo": num("7"), "lo_excl": False}}),
    ("SELECT * WHERE x > 1 AND x BETWEEN 3 AND 5", None,
     {"x": {"lo": num("3"), "lo_excl": True, "hi": num("5")}}),
    ("SELECT * WHERE price = 3 AND 0 > 2 AND price <= 4", None,
     {"price": {"eq": num("3"), "hi": num("4"), "hi_excl": False}, "0": {"lo": num("2"), "lo_excl": True}}),
    ("SELECT t.price, c2 WHERE t.price > 1", ["t.price", "c2"], {"t.price": {"lo": num("1"), "lo_excl": True}}),
    # Keywords in any case.
    ("Select x wHeRe y BeTwEeN 1 aNd 2", ["x"], {"y": {"lo": num("1"), "hi": num("2")}}),
])
def test_statements_compile_to_projection_and_condition_records(statement, select, conds):
    got = qz7_sql.compile_sql(statement)
    assert got == (select, conds)
    assert list(got[1]) == list(conds)


@pytest.mark.parametrize("statement, kind, message", [
    ("", ValueError, "query must start with SELECT"),
    ("   ", ValueError, "query must start with SELECT"),
    ("FROM t SELECT a", ValueError, "query must start with SELECT"),
    ("SELECT * WHERE x != 3", ValueError, "parse error near ' != 3'"),
    # At most 24 characters, from the blank before the offending one.
    ("SELECT * WHERE a = 1 ; DROP TABLE users; DELETE FROM x", ValueError,
     "parse error near ' ; DROP TABLE users; DEL'"),
    ("SELECT * WHERE x = 'abc", ValueError, "parse error near \" 'abc\""),
    ("SELECT * WHERE x = 5.", ValueError, "parse error near '.'"),
    ("SELECT * WHERE x = (1)", ValueError, "parse error near ' (1)'"),
    ("SELECT * WHERE x = 'a\tb", ValueError, "parse error near \" 'a\\tb\""),
    ("SELECT * WHERE x LIKE 5", ValueError, "unsupported operator 'LIKE'"),
    ("SELECT * WHERE x stra\u00dfe 5", ValueError, "unsupported operator 'STRASSE'"),
    ("SELECT * WHERE x BETWEEN 1 5", ValueError, "BETWEEN expects AND"),
    ("SELECT * WHERE x", IndexError, "list index out of range"),
    ("SELECT * WHERE x >", IndexError, "list index out of range"),
    ("SELECT * WHERE x BETWEEN 1", IndexError, "list index out of range"),
    ("SELECT * WHERE x BETWEEN 1 AND", IndexError, "list index out of range"),
])
def test_bad_statements_fail_with_their_texts(statement, kind, message):
    with pytest.raises(kind) as e:
        qz7_sql.compile_sql(statement)
    assert type(e.value) is kind and str(e.value) == message


@pytest.mark.parametrize("statement, tokens", [
    # White space is str.isspace: the separators U+001C..U+001F, U+0085, U+00A0, U+3000.
    ("SELECT\x1ca\x1f,\x85b\xa0WHERE\u3000c>=1", ["SELECT", "a", ",", "b", "WHERE", "c", ">=", "1"]),
    # Word characters after the first ASCII letter are any letters and digits; digits
    # are any decimal digits.
    ("x\u00e9\u0661.y = \u0661\u0662.5", ["x\u00e9\u0661.y", "=", "\u0661\u0662.5"]),
    ("a<=b<c>d", ["a", "<=", "b", "<", "c", ">", "d"]),
    ("''\"\"-7", ["''", '""', "-7"]),
])
def test_tokens_follow_the_interpreters_unicode_classes(statement, tokens):
    assert qz7_sql._tokenize(statement) == tokens


@pytest.mark.parametrize("statement, snippet", [
    ("SELECT \u00e9t\u00e9", " \u00e9t\u00e9"),         # a word starts with an ASCII letter or "_"
    ("SELECT a\u200b", "\u200b"),                      # U+200B is not white space
    ("SELECT " + "\u00e9" * 30, " " + "\u00e9" * 23),   # 24 characters, not bytes
])
def test_characters_no_token_takes_fail_in_the_tokenizer(statement, snippet):
    with pytest.raises(ValueError, match="^parse error near ") as e:
        qz7_sql._tokenize(statement)
    assert str(e.value) == "parse error near " + repr(snippet)


def test_token_pattern_and_keywords():
    assert qz7_sql._TOK.pattern == r"""\s*(>=|<=|=|>|<|,|\*|'[^']*'|"[^"]*"|[A-Za-z_][\w.]*|-?\d+(?:\.\d+)?)"""
    assert qz7_sql._TOK.flags == re.UNICODE
    assert qz7_sql._KW == {"SELECT", "WHERE", "AND", "BETWEEN"}


@pytest.mark.parametrize("token, literal", [
    ("'a b'", ("str", "a b")), ('"x"', ("str", "x")), ("''", ("str", "")), ("'", ("str", "")),
    ("12", ("num", "12")), ("abc", ("num", "abc")), ("", ("num", "")),
])
def test_literals(token, literal):
    assert qz7_sql._litval(token) == literal


PIECES = ["SELECT", "select", "WHERE", "AND", "BETWEEN", "*", ",", "=", ">=", "<", "'", '"', "x", "0", "-1.5",
          " ", "\x1c", "\u3000", "\u00e9", "\u0661", "(", ";", "9" * 25, "e5", "."]


@settings(max_examples=300, deadline=None)
@given(st.lists(st.one_of(st.sampled_from(PIECES), st.text(max_size=3)), max_size=14))
def test_no_statement_breaks_the_compiler(pieces):
    statement = "".join(pieces)
    try:
        select, conds = qz7_sql.compile_sql(statement)
    except (ValueError, IndexError):
        return
    assert select is None or all(isinstance(c, str) for c in select)
    for rec in conds.values():
        assert set(rec) <= {"lo", "hi", "lo_excl", "hi_excl", "eq"}
