"""NDJSON records that do not all hold the same keys are rows, as DuckDB's read_json
reads them: the columns are the union of the keys in the order DuckDB gives them (a key
a record lacks is NULL there), and every front end answers every record. A line that
JSON cannot read refuses every answer naming how many, never fewer rows with success."""
import csv
import io
import json
import os
import urllib.request
from pathlib import Path

import duckdb
import pyarrow as pa
import pytest

import parquet_bridge
import qz7
import qz7_arrow
import qz7_cloud
import qz7reader
from keyed_records import FILES, cut_record, read_json
from qz7_rangereader import RangeReader
from test_every_record_leaves import cli, rows_of

# The key only some records hold, by file.
SOME_HOLD = {"every_other_key": "extra", "nested_optional_key": "o.note", "movies_like": "US DVD Sales"}
WRITTEN_BEFORE = Path(__file__).parent / "ndjson_written_before"


def compressed(folder, name, data):
    src = folder / f"{name}.ndjson"
    src.write_bytes(data)
    archive = folder / f"{name}.qz7"
    qz7.compress("qjson", str(src), str(archive), preset=0, keep_queryable=True, quiet=True, block_backend="zstd")
    return src, archive


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("keys")
    out = {}
    for name, make in FILES.items():
        src, archive = compressed(folder, name, make())
        names, rows = read_json(src)
        out[name] = {"src": src, "archive": archive, "names": names, "rows": rows}
    return out


@pytest.mark.parametrize("name", sorted(FILES))
def test_the_columns_are_the_union_of_the_keys_in_duckdbs_order(files, modules, name):
    f = files[name]
    # The archive keeps records of other keys verbatim: those are what is read.
    memory = qz7reader.QZ7Reader(str(f["archive"]))
    assert memory._streams["verbatim"] and memory.schema["structured"] < len(f["rows"])
    for reader in (memory, RangeReader(str(f["archive"]))):
        assert reader.column_names() == f["names"]
        assert reader.resolve(SOME_HOLD[name]) == f["names"].index(SOME_HOLD[name])
    schema = memory.schema
    assert (schema["fields"], schema["columns"], schema["rows"]) == (f["names"], len(f["names"]), len(f["rows"]))
    info = cli(modules, "qz7", "info", f["archive"]).stdout.splitlines()
    assert next(line for line in info if line.startswith("rows")).split(":")[1].split()[0] == str(len(f["rows"]))
    assert next(line for line in info if line.startswith("columns")).split(":")[1].split()[0] == str(len(f["names"]))


@pytest.mark.parametrize("name", sorted(FILES))
def test_every_export_gives_every_record_as_duckdb_reads_it(files, modules, tmp_path, name):
    f = files[name]
    archive, want = str(f["archive"]), f["rows"]
    assert rows_of(qz7_arrow.to_arrow(archive)) == want
    frame = qz7_arrow.to_pandas(archive)
    assert len(frame) == len(want) and rows_of(pa.Table.from_pandas(frame, preserve_index=False)) == want
    assert rows_of(parquet_bridge.from_qz7(archive, as_table=True)) == want
    cli(modules, "qz7_arrow", archive, "--to", "ipc", "--out", tmp_path / "t.arrow")
    with pa.OSFile(str(tmp_path / "t.arrow")) as ipc:
        assert rows_of(pa.ipc.open_stream(ipc).read_all()) == want
    # The key some records hold is a column of its own, counted as DuckDB counts it.
    at = f["names"].index(SOME_HOLD[name])
    done = cli(modules, "qz7_duckdb", archive, f'SELECT count(*), count("{SOME_HOLD[name]}") FROM t')
    held = sum(1 for r in want if r[at] is not None)
    assert done.stdout.splitlines()[-1] == f"[({len(want)}, {held})]" and "not searched" not in done.stderr


def printed(value):
    """A DuckDB value as qz7 sql prints it."""
    return "" if value is None else str(value)


