"""Timestamps, zoned timestamps, dates, booleans and integers past 64 bits leave every
export as DuckDB's read_csv types the same file (TIMESTAMP, TIMESTAMP WITH TIME ZONE,
DATE, BOOLEAN, HUGEINT), and qz7 sql compares
such a column as DuckDB does or refuses the comparison with a reason; NDJSON strings
leave as DuckDB's read_json types them (TIMESTAMP, DATE, TIMESTAMP WITH TIME ZONE, its
instants in UTC). DuckDB runs on the CSV and NDJSON files inside the test as the
oracle."""
from __future__ import annotations

import decimal
import json
import subprocess
import sys
from pathlib import Path

import duckdb
import pyarrow as pa
import pytest

import parquet_bridge
import qz7
import qz7_arrow
import qz7_duckdb
from literal_tables import MOMENT_CONDITIONS, moments_ndjson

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
# Columns kept text: DuckDB's VARCHAR and its integers past 38 digits (BIGNUM, which it
# hands over as their digits); and a column of zoned timestamps.
TEXTS = (
    b"id,mixed,zoned,no_such_day,tenbool,wide\n"
    b"1,2024-01-05,2024-01-05 07:37:00+02,2024-02-30,1,999999999999999999999999999999999999999\n"
    b"2,2024-01-05 07:37:00,2024-01-05 07:37:00Z,2024-01-01,0,1\n"
)
ARROW_TYPES = {"BIGINT": pa.int64(), "DOUBLE": pa.float64(), "TIMESTAMP": pa.timestamp("us"),
               "DATE": pa.date32(), "BOOLEAN": pa.bool_(), "HUGEINT": pa.decimal128(38, 0),
               "TIMESTAMP WITH TIME ZONE": pa.timestamp("us", tz="UTC")}


def normal(value):
    """A value as both sides compare it: HUGEINT and decimal128 as the integer they hold."""
    return int(value) if isinstance(value, decimal.Decimal) else value


def rows_of(relation):
    return [tuple(normal(v) for v in row) for row in relation.fetchall()]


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
    assert [tuple(normal(v) for v in r.values()) for r in arrow.to_pylist()] == t["rows"]
    # A filter never changes a column's type.
    assert qz7_arrow.to_arrow(t["archive"], where={0: (2, 3)}).schema.types == want
    # Parquet bridge, DuckDB registration, pandas and Polars follow the Arrow table.
    assert parquet_bridge.from_qz7(t["archive"], as_table=True).equals(arrow)
    con = duckdb.connect()
    qz7_duckdb.attach_qz7(con, "archive", t["archive"], names=t["names"])
    assert rows_of(con.sql("SELECT * FROM archive")) == t["rows"]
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
    "ts > '2024-01-05 07:37:00'",
    "day BETWEEN '2024-01-01' AND '2024-02-01'",
    "day = '2024-01-05 07:37:00'",      # cast to the date it names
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
    ("ts = 'soon'", "is not a value of the TIMESTAMP column 'ts'"),
    ("day = '2024-02-30'", "is not a value of the DATE column 'day'"),
])
def test_qz7_sql_refuses_with_a_reason_what_it_cannot_compare(modules, tables, where, reason):
    done = qz7_sql(modules, tables["events"]["archive"], f"SELECT id WHERE {where}")
    assert done.returncode != 0 and done.stdout == ""
    assert done.stderr.startswith("error: ") and reason in done.stderr


