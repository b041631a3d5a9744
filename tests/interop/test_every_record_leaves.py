"""Records a queryable codec keeps verbatim (a CSV record whose quoted field holds a line
break, NDJSON records with optional keys) leave through every front end as DuckDB's
read_csv / read_json reads them: the same count, the same values, typed like the rest.
Records that cannot be read as rows of the table make an export fail naming how many."""
import csv
import io
import json
import subprocess
import sys
import urllib.request
from pathlib import Path

import duckdb
import pyarrow as pa
import pytest

import codec_qcolumnar
import parquet_bridge
import qz7
import qz7_arrow
import qz7_cloud
import qz7reader


def multiline_csv():
    """30 records, CR LF line ends; every third holds a line break in a quoted field."""
    rows = ["id,name,ts,flag,amount"]
    for i in range(30):
        name = f'"line1\nline2 {i}"' if i % 3 == 0 else f'"say ""hi"" {i}"' if i % 7 == 1 else f"name{i}"
        rows.append(f"{i},{name},2024-05-08T21:19:{i:02d},{'true' if i % 2 else 'false'},{i * 1.5}")
    return ("\r\n".join(rows) + "\r\n").encode()


def broken_field_csv(at, eol, header_break=False):
    """30 records in the file's own line ends (eol); a quoted field holding a line break
    of those line ends in the first or last column (at) of every third record, the first
    and the last line of the file among them. On its first line such a record has the
    table's cell count when the break is in its last field, on its last line when in its
    first. header_break: the last column's name holds a line break too."""
    names = ["id", "ts", "flag", "amount"]
    names = ["name", *names] if at == "first" else [*names, f'"name{eol}more"' if header_break else "name"]
    rows = [",".join(names)]
    for i in range(30):
        name = f'"line1{eol}line2 {i}"' if i % 3 == 0 or i == 29 else f"name{i}"
        cells = [str(i), f"2024-05-08T21:19:{i:02d}", "true" if i % 2 else "false", str(i * 1.5)]
        rows.append(",".join([name, *cells] if at == "first" else [*cells, name]))
    return eol.join(rows).encode()


def optional_keys_ndjson():
    """80 records: 35 hold every key; the others leave keys out, some in another order;
    values of mixed kinds, escaped and plain non-ASCII text."""
    kinds = [1, "two", 3.5, None, True, "café", "a\\b", "日本", 'x"y']
    lines = []
    for i in range(80):
        d = {"id": i, "name": kinds[i % 9] if i % 4 else f"n{i}", "v": kinds[i * 5 % 9], "o": {"code": i * 3},
             "b": i % 3 == 0}
        if i % 16 >= 7:
            for k, key in enumerate(("name", "v", "o", "b")):
                if (i >> k) & 1:
                    del d[key]
            if i % 5 == 0:
                d = dict(reversed(list(d.items())))
        lines.append(json.dumps(d, ensure_ascii=i % 2 == 0))
    return ("\n".join(lines) + "\n").encode()


# name -> (data, codec, DuckDB's reading of the source, the columns it answers)
CSV_CASES = {
    "multiline_csv": multiline_csv(),
    "last_field_crlf": broken_field_csv("last", "\r\n"),
    "last_field_lf": broken_field_csv("last", "\n"),
    "first_field_crlf": broken_field_csv("first", "\r\n"),
    "first_field_lf": broken_field_csv("first", "\n"),
}
CASES = {
    **{name: (data, "qcolumnar", "read_csv('{src}')", "*") for name, data in CSV_CASES.items()},
    "header_last_field_lf": (broken_field_csv("last", "\n", header_break=True), "qcolumnar", "read_csv('{src}')", "*"),
    "optional_keys_ndjson": (optional_keys_ndjson(), "qjson", "read_json('{src}')", 'id, name, v, o.code, b'),
}
# Archives of three of them written before the encoder kept such records verbatim whole:
# the first (or last) line of a record has the table's cell count and is a structured
# row, which the readers join with the record's other lines.
WRITTEN_BEFORE = Path(__file__).parent / "written_before"
CASES.update({f"{p.stem}_written_before": CASES[p.stem] for p in WRITTEN_BEFORE.glob("*.qz7")})