# (file, statement of qz7 sql that DuckDB runs too, qz7 query's arguments for the same rows)
STATEMENTS = [
    ("every_other_key", "SELECT id WHERE id BETWEEN 100 AND 199", ["--where", "id:100:199"]),
    ("every_other_key", "SELECT id WHERE id = 39", ["--eq", "id:39"]),
    ("every_other_key", "SELECT id, extra WHERE extra BETWEEN 150 AND 260", ["--where", "extra:150:260"]),
    ("every_other_key", "SELECT name, extra WHERE name = 'n77'", ["--eq", "name:n77"]),
    ("nested_optional_key", "SELECT id, o.code, o.note WHERE id BETWEEN 10 AND 30", ["--where", "id:10:30"]),
    ("nested_optional_key", "SELECT id WHERE o.note = 'x30'", ["--eq", "o.note:x30"]),
    ("nested_optional_key", "SELECT id, o.note WHERE tail = 'bob'", ["--eq", "tail:bob"]),
    ("movies_like", 'SELECT Title, "US DVD Sales" WHERE "US DVD Sales" > 0', ["--where", "US DVD Sales:1:1e12"]),
    ("movies_like", 'SELECT Title, "IMDB Rating" WHERE "IMDB Rating" >= 7.5', ["--where", "IMDB Rating:7.5:10"]),
    ("movies_like", "SELECT Title, Distributor WHERE Distributor = 'Strand'", ["--eq", "Distributor:Strand"]),
    ("movies_like", 'SELECT Title, "Running Time min" WHERE "US Gross" BETWEEN 1000000 AND 5000000',
     ["--where", "US Gross:1000000:5000000"]),
]


@pytest.mark.parametrize("name,statement,query", STATEMENTS)
def test_qz7_sql_and_qz7_query_answer_every_record(files, modules, name, statement, query):
    f = files[name]
    want = duckdb.sql(statement.replace(" WHERE", f" FROM read_json('{f['src']}') WHERE")).fetchall()
    assert want
    done = cli(modules, "qz7", "sql", f["archive"], statement)
    assert list(csv.reader(io.StringIO(done.stdout))) == [[printed(v) for v in r] for r in want[:50]]
    assert f"# matched {len(want)} |" in done.stderr and "not searched" not in done.stderr
    # qz7 query prints the first column's JSON texts as stored.
    first = statement.split()[1].rstrip(",").strip('"')
    done = cli(modules, "qz7", "query", f["archive"], "--select", first, *query, "--limit", "1000")
    assert [json.loads(line) for line in done.stdout.splitlines()] == [r[0] for r in want]
    assert done.stderr.startswith(f"# matched {len(want)} rows") and "not searched" not in done.stderr


def test_an_archive_written_before_answers_every_record(tmp_path, modules):
    src = tmp_path / "movies_like.ndjson"
    src.write_bytes(FILES["movies_like"]())
    old = WRITTEN_BEFORE / "movies_like.qz7"
    # The archive is what the codec writes today, byte for byte: only the answers change.
    _, archive = compressed(tmp_path, "again", src.read_bytes())
    assert archive.read_bytes() == old.read_bytes()
    names, want = read_json(src)
    assert qz7reader.QZ7Reader(str(old)).column_names() == names
    assert rows_of(qz7_arrow.to_arrow(str(old))) == want
    done = cli(modules, "qz7", "sql", old, 'SELECT Title WHERE "US DVD Sales" > 0')
    assert done.stdout.splitlines() == [r[0] for r in want if r[names.index("US DVD Sales")]]


