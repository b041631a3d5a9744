"""Nested NDJSON fields are named by their path (o.code, actor.id) wherever a column is
named: the codec's names, the readers, qz7 sql and qz7 query (answers compared with
DuckDB's read_json), the page's headings and the desktop's API. A name that more than
one column bears, as the keys of an archive written before paths were recorded do, is
refused naming the columns, by every front end."""
import csv
import io
import json
import subprocess
import sys

import duckdb
import pytest

import codec_qjson
import qz7
import qz7_desktop
import qz7_duckdb
import qz7_page
import qz7_rangereader
import qz7reader
from qz7_core import encode_varint
from reader_containers import container_bytes, encode

QJ = codec_qjson.QueryableJSON

NEST = (b'{"id":1,"o":{"code":"SEA"},"d":{"code":"LAX"}}\n{"id":2,"o":{"code":"LAX"},"d":{"code":"SEA"}}\n'
        b'{"id":3,"o":{"code":"SEA"},"d":{"code":"JFK"}}\n')
EVENTS = b"".join(b'{"id":%d,"actor":{"id":%d,"login":"u%d"},"repo":{"id":%d,"name":"r%d"}}\n'
                  % (i, 100 + i % 3, i % 3, 200 + i % 2, i % 2) for i in range(6))


def lines(*records):
    return b"".join(r + b"\n" for r in records) * 3


# (lines, the names columns are shown and taken by, the keys the "paths" stream keeps)
SHAPES = {
    "two_codes": (NEST, ["id", "o.code", "d.code"], ["id", "code", "code"]),
    "events": (EVENTS, ["id", "actor.id", "actor.login", "repo.id", "repo.name"],
               ["id", "id", "login", "id", "name"]),
    "deeper": (lines(b'{"a":{"b":{"c":1,"d":"x"}},"e":2}'), ["a.b.c", "a.b.d", "e"], ["c", "d", "e"]),
    "arrays_are_values": (lines(b'{"tags":["x",{"y":1}],"n":{"m":[1,2]}}'), ["tags", "n.m"], ["tags", "m"]),
    "spaced": (lines(b'{ "a" : { "b" : 1 } , "c" : "}{" }'), ["a.b", "c"], ["b", "c"]),
    "escaped_key": (lines(b'{"q\\"k":{"v":1}}'), ['q\\"k.v'], ["v"]),
    "records_of_an_array": (b'[\n{"a":{"b":1}},\n{"a":{"b":2}},\n{"a":{"b":3}}\n]\n', ["a.b"], ["b"]),
    "no_keys": (lines(b"[1,2]"), ["[0]"], ["[0]"]),
}
# The readers name a column by the text its keys spell, as a JSON reader reads them.
SPELLED = {"escaped_key": ['q"k.v']}


def without_path_record(meta):
    """The meta of the same archive as it was written before paths were recorded."""
    m = QJ._parse_meta(meta)
    out = encode_varint(m["nlines"]) + bytes([m["trailing"]])
    for k in ("ncols", "rg", "n_struct", "nrg"):
        out += encode_varint(m[k])
    return out + bytes(m["coltypes"])


def archive_file(path, streams, data):
    path.write_bytes(container_bytes(streams, qz7.CODEC_ID["qjson"], data))
    return str(path)


@pytest.mark.parametrize("shape", list(SHAPES))
def test_columns_are_named_by_their_path(tmp_path, shape):
    data, paths, keys = SHAPES[shape]
    streams, _ = encode(tmp_path, "qjson", data)
    assert QJ().field_names(streams) == paths
    # The keys stay where readers written before look for names.
    assert QJ._parse_paths(streams["paths"]) == keys
    path = archive_file(tmp_path / "n.qz7", streams, data)
    names = SPELLED.get(shape, paths)
    assert qz7reader.QZ7Reader(path).column_names() == qz7reader.QZ7Reader(path).schema["fields"] == names
    reader = qz7_rangereader.RangeReader(path)
    assert reader.column_names() == names and [reader.resolve(p) for p in names] == list(range(len(names)))
    reader.close()
    # An archive written before keeps its keys as its names.
    old = dict(streams, meta=without_path_record(streams["meta"]))
    assert QJ().field_names(old) == keys and QJ().decode(old) == data


