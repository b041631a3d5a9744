"""Blank lines of a one-column CSV: DuckDB's read_csv reads each blank line after the
first line that is not blank as a row whose one cell is NULL (and skips blank lines in a
table of more columns). Every front end answers the same rows, in the same order:
qz7 sql, qz7 query, the readers' scans (in memory, by seeks, over HTTP ranges) and row
counts, the catalogue, the Arrow bridge
(Arrow, pandas, Polars), the DuckDB registration and the Parquet bridge. DuckDB runs on
the CSV inside the test."""
from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import duckdb
import pytest

import parquet_bridge
import qz7_arrow
import qz7_catalog
import qz7_duckdb
import qz7_rangereader
import qz7reader
from qz7remote import RemoteQZ7

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "readers"))
from range_server import RangeServer  # noqa: E402  (tests/readers)

CASES = {
    "blank_after_header": b"name\n\nalice\nbob\n",
    "blanks_in_the_middle": b"name\nalice\n\nbob\n\ncarol\nd\ne\n",
    "blanks_at_the_end": b"name\nalice\nbob\n\n\n",
    "no_header_numbers": b"1\n2\n\n3\n",
    "leading_blank_lines_are_skipped": b"\n\n1\n2\n\n3\n",
    "crlf_line_ends": b"name\r\nalice\r\n\r\nbob\r\n\r\n",
    "header_and_one_blank_line": b"name\n\n",
    "two_columns_skip_blank_lines": b"a,b\n1,x\n\n2,y\n\n",
}


@pytest.fixture(params=list(CASES))
def table(request, archive, tmp_path):
    """A case: its archive (row groups of two rows, so blank rows fall between groups),
    the column names and the rows DuckDB reads from the CSV."""
    data = CASES[request.param]
    csv_path = tmp_path / "t.csv"
    csv_path.write_bytes(data)
    source = f"read_csv('{csv_path}')"
    result = duckdb.sql(f"SELECT * FROM {source}")
    return {"archive": archive(data, row_group=2), "names": result.columns, "rows": result.fetchall()}


def texts(rows):
    """Rows as the scans give them: each value its text, NULL an empty text."""
    return [tuple("" if v is None else str(v) for v in row) for row in rows]


def run(modules, *args):
    done = subprocess.run([sys.executable, str(modules / "qz7"), *args], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done


def test_the_command_lines_answer_every_row_duckdb_reads(modules, table):
    want = texts(table["rows"])
    done = run(modules, "sql", table["archive"], "select *")
    assert done.stdout == "".join(",".join(row) + "\n" for row in want)
    assert done.stderr.startswith(f"# matched {len(want)} ")
    done = run(modules, "query", table["archive"])
    assert done.stderr.startswith(f"# matched {len(want)} rows ")


@pytest.fixture
def served(table):
    """The table's archive on a local range server."""
    server = RangeServer()
    server.objects["/t.qz7"] = Path(table["archive"]).read_bytes()
    yield server.url("/t.qz7")
    server.close()


def test_the_readers_scan_and_count_every_row_duckdb_reads(table, served):
    want = texts(table["rows"])
    for scan in (qz7reader.QZ7Reader(table["archive"]).scan, qz7_rangereader.RangeReader(table["archive"]).scan,
                 RemoteQZ7(served).query):
        rows, stats = scan()
        assert [tuple(r) for r in rows] == want
        assert stats["matched"] == len(want)
    assert qz7reader.QZ7Reader(table["archive"]).schema["rows"] == len(want)
    catalog = qz7_catalog.QZ7Catalog([table["archive"]])
    assert catalog.schema()["total_rows"] == len(want)
    assert [tuple(r) for r in catalog.scan()[0]] == want


def test_a_filter_never_takes_a_blank_row(table):
    # A NULL passes no comparison: the rows with a value equal to the first value.
    values = [row[0] for row in table["rows"] if row[0] is not None]
    probe = str(values[0]) if values else "alice"
    want = [row for row in texts(table["rows"]) if row[0] == probe]
    rows, stats = qz7reader.QZ7Reader(table["archive"]).scan({0: ("=", probe)})
    assert [tuple(r) for r in rows] == want


def test_every_export_holds_the_rows_duckdb_reads(table):
    names, want = table["names"], table["rows"]
    con = duckdb.connect()
    con.register("arrow", qz7_arrow.to_arrow(table["archive"], names=names))
    assert con.sql("SELECT * FROM arrow").fetchall() == want
    qz7_duckdb.attach_qz7(con, "attached", table["archive"], names=names)
    assert con.sql("SELECT * FROM attached").fetchall() == want
    nulls = [sum(row[c] is None for row in want) for c in range(len(names))]
    assert list(qz7_arrow.to_pandas(table["archive"], names=names).isna().sum()) == nulls
    polars = qz7_arrow.to_polars(table["archive"], names=names)
    assert [polars[c].null_count() for c in names] == nulls and polars.height == len(want)
    assert [tuple(r.values()) for r in parquet_bridge.from_qz7(table["archive"], as_table=True).to_pylist()] == want