def test_a_record_json_cannot_read_refuses_every_answer_naming_it(tmp_path, modules):
    src, archive = compressed(tmp_path, "cut", cut_record())
    # The file's own readers refuse that line too.
    with pytest.raises(duckdb.Error):
        duckdb.sql(f"SELECT * FROM read_json('{src}')").fetchall()
    with pytest.raises(ValueError):
        json.loads(src.read_bytes().splitlines()[-1])
    message = "1 record stored verbatim could not be read as rows of the table"
    for args in (["qz7", "sql", archive, "SELECT id, distance WHERE id = 9999"], ["qz7", "sql", archive, "SELECT *"],
                 ["qz7", "query", archive, "--eq", "id:9999"], ["qz7", "query", archive, "--where", "id:0:10"],
                 ["qz7_arrow", archive, "--to", "ipc", "--out", tmp_path / "t.arrow"],
                 ["qz7_duckdb", archive, "SELECT count(*) FROM t"]):
        done = cli(modules, *args, ok=False)
        assert (done.stdout, done.stderr) == ("", f"error: {message}\n"), args
    assert not (tmp_path / "t.arrow").exists()
    for export in (qz7_arrow.to_arrow, qz7_arrow.to_pandas, lambda p: parquet_bridge.from_qz7(p, as_table=True)):
        with pytest.raises(ValueError, match=f"^{message}$"):
            export(str(archive))
    for reader in (qz7reader.QZ7Reader(str(archive)), RangeReader(str(archive))):
        with pytest.raises(ValueError, match=f"^{message}$"):
            reader.scan({reader.resolve("id"): ("=", 9999)})


BASE = b'{"a": 1, "b": "x"}\n{"a": 2, "b": "y"}\n{"a": 3, "b": "z"}\n'


# Lines of another shape than the others (their keys, blanks or punctuation differ), which
# the codec keeps verbatim.
@pytest.mark.parametrize("line", [
    # Read as DuckDB reads them.
    b'{"a": 5, "b": "w",}', b'{"b": "v", "a": 6}', b' { "a" : 7 , "b" : "u" } ', b"{}", b'{"b": "t", "a": 1e5}',
    b'{"b": "\\u00e9\\n\\"q\\"", "a": 8}', b'{"a": 9, "c": {"d": "deep", "e": {"f": 2}}}',
    b'{"a": -0, "b": "s", "g": null}', b'{"a": 10, "b": "x", "h": "\xc3\xa9t\xc3\xa9"}',
    b'{"\\u0061": 9, "b": "q"}', b'{"a": 11, "b": "p", "c\\"\\n\\u0064": 3}',
    # Refused by DuckDB, and so by the archive.
    b'{"b": "x", "a": 01}', b'{"b": "x\ty", "a": 1}', b'{"b": "\\q", "a": 1}', b'{"a": 1, "b": "x"} x',
    b'{"a": 1, "a": 2}', b'{"b": "x", "a": tru}', b'{"a": 1, "b": "x"}}', b'{"a": {"b": 1}', b'{"a": 1, "b": "x"',
    b'{"b": "x", "a": .5}', b'{"b": "x", "a": +1}', b'{"b": "x", "a": 1.}', b'{"a": [1, 2}', b'{"a" 1}',
    b'{"a": 1,, "b": "x"}', b'{a: 1}', b'not json', b'{"a": 1, "b": "x", "c": "\\u12"}',
    b'{"a": 1, "\\u0061": 2}', b'{"b": "x", "\\u00e9": 1, "\xc3\xa9": 2}',
], ids=lambda line: line.decode(errors="replace"))
def test_a_record_is_read_as_duckdb_reads_it_or_refused(tmp_path, line):
    src, archive = compressed(tmp_path, "one", BASE + line + b'\n{"a": 4, "b": "r"}\n')
    try:
        names, want = read_json(src)
    except duckdb.Error:
        with pytest.raises(ValueError, match="^1 record stored verbatim could not be read as rows of the table$"):
            qz7_arrow.to_arrow(str(archive))
        return
    assert qz7reader.QZ7Reader(str(archive)).column_names() == names
    assert rows_of(qz7_arrow.to_arrow(str(archive))) == want


@pytest.mark.parametrize("data,statement", [
    # A key written with an escape is the key it spells.
    (BASE + b'{"\\u0061": 9, "b": "q"}\n', "SELECT * WHERE a = 9"),
    # The structured lines are empty objects: the table has no stored column.
    (b'{}\n{}\n{"a": 1, "b": "x"}\n', "SELECT *"),
    (b'{}\n{}\n{"a": 1, "b": "x"}\n', "SELECT b WHERE a = 1"),
])
def test_qz7_sql_answers_the_records_duckdb_reads(tmp_path, modules, data, statement):
    src, archive = compressed(tmp_path, "t", data)
    names, rows = read_json(src)
    assert qz7reader.QZ7Reader(str(archive)).column_names() == names
    assert rows_of(qz7_arrow.to_arrow(str(archive))) == rows
    select, _, where = statement.partition(" WHERE ")
    want = duckdb.sql(f"{select} FROM read_json('{src}')" + (f" WHERE {where}" if where else "")).fetchall()
    assert want
    done = cli(modules, "qz7", "sql", archive, statement)
    assert list(csv.reader(io.StringIO(done.stdout))) == [[printed(v) for v in r] for r in want]
    assert f"# matched {len(want)} |" in done.stderr and "not searched" not in done.stderr


