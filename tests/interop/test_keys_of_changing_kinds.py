"""A key whose values change kind between NDJSON records (a number in some, an object, an
array or a text in others) is one column, as DuckDB's read_json reads it: each value the
JSON text DuckDB gives it, counted as DuckDB counts it, through qz7 sql, qz7_duckdb and the
exports. A condition on a key that holds an object in some records and another value in
others is refused naming it, as DuckDB refuses it. A key that holds null where the others
hold an object adds no column. DuckDB reads each file inside the test."""
import csv
import io
import json

import duckdb
import pyarrow as pa
import pytest

import qz7
import qz7_arrow
import qz7reader
from keyed_records import quoted, read_json
from qz7_rangereader import RangeReader
from test_every_record_leaves import cli, rows_of


def every_tenth(usual, other):
    """200 records {"id": i, "v": ...}: usual(i) in most, other(i) in every tenth."""
    return "".join(json.dumps({"id": i, "v": other(i) if i % 10 == 0 else usual(i)}) + "\n"
                   for i in range(200)).encode()


# The kind most records hold first: the codec keeps the others verbatim (an array is a
# value of the same shape).
SHAPES = {
    "number_then_object": every_tenth(lambda i: i, lambda i: {"x": i}),
    "object_then_number": every_tenth(lambda i: {"x": i}, lambda i: i),
    "number_then_array": every_tenth(lambda i: i, lambda i: [i, i + 1]),
    "object_then_null": every_tenth(lambda i: {"x": i}, lambda i: None),
    "text_then_object": every_tenth(lambda i: f"s{i}", lambda i: {"x": i}),
    "null_then_object": every_tenth(lambda i: None, lambda i: {"x": i}),
    # Values that DuckDB's JSON type writes anew: a fraction, an escape, an exponent.
    "objects_then_text": every_tenth(lambda i: {"lat": i + 0.50, "name": "caf\u00e9", "n": [1e5, {"k": None}]},
                                     lambda i: "unknown"),
}
# The shapes whose v holds an object in some records and a number or a text in others.
MIXED = ["number_then_object", "object_then_number", "text_then_object", "objects_then_text"]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("kinds")
    out = {}
    for name, data in SHAPES.items():
        src, archive = folder / f"{name}.ndjson", folder / f"{name}.qz7"
        src.write_bytes(data)
        qz7.compress("qjson", str(src), str(archive), preset=0, keep_queryable=True, quiet=True, block_backend="zstd")
        names, rows = read_json(src)
        out[name] = {"src": src, "archive": str(archive), "names": names, "rows": rows}
    return out


def printed(value):
    """A DuckDB value as qz7 sql prints it."""
    return "" if value is None else str(value)


@pytest.mark.parametrize("name", list(SHAPES))
def test_every_front_end_answers_the_columns_counts_and_values_duckdb_reads(files, modules, name):
    f = files[name]
    archive, names, want = f["archive"], f["names"], f["rows"]
    for reader in (qz7reader.QZ7Reader(archive), RangeReader(archive)):
        assert reader.column_names() == names
    # The exports: every value as read_json gives it (the JSON text where kinds mix).
    assert rows_of(qz7_arrow.to_arrow(archive)) == want
    frame = qz7_arrow.to_pandas(archive)
    assert list(frame.columns) == names
    assert rows_of(pa.Table.from_pandas(frame, preserve_index=False)) == want
    assert [tuple(r) for r in qz7_arrow.to_polars(archive).rows()] == want
    # qz7_duckdb counts every column as DuckDB counts the file's.
    counts = ", ".join(f'count("{p}")' for p in names)
    done = cli(modules, "qz7_duckdb", archive, f"SELECT count(*), {counts} FROM t")
    duck = duckdb.sql(f"SELECT count(*), {', '.join(f'count({quoted(p)})' for p in names)} "
                      f"FROM read_json('{f['src']}')").fetchall()
    assert done.stdout.splitlines()[-1] == str(duck)
    # qz7 sql prints each value as DuckDB gives it.
    done = cli(modules, "qz7", "sql", archive, "SELECT * WHERE id BETWEEN 5 AND 35")
    assert list(csv.reader(io.StringIO(done.stdout))) == [[printed(v) for v in r] for r in want if 5 <= r[0] <= 35]
    assert "# matched 31 |" in done.stderr


@pytest.mark.parametrize("name", MIXED)
def test_a_condition_on_a_key_holding_objects_and_other_values_is_refused_naming_it(files, modules, name):
    f = files[name]
    # DuckDB refuses to compare such a column's JSON texts with a number.
    with pytest.raises(duckdb.ConversionException):
        duckdb.sql(f"SELECT id FROM read_json('{f['src']}') WHERE v = 10").fetchall()
    reason = "column 'v' holds an object in some records and another value in others"
    for args in (["qz7", "sql", f["archive"], "SELECT id WHERE v = 10"], ["qz7", "query", f["archive"], "--eq", "v:10"],
                 ["qz7", "query", f["archive"], "--where", "v:1:50", "--select", "id"]):
        done = cli(modules, *args, ok=False)
        assert done.stdout == "" and done.stderr.startswith(f"error: {reason}") and done.stderr.count("\n") == 1
    with pytest.raises(ValueError, match=reason):
        qz7_arrow.to_arrow(f["archive"], where={"v": ("=", 10)})
    # Selected without a condition on it, it is answered.
    done = cli(modules, "qz7", "sql", f["archive"], "SELECT v WHERE id = 10")
    assert list(csv.reader(io.StringIO(done.stdout))) == [[printed(r[1])] for r in f["rows"] if r[0] == 10]

