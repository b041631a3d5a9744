"""Timestamps, dates, booleans and integers past 64 bits leave every export as DuckDB's
read_csv types the same file (TIMESTAMP, DATE, BOOLEAN, HUGEINT), and qz7 sql compares
such a column as DuckDB does or refuses the comparison with a reason. DuckDB runs on
the CSV inside the test as the oracle."""
from __future__ import annotations

import decimal
import subprocess
import sys

import duckdb
import pyarrow as pa
import pytest

import parquet_bridge
import qz7_arrow
import qz7_duckdb

EVENTS = (
    b"id,ts,day,ok,card,note,flag\n"
    b"1,2024-01-05T07:37:00,2024-01-05,true,99999999999999999999,a,yes\n"
    b"2,2024-01-05 07:37:00.25,2024-1-6,False,9223372036854775808,b,F\n"
    b"3,,,,,c,\n"
    b"4,2024-01-05 08:00,2024-02-29,true,-9223372036854775809,d,t\n"
    b'5,"2024-01-06 00:00:00",2024-03-01,"false",12,e,"NO"\n'
    b"6,2023-12-31 23:59:59.1234567,2024-12-31,true,1,f,Yes\n"
)
# The calendar's edges: year 1, before 1970, leap days of 1600 and 2000, a fraction cut
# (not rounded) past microseconds.
CALENDAR = (
    b"d,ts\n0001-01-01,0001-01-01 00:00:00\n1969-12-31,1969-12-31 23:59:59.999999\n"
    b"1900-02-28,1900-03-01T00:00\n2000-02-29,2000-02-29 12:00:00.000001\n"
    b"9999-12-31,9999-12-31 23:59:59.9999999\n1600-03-01,1600-02-29 01:02:03.04\n"
)
# Columns kept text: DuckDB's VARCHAR, its zoned timestamps, and its integers past 38
# digits (BIGNUM, which it hands over as their digits).
TEXTS = (
    b"id,mixed,zoned,no_such_day,tenbool,wide\n"
    b"1,2024-01-05,2024-01-05 07:37:00+02,2024-02-30,1,999999999999999999999999999999999999999\n"
    b"2,2024-01-05 07:37:00,2024-01-05 07:37:00Z,2024-01-01,0,1\n"
)
ARROW_TYPES = {"BIGINT": pa.int64(), "DOUBLE": pa.float64(), "TIMESTAMP": pa.timestamp("us"),
               "DATE": pa.date32(), "BOOLEAN": pa.bool_(), "HUGEINT": pa.decimal128(38, 0)}


def normal(value):
    """A value as both sides compare it: HUGEINT and decimal128 as the integer they hold."""
    return int(value) if isinstance(value, decimal.Decimal) else value


def rows_of(relation):
    return [tuple(normal(v) for v in row) for row in relation.fetchall()]


def kept(t, rows):
    """The rows without the zoned timestamp columns, which leave as their text."""
    keep = [i for i, d in enumerate(t["types"]) if d != "TIMESTAMP WITH TIME ZONE"]
    return [tuple(row[i] for i in keep) for row in rows]


@pytest.fixture(scope="module")
def tables(tmp_path_factory, oracle_table):
    folder = tmp_path_factory.mktemp("typed")
    return {name: oracle_table(folder, f"{name}.csv", data, rows_of)
            for name, data in {"events": EVENTS, "texts": TEXTS, "calendar": CALENDAR}.items()}


def test_the_fixture_holds_what_duckdb_types(tables):
    # The oracle itself: the events table has every typed column, the texts table none
    # that the exports type.
    assert tables["events"]["types"] == ["BIGINT", "TIMESTAMP", "DATE", "BOOLEAN", "HUGEINT", "VARCHAR",
                                         "BOOLEAN"]
    assert set(tables["texts"]["types"]) == {"BIGINT", "VARCHAR", "TIMESTAMP WITH TIME ZONE", "BIGNUM"}
    assert tables["calendar"]["types"] == ["DATE", "TIMESTAMP"]


