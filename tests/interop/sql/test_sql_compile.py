"""The statement compiler: tokens with the interpreter's Unicode classes, literals,
the projection, the condition records and the error texts."""
import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import qz7_sql


def num(t):
    return ("num", t)


EMPTY = {"lo": ("num", "1"), "hi": ("num", "0")}


@pytest.mark.parametrize("statement, select, conds", [
    ("select * where x between 1 and 5", None, {"x": {"lo": num("1"), "hi": num("5")}}),
    ("SELECT a,b WHERE x >= 5", ["a", "b"], {"x": {"lo": num("5"), "lo_excl": False}}),
    # The archive is the table: FROM names it under any name.
    ("SELECT * FROM t WHERE x = 1", None, {"x": {"eq": num("1")}}),
    ("SELECT a FROM t", ["a"], {}),
    ("SELECT a FROM 'weather.csv'", ["a"], {}),
    # Double quotes name columns (and tables); a doubled quote stands for one.
    ('SELECT "MPAA Rating", b FROM "my table" WHERE "MPAA Rating" = \'PG\'', ["MPAA Rating", "b"],
     {"MPAA Rating": {"eq": ("str", "PG")}}),
    ('SELECT "say ""hi"""', ['say "hi"'], {}),
    ("SELECT * WHERE x = 'a b'", None, {"x": {"eq": ("str", "a b")}}),
    ("SELECT * WHERE x = 'it''s'", None, {"x": {"eq": ("str", "it's")}}),
    ("SELECT * WHERE x = -2.5", None, {"x": {"eq": num("-2.5")}}),
    ("SELECT * WHERE x = 1e5 AND y < -2.5E-3", None, {"x": {"eq": num("1e5")},
                                                       "y": {"hi": num("-2.5E-3"), "hi_excl": True}}),
    ("SELECT * WHERE x < 9 AND x > 1  \t\n", None, {"x": {"hi": num("9"), "hi_excl": True,
                                                          "lo": num("1"), "lo_excl": True}}),
    # Conditions on one column admit the rows all of them admit.
    ("SELECT * WHERE x >= 5 AND x >= 7", None, {"x": {"lo": num("7"), "lo_excl": False}}),
    ("SELECT * WHERE x >= 7 AND x >= 5", None, {"x": {"lo": num("7"), "lo_excl": False}}),
    ("SELECT * WHERE x >= 5 AND x > 5", None, {"x": {"lo": num("5"), "lo_excl": True}}),
    ("SELECT * WHERE x > 1 AND x BETWEEN 3 AND 5", None, {"x": {"lo": num("3"), "hi": num("5")}}),
    ("SELECT * WHERE x > 35 AND x BETWEEN 35.6 AND 40", None, {"x": {"lo": num("35.6"), "hi": num("40")}}),
    ("SELECT * WHERE x BETWEEN 35.6 AND 40 AND x > 35", None, {"x": {"lo": num("35.6"), "hi": num("40")}}),
    ("SELECT * WHERE x < 1e3 AND x <= 999.5", None, {"x": {"hi": num("999.5"), "hi_excl": False}}),
    ("SELECT * WHERE price = 3 AND 0 > 2 AND price <= 4", None,
     {"price": {"eq": num("3")}, "0": {"lo": num("2"), "lo_excl": True}}),
    ("SELECT * WHERE x = 3 AND x > 5", None, {"x": EMPTY}),
    ("SELECT * WHERE x > 5 AND x = 3", None, {"x": EMPTY}),
    ("SELECT * WHERE x = 3 AND x = 3.0", None, {"x": {"eq": num("3")}}),
    ("SELECT * WHERE x = 3 AND x = 4", None, {"x": EMPTY}),
    ("SELECT * WHERE x = 'a' AND x = 'b'", None, {"x": EMPTY}),
    ("SELECT * WHERE x = 7 AND x = '007'", None, {"x": {"eq": ("str", "007")}}),
    ("SELECT * WHERE x = 'abc' AND x > 5", None, {"x": EMPTY}),
    ("SELECT * WHERE x = 3 AND x > 5 AND x < 9", None, {"x": EMPTY}),
    ("SELECT t.price, c2 WHERE t.price > 1", ["t.price", "c2"], {"t.price": {"lo": num("1"), "lo_excl": True}}),
    # Keywords in any case.
    ("Select x wHeRe y BeTwEeN 1 aNd 2", ["x"], {"y": {"lo": num("1"), "hi": num("2")}}),
])
def test_statements_compile_to_projection_and_condition_records(statement, select, conds):
    got = qz7_sql.compile_sql(statement)
    assert got == (select, conds)
    assert list(got[1]) == list(conds)


