"""A table whose records span lines (a quoted text field holding line breaks, with
columns after it) is read record by record, whatever share of its records span lines:
its header, its column count and its rows are DuckDB's read_csv's, and every front end
(qz7 sql, qz7 query, qz7 info, the exports, the cloud service's /sql) answers every
record as DuckDB does. A header row whose column name holds a line break, in any of its
fields, names the columns and is never a row, whichever encode wrote the archive."""
import csv
import io
import json
import subprocess
import sys
import urllib.request

import duckdb
import pyarrow as pa
import pytest

import parquet_bridge
import qz7_arrow
import qz7_cloud
import qz7_duckdb
import qz7reader

ROWS = 120
# share name -> whether record i spans lines
SHARES = {
    "all": lambda i: True,
    "two_in_three": lambda i: i % 3 != 0,
    "one_in_two": lambda i: i % 2 == 0,
    "one_in_ten": lambda i: i % 10 == 0,
}
STATUSES = ("open", "closed", "pending")


def tickets(spans):
    """Support tickets id,created,body,status: body holds two line breaks where spans(i)."""
    out = ["id,created,body,status"]
    for i in range(ROWS):
        body = f'"Hello,\nmy order {i} did not arrive.\nThanks"' if spans(i) else f'"Hello, order {i}, thanks"'
        out.append(f"{i},2024-01-{i % 28 + 1:02d},{body},{STATUSES[i % 3]}")
    return ("\n".join(out) + "\n").encode()


