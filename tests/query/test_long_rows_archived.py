"""A table is archived queryable on the bounded path whatever the share and length of
its long rows: a log in which 1,000 rows carry a 4 KB stack trace, ticket exports with a
64 KiB body in one row of 256 (on one line, over several, with CR LF), each at a 64 MiB
budget through `compress qcolumnar` and `compress auto --optimize query`, and a ticket
table whose long bodies pass what the default budget leaves lines kept whole. Each
rebuilds byte for byte, and every front end answers its rows as DuckDB reads the file."""
import csv
import io
import subprocess
import sys

import duckdb
import pyarrow as pa
import pyarrow.ipc
import pytest

import long_row_tables as lrt
from memory_inputs import program

BUDGET = ["--memory-budget", "64M"]
FAST = ["--preset", "0", "--block-backend", "zstd"]


def qz7(modules, *args):
    return subprocess.run(program(modules, "qz7", *args), capture_output=True, text=True)


def tool(modules, name, *args):
    return subprocess.run([sys.executable, str(modules / "qz7-tool"), name, *map(str, args)], capture_output=True,
                          text=True)


def write_default_budget_table(path):
    """Tickets with a 128 KiB body in one row of 300, bodies that take more than the
    default budget leaves lines kept whole (about 124 MiB): runs of one byte, so that
    compressing them costs little."""
    with open(path, "wb") as f:
        f.write(lrt.TICKET_HEADER + b"\n")
        for first in range(0, 330000, 3000):
            f.write(b"".join(b'%d,open,1.%02d,"%s"\n' % (i, i % 100, b"y" * 131072 if lrt.is_long(i, 300) else
                                                         b"short body %d" % i) for i in range(first, first + 3000)))


# name -> (write the table, compress arguments before the input, rows, id of a long row)
TABLES = {
    # short messages in the other rows: what fails is the room of the rows kept whole
    "log 1000 of 300000 rows of 4 KB": (lambda p: lrt.write_log_table(p, 300000, 300, 4000, words=2),
                                        ["qcolumnar", "--keep-queryable", *FAST, *BUDGET], 300000, 150),
    "tickets 1 in 256 of 64 KiB, one line": (lambda p: lrt.write_ticket_bodies(p, 20000, 256, 65536),
                                             ["qcolumnar", "--quoted", "--keep-queryable", *FAST, *BUDGET], 20000, 128),
    "tickets 1 in 256 of 64 KiB, spanning lines": (
        lambda p: lrt.write_ticket_bodies(p, 20000, 256, 65536, "spanning"),
        ["qcolumnar", "--quoted", "--keep-queryable", *FAST, *BUDGET], 20000, 128),
    "tickets 1 in 256 of 64 KiB, CR LF": (lambda p: lrt.write_ticket_bodies(p, 20000, 256, 65536, "crlf"),
                                          ["qcolumnar", "--quoted", "--keep-queryable", *FAST, *BUDGET], 20000, 128),
    "tickets 1 in 256 of 64 KiB, auto": (lambda p: lrt.write_ticket_bodies(p, 20000, 256, 65536),
                                         ["auto", "--optimize", "query", "--preset", "0", *BUDGET], 20000, 128),
    "tickets past the default budget's room for lines": (write_default_budget_table,
                                                         ["qcolumnar", "--quoted", "--keep-queryable", *FAST], 330000,
                                                         150),
}


def duck(src, sql, all_varchar=False):
    """DuckDB's answer on the file (all_varchar: its cells as the texts it reads)."""
    return duckdb.sql(sql.format(t=f"read_csv('{src}', all_varchar={all_varchar})")).fetchall()


def csv_rows(text):
    return [tuple(r) for r in csv.reader(io.StringIO(text, newline=""))]


# The table whose answers every front end gives: some of its long rows kept whole as
# lines at 64 MiB, the others in groups.
ANSWERED = "tickets 1 in 256 of 64 KiB, spanning lines"


@pytest.mark.parametrize("name", TABLES)
def test_the_table_is_archived_queryable_rebuilds_and_answers_its_rows(modules, tmp_path, name):
    write, args, rows, long_id = TABLES[name]
    src, archive, out = tmp_path / "t.csv", tmp_path / "t.qz7", tmp_path / "out.csv"
    write(src)
    done = qz7(modules, "compress", *args, src, archive)
    assert done.returncode == 0, done.stderr
    assert "\n[memory] " in "\n" + done.stdout and "[bounded-memory]" in done.stdout, done.stdout
    rebuilt = qz7(modules, "decompress", archive, out)
    assert rebuilt.returncode == 0, rebuilt.stderr
    assert out.read_bytes() == src.read_bytes()
    out.unlink()
    for wanted in (long_id, rows // 2 + 1):
        done = qz7(modules, "sql", archive, f"SELECT * WHERE id = {wanted}")
        assert done.returncode == 0, done.stderr
        want = duck(src, f"SELECT * FROM {{t}} WHERE id = '{wanted}'", all_varchar=True)
        assert len(want) == 1 and csv_rows(done.stdout) == want
        assert "# matched 1 " in done.stderr and "not searched" not in done.stderr
    if name == ANSWERED:
        every_front_end_answers_as_duckdb(modules, src, archive, tmp_path)


def every_front_end_answers_as_duckdb(modules, src, archive, tmp_path):
    want = duck(src, "SELECT id, status FROM {t} WHERE status = 'open' AND amount < 500")
    done = qz7(modules, "sql", archive, "SELECT id, status WHERE status = 'open' AND amount < 500")
    assert done.returncode == 0, done.stderr
    assert f"# matched {len(want):,} " in done.stderr
    assert csv_rows(done.stdout)[:50] == [(str(i), s) for i, s in want[:50]]
    done = qz7(modules, "query", archive, "--eq", "status:pending", "--select", "id,status", "--limit", "100000")
    assert csv_rows(done.stdout) == [(str(i), s) for i, s in duck(src, "SELECT id, status FROM {t} "
                                                                         "WHERE status = 'pending'")]
    ipc = tmp_path / "t.arrow"
    done = qz7(modules, "arrow", archive, ipc)
    assert done.returncode == 0, done.stderr
    table = pa.ipc.open_stream(ipc.read_bytes()).read_all()
    relation = duckdb.sql(f"SELECT * FROM read_csv('{src}')")
    assert table.column_names == relation.columns
    assert [tuple(r.values()) for r in table.to_pylist()] == relation.fetchall()
    done = tool(modules, "qz7_duckdb", archive, "SELECT count(*), sum(length(body)) FROM t WHERE status = 'open'")
    assert done.returncode == 0, done.stderr
    count, length = duck(src, "SELECT count(*), sum(length(body)) FROM {t} WHERE status = 'open'")[0]
    assert done.stdout.splitlines()[-1] == str([(count, length)])
