"""CSV columns of zoned timestamps, of dates in every form DuckDB's read_csv detects
(MM/DD/YYYY, DD/MM/YYYY, YYYY/MM/DD, DD-MM-YYYY, DD.MM.YYYY, MM/DD/YY), of timestamps
with AM/PM or day first, of times, and a date column that gains times after DuckDB's
sniffed rows leave every export as read_csv types them, and qz7 sql and qz7_duckdb
compare them as DuckDB does: a literal is cast to the column's type, one that is no
value of it is refused with the reason. DuckDB on the CSV files is the oracle."""
from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pyarrow as pa
import pytest

import parquet_bridge
import qz7
import qz7_arrow
from literal_tables import (CSV_MOMENT_FORMS, CSV_MOMENT_REFUSALS, LATE_CONDITIONS, LATE_TYPES, duckdb_ids,
                            duckdb_types, late_csv, moments_csv, session_duckdb)

# The forms the exports typed before (TIMESTAMP written YYYY-MM-DD HH:MM:SS) stay out of
# the export tests; their literals are what the comparison tests ask.
TYPED_BEFORE = {"plain"}


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """{name: (CSV path, archive)}: a file per form and the late one, in row groups of
    50 rows (the zone maps of their text take part)."""
    folder = tmp_path_factory.mktemp("moments")
    made = {}
    for name, data in [*((f, moments_csv(f)) for f in CSV_MOMENT_FORMS), ("late", late_csv())]:
        src, archive = folder / f"{name}.csv", folder / f"{name}.qz7"
        src.write_bytes(data)
        qz7.compress("qcolumnar", str(src), str(archive), 0, keep_queryable=True, quiet=True, block_backend="zstd",
                     row_group=50)
        made[name] = (src, str(archive))
    return made


def as_exported(duck_type):
    """The Arrow type an export gives a column DuckDB reads as duck_type: instants in UTC."""
    return pa.timestamp("us", tz="UTC") if pa.types.is_timestamp(duck_type) and duck_type.tz else duck_type


def conditions_of(name):
    return LATE_CONDITIONS if name == "late" else CSV_MOMENT_FORMS[name][1]


@pytest.mark.parametrize("name", [*(f for f in CSV_MOMENT_FORMS if f not in TYPED_BEFORE), "late"])
def test_every_export_carries_the_types_and_values_read_csv_gives(files, name):
    src, archive = files[name]
    # The oracle itself: each file is of the types the tables say.
    assert duckdb_types(src) == (LATE_TYPES if name == "late" else ["BIGINT", CSV_MOMENT_FORMS[name][0]])
    want = session_duckdb().sql(f"SELECT * FROM read_csv('{src}')").to_arrow_table()
    arrow = qz7_arrow.to_arrow(archive)
    assert arrow.schema.types == [as_exported(t) for t in want.schema.types]
    assert arrow.to_pylist() == want.to_pylist()  # instants compare across zones
    # A filter never changes a column's type.
    assert qz7_arrow.to_arrow(archive, where={0: (2, 3)}).schema.types == arrow.schema.types
    # pandas, Polars and the Parquet bridge follow the Arrow table.
    assert pa.Table.from_pandas(qz7_arrow.to_pandas(archive), preserve_index=False).to_pylist() == want.to_pylist()
    assert qz7_arrow.to_polars(archive).to_arrow().to_pylist() == want.to_pylist()
    assert parquet_bridge.from_qz7(archive, as_table=True).equals(arrow)


def counts_statement(column, conditions):
    return (f"SELECT any_value(typeof({column})), count(*), "
            f"{', '.join(f'count(*) FILTER (WHERE {c})' for c in conditions)} FROM {{}}")


@pytest.mark.parametrize("name", [*(f for f in CSV_MOMENT_FORMS if f not in TYPED_BEFORE), "late"])
def test_qz7_duckdb_types_and_compares_as_read_csv(files, modules, name):
    src, archive = files[name]
    sql = counts_statement("late" if name == "late" else "v", conditions_of(name))
    done = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_duckdb", archive, sql.format("t")],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == str(session_duckdb().sql(sql.format(f"read_csv('{src}')")).fetchall())


def qz7_sql(modules, archive, statement):
    return subprocess.run([sys.executable, str(modules / "qz7"), "sql", archive, statement],
                          capture_output=True, text=True)


@pytest.mark.parametrize("name", [*CSV_MOMENT_FORMS, "late"])
def test_qz7_sql_finds_the_rows_read_csv_finds(files, modules, name):
    src, archive = files[name]
    for where in conditions_of(name):
        want = duckdb_ids(src, where)
        done = qz7_sql(modules, archive, f"SELECT id WHERE {where}")
        assert done.returncode == 0, (where, done.stderr)
        assert done.stdout.splitlines() == want[:50], where  # qz7 sql prints 50 rows at most
        assert f"# matched {len(want)} " in done.stderr, where


@pytest.mark.parametrize("name, where", CSV_MOMENT_REFUSALS)
def test_qz7_sql_refuses_a_literal_duckdb_cannot_cast(files, modules, name, where):
    src, archive = files[name]
    with pytest.raises(Exception, match="Conversion Error"):
        duckdb_ids(src, where)
    done = qz7_sql(modules, archive, f"SELECT id WHERE {where}")
    assert done.returncode != 0 and done.stdout == ""
    literal = where.split(" ", 2)[2]
    assert done.stderr.startswith("error: ") and f"{literal} is not a value of the {CSV_MOMENT_FORMS[name][0]}" \
        in done.stderr


def test_an_archive_written_before_compares_its_zoned_timestamps_by_value(tmp_path, modules):
    # Written by the previous version from moments_csv("zoned") in row groups of 50:
    # the type comes from the values when the archive is read, and no zone map built
    # over the text rules a row group out.
    archive = str(Path(__file__).parent / "csv_written_before" / "zoned.qz7")
    src = tmp_path / "zoned.csv"
    src.write_bytes(moments_csv("zoned"))
    qz7.decompress(archive, str(tmp_path / "back.csv"), quiet=True)
    assert (tmp_path / "back.csv").read_bytes() == src.read_bytes()
    for where in CSV_MOMENT_FORMS["zoned"][1]:
        want = duckdb_ids(src, where)
        done = qz7_sql(modules, archive, f"SELECT id WHERE {where}")
        assert done.returncode == 0, (where, done.stderr)
        assert done.stdout.splitlines() == want[:50], where
        assert f"# matched {len(want)} " in done.stderr, where
