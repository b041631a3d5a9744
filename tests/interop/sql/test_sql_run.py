"""run_sql and _build_where: predicates by column type, open sides, strict bounds on
text columns, the result and the reader's ownership, and the order of failures."""
import math

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import qz7
import qz7_sql
from sql_tables import TYPED
from qz7reader import NotQueryable

BIG = 2**62
INF = math.inf


def where_of(path, statement):
    reader = qz7_sql.RangeReader(path)
    try:
        return qz7_sql._build_where(reader, qz7_sql.compile_sql(statement)[1])
    finally:
        reader.close()


def rows_of(path, statement):
    (rows, _), reader = qz7_sql.run_sql(path, statement)
    reader.close()
    return rows


def after(x):
    return math.nextafter(x, INF)


def before(x):
    return math.nextafter(x, -INF)


@pytest.mark.parametrize("statement, where", [
    # Integer column 0: strict bounds move by one; a side without a bound stays open.
    ("0 > 5", {"0": (6, None)}),
    ("0 < 5", {"0": (None, 4)}),
    ("0 BETWEEN 1 AND 5", {"0": (1, 5)}),
    ("0 >= 5 AND 0 <= 9", {"0": (5, 9)}),
    ("0 >= 5 AND 0 >= 7", {"0": (7, None)}),
    ("0 > -9223372036854775808", {"0": (-9223372036854775807, None)}),
    # A number literal is a number: the reader matches it by value.
    ("0 = 2.5", {"0": ("=", 2.5)}),
    # Conditions on one column admit the rows all of them admit: here none.
    ("0 = 3 AND 0 > 5", {"0": (1, 0)}),
    ("0 > 5 AND 0 = 3", {"0": (1, 0)}),
    ("0 = 7 AND 0 > 5", {"0": ("=", 7)}),
    # A quoted literal is a value of its column's type, as DuckDB casts it.
    ("0 = '3'", {"0": ("=", 3)}),
    ("0 > '2.5'", {"0": (4, None)}),
    ("1 = '4.5'", {"1": ("=", 4.5)}),
    # A fraction on the integer column: a float, the next double inward when strict.
    ("0 > 2.5", {"0": (after(2.5), None)}),
    ("0 <= 2.5", {"0": (None, 2.5)}),
    # Decimal column 1: doubles, a strict bound the next double inward.
    ("1 > 2.5", {"1": (after(2.5), None)}),
    ("1 >= 2.5", {"1": (2.5, None)}),
    ("1 < 3", {"1": (None, before(3.0))}),
    ("1 BETWEEN '1e1' AND 1e400", {"1": (10.0, INF)}),
    # Text column 2: the number each bound spells; a strict bound is the next value inward.
    ("2 >= 10", {"2": (10, None)}),
    ("2 > 10", {"2": (after(10.0), None)}),
    ("2 < 10.5", {"2": (None, before(10.5))}),
    ("2 BETWEEN 1.5 AND 7", {"2": (1.5, 7)}),
    ("2 > 9007199254740991", {"2": (float(2**53), None)}),
    ("2 > 9007199254740992", {"2": (2**53 + 1, None)}),
    ("2 < -9007199254740992", {"2": (None, -(2**53) - 1)}),
    ("2 = 'Z\u00fcrich'", {"2": ("=", "Z\u00c3\u00bcrich")}),
    # One entry per column, under its first reference, in the order of the statement.
    ("2 = 1 AND 0 > 1 AND c0 < 3", {"2": ("=", 1), "0": (2, 2)}),
    ("c1 <= 9 AND 0 > 1 AND 1 > 2.5", {"c1": (after(2.5), 9.0), "0": (2, None)}),
])
def test_conditions_become_the_readers_predicates(typed, statement, where):
    got = where_of(typed, "SELECT * WHERE " + statement)
    assert got == where and list(got) == list(where)


def test_nothing_passes_a_strict_bound_beyond_infinity(typed):
    (lo, _), = where_of(typed, "SELECT * WHERE 2 > 1e400").values()
    assert math.isnan(lo)
    assert rows_of(typed, "SELECT * WHERE 1 > 'inf'") == [] == rows_of(typed, "SELECT * WHERE 1 < '-inf'")


