"""An extract holds the matching records as the file holds them: `qz7 sql --extract` and
`qz7 query --extract` decode to the file's header record and the matching records byte
for byte (their quotes, the line breaks inside quoted fields, their line ends), which
DuckDB reads as it reads the file. And the figures of an answer count each block it
read once: on a table with rows kept whole as lines, a scan of every row group reads
no more than the archive holds."""
import re
import subprocess

import duckdb
import pytest

import qz7_sql
import qz7reader
from memory_inputs import program
from ticket_tables import long_cell, write_ticket_table


def qz7(modules, *args):
    r = subprocess.run(program(modules, "qz7", *args), capture_output=True)
    assert r.returncode == 0, r.stderr.decode()
    return r


def record(i, end):
    """Row i: a quoted body of several lines with a doubled quote in some rows, a plain
    one in others; an amount quoted though it needs no quotes in every fifth; every
    third row is open."""
    status = b"open" if i % 3 == 0 else b"closed"
    body = b'"first line %d\nsecond, with a comma\nsaid ""hi"""' % i if i % 2 else b"plain %d" % i
    amount = b'"%d.%02d"' % (i * 7, i % 100) if i % 5 == 0 else b"%d.%02d" % (i * 7, i % 100)
    return b"%d,%s,%s,%s%s" % (i, status, amount, body, end)


TABLES = {
    "lf_quoted": (b"id,status,amount,body\n", b"\n"),
    "crlf": (b"id,status,amount,body\r\n", b"\r\n"),
    "header_spans_lines": (b'id,status,amount,"the\nbody"\n', b"\n"),
}


@pytest.mark.parametrize("front_end", ["sql", "query"])
@pytest.mark.parametrize("table", list(TABLES))
def test_the_extract_is_the_header_and_the_matching_records(modules, tmp_path, table, front_end):
    header, end = TABLES[table]
    records = [record(i, end) for i in range(40)]
    src, archive = tmp_path / "t.csv", tmp_path / "t.qz7"
    src.write_bytes(header + b"".join(records))
    qz7(modules, "compress", "qcolumnar", "--quoted", "--keep-queryable", "--preset", "0", src, archive)
    out, decoded = tmp_path / "x.qz7", tmp_path / "x.csv"
    if front_end == "sql":
        qz7(modules, "sql", archive, "SELECT * WHERE status = 'open'", "--extract", out)
    else:
        qz7(modules, "query", archive, "--eq", "1:open", "--extract", out)
    qz7(modules, "decompress", out, decoded)
    assert decoded.read_bytes() == header + b"".join(r for r in records if b",open," in r)
    want = duckdb.sql(f"SELECT * FROM read_csv('{src}') WHERE status = 'open' ORDER BY id").fetchall()
    assert len(want) == 14
    assert duckdb.sql(f"SELECT * FROM read_csv('{decoded}') ORDER BY id").fetchall() == want


@pytest.mark.parametrize("front_end", ["sql", "query"])
def test_the_blank_rows_of_a_table_of_one_column_keep_their_line_ends(modules, tmp_path, front_end):
    """In a table of one column a blank line is a row (DuckDB reads a NULL): an extract of
    every row holds it as the file does, the CR of its CR LF line end included."""
    text = b"name\r\nalpha\r\n\r\nbeta\r\n\r\n\r\ngamma\r\n"
    src, archive, out, decoded = (tmp_path / n for n in ("t.csv", "t.qz7", "x.qz7", "x.csv"))
    src.write_bytes(text)
    qz7(modules, "compress", "qcolumnar", "--keep-queryable", "--preset", "0", src, archive)
    qz7(modules, *(["sql", archive, "SELECT *"] if front_end == "sql" else ["query", archive]), "--extract", out)
    qz7(modules, "decompress", out, decoded)
    assert decoded.read_bytes() == text
    want = duckdb.sql(f"SELECT * FROM read_csv('{src}')").fetchall()
    assert want.count((None,)) == 3 and duckdb.sql(f"SELECT * FROM read_csv('{decoded}')").fetchall() == want


@pytest.fixture(scope="module")
def long_rows(tmp_path_factory, modules):
    """A ticket table whose one ticket of a 2 MB cell is kept whole as a line, archived
    at a small budget."""
    folder = tmp_path_factory.mktemp("long_rows")
    src, archive = folder / "t.csv", folder / "t.qz7"
    write_ticket_table(src, 3000, lambda i: long_cell(i).replace(b"y" * 500000, b"y" * 2000000))
    qz7(modules, "compress", "qcolumnar", "--quoted", "--keep-queryable", "--preset", "0", "--block-backend", "zstd",
        "--memory-budget", "64M", src, archive)
    schema = qz7reader.QZ7Reader(str(archive)).schema
    assert schema["structured"] < schema["rows"]  # the long ticket is kept whole
    return archive


STATEMENT = "SELECT * WHERE status = 'open'"


def test_a_scan_of_every_row_group_reads_no_more_than_the_archive(modules, long_rows):
    r = qz7(modules, "sql", long_rows, STATEMENT)
    figures = re.search(r"groups (\d+)/(\d+) \| read ([\d,]+)/([\d,]+) B", r.stderr.decode())
    groups, total, read, size = (int(g.replace(",", "")) for g in figures.groups())
    assert groups == total
    assert read <= size == long_rows.stat().st_size
    (rows, stats), reader = qz7_sql.run_sql(str(long_rows), STATEMENT)
    reader.close()
    assert stats["groups_scanned"] == stats["total_groups"]
    assert stats["bytes_read"] <= stats["total_block_bytes"]
    assert stats["file_bytes_read"] <= stats["file_size"]
    # The in-memory reader: a column's type learnt, then every row of every group.
    reader = qz7reader.QZ7Reader(str(long_rows))
    reader._boolean_column(1)
    reader._temporal_column(1)
    batches = reader._scan_batches(None, None)
    assert sum(len(b) for b in batches) == reader.schema["rows"]
    stats = batches.stats
    assert stats["blocks_read"] <= stats["total_groups"] * reader.schema["columns"]
    assert stats["bytes_read"] <= stats["total_block_bytes"]