# NDJSON strings that DuckDB's read_json reads as dates and timestamps, a key each (the
# keys typed VARCHAR mix forms, or hold a form that is none): the values of the three
# records. None is JSON null.
FORMS = {
    "t": ["2024-01-01T05:00:00", "2024-02-29T23:59:59", "1969-12-31T00:00:01"],
    "blank": ["2024-01-01 05:00:00", "2024-1-2 5:0:0", None],
    "fraction": ["2024-01-01 05:00:00.5", "2024-01-01 05:00:00.123456", "2024-01-01 05:00:00.25"],
    "zulu": ["2024-01-01T05:00:00Z", "2024-01-01T05:00:00.5Z", "2024-01-01 23:00:00Z"],
    "offset": ["2024-01-01T05:00:00+02:00", "2024-01-01 05:00:00-0530", "2024-01-01T05:00+02"],
    "date": ["2024-01-02", "1969-12-31", "2024-2-29"],
    "day_first": ["13-01-2024", "01-02-2024", "31-12-1999"],
    "year_in_two_digits_first": ["24-01-02", "99-12-31", "2024-03-04"],
    "year_in_four_digits_first": ["2024-03-04", "24-01-02", "99-12-31"],
    "am_pm": ["01-02-2024 05:00:00 PM", "12-31-2023 12:00:00 AM", "07-04-2024 11:59:59 am"],
    "epoch": ["2024-01-02T05:00:00", "epoch", None],
    "fraction_after_t": ["2024-01-01T05:00:00.123", "2024-01-01T05:00:00.5", None],
    "t_and_blank": ["2024-01-01T05:00:00", "2024-01-01 05:00:00", None],
    "date_and_timestamp": ["2024-01-02", "2024-01-02T05:00:00", None],
    "zoned_and_not": ["2024-01-01T05:00:00Z", "2024-01-01T05:00:00", None],
    "with_other_text": ["2024-01-01T05:00:00", "soon", "2024-01-01T06:00:00"],
    "no_seconds": ["2024-01-01T05:00", "2024-01-01T06:00", None],
    "empty_text": ["2024-01-02", "", None],
    "blank_before_offset": ["2024-01-01 05:00:00 +02:00", None, None],
}
FORM_TYPES = {"t": "TIMESTAMP", "blank": "TIMESTAMP", "fraction": "TIMESTAMP", "zulu": "TIMESTAMP WITH TIME ZONE",
              "offset": "TIMESTAMP WITH TIME ZONE", "date": "DATE", "day_first": "DATE",
              "year_in_two_digits_first": "DATE", "year_in_four_digits_first": "DATE", "am_pm": "TIMESTAMP",
              "epoch": "TIMESTAMP"}


@pytest.fixture(scope="module")
def forms(tmp_path_factory):
    folder = tmp_path_factory.mktemp("forms")
    src, archive = folder / "forms.ndjson", folder / "forms.qz7"
    src.write_text("".join(json.dumps({"id": i, **{k: v[i] for k, v in FORMS.items()}}) + "\n" for i in range(3)))
    qz7.compress("qjson", str(src), str(archive), preset=0, keep_queryable=True, quiet=True, block_backend="zstd")
    return src, str(archive)


def as_exported(duck_type):
    """The Arrow type an export gives a column DuckDB reads as duck_type: its instants
    in UTC where it has a time zone (DuckDB's own zone there)."""
    return pa.timestamp("us", tz="UTC") if pa.types.is_timestamp(duck_type) and duck_type.tz else duck_type