@pytest.mark.parametrize("condition, message", [
    ("0 < 'abc'", "'abc' is not a value of the BIGINT column '0'"),
    ("0 = '9223372036854775808'", "'9223372036854775808' is outside the range of the BIGINT column '0'"),
    ("2 <= -9223372036854775809", "bound '-9223372036854775809' is outside the 64-bit integer range"),
    ("1 BETWEEN 'x' AND 2", "'x' is not a value of the DOUBLE column '1'"),
    ("2 BETWEEN 1.5 AND '7'", "'7' compares as text with the VARCHAR column '2', and ranges here compare numbers: "
                              "compare its text with =, or write the bound without quotes to compare the numbers its "
                              "cells spell"),
    ("2 >= 'abc'", "'abc' is not a number: ranges (>=, <=, >, <, BETWEEN) compare numbers; compare the text of "
                   "column '2' with ="),
    ("2 >= '2024-01-02T16:42:00'", "'2024-01-02T16:42:00' is not a number: ranges (>=, <=, >, <, BETWEEN) compare "
                                   "numbers; compare the text of column '2' with ="),
    ("c2 > 1 AND c2 < 'z'", "'z' is not a number: ranges (>=, <=, >, <, BETWEEN) compare numbers; compare the text "
                            "of column 'c2' with ="),
])
def test_bounds_that_are_not_numbers_of_their_column_fail(typed, tracked, condition, message):
    with pytest.raises(ValueError) as e:
        qz7_sql.run_sql(typed, "SELECT * WHERE " + condition)
    assert str(e.value) == message
    assert tracked[0].scans == 0 and tracked[0]._f.closed


@pytest.mark.parametrize("statement, ids", [
    ("SELECT 0 WHERE 0 > 9", ["10", "11", "12"]),
    ("SELECT 0 WHERE 0 < 2", ["1"]),
    ("SELECT 0 WHERE 1 > 10.5", ["12"]),               # decimals: strict, not the bound itself
    ("SELECT 0 WHERE 1 >= 10.5", ["11", "12"]),
    ("SELECT 0 WHERE 1 < 1.5", ["1"]),
    ("SELECT 0 WHERE 1 = 10.5", ["11"]),
    ("SELECT 0 WHERE 0 > 9.5", ["10", "11", "12"]),    # a fraction on integers
    ("SELECT 0 WHERE 0 < 2.5", ["1", "2"]),
    ("SELECT 0 WHERE 0 = 2.5", []),
    ("SELECT 0 WHERE 2 > 10", ["3", "4", "8"]),         # 10.5, 11, 1e3; not 10 or 10.0
    ("SELECT 0 WHERE 2 >= 10", ["2", "3", "4", "8", "10"]),
    ("SELECT 0 WHERE 2 < 10", ["6", "7", "12"]),        # -3, 9.99, 0
    ("SELECT 0 WHERE 2 BETWEEN 10 AND 10", ["2", "10"]),
    ("SELECT 0 WHERE 2 = '10'", ["2"]),                  # a quoted literal compares the text of text
    ("SELECT 0 WHERE 0 = '3'", ["3"]),                   # ... and the number of numbers
    ("SELECT 0 WHERE 0 = '03'", ["3"]),
    ("SELECT 0 WHERE 0 >= 9223372036854775808", []),
    ("SELECT 0 WHERE 1 = '4.5'", ["5"]),
    ("SELECT 0 WHERE 1 = '4.50'", ["5"]),
    ("SELECT 0 WHERE 1 = 4.50", ["5"]),
    ("SELECT 0 WHERE 0 > 2 AND c0 <= 4 AND 0 BETWEEN 3.5 AND 9", ["4"]),
    ("SELECT 0 WHERE 1 > 8 AND 1 BETWEEN 8.5 AND 20", ["9", "10", "11", "12"]),
    ("SELECT 0 WHERE 1 > 8.5 AND 1 BETWEEN 8.5 AND 20", ["10", "11", "12"]),
    ("SELECT 0 WHERE 2 = 10", ["2", "10"]),              # a number compares by value
    ("SELECT 0 WHERE 2 = 'Z\u00fcrich'", ["5"]),
    ("SELECT 0 WHERE 2 = ''", []),                        # a blank cell is NULL: no condition holds
    ("SELECT 0 WHERE 0 >= 3 AND 0 <= 9 AND 1 < 6", ["3", "4", "5", "6"]),
])
def test_statements_find_the_rows_their_conditions_describe(typed, statement, ids):
    assert [r[0] for r in rows_of(typed, statement)] == ids