@pytest.fixture(params=sorted(CASES))
def case(request, tmp_path):
    data, codec, reader, columns = CASES[request.param]
    src = tmp_path / f"{request.param}.src"
    src.write_bytes(data)
    archive = tmp_path / f"{request.param}.qz7"
    if request.param.endswith("_written_before"):
        archive.write_bytes((WRITTEN_BEFORE / f"{request.param.removesuffix('_written_before')}.qz7").read_bytes())
        qz7.decompress(str(archive), str(tmp_path / "back.src"), quiet=True)
        assert (tmp_path / "back.src").read_bytes() == data
    else:
        qz7.compress(codec, str(src), str(archive), preset=0, keep_queryable=True, quiet=True, block_backend="zstd")
    relation = duckdb.sql(f"SELECT {columns} FROM {reader.format(src=src)}")
    return {"name": request.param, "src": src, "archive": archive, "codec": codec,
            "want": relation.fetchall(), "types": [str(t) for t in relation.types],
            "columns": relation.columns}


def cli(modules, *args, ok=True):
    """qz7 ARGS, or qz7-tool MODULE ARGS for a module's own command line."""
    start = ["qz7"] if args[0] == "qz7" else ["qz7-tool", args[0]]
    done = subprocess.run([sys.executable, str(modules / start[0]), *start[1:], *map(str, args[1:])],
                          capture_output=True, text=True)
    assert (done.returncode == 0) == ok, done.stderr
    return done


def rows_of(table):
    return [tuple(r.values()) for r in table.to_pylist()]


def test_the_records_are_read_by_the_archive_as_duckdb_reads_them(case):
    # The codec kept lines verbatim, or rows that are records of several lines: those
    # records are what is tested.
    streams = qz7reader.QZ7Reader(str(case["archive"]))._streams
    assert streams["verbatim"] or codec_qcolumnar.QueryableColumnar._parse_meta(streams["meta"])["records"]
    assert rows_of(qz7_arrow.to_arrow(str(case["archive"]))) == case["want"]
    assert [tuple(r) for r in qz7_arrow.to_polars(str(case["archive"])).rows()] == case["want"]


def test_every_export_gives_every_record(case, modules, tmp_path):
    archive = case["archive"]
    # pandas: the same rows (NaN and None for DuckDB's NULL).
    frame = qz7_arrow.to_pandas(str(archive))
    assert len(frame) == len(case["want"])
    assert rows_of(pa.Table.from_pandas(frame, preserve_index=False)) == case["want"]
    # qz7 arrow: the IPC file it writes.
    done = cli(modules, "qz7_arrow", archive, "--to", "ipc", "--out", tmp_path / "t.arrow")
    assert "not searched" not in done.stdout + done.stderr
    with pa.OSFile(str(tmp_path / "t.arrow")) as f:
        assert rows_of(pa.ipc.open_stream(f).read_all()) == case["want"]
    # qz7_duckdb: the count DuckDB gives, with nothing left out.
    done = cli(modules, "qz7_duckdb", archive, "SELECT count(*) FROM t")
    assert done.stdout.splitlines()[-1] == f"[({len(case['want'])},)]" and "not searched" not in done.stderr
    # A filter answers the records it finds in their places among the other rows.
    at = case["columns"].index("id")
    want = [r for r in case["want"] if 5 <= r[at] <= 20]
    assert rows_of(qz7_arrow.to_arrow(str(archive), where={at: (5, 20)})) == want
    # The Parquet bridge.
    assert rows_of(parquet_bridge.from_qz7(str(archive), as_table=True)) == case["want"]


def sql_text(value, duck_type):
    """A DuckDB value as qz7 sql prints it in its CSV output."""
    if value is None:
        return ""
    if duck_type == "BOOLEAN":
        return "true" if value else "false"
    if duck_type == "TIMESTAMP":
        return value.isoformat()
    return str(value)