def run(modules, *args):
    return subprocess.run([sys.executable, str(modules / "qz7"), *map(str, args)], capture_output=True, text=True)


@pytest.fixture(scope="module")
def archives(tmp_path_factory):
    folder = tmp_path_factory.mktemp("paths")
    out = {}
    for name, data in [("nest", NEST), ("events", EVENTS)]:
        (folder / f"{name}.ndjson").write_bytes(data)
        qz7.compress("qjson", str(folder / f"{name}.ndjson"), str(folder / f"{name}.qz7"), 0,
                     keep_queryable=True, quiet=True)
        out[name] = folder / name
    return out


@pytest.mark.parametrize("name,select,where", [
    ("nest", ["id"], [("d.code", "LAX")]),
    ("nest", ["id", "d.code"], [("o.code", "SEA")]),
    ("events", ["actor.login", "repo.name"], [("actor.id", 101)]),
    ("events", ["id"], [("repo.id", 200), ("actor.id", 102)]),
])
def test_paths_answer_as_duckdb_reads_the_records(modules, archives, name, select, where):
    source = archives[name]
    conds = " AND ".join(f"{c} = {v!r}" for c, v in where)
    want = duckdb.sql(f"SELECT {', '.join(select)} FROM read_json('{source}.ndjson') WHERE {conds}").fetchall()
    assert want

    def values(text):
        return [tuple(json.loads(cell) for cell in line.split(",")) for line in text.splitlines()]

    def printed(value):  # qz7 sql prints values as read: text decoded, CSV-quoted
        return "" if value is None else value if isinstance(value, str) else json.dumps(value)

    done = run(modules, "sql", f"{source}.qz7", f"SELECT {', '.join(select)} WHERE {conds}")
    assert done.returncode == 0, done.stderr
    assert list(csv.reader(io.StringIO(done.stdout))) == [[printed(v) for v in row] for row in want]
    args = [a for c, v in where for a in ("--eq", f"{c}:{v}")]
    done = run(modules, "query", f"{source}.qz7", "--select", ",".join(select), *args)
    assert done.returncode == 0, done.stderr
    assert values(done.stdout) == want


def test_the_page_and_the_desktop_name_columns_by_their_path(archives, tmp_path):
    info = qz7_page.build(str(archives["nest"]) + ".ndjson", str(tmp_path / "p.html"))
    assert info["cols"] == ["id", "o.code", "d.code"]
    path = str(archives["nest"]) + ".qz7"
    status, answer = qz7_desktop.api_schema({"path": path})
    assert status == 200 and answer["columns"] == answer["schema"]["fields"] == ["id", "o.code", "d.code"]
    status, answer = qz7_desktop.api_query(json.dumps({"path": path, "where": {"d.code": ["=", "LAX"]},
                                                       "select": [0]}).encode())
    assert status == 200 and answer["rows"] == [["1"]]


@pytest.fixture
def written_before(tmp_path):
    """The nest table's archive as it was written before paths were recorded."""
    streams, _ = encode(tmp_path, "qjson", NEST)
    return archive_file(tmp_path / "old.qz7", dict(streams, meta=without_path_record(streams["meta"])), NEST)


def test_an_ambiguous_name_is_refused_naming_the_columns(modules, written_before, tmp_path):
    refusal = "column name 'code' is ambiguous: it names columns 1 and 2"
    for reader in (qz7reader.QZ7Reader(written_before), qz7_rangereader.RangeReader(written_before)):
        assert reader.column_names() == ["id", "code", "code"] and reader.resolve("id") == 0
        with pytest.raises(KeyError, match=refusal):
            reader.resolve("code")
    for args in (["sql", written_before, "SELECT id WHERE code = 'LAX'"],
                 ["query", written_before, "--select", "id", "--eq", "code:LAX"],
                 ["query", written_before, "--select", "code"]):
        done = run(modules, *args)
        assert (done.returncode, done.stdout) == (2, "") and refusal in done.stderr and done.stderr.count("\n") == 1
    # Its columns are still named by number.
    assert run(modules, "sql", written_before, "SELECT id WHERE c2 = 'LAX'").stdout == "1\n"
    with pytest.raises(KeyError, match=refusal):
        qz7_desktop.api_query(json.dumps({"path": written_before, "where": {"code": ["=", "LAX"]}}).encode())
    # A table whose header repeats a name, and names given to the Arrow bridge twice.
    (tmp_path / "k.csv").write_bytes(b"k,v,k\na,1,b\nc,2,d\n")
    qz7.compress("qcolumnar", str(tmp_path / "k.csv"), str(tmp_path / "k.qz7"), 0, keep_queryable=True, quiet=True)
    done = run(modules, "sql", tmp_path / "k.qz7", "SELECT v WHERE k = 'a'")
    assert done.returncode == 2 and "column name 'k' is ambiguous: it names columns 0 and 2" in done.stderr
    with pytest.raises(ValueError, match="column name 'x' is ambiguous: it names columns 0 and 2"):
        qz7_duckdb.read_qz7(str(tmp_path / "k.qz7"), ["x"], names=["x", "y", "x"])