def test_one_sided_conditions_find_values_beyond_any_fixed_bound(archive):
    path = archive(b"1,0.5\n4611686018427387905,inf\n-4611686018427387905,-inf\n9223372036854775807,1e308\n")
    assert [r[0] for r in rows_of(path, "SELECT * WHERE 0 >= 0")] == ["1", "4611686018427387905",
                                                                    "9223372036854775807"]
    assert rows_of(path, "SELECT 1 WHERE 1 > 0") == [("0.5",), ("inf",), ("1e308",)]
    assert rows_of(path, "SELECT 1 WHERE 1 <= 0") == [("-inf",)]
    assert rows_of(path, "SELECT 0 WHERE 0 > 9223372036854775806") == [("9223372036854775807",)]


def test_the_result_hands_over_the_open_reader(typed, tracked):
    result = qz7_sql.run_sql(typed, "SELECT 2, c0 WHERE 0 BETWEEN 5 AND 6")
    (rows, stats), reader = result
    assert isinstance(result, tuple) and len(result) == 2
    assert reader is tracked[0] and reader.scans == 1 and not reader._f.closed
    assert rows == [("Z\u00c3\u00bcrich", "5"), ("-3", "6")]
    assert stats["matched"] == 2 and stats["groups_scanned"] == 1 and stats["total_groups"] == 3
    assert stats["file_size"] == reader.file_size and stats["file_bytes_read"] < stats["file_size"]
    assert reader.scan(select=[0])[0][0] == ("1",)  # still usable
    reader.close()


def test_without_conditions_every_group_is_scanned_and_star_selects_every_column(typed):
    (rows, stats), reader = qz7_sql.run_sql(typed, "SELECT *")
    reader.close()
    assert len(rows) == 12 and rows[4] == ("5", "4.5", "Z\u00c3\u00bcrich")
    assert stats["groups_scanned"] == stats["total_groups"] == 3


def test_the_archive_is_opened_before_the_statement_is_compiled(tmp_path, typed, tracked):
    with pytest.raises(FileNotFoundError):
        qz7_sql.run_sql(str(tmp_path / "missing.qz7"), "DROP TABLE x")
    plain = tmp_path / "plain.txt"
    plain.write_bytes(b"not an archive\n")
    with pytest.raises(NotQueryable, match="is not a QZ-7 file$"):
        qz7_sql.run_sql(str(plain), "DROP TABLE x")
    with pytest.raises(ValueError, match="^query must start with SELECT$"):
        qz7_sql.run_sql(typed, "DROP TABLE x")
    assert tracked[-1]._f.closed and tracked[-1].scans == 0


@pytest.mark.parametrize("statement, reference", [
    ("SELECT * WHERE nope = 1", "nope"),             # an equality is typed first too
    ("SELECT * WHERE 0 > 1 AND c9 < 2", "c9"),
    ("SELECT 0, pr\u00e9nom", "pr\u00e9nom"),        # named as written, not as the reader sees it
])
def test_a_missing_column_is_the_readers_key_error_and_the_reader_is_closed(typed, tracked, statement, reference):
    with pytest.raises(KeyError) as e:
        qz7_sql.run_sql(typed, statement)
    assert e.value.args == ("unknown column/field " + repr(reference),)
    reader, = tracked
    assert reader._f.closed
    assert reader.scans == (0 if "WHERE" in statement else 1)


def test_names_and_values_reach_the_reader_as_utf8(archive):
    path = archive("pr\u00e9nom,ville,n\n\u00c9lodie,Z\u00fcrich,1\nJos\u00e9,Gen\u00e8ve,2\n".encode())
    rows = rows_of(path, "SELECT pr\u00e9nom, n WHERE ville = 'Z\u00fcrich'")
    assert [tuple(c.encode("latin-1").decode() for c in r) for r in rows] == [("\u00c9lodie", "1")]
    assert rows_of(path, "SELECT c0 WHERE pr\u00e9nom = 'Jos\u00e9'") == [("Jos\u00c3\u00a9",)]


