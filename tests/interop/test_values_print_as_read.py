"""Every value prints and compares as read: qz7 sql prints NDJSON text decoded and CSV
quoted; qz7 sql, qz7 query --eq and the cloud service's POST /sql compare BOOLEAN, DATE
and TIMESTAMP columns as DuckDB's read_csv types them, or refuse with a reason."""
import csv
import io
import json
import subprocess
import sys
import urllib.error
import urllib.request

import duckdb
import pytest

import qz7
import qz7_cloud

TABLE = "id,ts,d,ok,name\n" + "".join(
    f"{i},2024-01-0{i % 9 + 1}T07:37:0{i % 10},2023-12-{i % 28 + 1:02d},{'true' if i % 3 else 'false'},n{i}\n"
    for i in range(40))


def run(modules, *args):
    return subprocess.run([sys.executable, str(modules / "qz7"), *map(str, args)], capture_output=True, text=True)


@pytest.fixture
def stored(tmp_path, private_tmp):
    src = tmp_path / "t.csv"
    src.write_text(TABLE)
    archive = tmp_path / "t.qz7"
    qz7.compress("qcolumnar", str(src), str(archive), preset=0, keep_queryable=True, quiet=True, block_backend="zstd")
    svc = qz7_cloud.CloudService(str(tmp_path / "store"))
    url = svc.start()
    svc.store.put("t.csv", TABLE.encode(), "text/csv")
    yield src, archive, url
    svc.stop()


def cloud_sql(url, statement):
    request = urllib.request.Request(url + "/sql", data=json.dumps({"sql": statement}).encode(), method="POST")
    try:
        with urllib.request.urlopen(request) as reply:
            return 200, json.loads(reply.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


@pytest.mark.parametrize("column,literal", [
    ("ts", "2024-01-05 07:37:03"),     # written 2024-01-05T07:37:03
    ("ts", "2024-01-05T07:37:03"),
    ("ts", "2024-01-02 07:37:01.000"),
    ("ts", "2024-01-05 07:37:04"),     # no such instant
    ("d", "2023-12-5"),                # the day written 2023-12-05
    ("ok", "TRUE"),
    ("ok", "f"),
])
def test_typed_columns_compare_as_duckdb_through_every_front_end(modules, stored, column, literal):
    src, archive, url = stored
    want = sorted(r[0] for r in duckdb.sql(f"SELECT id FROM read_csv('{src}') WHERE {column} = '{literal}'").fetchall())
    done = run(modules, "sql", archive, f"SELECT id WHERE {column} = '{literal}'")
    assert done.returncode == 0, done.stderr
    assert sorted(int(i) for i in done.stdout.split()) == want
    done = run(modules, "query", archive, "--eq", f"{column}:{literal}", "--select", "id")
    assert done.returncode == 0, done.stderr
    assert sorted(int(i) for i in done.stdout.split()) == want
    status, answer = cloud_sql(url, f"SELECT id FROM t.csv WHERE {column} = '{literal}'")
    assert status == 200, answer
    assert sorted(int(r[0]) for r in answer["rows"]) == want


def test_a_literal_that_is_no_value_of_the_column_is_refused_everywhere(modules, stored):
    src, archive, url = stored
    with pytest.raises(duckdb.ConversionException):
        duckdb.sql(f"SELECT id FROM read_csv('{src}') WHERE d = 'true'").fetchall()
    reason = "'true' is not a value of the DATE column 'd'"
    done = run(modules, "query", archive, "--eq", "d:true")
    hint = (" (write a date YYYY-MM-DD, optionally followed by a time HH:MM[:SS[.ffffff]] and a zone offset such as Z "
            "or +02:00)")
    assert done.returncode != 0 and done.stderr == f"error: {reason}{hint}\n" and done.stdout == ""
    assert run(modules, "sql", archive, "SELECT id WHERE d = 'true'").returncode != 0
    status, answer = cloud_sql(url, "SELECT id FROM t.csv WHERE d = 'true'")
    assert status == 400 and reason in answer["error"]


def test_qz7_sql_prints_json_text_decoded(modules, tmp_path):
    values = ["café", "a\\b", "日本", 'x"y', "a,b", "line\nbreak", "", None, "\u00e9t\u00e9 \\u"]
    lines = [json.dumps({"id": i, "v": v}, ensure_ascii=i % 2 == 0) for i, v in enumerate(values)]
    src = tmp_path / "t.ndjson"
    src.write_text("\n".join(lines) + "\n", encoding="utf-8")
    archive = tmp_path / "t.qz7"
    qz7.compress("qjson", str(src), str(archive), preset=0, keep_queryable=True, quiet=True, block_backend="zstd")
    done = run(modules, "sql", archive, "SELECT v")
    assert done.returncode == 0, done.stderr
    got = [r[0] if r else "" for r in csv.reader(io.StringIO(done.stdout, newline=""))]
    # As DuckDB's read_json gives the values, written as CSV text.
    want = [r[0] for r in duckdb.sql(f"SELECT v FROM read_json('{src}')").fetchall()]
    assert got == [w if w is not None else "" for w in want]
    assert "café" in done.stdout and "\\u00" not in done.stdout


@pytest.mark.parametrize("literal", ["2024-05-08 21:19:03", "2024-05-08T21:19:03", "2024-05-08 21:19:59"])
def test_ndjson_timestamps_compare_as_duckdb_reads_them(modules, tmp_path, literal):
    lines = [json.dumps({"id": i, "ts": f"2024-05-08T21:19:{i % 7:02d}" if i % 5 else None}) for i in range(30)]
    src = tmp_path / "t.ndjson"
    src.write_text("\n".join(lines) + "\n")
    archive = tmp_path / "t.qz7"
    qz7.compress("qjson", str(src), str(archive), preset=0, keep_queryable=True, quiet=True, block_backend="zstd")
    want = sorted(r[0] for r in duckdb.sql(f"SELECT id FROM read_json('{src}') WHERE ts = '{literal}'").fetchall())
    done = run(modules, "sql", archive, f"SELECT id WHERE ts = '{literal}'")
    assert done.returncode == 0, done.stderr
    assert sorted(int(i) for i in done.stdout.split()) == want
    done = run(modules, "query", archive, "--eq", f"ts:{literal}", "--select", "id")
    assert done.returncode == 0, done.stderr
    assert sorted(int(i) for i in done.stdout.split()) == want
