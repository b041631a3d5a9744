"""Archives made from Parquet tables: `qz7 sql` and run_sql know the columns by the
names of the schema sidecar, as the other readers of such archives do."""
import subprocess
import sys

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import parquet_bridge
import qz7_sql
import qz7reader

# The first data row spells names the reader would otherwise take for the header.
WEATHER = pa.table({
    "day": ["day", "2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-06"],
    "temp_max": [7, 21, 25, 19, 30, -2],
    "precipitation": [0.5, 0.0, 1.25, 3.0, 0.0, 12.5],
    "städte": ["temp_max", "Oslo", "Lund", "Oslo", "Turku", "Lund"],
})


@pytest.fixture
def weather(tmp_path, capsys):
    src = tmp_path / "weather.parquet"
    pq.write_table(WEATHER, src)
    out = str(tmp_path / "weather.qz7")
    parquet_bridge.to_qz7(str(src), out, row_group=2)
    capsys.readouterr()
    return out


def value(cell):
    """A cell's value: its UTF-8 text, CSV quotes undone, the CR of a CR LF line end not
    part of it."""
    text = cell.encode("latin-1").decode("utf-8").removesuffix("\r")
    return text[1:-1].replace('""', '"') if len(text) > 1 and text[0] == text[-1] == '"' else text


def expected(select, keep):
    rows = WEATHER.to_pylist()
    return [[str(r[c]) for c in select] for r in rows if keep(r)]


CASES = [
    ("SELECT temp_max, day WHERE temp_max >= 20", ["temp_max", "day"], lambda r: r["temp_max"] >= 20),
    ("SELECT day WHERE temp_max BETWEEN 0 AND 21 AND precipitation > 0.25", ["day"],
     lambda r: 0 <= r["temp_max"] <= 21 and r["precipitation"] >= 0.25),
    ("SELECT städte, 1 WHERE städte = 'Oslo'", ["städte", "temp_max"], lambda r: r["städte"] == "Oslo"),
    ("SELECT precipitation WHERE 1 < 0", ["precipitation"], lambda r: r["temp_max"] < 0),
]


@pytest.mark.parametrize("statement, select, keep", CASES)
def test_the_sidecar_names_the_columns(weather, statement, select, keep):
    (rows, _), reader = qz7_sql.run_sql(weather, statement)
    reader.close()
    assert [[value(cell) for cell in row] for row in rows] == expected(select, keep)


def test_a_name_the_sidecar_lacks_is_unknown(weather):
    with pytest.raises(KeyError, match="unknown column/field 'temp_min'"):
        qz7_sql.run_sql(weather, "SELECT day WHERE temp_min > 3")


def qz7_command(modules, *args):
    return subprocess.run([sys.executable, str(modules / "qz7"), *args], capture_output=True, text=True,
                          timeout=120)


def test_the_command_line_answers_by_name(modules, weather):
    r = qz7_command(modules, "sql", weather, "SELECT temp_max WHERE temp_max > 24")
    assert (r.returncode, r.stdout) == (0, "25\n30\n")
    assert r.stderr.startswith("# matched 2 |")


def test_extracted_rows_keep_the_sidecar_names(modules, weather, tmp_path):
    out = tmp_path / "hot.qz7"
    r = qz7_command(modules, "sql", weather, "SELECT * WHERE temp_max >= 25", "--extract", str(out))
    assert r.returncode == 0, r.stderr
    reader = qz7reader.QZ7Reader(str(out))
    names = [value(n) for n in reader.column_names()]
    assert names == WEATHER.column_names
    assert f"extracted 2 matching rows -> {out}" in r.stdout


@pytest.fixture
def stamped(tmp_path, capsys):
    import datetime

    moments = [datetime.datetime(2010, 7, 4, 12), datetime.datetime(2010, 7, 5)]
    table = pa.table({"id": [1, 2], "ts": pa.array(moments, pa.timestamp("us")),
                      "zoned": pa.array(moments, pa.timestamp("ms", tz="UTC"))})
    pq.write_table(table, tmp_path / "t.parquet")
    parquet_bridge.to_qz7(str(tmp_path / "t.parquet"), str(tmp_path / "t.qz7"))
    capsys.readouterr()
    return str(tmp_path / "t.qz7")


@pytest.mark.parametrize("condition, message", [
    ("ts > '2010-07-04'", "ranges on the timestamp column 'ts' are not supported; compare it with ="),
    ("ts BETWEEN '2010-07-04' AND '2010-07-05'",
     "ranges on the timestamp column 'ts' are not supported; compare it with ="),
    ("ts = 'July 4th'", "'July 4th' is not a timestamp (column 'ts')"),
    ("ts = '2010-02-30'", "'2010-02-30' is not a timestamp (column 'ts')"),
    ("ts = 20100704", "'20100704' is not a timestamp (column 'ts')"),
    ("zoned = '2010-07-04 12:00:00'", "comparisons with the time-zone timestamp column 'zoned' are not supported"),
])
def test_timestamp_comparisons_it_cannot_answer_are_refused(stamped, condition, message):
    with pytest.raises(ValueError) as e:
        qz7_sql.run_sql(stamped, "SELECT id WHERE " + condition)
    assert str(e.value) == message
