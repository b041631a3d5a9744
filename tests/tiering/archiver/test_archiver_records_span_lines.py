"""A table whose text column holds line breaks, archived with --delete from SQLite and
PostgreSQL: sql-archiver query answers every row from the archive (now the only copy),
whatever share of the rows span lines, as DuckDB's read_csv reads the same rows written
as CSV; and a query of archives holding records no row of the table can hold fails
naming how many."""
import csv
import io
import subprocess
import sys

import duckdb
import pytest

import qz7

STATUSES = ("open", "closed", "pending")
SHARES = {"all": lambda i: True, "two_in_three": lambda i: i % 3 != 0, "one_in_two": lambda i: i % 2 == 0,
          "one_in_ten": lambda i: i % 10 == 0}
ROWS = 90


def tickets(spans):
    return [(i, f"2024-01-{i % 28 + 1:02d}",
             f"Hello,\nmy order {i} did not arrive.\nThanks" if spans(i) else f"Hello, order {i}", STATUSES[i % 3])
            for i in range(1, ROWS + 1)]


def launch(modules, *args):
    return subprocess.run([sys.executable, str(modules / "sql-archiver"), *map(str, args)], capture_output=True,
                          text=True)


def oracle(tmp_path, rows, where):
    src = tmp_path / "tickets.csv"
    with open(src, "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["id", "created", "body", "status"])
        w.writerows(rows)
    return [tuple(map(str, r)) for r in duckdb.sql(
        f"SELECT id, CAST(created AS VARCHAR), body, status FROM read_csv('{src}') WHERE {where} ORDER BY id").fetchall()]


def query(modules, out, table, *where):
    args = [a for w in where for a in ("--where", w)]
    done = launch(modules, "query", "--out", out, "--table", table, *args, "--limit", "100000")
    assert done.returncode == 0, done.stderr
    head, *rows = list(csv.reader(io.StringIO(done.stdout, newline="")))
    assert head == ["id", "created", "body", "status"]
    assert done.stderr.startswith(f"-- {len(rows)} rows from 1 archive(s)")
    return sorted((tuple(r) for r in rows), key=lambda r: int(r[0]))


def check(modules, tmp_path, dsn, table, rows):
    out = tmp_path / "arch"
    done = launch(modules, "archive", "--dsn", dsn, "--table", table, "--watermark", "id", "--before",
                  ROWS + 1, "--out", out, "--delete")
    assert done.returncode == 0, done.stderr
    assert query(modules, out, table) == oracle(tmp_path, rows, "true")
    assert query(modules, out, table, "id=20..31") == oracle(tmp_path, rows, "id BETWEEN 20 AND 31")
    assert query(modules, out, table, "status=closed") == oracle(tmp_path, rows, "status = 'closed'")


@pytest.mark.parametrize("share", sorted(SHARES))
def test_sqlite_rows_that_span_lines_are_answered_after_delete(modules, tmp_path, lite, share):
    rows = tickets(SHARES[share])
    lite.execute("CREATE TABLE tickets (id INTEGER, created TEXT, body TEXT, status TEXT)")
    lite.executemany("INSERT INTO tickets VALUES (?,?,?,?)", rows)
    lite.commit()
    check(modules, tmp_path, f"sqlite://{tmp_path / 'source.db'}", "tickets", rows)
    assert lite.execute("SELECT count(*) FROM tickets").fetchone() == (0,)


@pytest.mark.parametrize("share", ["all", "two_in_three", "one_in_ten"])
def test_postgresql_rows_that_span_lines_are_answered_after_delete(modules, tmp_path, pg, postgres, table_name,
                                                                  share):
    rows = tickets(SHARES[share])
    name = table_name("tickets")
    cur = pg.cursor()
    cur.execute(f"CREATE TABLE {name} (id bigint, created date, body text, status text)")
    cur.executemany(f"INSERT INTO {name} VALUES (%s, %s, %s, %s)", rows)
    pg.commit()
    check(modules, tmp_path, postgres, name, rows)
    cur.execute(f"SELECT count(*) FROM {name}")
    assert cur.fetchone() == (0,)
    pg.commit()


def test_a_query_of_records_it_cannot_search_fails_naming_how_many(modules, tmp_path):
    # An archive of the table holding a record of another number of fields.
    out = tmp_path / "arch"
    out.mkdir()
    src = tmp_path / "t.csv"
    src.write_bytes(b"id,created,body,status\n1,2024-01-01,a,open\n2,2024-01-02,b,closed\n3,2024-01-03,c\n")
    qz7.compress("qcolumnar", str(src), str(out / "tickets__00000000000a.qz7"), preset=0, keep_queryable=True,
                 quiet=True)
    for where in ([], ["--where", "id=1..2"], ["--where", "status=open"]):
        done = launch(modules, "query", "--out", out, "--table", "tickets", *where)
        assert done.returncode != 0 and done.stdout == ""
        assert done.stderr.strip().splitlines()[-1] == \
            "error: 1 record stored verbatim could not be read as rows of the table"
