"""Blank cells in every export: each table's archive leaves through qz7 arrow, the
qz7_duckdb demonstration, the Arrow bridge (Arrow, pandas, Polars, Feather), the DuckDB
registration and the Parquet bridge with each column typed and filled as DuckDB's
read_csv types and fills it for the same file: a blank (or, as DuckDB reads it, a
quoted empty) cell is NULL, and a column's type follows its other cells (the weather
table's DATE column leaves as dates). DuckDB runs on the CSV inside the test."""
from __future__ import annotations

import subprocess
import sys

import duckdb
import pyarrow as pa
import pyarrow.feather as feather
import pytest

import parquet_bridge
import qz7_arrow
import qz7_duckdb


def weather(rows=60, blank_max=(7, 23, 41), blank_weather=(3, 30)):
    """The shape of the weather table: a day, four measures, a word; three temp_max
    cells and two weather cells left blank."""
    lines = ["date,precipitation,temp_max,temp_min,wind,weather"]
    for i in range(rows):
        temp_max = "" if i in blank_max else f"{(i * 37) % 455 / 10 - 7.7:.1f}"
        word = "" if i in blank_weather else ("rain", "sun", "drizzle", "fog")[i % 4]
        lines.append(f"2012-{1 + i // 28:02d}-{1 + i % 28:02d},{(i * 13) % 40 / 4:.1f},{temp_max},"
                     f"{(i * 7) % 150 / 10 - 3:.1f},{(i * 3) % 70 / 10:.1f},{word}")
    return ("\n".join(lines) + "\n").encode()


TABLES = {
    "weather.csv": weather(),
    # A text column with blanks, codes with blanks, a count with blanks.
    "blanks.csv": (b"x,y,n\n" + b"".join(b"%s,%s,%s\n" % (b"" if i % 5 == 0 else b"k%d" % (i % 3),
                                                          b"" if i % 3 == 0 else b"%d" % (i % 9),
                                                          b"" if i % 4 == 1 else b"%d" % (i * 11))
                                         for i in range(40))),
    # Quoted empties, CR LF line ends, a blank last cell.
    "quoted_empty.csv": b'id,name,score,note\r\n1,"",2.5,a\r\n2,"b","",\r\n3,,4,""\r\n4,"d",-1.25,x\r\n',
    # Leading-zero codes, exponents, a negative zero, blanks among them.
    "codes.csv": b"zip,amount,delta\n00501,1e3,-0.0\n,2,1.5\n01001,,0.25\n35004,2.5E-3,\n00544,-7,3\n",
    # The word NULL is a value, not a missing one; a column of nothing but blanks; a blank
    # that is a space.
    "words.csv": b"v,w,e,s\nNULL,1,,1\n5,NULL,,\n7,2,, \n8,3,,4\n",
}
NUMBER_TYPES = {"BIGINT": pa.int64(), "DOUBLE": pa.float64()}
TYPED = {**NUMBER_TYPES, "DATE": pa.date32()}
# The questions on the weather table, asked of DuckDB over the CSV and over the export.
WEATHER_SQL = [
    "SELECT max(temp_max), min(temp_max) FROM {t}",
    "SELECT date FROM {t} ORDER BY temp_max DESC NULLS LAST, date LIMIT 5",
    "SELECT count(*) FROM {t} WHERE temp_max IS NULL",
    "SELECT count(*) FROM {t} WHERE temp_max > 30",
    "SELECT count(*) FROM {t} WHERE weather IS NULL",
    "SELECT count(*) FROM {t} WHERE weather <> 'rain'",
]


def normal(value):
    """A value as the comparison sees it: a date as its ISO text, a float by its repr (so
    -0.0 and 0.0 differ), anything else as it is."""
    if hasattr(value, "isoformat"):
        return value.isoformat()
    return repr(value) if isinstance(value, float) else value


def normal_rows(rows):
    return [tuple(normal(v) for v in row) for row in rows]


@pytest.fixture(scope="module")
def tables(tmp_path_factory, oracle_table):
    """Each table: its CSV, its archive, and what DuckDB reads from the CSV."""
    folder = tmp_path_factory.mktemp("blanks")
    return {name: oracle_table(folder, name, data, lambda rel: normal_rows(rel.fetchall()))
            for name, data in TABLES.items()}


def arrow_type(duck_type):
    return TYPED.get(duck_type, pa.string())