@pytest.fixture(scope="module")
def earthquakes(corpus, tmp_path_factory):
    src = corpus / "json" / "earthquakes.ndjson"
    archive = tmp_path_factory.mktemp("quakes") / "e.qz7"
    qz7.compress("qjson", str(src), str(archive), 0, keep_queryable=True, quiet=True, block_backend="zstd")
    return src, archive


@pytest.mark.parametrize("key,path,statement,eq", [
    ("mag", "properties.mag", "SELECT id WHERE {} >= 5", None),
    ("magType", "properties.magType", "SELECT id WHERE {} = 'mww'", "mww"),
    ("tsunami", "properties.tsunami", "SELECT id WHERE {} = 1", "1"),
])
def test_a_key_that_ends_one_path_names_that_column(modules, earthquakes, key, path, statement, eq):
    src, archive = earthquakes
    duck = ".".join(f'"{p}"' for p in path.split("."))
    ids = [r[0] for r in duckdb.sql(
        statement.format(duck).replace(" WHERE", f" FROM read_json('{src}') WHERE")).fetchall()]
    assert ids
    # qz7 sql prints the values as read; qz7 query the JSON texts as stored.
    want = [json.dumps(i) for i in ids]
    for name in (key, path):
        done = run(modules, "sql", archive, statement.format(name))
        assert done.returncode == 0, done.stderr
        assert done.stdout.splitlines() == ids
    if eq is not None:
        done = run(modules, "query", archive, "--select", "id", "--eq", f"{key}:{eq}")
        assert (done.returncode, done.stdout.splitlines()) == (0, want), done.stderr
    for reader in (qz7reader.QZ7Reader(str(archive)), qz7_rangereader.RangeReader(str(archive))):
        assert reader.resolve(key) == reader.resolve(path) == reader.column_names().index(path)


def test_a_key_that_ends_several_paths_is_refused_naming_them(modules, archives):
    path = str(archives["nest"]) + ".qz7"
    refusal = "column name 'code' is ambiguous: it ends the paths 'o.code' and 'd.code'; give the whole path"
    for reader in (qz7reader.QZ7Reader(path), qz7_rangereader.RangeReader(path)):
        with pytest.raises(KeyError, match=refusal):
            reader.resolve("code")
    for args in (["sql", path, "SELECT id WHERE code = 'LAX'"], ["query", path, "--select", "id", "--eq", "code:LAX"],
                 ["query", path, "--select", "code"]):
        done = run(modules, *args)
        assert (done.returncode, done.stdout) == (2, "") and refusal in done.stderr and done.stderr.count("\n") == 1
    # A key that is only part of one (ode, o) names nothing.
    for key in ("ode", "o"):
        assert "unknown column/field" in run(modules, "sql", path, f"SELECT id WHERE {key} = 'LAX'").stderr


@pytest.mark.parametrize("statement", ["SELECT * WHERE nope >= 5", "SELECT nope", "SELECT id WHERE mg = 1"])
def test_qz7_sql_lists_the_names_it_knows_as_qz7_query_does(modules, earthquakes, statement):
    _, archive = earthquakes
    ref = "nope" if "nope" in statement else "mg"
    sql = run(modules, "sql", archive, statement)
    query = run(modules, "query", archive, "--select", ref)
    names = qz7reader.QZ7Reader(str(archive)).column_names()
    message = f"unknown column/field {ref!r}; available: {names!r}"
    assert (sql.returncode, sql.stdout, sql.stderr) == (2, "", f"error: {message}\n")
    assert message in query.stderr