def cli(modules, *args):
    start = ["qz7"] if args[0] == "qz7" else ["qz7-tool", args[0]]
    done = subprocess.run([sys.executable, str(modules / start[0]), *start[1:], *map(str, args[1:])],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done


def make_table(modules, folder, share, how):
    src = folder / "tickets.csv"
    src.write_bytes(tickets(SHARES[share]))
    archive = folder / "tickets.qz7"
    if how == "quoted":
        cli(modules, "qz7", "compress", "qcolumnar", "--keep-queryable", "--quoted", "--preset", "0",
            "--row-group", "16", src, archive)
    else:
        cli(modules, "qz7", "compress", "auto", "--optimize", "query", src, archive)
    return {"share": share, "how": how, "src": src, "archive": archive}


@pytest.fixture(scope="module")
def tables_made(modules, tmp_path_factory):
    """make_table(share, how) once in the module: the tables no test changes."""
    made = {}

    def made_once(share, how):
        if (share, how) not in made:
            made[share, how] = make_table(modules, tmp_path_factory.mktemp(f"{share}-{how}"), share, how)
        return made[share, how]
    return made_once


@pytest.fixture(scope="module", params=[(share, how) for share in SHARES for how in ("quoted", "auto")],
                ids=lambda p: f"{p[0]}-{p[1]}")
def table(request, tables_made):
    return tables_made(*request.param)


def duck(src, sql):
    return duckdb.sql(sql.format(t=f"read_csv('{src}')")).fetchall()


def sql_rows(done):
    return [tuple(r) for r in csv.reader(io.StringIO(done.stdout, newline=""))]


def test_info_counts_records_and_columns(table, modules):
    info = cli(modules, "qz7", "info", table["archive"]).stdout
    rows = next(line for line in info.splitlines() if line.startswith("rows"))
    columns = next(line for line in info.splitlines() if line.startswith("columns"))
    assert rows.split(":")[1].split()[0] == str(ROWS)
    assert columns.split(":")[1].split()[0] == "4"


def test_qz7_sql_answers_every_record_as_duckdb(table, modules):
    archive, src = table["archive"], table["src"]
    want = duck(src, "SELECT id, body, status FROM {t} WHERE status = 'open'")
    done = cli(modules, "qz7", "sql", archive, "SELECT id, body, status WHERE status = 'open' AND id < 60")
    assert sql_rows(done) == [(str(i), b, s) for i, b, s in want if i < 60]
    assert f"# matched {sum(1 for r in want if r[0] < 60)} |" in done.stderr and "not searched" not in done.stderr
    done = cli(modules, "qz7", "sql", archive, "SELECT id WHERE id BETWEEN 40 AND 52")
    assert sql_rows(done) == [(str(i),) for (i,) in duck(src, "SELECT id FROM {t} WHERE id BETWEEN 40 AND 52")]
    done = cli(modules, "qz7", "sql", archive, "SELECT status WHERE id = 99")
    assert sql_rows(done) == [tuple(r) for r in duck(src, "SELECT status FROM {t} WHERE id = 99")]


def test_qz7_query_answers_every_record_as_duckdb(table, modules):
    archive, src = table["archive"], table["src"]
    done = cli(modules, "qz7", "query", archive, "--eq", "status:closed", "--select", "id,status", "--limit", "1000")
    want = duck(src, "SELECT id, status FROM {t} WHERE status = 'closed'")
    assert sql_rows(done) == [(str(i), s) for i, s in want]
    assert done.stderr.startswith(f"# matched {len(want)} rows") and "not searched" not in done.stderr


@pytest.mark.parametrize("share", sorted(SHARES))
def test_every_export_gives_duckdbs_rows(modules, tables_made, share):
    table = tables_made(share, "quoted")
    archive, src = table["archive"], table["src"]
    relation = duckdb.sql(f"SELECT * FROM read_csv('{src}')")
    want = relation.fetchall()
    arrow = qz7_arrow.to_arrow(str(archive))
    assert arrow.column_names == relation.columns
    assert [tuple(r.values()) for r in arrow.to_pylist()] == want
    assert [tuple(r) for r in qz7_arrow.to_polars(str(archive)).rows()] == want
    frame = qz7_arrow.to_pandas(str(archive))
    assert [tuple(r.values()) for r in pa.Table.from_pandas(frame, preserve_index=False).to_pylist()] == want
    assert [tuple(r.values()) for r in parquet_bridge.from_qz7(str(archive), as_table=True).to_pylist()] == want
    done = cli(modules, "qz7_duckdb", archive, "SELECT count(*) FROM t WHERE status = 'open'")
    assert done.stdout.splitlines()[-1] == str(duck(src, "SELECT count(*) FROM {t} WHERE status = 'open'"))


@pytest.mark.parametrize("share", sorted(SHARES))
def test_the_cloud_sql_answers_every_record(tmp_path, private_tmp, share):
    data = tickets(SHARES[share])
    src = tmp_path / "t.csv"
    src.write_bytes(data)
    svc = qz7_cloud.CloudService(str(tmp_path / "store"))
    url = svc.start()
    try:
        svc.store.put("t.csv", data, "text/csv")
        for statement, oracle in (
                ("SELECT id, status FROM t.csv WHERE status = 'open'",
                 "SELECT id, status FROM {t} WHERE status = 'open'"),
                ("SELECT id, body FROM t.csv WHERE id >= 30 AND id <= 41",
                 "SELECT id, body FROM {t} WHERE id >= 30 AND id <= 41")):
            body = json.dumps({"sql": statement + " LIMIT 1000"}).encode()
            with urllib.request.urlopen(urllib.request.Request(url + "/sql", data=body, method="POST")) as reply:
                doc = json.loads(reply.read())
            assert sorted((int(r[0]), r[1]) for r in doc["rows"]) == sorted(duck(src, oracle)), statement
    finally:
        svc.stop()


# A header row with a line break in the name of its first, a middle or its last column.
HEADED = {
    "first": ("note", "id", "body", "status"),
    "middle": ("id", "note", "body", "status"),
    "last": ("id", "body", "status", "note"),
}
NOTE = '"ticket\nnote"'
# A budget at which a table of a few MB takes the bounded encode.
BOUNDED_BUDGET, BOUNDED_BYTES = "64M", 3_000_000


def headed_tickets(columns, spans, size=0):
    """Tickets under a header whose note column's name takes two lines, ROWS of them or
    as many as pass size bytes; a body holds line breaks where spans(i)."""
    out = [",".join(NOTE if c == "note" else c for c in columns)]
    i, total = 0, 0
    while i < ROWS or total < size:
        body = f'"Hello,\nmy order {i} did not arrive."' if spans(i) else f'"Hello, order {i}"'
        cells = {"id": str(i), "note": f"n{i % 5}", "body": body, "status": STATUSES[i % 3]}
        out.append(",".join(cells[c] for c in columns))
        total += len(out[-1]) + 1
        i += 1
    return ("\n".join(out) + "\n").encode()


@pytest.fixture(scope="module", params=[
    ("first", "all", [], "in_memory"), ("middle", "all", [], "in_memory"), ("last", "all", [], "in_memory"),
    ("first", "none", [], "in_memory"), ("middle", "none", [], "in_memory"), ("last", "none", [], "in_memory"),
    ("middle", "all", ["--header"], "in_memory"), ("last", "none", ["--header"], "in_memory"),
    ("middle", "one_in_two", [], "bounded"), ("first", "none", ["--header"], "bounded"),
], ids=lambda p: "-".join([p[0], p[1], *(o.strip("-") for o in p[2]), p[3]]))
def headed(request, modules, tmp_path_factory):
    where, share, options, encode = request.param
    folder = tmp_path_factory.mktemp(where)
    src, archive = folder / "tickets.csv", folder / "tickets.qz7"
    spans = SHARES.get(share, lambda i: False)
    src.write_bytes(headed_tickets(HEADED[where], spans, BOUNDED_BYTES if encode == "bounded" else 0))
    budget = ["--memory-budget", BOUNDED_BUDGET] if encode == "bounded" else []
    made = cli(modules, "qz7", "compress", "qcolumnar", "--keep-queryable", "--quoted", "--preset", "0",
               "--row-group", "64", *options, *budget, src, archive)
    # The encode the case names is the one that ran.
    assert ("row groups written as they are read" in made.stdout) == (encode == "bounded")
    return {"src": src, "archive": archive, "folder": folder}


def test_a_header_row_spanning_lines_names_the_columns_of_every_export(headed, modules):
    archive, src = headed["archive"], headed["src"]
    cli(modules, "qz7", "decompress", archive, headed["folder"] / "back.csv")
    assert (headed["folder"] / "back.csv").read_bytes() == src.read_bytes()
    relation = duckdb.sql(f"SELECT * FROM read_csv('{src}')")
    assert "ticket\nnote" in relation.columns
    want = relation.fetchall()
    for got in (qz7_arrow.to_arrow(str(archive)), qz7_duckdb.read_qz7(str(archive))[0]):
        assert got.column_names == relation.columns
        assert [tuple(r.values()) for r in got.to_pylist()] == want
    reader = qz7reader.QZ7Reader(str(archive))
    assert reader.column_names() == relation.columns and reader.schema["rows"] == len(want)


def test_a_header_row_spanning_lines_is_never_answered_as_a_row(headed, modules):
    archive, src = headed["archive"], headed["src"]
    done = cli(modules, "qz7", "sql", archive, "SELECT * WHERE status = 'status'")
    assert done.stdout == "" and "# matched 0 " in done.stderr
    done = cli(modules, "qz7", "sql", archive, 'SELECT id, "ticket\nnote" WHERE status = \'open\' AND id < 60')
    want = duck(src, "SELECT id, \"ticket\nnote\" FROM {t} WHERE status = 'open' AND id < 60")
    assert sql_rows(done) == [(str(i), n) for i, n in want]
    done = cli(modules, "qz7", "query", archive, "--eq", "status:status", "--select", "id")
    assert done.stdout == "" and done.stderr.startswith("# matched 0 rows")
    done = cli(modules, "qz7", "query", archive, "--eq", "status:closed", "--select", "id,status", "--limit", "100")
    want = duck(src, "SELECT id, status FROM {t} WHERE status = 'closed'")
    assert sql_rows(done) == [(str(i), s) for i, s in want[:100]]
    assert f"# matched {len(want):,} rows" in done.stderr