@pytest.mark.parametrize("statement, message", [
    ("", "query must start with SELECT"),
    ("   ", "query must start with SELECT"),
    ("FROM t SELECT a", "query must start with SELECT"),
    # At most 24 characters, from the blank before the offending one.
    ("SELECT * WHERE a = 1 ; DROP TABLE users; DELETE FROM x", "parse error near ' ; DROP TABLE users; DEL'"),
    ("SELECT * WHERE x = 'abc", "parse error near \" 'abc\""),
    ("SELECT * WHERE x = 5.", "parse error near '.'"),
    ("SELECT * WHERE x = (1)", "parse error near ' (1)'"),
    ("SELECT * WHERE x = 'a\tb", "parse error near \" 'a\\tb\""),
    ("SELECT * WHERE x LIKE 5", "unsupported operator 'LIKE'"),
    ("SELECT * WHERE x stra\u00dfe 5", "unsupported operator 'STRASSE'"),
    ("SELECT * WHERE x <> 3", "unsupported operator '<>'"),
    ("SELECT * WHERE x != 3", "unsupported operator '!='"),
    ("SELECT * WHERE x BETWEEN 1 5", "BETWEEN expects AND"),
    # A statement that ends early names the last token.
    ("SELECT", "incomplete statement after 'SELECT'"),
    ("SELECT a,", "incomplete statement after ','"),
    ("SELECT * FROM", "incomplete statement after 'FROM'"),
    ("SELECT * WHERE", "incomplete condition after 'WHERE'"),
    ("SELECT * WHERE x", "incomplete condition after 'x'"),
    ("SELECT * WHERE c0 >", "incomplete condition after '>'"),
    ("SELECT * WHERE x BETWEEN 1", "incomplete condition after '1'"),
    ("SELECT * WHERE x BETWEEN 1 AND", "incomplete condition after 'AND'"),
    ("SELECT * WHERE x = 1 AND", "incomplete condition after 'AND'"),
    # Every other token out of place is refused by name.
    ("SELECT * WHERE x = 1 OR y = 2", "unexpected 'OR': expected AND or the end of the statement"),
    ("SELECT * WHERE x = 1 LIMIT 5", "unexpected 'LIMIT': expected AND or the end of the statement"),
    ("SELECT * FROM t ORDER BY x", "unexpected 'ORDER': expected WHERE or the end of the statement"),
    ("SELECT * WHERE x = 1e5e", "unexpected 'e': expected AND or the end of the statement"),
    ("SELECT a b", "unexpected 'b': expected ',', FROM, WHERE or the end of the statement"),
    ("SELECT *, a WHERE x = 1", "unexpected ',': expected FROM, WHERE or the end of the statement"),
    ("SELECT a,,b", "unexpected ',': expected a column"),
    ("SELECT WHERE x = 1", "unexpected 'WHERE': expected a column"),
    ("SELECT * WHERE 'x' = 1", "unexpected \"'x'\": expected a column"),
    ("SELECT * FROM 5", "unexpected '5': expected a table name"),
    ("SELECT * WHERE x = abc", "unexpected 'abc': expected a number or a text in single quotes"),
    ('SELECT * WHERE x = "abc"', "unexpected '\"abc\"': expected a number or a text in single quotes"),
    # Conditions on one column that must be ordered to merge: the reason qz7 sql gives.
    ("SELECT * WHERE x > 'a' AND x > 5",
     "'a' is not a number: ranges (>=, <=, >, <, BETWEEN) compare numbers; compare the text of column 'x' with ="),
    ("SELECT * WHERE x = 3 AND x <= 'b'",
     "'b' is not a number: ranges (>=, <=, >, <, BETWEEN) compare numbers; compare the text of column 'x' with ="),
])
def test_statements_outside_the_grammar_are_refused_with_their_texts(statement, message):
    with pytest.raises(ValueError) as e:
        qz7_sql.compile_sql(statement)
    assert type(e.value) is ValueError and str(e.value) == message


@pytest.mark.parametrize("statement, tokens", [
    # White space is str.isspace: the separators U+001C..U+001F, U+0085, U+00A0, U+3000.
    ("SELECT\x1ca\x1f,\x85b\xa0WHERE\u3000c>=1", ["SELECT", "a", ",", "b", "WHERE", "c", ">=", "1"]),
    # Word characters after the first ASCII letter are any letters and digits; digits
    # are any decimal digits.
    ("x\u00e9\u0661.y = \u0661\u0662.5", ["x\u00e9\u0661.y", "=", "\u0661\u0662.5"]),
    ("a<=b<c>d", ["a", "<=", "b", "<", "c", ">", "d"]),
    ("a<>b!=c 1e5 2.5E-3 'it''s'", ["a", "<>", "b", "!=", "c", "1e5", "2.5E-3", "'it''s'"]),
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
    assert qz7_sql._TOK.pattern == (r"""\s*(>=|<=|<>|!=|=|>|<|,|\*|'(?:[^']|'')*'|"(?:[^"]|"")*"|[A-Za-z_][\w.]*|"""
                                    r"""-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?)""")
    assert qz7_sql._TOK.flags == re.UNICODE
    assert qz7_sql._KW == {"SELECT", "FROM", "WHERE", "AND", "BETWEEN"}


@pytest.mark.parametrize("token, literal", [
    ("'a b'", ("str", "a b")), ('"x"', ("str", "x")), ("''", ("str", "")), ("'", ("str", "")),
    ("'it''s'", ("str", "it's")), ('"a""b"', ("str", 'a"b')), ("1e5", ("num", "1e5")),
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
    except ValueError:
        return
    assert select is None or all(isinstance(c, str) for c in select)
    for rec in conds.values():
        assert set(rec) <= {"lo", "hi", "lo_excl", "hi_excl", "eq"}