@pytest.mark.parametrize("name", ["events", "texts", "calendar"])
def test_every_export_carries_the_types_and_values_duckdb_reads(tables, name):
    t = tables[name]
    want = [ARROW_TYPES.get(d, pa.string()) for d in t["types"]]
    arrow = qz7_arrow.to_arrow(t["archive"], names=t["names"])
    assert arrow.schema.types == want
    assert kept(t, [tuple(normal(v) for v in r.values()) for r in arrow.to_pylist()]) == kept(t, t["rows"])
    # A filter never changes a column's type.
    assert qz7_arrow.to_arrow(t["archive"], where={0: (2, 3)}).schema.types == want
    # Parquet bridge, DuckDB registration, pandas and Polars follow the Arrow table.
    assert parquet_bridge.from_qz7(t["archive"], as_table=True).equals(arrow)
    con = duckdb.connect()
    qz7_duckdb.attach_qz7(con, "archive", t["archive"], names=t["names"])
    assert kept(t, rows_of(con.sql("SELECT * FROM archive"))) == kept(t, t["rows"])
    frame = qz7_arrow.to_pandas(t["archive"], names=t["names"])
    assert [str(frame[c].dtype) for c in t["names"]] == [str(arrow.column(c).to_pandas().dtype) for c in t["names"]]
    polars = qz7_arrow.to_polars(t["archive"], names=t["names"])
    assert polars.to_arrow().schema.types == [pa.large_string() if ty == pa.string() else ty for ty in want]


@pytest.mark.parametrize("where", [
    "ts = '2024-01-05 07:37:00'",
    "ts > '2024-01-05 07:37:00'",
    "ts <= '2024-01-05 08:00:00'",
    "ts BETWEEN '2024-01-05' AND '2024-01-06'",
    "day = '2024-01-06'",
    "day >= '2024-02-29'",
    "ok = true",
    "ok <> false",
    "card = 99999999999999999999",
    "card > 9223372036854775807",
    "card < 0",
])
def test_exported_columns_answer_comparisons_as_duckdb_does(tables, where):
    t = tables["events"]
    sql = f"SELECT id FROM {{}} WHERE {where} ORDER BY id"
    con = duckdb.connect()
    con.register("exported", qz7_arrow.to_arrow(t["archive"], names=t["names"]))
    assert rows_of(con.sql(sql.format("exported"))) == rows_of(duckdb.sql(sql.format(t["source"])))


def qz7_sql(modules, archive, statement):
    return subprocess.run([sys.executable, str(modules / "qz7"), "sql", archive, statement],
                          capture_output=True, text=True)


@pytest.mark.parametrize("where", [
    "ts = '2024-01-05 07:37:00'",       # the cell writes it 2024-01-05T07:37:00
    "ts = '2024-01-05T08:00:00'",       # the cell writes it 2024-01-05 08:00
    "ts = '2024-01-06'",                # a date is the timestamp of its midnight
    "ts = '2024-01-05 07:37:00.25'",
    "ts = '2024-01-09 00:00:00'",
    "day = '2024-01-06'",               # the cell writes it 2024-1-6
    "ok = 'TRUE'",
    "ok = 't'",
    "ok = 'f'",                         # the cells write it in 2 ways
])
def test_qz7_sql_compares_typed_columns_as_duckdb_does(modules, tables, where):
    t = tables["events"]
    want = [str(r[0]) for r in duckdb.sql(f"SELECT id FROM {t['source']} WHERE {where} ORDER BY id").fetchall()]
    done = qz7_sql(modules, t["archive"], f"SELECT id WHERE {where}")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == want
    assert done.stderr.startswith(f"# matched {len(want)} ")


@pytest.mark.parametrize("where, reason", [
    ("ts > '2024-01-05 07:37:00'", "'2024-01-05 07:37:00' is not a number: ranges"),
    ("day BETWEEN '2024-01-01' AND '2024-02-01'", "'2024-01-01' is not a number: ranges"),
    ("day = '2024-01-05 07:37:00'", "is not a value of the DATE column 'day'"),
])
def test_qz7_sql_refuses_with_a_reason_what_it_cannot_compare(modules, tables, where, reason):
    done = qz7_sql(modules, tables["events"]["archive"], f"SELECT id WHERE {where}")
    assert done.returncode != 0 and done.stdout == ""
    assert done.stderr.startswith("error: ") and reason in done.stderr