def test_ndjson_dates_and_timestamps_leave_every_export_as_read_json_types_them(forms, modules, tmp_path):
    src, archive = forms
    duck = duckdb.sql(f"SELECT * FROM read_json('{src}')")
    assert dict(zip(duck.columns, map(str, duck.types))) == {"id": "BIGINT", **FORM_TYPES,
                                                              **{k: "VARCHAR" for k in FORMS if k not in FORM_TYPES}}
    want = duck.to_arrow_table()
    arrow = qz7_arrow.to_arrow(archive)
    assert arrow.schema.types == [as_exported(t) for t in want.schema.types]
    assert arrow.to_pylist() == want.to_pylist()  # instants compare across zones
    # A filter never changes a column's type.
    assert qz7_arrow.to_arrow(archive, where={"id": (2, 2)}).schema.types == arrow.schema.types
    # pandas, Polars, the Parquet bridge and qz7 arrow follow the Arrow table.
    assert pa.Table.from_pandas(qz7_arrow.to_pandas(archive), preserve_index=False).to_pylist() == want.to_pylist()
    assert qz7_arrow.to_polars(archive).to_arrow().to_pylist() == want.to_pylist()
    assert parquet_bridge.from_qz7(archive, as_table=True).equals(arrow)
    done = subprocess.run([sys.executable, str(modules / "qz7"), "arrow", archive, str(tmp_path / "t.arrow")],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    with pa.OSFile(str(tmp_path / "t.arrow")) as f:
        assert pa.ipc.open_stream(f).read_all().equals(arrow)
    # qz7_duckdb types the columns as read_json does.
    types = ", ".join(f'typeof("{k}")' for k in FORMS)
    sql = f"SELECT {types} FROM {{}} LIMIT 1"
    done = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_duckdb", archive, sql.format("t")],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == str(duckdb.sql(sql.format(f"read_json('{src}')")).fetchall())


def test_qz7_duckdb_answers_comparisons_of_ndjson_timestamps_as_read_json_does(tmp_path, modules):
    src, archive = tmp_path / "moments.ndjson", tmp_path / "moments.qz7"
    src.write_bytes(moments_ndjson())
    qz7.compress("qjson", str(src), str(archive), preset=0, keep_queryable=True, quiet=True, block_backend="zstd")
    # One statement counts the rows of every condition (DuckDB's own time zone on both sides).
    sql = f"SELECT count(*), {', '.join(f'count(*) FILTER (WHERE {c})' for c in MOMENT_CONDITIONS)} FROM {{}}"
    done = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_duckdb", str(archive), sql.format("t")],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == str(duckdb.sql(sql.format(f"read_json('{src}')")).fetchall())


def test_an_archive_written_before_exports_its_timestamps_typed(tmp_path):
    # Written by the previous version from moments_ndjson(): the types come from the
    # values when the archive is read.
    archive = str(Path(__file__).parent / "ndjson_written_before" / "moments.qz7")
    src = tmp_path / "moments.ndjson"
    src.write_bytes(moments_ndjson())
    qz7.decompress(archive, str(tmp_path / "back.ndjson"), quiet=True)
    assert (tmp_path / "back.ndjson").read_bytes() == src.read_bytes()
    want = duckdb.sql(f"SELECT * FROM read_json('{src}')").to_arrow_table()
    arrow = qz7_arrow.to_arrow(archive)
    assert arrow.schema.types == [as_exported(t) for t in want.schema.types]
    assert arrow.to_pylist() == want.to_pylist()


def test_ndjson_uuids_leave_every_export_as_read_json_gives_them(tmp_path, modules):
    # read_json's UUID reaches Arrow as its text in lower case; in that form text
    # compares and orders as the UUIDs do, so SQL over qz7_duckdb's table agrees.
    from literal_tables import UUID_TYPES, uuids_ndjson
    src, archive = tmp_path / "uuids.ndjson", tmp_path / "uuids.qz7"
    src.write_bytes(uuids_ndjson())
    qz7.compress("qjson", str(src), str(archive), preset=0, keep_queryable=True, quiet=True, row_group=8)
    duck = duckdb.sql(f"SELECT * FROM read_json('{src}')")
    assert list(map(str, duck.types)) == UUID_TYPES
    want = duck.to_arrow_table()
    arrow = qz7_arrow.to_arrow(str(archive))
    assert arrow.schema.types == want.schema.types
    assert arrow.to_pylist() == want.to_pylist()
    assert pa.Table.from_pandas(qz7_arrow.to_pandas(str(archive)), preserve_index=False).to_pylist() == \
        want.to_pylist()
    assert qz7_arrow.to_polars(str(archive)).to_arrow().to_pylist() == want.to_pylist()
    assert parquet_bridge.from_qz7(str(archive), as_table=True).equals(arrow)
    lows = sorted(r["u"] for r in want.to_pylist() if r["u"])
    conditions = [f"u = '{lows[3]}'", f"u > '{lows[20]}'", f"u BETWEEN '{lows[5]}' AND '{lows[9]}'"]
    sql = f"SELECT count(*), {', '.join(f'count(*) FILTER (WHERE {c})' for c in conditions)}, " \
          f"list(id ORDER BY u, id) FROM {{}}"
    done = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_duckdb", str(archive), sql.format("t")],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == str(duckdb.sql(sql.format(f"read_json('{src}')")).fetchall())