@pytest.mark.parametrize("name", list(TABLES))
def test_every_export_types_and_fills_columns_as_duckdb_reads_the_csv(tables, tmp_path, name):
    t = tables[name]
    want_types = [arrow_type(d) for d in t["types"]]
    want_nulls = [sum(r[c] is None for r in t["rows"]) for c in range(len(t["names"]))]

    # Arrow: types, values (NULL where DuckDB has NULL) and every column's statistics.
    arrow = qz7_arrow.to_arrow(t["archive"], names=t["names"])
    assert arrow.schema.types == want_types
    con = duckdb.connect()
    con.register("archive", arrow)
    assert normal_rows(con.sql("SELECT * FROM archive").fetchall()) == t["rows"]
    for c in t["names"]:
        q = f'SELECT count(*) FILTER (WHERE "{c}" IS NULL), min("{c}"), max("{c}"), count(DISTINCT "{c}") FROM {{}}'
        assert (normal_rows(con.sql(q.format("archive")).fetchall())
                == normal_rows(con.sql(q.format(t["source"])).fetchall())), c

    # A filter never changes a column's type: it follows the whole file.
    assert qz7_arrow.to_arrow(t["archive"], where={0: (None, None)}).schema.types == want_types

    # The DuckDB registration and the types schema_of announces.
    con = duckdb.connect()
    qz7_duckdb.attach_qz7(con, "archive", t["archive"], names=t["names"])
    assert normal_rows(con.sql("SELECT * FROM archive").fetchall()) == t["rows"]
    assert [d["duckdb_type"] for d in qz7_duckdb.schema_of(t["archive"])] == [
        d if d in TYPED else "VARCHAR" for d in t["types"]]

    # pandas and Polars: the same missing values, numbers as numbers.
    frame = qz7_arrow.to_pandas(t["archive"], names=t["names"])
    assert list(frame.isna().sum()) == want_nulls
    assert [frame[c].dtype.kind in "if" for c in t["names"]] == [d in NUMBER_TYPES for d in t["types"]]
    polars = qz7_arrow.to_polars(t["archive"], names=t["names"])
    assert [polars[c].null_count() for c in t["names"]] == want_nulls
    assert [polars[c].dtype.is_numeric() for c in t["names"]] == [d in NUMBER_TYPES for d in t["types"]]

    # Feather and the Parquet bridge's table hold the same table.
    qz7_arrow.write_feather(t["archive"], str(tmp_path / "t.feather"), names=t["names"])
    assert feather.read_table(str(tmp_path / "t.feather")).equals(arrow)
    parquet = parquet_bridge.from_qz7(t["archive"], as_table=True)
    assert parquet.column_names == t["names"] and parquet.equals(arrow)


def test_the_command_lines_answer_the_weather_questions_as_duckdb_does(modules, tables, tmp_path):
    t = tables["weather.csv"]

    # qz7 arrow writes the IPC file DuckDB then reads: the header row names its columns.
    out = tmp_path / "w.arrow"
    done = subprocess.run([sys.executable, str(modules / "qz7"), "arrow", t["archive"], str(out)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    ipc = pa.ipc.open_stream(str(out)).read_all()
    assert ipc.column_names == t["names"]
    con = duckdb.connect()
    con.register("ipc", ipc)
    for sql in WEATHER_SQL:
        want = normal_rows(duckdb.sql(sql.format(t=t["source"])).fetchall())
        assert normal_rows(con.sql(sql.format(t="ipc")).fetchall()) == want, sql
    # The demonstration registers the archive as t and prints the rows of the statement.
    for sql in ["SELECT max(temp_max) FROM {t}",
                "SELECT max(temp_max), min(temp_max), count(*) FILTER (WHERE temp_max IS NULL), "
                "count(*) FILTER (WHERE temp_max > 30) FROM {t}"]:
        done = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_duckdb", t["archive"],
                               sql.format(t="t")], capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        assert done.stdout.splitlines()[-1] == str(duckdb.sql(sql.format(t=t["source"])).fetchall())
    # The Arrow bridge's command line picks columns by name, and by number in either form.
    for columns in (["date", "temp_max"], ["c0", "2"]):
        done = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_arrow", t["archive"], "--to", "feather",
                               "--out", str(tmp_path / "w.feather"), "--columns", *columns],
                              capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        picked = feather.read_table(str(tmp_path / "w.feather"))
        assert picked.column_names == ["date", "temp_max"]
        assert picked.equals(ipc.select(["date", "temp_max"]))


def test_exports_name_a_headed_tables_columns_by_its_header_row(tables, tmp_path):
    t = tables["weather.csv"]
    names = t["names"]
    assert qz7_arrow.to_arrow(t["archive"]).column_names == names
    assert list(qz7_arrow.to_pandas(t["archive"], columns=["date", "temp_max"]).columns) == ["date", "temp_max"]
    assert qz7_arrow.to_polars(t["archive"], columns=["weather"]).columns == ["weather"]
    qz7_arrow.write_feather(t["archive"], str(tmp_path / "w.feather"))
    assert feather.read_table(str(tmp_path / "w.feather")).column_names == names
    assert [d["name"] for d in qz7_duckdb.schema_of(t["archive"])] == names
    con = duckdb.connect()
    qz7_duckdb.attach_qz7(con, "w", t["archive"], columns=["temp_max", "c5"], where={"date": ("=", "2012-01-05")})
    assert (con.sql("SELECT temp_max, weather FROM w").fetchall()
            == duckdb.sql(f"SELECT temp_max, weather FROM {t['source']} WHERE date = '2012-01-05'").fetchall())


@pytest.mark.parametrize("statement", ["SELECT x WHERE x = ''", "SELECT x WHERE y = 4", "SELECT x WHERE n < 100"])
def test_qz7_sql_takes_a_blank_cell_for_null_as_the_exports_do(modules, tables, statement):
    t = tables["blanks.csv"]
    want = duckdb.sql(statement.replace(" WHERE", f" FROM {t['source']} WHERE")).fetchall()
    done = subprocess.run([sys.executable, str(modules / "qz7"), "sql", t["archive"], statement],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stderr.startswith(f"# matched {len(want)} ")