def test_a_headered_table_compares_its_numeric_text_cells_by_value(archive):
    path = archive(b"item,price\na,9.5\nb,10\nc,10.5\nd,42000.25\ne,n/a\nf,42000\n")
    assert rows_of(path, "SELECT item WHERE price > 10") == [("c",), ("d",), ("f",)]
    assert rows_of(path, "SELECT item WHERE price >= 42000") == [("d",), ("f",)]
    assert rows_of(path, "SELECT item WHERE price < 10 AND price > 1") == [("a",)]


def test_the_same_column_by_name_and_by_index_is_one_entry_of_both_conditions(archive):
    path = archive(b"id,v\n1,a\n2,b\n3,c\n")
    assert where_of(path, "SELECT * WHERE id = 1 AND 0 = 2") == {"id": (1, 0)}
    assert rows_of(path, "SELECT v WHERE id = 1 AND 0 = 2") == []
    assert rows_of(path, "SELECT v WHERE id >= 2 AND c0 < 3") == [("b",)]


@pytest.fixture(scope="module")
def typed_reader(tmp_path_factory):
    src = tmp_path_factory.mktemp("typed") / "t.csv"
    src.write_bytes(TYPED)
    qz7.compress("qcolumnar", str(src), str(src) + ".qz7", preset=0, row_group=4, quiet=True, keep_queryable=True)
    reader = qz7_sql.RangeReader(str(src) + ".qz7")
    yield reader
    reader.close()


@settings(max_examples=200, deadline=None)
@given(column=st.sampled_from(["0", "1", "2"]), op=st.sampled_from(["lo", "hi"]), strict=st.booleans(),
       text=st.one_of(st.text(max_size=8), st.integers().map(str), st.floats().map(repr)))
def test_any_bound_text_gives_a_predicate_or_a_value_error(typed_reader, column, op, strict, text):
    conds = {column: {op: ("num", text), op + "_excl": strict}}
    try:
        where = qz7_sql._build_where(typed_reader, conds)
    except ValueError:
        return
    bound = where[column][0 if op == "lo" else 1]
    assert isinstance(bound, (int, float))
    typed_reader.scan(where=where)


@pytest.fixture(scope="module")
def weather(tmp_path_factory):
    """A Parquet table of doubles and its archive by the Parquet bridge (typed columns,
    row groups of 16), as (parquet path, archive path)."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    import parquet_bridge

    folder = tmp_path_factory.mktemp("weather")
    winds = [4.5, 3.5, 0.0001, -5.0, 4.5000001, 0.0, 7.25, -6.5]
    temps = [20.0, 20.5, -5.0, 19.9, 0.0, 20.0, 31.0, -12.25]
    n = 80
    table = pa.table({"id": pa.array(range(n), pa.int64()),
                      "temperature": pa.array([temps[i % 8] for i in range(n)], pa.float64()),
                      "wind": pa.array([winds[(i * 3) % 8] for i in range(n)], pa.float64())})
    pq.write_table(table, folder / "w.parquet")
    parquet_bridge.to_qz7(str(folder / "w.parquet"), row_group=16)
    return folder / "w.parquet", str(folder / "w.qz7")


@pytest.mark.parametrize("condition", [
    "wind > 4.5", "wind >= 4.5", "wind < 3.5", "wind <= 3.5", "wind < -5", "wind < 0.0001", "wind > -5",
    "wind BETWEEN 0 AND 4.5", "wind = 4.5", "temperature = 20", "temperature > 20", "temperature < 0",
    "temperature = -5", "id > 77", "id < 2.5", "id = 3",
])
def test_typed_columns_of_the_parquet_bridge_answer_like_duckdb(weather, condition):
    import duckdb

    parquet, path = weather
    want = [str(r[0]) for r in duckdb.sql(f"SELECT id FROM '{parquet}' WHERE {condition}").fetchall()]
    column = {"id": "0", "temperature": "1", "wind": "2"}
    statement = "SELECT 0 WHERE " + " ".join(column.get(word, word) for word in condition.split())
    assert [r[0] for r in rows_of(path, statement)] == want and want
