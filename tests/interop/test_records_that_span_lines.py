"""A table whose records span lines (a quoted text field holding line breaks, with
columns after it) is read record by record, whatever share of its records span lines:
its header, its column count and its rows are DuckDB's read_csv's, and every front end
(qz7 sql, qz7 query, qz7 info, the exports, the cloud service's /sql) answers every
record as DuckDB does."""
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


@pytest.fixture(scope="module", params=[(share, how) for share in SHARES for how in ("quoted", "auto")],
                ids=lambda p: f"{p[0]}-{p[1]}")
def table(request, modules, tmp_path_factory):
    share, how = request.param
    return make_table(modules, tmp_path_factory.mktemp(share), share, how)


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
def test_every_export_gives_duckdbs_rows(modules, tmp_path, share):
    table = make_table(modules, tmp_path, share, "quoted")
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
