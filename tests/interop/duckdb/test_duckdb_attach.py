"""schema_of, attach_qz7 on a DuckDB connection, the demonstration, the module's load."""
import json
import subprocess
import sys

import duckdb
import pytest

import qz7_duckdb

TABLE = b"".join(b"%d,%d.5,name %d\n" % (i, i, i % 4) for i in range(100))


@pytest.fixture
def table(archive):
    return archive(TABLE, row_group=25)


def test_schema_of_describes_every_column_with_its_duckdb_type(table):
    assert qz7_duckdb.schema_of(table) == [
        {"name": "c0", "qz7_type": "int", "duckdb_type": "BIGINT"},
        {"name": "c1", "qz7_type": "dec", "duckdb_type": "DOUBLE"},
        {"name": "c2", "qz7_type": "text", "duckdb_type": "VARCHAR"},
    ]
    assert [list(d) for d in qz7_duckdb.schema_of(table)] == [["name", "qz7_type", "duckdb_type"]] * 3


# Decimal columns of the archive (no canonical integers) as DuckDB types them: codes with
# leading zeros and numbers with a plus sign stay text, integers written with blanks are
# integers, fractions doubles.
CODES = b"zip,n,x,plus\n" + b"".join(b"%05d, %d,%d.25,+%d\n" % (501 + 7 * i, i, i, i) for i in range(40))
ARROW_OF = {"BIGINT": "int64", "DOUBLE": "double", "VARCHAR": "string"}


def test_schema_of_and_read_qz7_type_decimal_columns_as_duckdb_does(archive, tmp_path):
    path = archive(CODES)
    (tmp_path / "codes.csv").write_bytes(CODES)
    duck = [d[1] for d in duckdb.sql(f"DESCRIBE SELECT * FROM read_csv('{tmp_path / 'codes.csv'}')").fetchall()]
    schema = qz7_duckdb.schema_of(path)
    assert [d["qz7_type"] for d in schema] == ["dec", "dec", "dec", "dec"]
    assert [d["duckdb_type"] for d in schema] == duck == ["VARCHAR", "BIGINT", "DOUBLE", "VARCHAR"]
    table = qz7_duckdb.read_qz7(path)[0]
    assert [str(f.type) for f in table.schema] == [ARROW_OF[t] for t in duck]
    assert table.column(0).to_pylist()[:2] == ["00501", "00508"] and table.column(1).to_pylist()[:2] == [0, 1]


def test_schema_of_takes_names_and_ignores_extra_ones(table):
    assert [d["name"] for d in qz7_duckdb.schema_of(table, ["a", "b", "c", "d"])] == ["a", "b", "c"]
    with pytest.raises(IndexError):
        qz7_duckdb.schema_of(table, names=["a"])


def test_schema_of_an_ndjson_archive_and_of_one_without_columns(archive):
    path = archive(b'{"a": 1, "b": "x"}\n{"a": 2, "b": "y"}\n', "qjson")
    assert [(d["name"], d["qz7_type"], d["duckdb_type"]) for d in qz7_duckdb.schema_of(path)] == [
        ("a", "int", "BIGINT"), ("b", "text", "VARCHAR")]
    assert qz7_duckdb.schema_of(archive(b"", "qjson")) == []


def test_attach_registers_the_table_on_the_callers_connection(table):
    con = duckdb.connect()
    stats = qz7_duckdb.attach_qz7(con, "t", table)
    assert stats["matched"] == 100
    assert con.execute("SELECT count(*), sum(c0), max(c1) FROM t").fetchall() == [(100, 4950, 99.5)]
    assert con.execute("SELECT c2, count(*) FROM t GROUP BY c2 ORDER BY c2").fetchall()[0] == ("name 0", 25)
    assert [r[1] for r in con.execute("DESCRIBE t").fetchall()] == ["BIGINT", "DOUBLE", "VARCHAR"]


def test_attach_passes_the_read_options_and_returns_the_scan_stats(table):
    con = duckdb.connect()
    stats = qz7_duckdb.attach_qz7(con, "sel", table, ["id", "label"], {"id": (30, 39)}, ["id", "v", "label"],
                                  {"id": "string"})
    assert (stats["groups_scanned"], stats["groups_skipped"], stats["matched"]) == (1, 3, 10)
    assert con.execute("SELECT id, label FROM sel ORDER BY id LIMIT 2").fetchall() == [("30", "name 2"),
                                                                                       ("31", "name 3")]


def test_a_failed_read_registers_nothing(table):
    con = duckdb.connect()
    with pytest.raises(ValueError):
        qz7_duckdb.attach_qz7(con, name="t", path=table, columns=["nope"])
    with pytest.raises(duckdb.CatalogException):
        con.execute("SELECT * FROM t")


def test_the_demonstration_prints_the_schema_and_the_rows(table, capsys):
    assert qz7_duckdb.main([table]) == 0
    out = capsys.readouterr().out
    head, rows = out[len("schema: "):].rsplit("\n", 2)[:2]
    assert out.startswith("schema: [\n{\n\"name\": \"c0\",\n")
    assert json.loads(head) == qz7_duckdb.schema_of(table)
    assert rows == "[(100,)]"
    assert qz7_duckdb.main([table, "SELECT c2, c1 FROM t WHERE c0 = 6", "ignored"]) == 0
    assert capsys.readouterr().out.endswith("\n[('name 2', 6.5)]\n")


def test_the_demonstration_of_an_archive_without_columns(archive, capsys):
    # The schema line comes first; DuckDB then refuses a table without columns, in one line.
    with pytest.raises(SystemExit) as e:
        qz7_duckdb.main([archive(b"{}\n", "qjson")])
    out, err = capsys.readouterr()
    assert (e.value.code, out) == (1, "schema: []\n")
    assert err.startswith("error: ") and err.count("\n") == 1


def test_the_demonstration_without_arguments_prints_its_usage(capsys):
    assert qz7_duckdb.main([]) == 2
    assert capsys.readouterr().out == "usage: qz7-tool qz7_duckdb <file.qz7> [SQL]\n"


def test_loading_puts_the_module_folder_first_and_leaves_duckdb_alone(modules, table):
    code = ("import sys; import qz7_duckdb; "
            "print(sys.path[0] == qz7_duckdb.HERE, 'pyarrow' in sys.modules, 'duckdb' in sys.modules)")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=str(modules))
    assert r.stdout.split() == ["True", "True", "False"], r.stderr
    r = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_duckdb", table, "SELECT nope FROM t"],
                       capture_output=True, text=True)
    assert r.returncode == 1 and r.stderr.count("\n") == 1
    assert r.stderr.startswith('error: Binder Error: Referenced column "nope" not found in FROM clause! ')
