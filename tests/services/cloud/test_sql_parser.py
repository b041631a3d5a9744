"""parse_sql: statements of the subset and the refusals of everything else."""
import pytest

import qz7_cloud
from qz7_cloud import SqlError, parse_sql


@pytest.mark.parametrize(
    "sql, parsed",
    [
        (
            "select a, b from logs/app.csv where level = 'ERROR' and ts between 100 and 200 limit 10;",
            ("logs/app.csv", ["a", "b"], [("level", "=", "ERROR"), ("ts", ">=", 100), ("ts", "<=", 200)], 10),
        ),
        ("SELECT * FROM t", ("t", None, [], None)),
        ("SELECT * FROM t;;", ("t", None, [], None)),
        ("  SELECT * FROM t ;", ("t", None, [], None)),
        ('SELECT `a b`, "Col" FROM "my file.csv" LIMIT 1', ("my file.csv", ["a b", "Col"], [], 1)),
        ("SELECT from FROM where", ("where", ["from"], [], None)),
        ("SELECT a, a FROM t", ("t", ["a", "a"], [], None)),
        ("SELECT * FROM t WHERE x > -1.5 AND x < 2", ("t", None, [("x", ">", -1.5), ("x", "<", 2)], None)),
        ("SELECT * FROM t WHERE x = 'it''s'", ("t", None, [("x", "=", "it's")], None)),
        ("SELECT * FROM t WHERE x = ''", ("t", None, [("x", "=", "")], None)),
        ("SELECT * FROM t WHERE a > 1 AND a > 2", ("t", None, [("a", ">", 1), ("a", ">", 2)], None)),
        ("SELECT * FROM t WHERE x between 1 And 2", ("t", None, [("x", ">=", 1), ("x", "<=", 2)], None)),
        ("SELECT * FROM t WHERE x>-5", ("t", None, [("x", ">", -5)], None)),
        ("SELECT * FROM t WHERE a-5 <= 3", ("t", None, [("a-5", "<=", 3)], None)),
        ("SELECT * FROM t LIMIT 0", ("t", None, [], 0)),
        ("SELECT * FROM t LIMIT -3", ("t", None, [], -3)),
        ("SELECT * FROM t LIMIT 007", ("t", None, [], 7)),
        ("SELECT * FROM t LIMIT 99999999999999999999999", ("t", None, [], 2**63 - 1)),
        ("SELECT * FROM t LIMIT -99999999999999999999999", ("t", None, [], -(2**63))),
        ("sElEcT * fRoM t wHeRe \"where\" = 1", ("t", None, [("where", "=", 1)], None)),
    ],
)
def test_statements(sql, parsed):
    got = parse_sql(sql)
    assert got == parsed
    assert [type(c[2]) for c in got[2]] == [type(c[2]) for c in parsed[2]]


@pytest.mark.parametrize(
    "sql, message",
    [
        ("", "query must start with SELECT"),
        (";", "query must start with SELECT"),
        ("DELETE FROM t", "query must start with SELECT"),
        ('"SELECT" * FROM t', "query must start with SELECT"),
        ("`select` * FROM t", "query must start with SELECT"),
        ("SELECT a, FROM t", "expected FROM"),
        ("SELECT a b FROM t", "expected FROM"),
        ("SELECT count(*) FROM t", "'count' is a function: functions and aggregates are not supported; the SELECT "
                                   "list takes * or column names"),
        ("select max(temp_max) from t.csv", "'max' is a function: functions and aggregates are not supported; the "
                                            "SELECT list takes * or column names"),
        ("SELECT a, `sum` (b) FROM t", "'sum' is a function: functions and aggregates are not supported; the SELECT "
                                       "list takes * or column names"),
        ("SELECT * FROM t WHERE lower(city) = 'oslo'", "'lower' is a function: functions and aggregates are not "
                                                       "supported; WHERE compares a column name with a literal"),
        ("SELECT *, a FROM t", "expected FROM"),
        ("SELECT 1 FROM t", "expected a column name in the SELECT list"),
        ("SELECT", "expected a column name in the SELECT list"),
        ("SELECT * FROM", "expected an object name after FROM"),
        ("SELECT * FROM 'x'", "expected an object name after FROM"),
        ("SELECT * FROM t ; ;", "unexpected character at 16: ';'"),
        ("SELECT * FROM t; DROP", "unexpected character at 15: ';'"),
        ("SELECT * FROM t WHERE a = 1 && b = 2", "unexpected character at 28: '&'"),
        ('SELECT * FROM t WHERE x = "y"', "expected a literal, got '\"y\"'"),
        ("SELECT * FROM t WHERE x != 1", "the <> / != operator is not supported in v1"),
        ("SELECT * FROM t WHERE x <>", "the <> / != operator is not supported in v1"),
        ("SELECT * FROM t WHERE x = 1 OR y = 2", "unexpected trailing tokens near 'OR'"),
        ("SELECT * FROM t LIMIT 5 OFFSET 2", "unexpected trailing tokens near 'OFFSET'"),
        ("SELECT * FROM t LIMIT 5 LIMIT 6", "unexpected trailing tokens near 'LIMIT'"),
        ("SELECT * FROM t ORDER BY a", "unexpected trailing tokens near 'ORDER'"),
        ("SELECT * FROM t WHERE (x = 1)", "expected a column name in WHERE"),
        ("SELECT * FROM t WHERE x", "expected an operator after 'x'"),
        ("SELECT * FROM t WHERE \"it's\" LIKE 'a'", "expected an operator after \"it's\""),
        ("SELECT * FROM t WHERE x =", "expected a literal, got None"),
        ("SELECT * FROM t WHERE x = 1 AND", "expected a column name in WHERE"),
        ("SELECT * FROM t WHERE x BETWEEN 1 OR 2", "BETWEEN requires AND"),
        ("SELECT * FROM t WHERE x BETWEEN y AND 2", "expected a literal, got 'y'"),
        ("SELECT * FROM t LIMIT 2.0", "LIMIT requires an integer"),
        ("SELECT * FROM t LIMIT '5'", "LIMIT requires an integer"),
        ("SELECT * FROM t LIMIT", "LIMIT requires an integer"),
        ("SELECT * FROM t WHERE x = " + "1" * 4301, "number out of range"),
    ],
)
def test_refusals(sql, message):
    with pytest.raises(SqlError) as info:
        parse_sql(sql)
    assert str(info.value) == message


def test_any_text_parses_or_is_refused_in_linear_time():
    import time

    for sql in [
        "SELECT * FROM t WHERE a = '" + "x" * (1 << 20) + "'",
        "SELECT * FROM t WHERE a = '" + "''" * (1 << 19),
        "SELECT " + "a, " * 200000 + "b FROM t",
        "SELECT * FROM t WHERE " + "a = 1 AND " * 100000 + "b = 2",
        "SELECT * FROM t LIMIT " + "9" * (1 << 20),
    ]:
        t = time.thread_time()  # the work of this thread, whatever else the machine runs
        try:
            parse_sql(sql)
        except SqlError:
            pass
        assert time.thread_time() - t < 2.0
