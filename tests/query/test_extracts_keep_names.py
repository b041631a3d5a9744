"""Every extract keeps the column names, and the rows answered beside it are cells.

`qz7 query --extract` and `qz7 sql --extract` of a table the Parquet bridge brought in
(its names only in the schema sidecar) write the same names and rows, those DuckDB reads
from the Parquet file; the library's query answers the same rows of cells with an
extract as without one."""
import subprocess

import duckdb
import pytest

import qz7
from memory_inputs import program

ROWS = [(1, "Oslo", "fjord"), (2, "Bergen", "rain, often"), (3, "Oslo", None), (4, "Paris", 'said "hi"'),
        (5, "Oslo", "line one\nline two"), (6, "Lima", "")]


def run(modules, cwd, name, *args):
    r = subprocess.run(program(modules, name, *args), cwd=cwd, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return r


def read_extract(path, tmp_path):
    """(names, sorted rows) DuckDB reads from what the extract decompresses to."""
    csv = tmp_path / (path.name + ".csv")
    qz7.decompress(str(path), str(csv))
    rel = duckdb.sql(f"SELECT * FROM read_csv('{csv}')")
    return rel.columns, sorted(rel.fetchall(), key=repr)


@pytest.fixture
def bridged(tmp_path, modules):
    """A.qz7: a Parquet file of columns id, city, note through `parquet_bridge to`."""
    values = ", ".join("(%d, '%s', %s)" % (i, c, "NULL" if n is None else "'" + n.replace("'", "''") + "'")
                       for i, c, n in ROWS)
    duckdb.sql(f"COPY (SELECT * FROM (VALUES {values}) t(id, city, note)) TO '{tmp_path / 't.parquet'}' "
               "(FORMAT parquet)")
    run(modules, tmp_path, "qz7-tool", "parquet_bridge", "to", "t.parquet", "A.qz7")
    return tmp_path / "A.qz7"


@pytest.mark.parametrize("words", [
    ["query", "A.qz7", "--eq", "1:Oslo", "--extract", "x.qz7"],
    ["sql", "A.qz7", "SELECT * WHERE city = 'Oslo'", "--extract", "x.qz7"],
], ids=["query", "sql"])
def test_an_extract_of_a_bridged_table_keeps_its_names(modules, tmp_path, bridged, words):
    run(modules, tmp_path, "qz7", *words)
    expected = duckdb.sql(f"SELECT * FROM read_parquet('{tmp_path / 't.parquet'}') WHERE city = 'Oslo'")
    names, rows = read_extract(tmp_path / "x.qz7", tmp_path)
    assert names == expected.columns == ["id", "city", "note"]
    assert rows == sorted(expected.fetchall(), key=repr)
    # The extract answers by those names in turn.
    r = run(modules, tmp_path, "qz7", "sql", "x.qz7", "SELECT note WHERE id = 5")
    assert r.stdout == '"line one\nline two"\n'


SOURCES = {
    "csv": ("t.csv", "qcolumnar", b"id,ts,price\n1,100,2.5\n2,200,3.5\n3,300,\n2,250,\"4,5\"\n", ["id:2"], None),
    "csv_select": ("t.csv", "qcolumnar", b"id,ts,price\n1,100,2.5\n2,200,3.5\n2,250,4\n", ["id:2"], "price,id"),
    "ndjson": ("t.ndjson", "qjson", b'{"id":1,"a":"x"}\n{"id":2,"a":"y","b":[1,2]}\n{"id":2,"a":null}\n',
               ["id:2"], None),
}


@pytest.mark.parametrize("source", list(SOURCES))
def test_query_answers_the_same_rows_with_an_extract(tmp_path, source, capsys):
    name, codec, data, eq, select = SOURCES[source]
    (tmp_path / name).write_bytes(data)
    archive = str(tmp_path / "h.qz7")
    qz7.compress(codec, str(tmp_path / name), archive, preset=0, keep_queryable=True, quiet=True)
    plain, _ = qz7.query(archive, None, eq, select, 50)
    extracted, _ = qz7.query(archive, None, eq, select, 50, extract=str(tmp_path / "sub.qz7"))
    capsys.readouterr()
    assert extracted == plain
    assert len(plain) == 2 and all(len(row) > 1 for row in plain)


def test_query_of_a_bridged_table_answers_the_same_rows_with_an_extract(tmp_path, bridged, capsys):
    plain, _ = qz7.query(str(bridged), None, ["1:Oslo"], None, 50)
    extracted, _ = qz7.query(str(bridged), None, ["1:Oslo"], None, 50, extract=str(tmp_path / "sub.qz7"))
    capsys.readouterr()
    assert extracted == plain and len(plain) == 3