def test_the_cloud_service_answers_every_record(tmp_path, private_tmp):
    data = FILES["movies_like"]()
    src, archive = compressed(tmp_path, "movies", data)
    names, rows = read_json(src)
    svc = qz7_cloud.CloudService(str(tmp_path / "store"))
    url = svc.start()

    def post(path, doc):
        request = urllib.request.Request(url + path, data=json.dumps(doc).encode(), method="POST")
        with urllib.request.urlopen(request) as reply:
            return json.loads(reply.read())

    try:
        # The store keeps NDJSON with its document codec; the object's container is made
        # the queryable NDJSON archive of the same bytes.
        svc.store.put("m.ndjson", data, "application/x-ndjson")
        os.replace(archive, svc.store._path("m.ndjson"))
        assert svc.store.get("m.ndjson") is not None
        sales = names.index("US DVD Sales")
        want = [[r[0], str(r[sales])] for r in rows if r[sales]]
        doc = post("/sql", {"sql": 'SELECT Title, "US DVD Sales" FROM m.ndjson WHERE "US DVD Sales" > 0'})
        assert (doc["columns"], doc["rows"]) == (["Title", "US DVD Sales"], want)
        doc = post("/sql", {"sql": "SELECT * FROM m.ndjson LIMIT 1000"})
        assert (doc["columns"], doc["row_count"]) == (names, len(rows))
        doc = post("/qz7/m.ndjson?select", {"where": {"US DVD Sales": [1, None]}, "select": ["Title", "US DVD Sales"]})
        assert (doc["columns"], doc["rows"], doc["row_count"]) == (["Title", "US DVD Sales"], want, len(want))
        doc = post("/qz7/m.ndjson?select", {"limit": 1000})
        assert (doc["columns"], doc["row_count"]) == (names, len(rows))
    finally:
        svc.stop()


def test_an_extract_writes_each_record_with_the_keys_it_holds(files, modules, tmp_path):
    f = files["movies_like"]
    cli(modules, "qz7", "query", f["archive"], "--where", "US DVD Sales:1:1e12", "--extract", tmp_path / "x.qz7")
    qz7.decompress(str(tmp_path / "x.qz7"), str(tmp_path / "x.ndjson"), quiet=True)
    got = [json.loads(line) for line in (tmp_path / "x.ndjson").read_text().splitlines()]
    sales = f["names"].index("US DVD Sales")
    assert got == [{k: v for k, v in zip(f["names"], r) if v is not None} for r in f["rows"] if r[sales]]


def test_a_catalogue_finds_records_beyond_the_zone_maps(tmp_path):
    from qz7_catalog import QZ7Catalog

    # The records of another key hold ids past those of the structured rows' zone maps.
    data = "".join(json.dumps({"id": i, "name": f"n{i}", **({"extra": i} if i >= 100 else {})}) + "\n"
                   for i in range(110)).encode()
    src, archive = compressed(tmp_path, "late", data)
    names, rows = read_json(src)
    catalog = QZ7Catalog([str(archive)])
    assert (catalog.schema()["columns"], catalog.schema()["names"]) == (len(names), names)
    got, stats = catalog.scan({"id": (100, 200)}, ["id", "extra"])
    assert [(json.loads(i), json.loads(e)) for i, e in got] == [r[:1] + r[2:] for r in rows if r[0] >= 100]
    assert stats["files_scanned"] == 1
    # The zone maps bound no column of such a file.
    reader = qz7reader.QZ7Reader(str(archive))
    assert (reader.column_bounds(0), reader.is_monotonic(0)) == (None, False)