def test_qz7_sql_answers_every_record_with_its_values_as_read(case, modules):
    done = cli(modules, "qz7", "sql", case["archive"], "SELECT *")
    got = list(csv.reader(io.StringIO(done.stdout)))
    want = [[sql_text(v, t) for v, t in zip(r, case["types"])] for r in case["want"]]
    if case["codec"] == "qcolumnar":
        # Cells print as written (the timestamps keep their "T", numbers their digits).
        src = list(csv.reader(io.StringIO(case["src"].read_bytes().decode(), newline="")))[1:]
        want = [[c.replace("\r\n", "\n") for c in r] for r in src]
        got = [[c.replace("\r\n", "\n") for c in r] for r in got]
    # The first rows are printed; the count names them all.
    assert got == want[:50] and f"# matched {len(want)} |" in done.stderr and "not searched" not in done.stderr
    # A filter finds the records kept verbatim too.
    if case["codec"] == "qjson":
        # name mixes kinds: DuckDB compares its JSON texts.
        statement, want = "SELECT id WHERE name = '\"café\"'", [[str(r[0])] for r in case["want"] if r[1] == '"café"']
    else:
        name = next(c for c in case["columns"] if c.startswith("name"))
        statement = f"SELECT \"{name}\" WHERE id = 9"
        want = [[r[case["columns"].index(name)].replace("\r\n", "\n")] for r in case["want"]
                if r[case["columns"].index("id")] == 9]
    done = cli(modules, "qz7", "sql", case["archive"], statement)
    assert list(csv.reader(io.StringIO(done.stdout))) == want and len(want) >= 1


def test_info_counts_records(case, modules):
    done = cli(modules, "qz7", "info", case["archive"])
    rows = next(line for line in done.stdout.splitlines() if line.startswith("rows"))
    assert rows.split(":")[1].split()[0] == str(len(case["want"]))


@pytest.mark.parametrize("name", sorted(CSV_CASES))
def test_the_cloud_sql_answers_every_record(service_folder, name):
    data = CSV_CASES[name]
    svc = qz7_cloud.CloudService(str(service_folder))
    url = svc.start()
    try:
        svc.store.put("m.csv", data, "text/csv")
        src = service_folder.parent / "m.csv"
        src.write_bytes(data)
        want = duckdb.sql(f"SELECT id, name FROM read_csv('{src}') WHERE flag").fetchall()
        body = json.dumps({"sql": "SELECT id, name FROM m.csv WHERE flag = 'true'"}).encode()
        with urllib.request.urlopen(urllib.request.Request(url + "/sql", data=body, method="POST")) as reply:
            doc = json.loads(reply.read())
        assert sorted((int(i), n) for i, n in doc["rows"]) == sorted(want)
        body = json.dumps({"sql": "SELECT id FROM m.csv"}).encode()
        with urllib.request.urlopen(urllib.request.Request(url + "/sql", data=body, method="POST")) as reply:
            assert json.loads(reply.read())["row_count"] == 30
    finally:
        svc.stop()


@pytest.fixture
def service_folder(tmp_path, private_tmp):
    return tmp_path / "store"


@pytest.mark.parametrize("data,codec,unread", [
    # A quoted field left open to the end, and a record of another width.
    (b"a,b,c\n1,x,2\n2,y,3\n3,\"open\nstill open\n", "qcolumnar", 1),
    (b"a,b,c\n1,x,2\n2,y,3\n3,\"q\",4\n4,w\n", "qcolumnar", 1),
    # A record cut before its closing brace, and a line that is no JSON.
    (b'{"a": 1, "b": 2}\n{"a": 2, "b": 3}\n{"a": 3, "b": 4\nnot json 5\n', "qjson", 2),
], ids=["open_quote", "ragged_record", "cut_record"])
def test_an_export_that_cannot_give_every_record_fails_naming_how_many(tmp_path, modules, data, codec, unread):
    src = tmp_path / "t.src"
    src.write_bytes(data)
    archive = tmp_path / "t.qz7"
    qz7.compress(codec, str(src), str(archive), preset=0, keep_queryable=True, quiet=True, block_backend="zstd")
    message = f"{unread} record{'s' if unread > 1 else ''} stored verbatim could not be read as rows of the table"
    for export in (qz7_arrow.to_arrow, qz7_arrow.to_pandas, qz7_arrow.to_polars):
        with pytest.raises(ValueError, match=f"^{message}$"):
            export(str(archive))
    done = cli(modules, "qz7_arrow", archive, ok=False)
    assert done.stderr == f"error: {message}\n" and done.stdout == ""
