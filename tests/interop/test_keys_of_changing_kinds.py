"""A key whose values change kind between NDJSON records (a number in some, an object, an
array, a boolean or a text in others) is one column, as DuckDB's read_json reads it: each
value the JSON text DuckDB gives it, counted as DuckDB counts it, through qz7 sql, qz7_duckdb
and the exports, also where the kinds mix among the values the table's own shape stores. A
condition on such a column is answered as DuckDB answers it (a JSON text compared with =)
or refused naming the column where DuckDB refuses it (a number compared with a text). A
key that holds null where the others hold an object adds no column; one whose objects are
always empty is a column of their JSON texts. A key written with escapes is the column of
the text it spells. DuckDB reads each file inside the test."""
import csv
import io
import json

import duckdb
import pyarrow as pa
import pytest

import qz7
import qz7_arrow
import qz7_desktop
import qz7reader
from keyed_records import quoted, read_json
from qz7_rangereader import RangeReader
from test_every_record_leaves import cli, rows_of


def every_tenth(usual, other):
    """200 records {"id": i, "v": ...}: usual(i) in most, other(i) in every tenth."""
    return "".join(json.dumps({"id": i, "v": other(i) if i % 10 == 0 else usual(i)}) + "\n"
                   for i in range(200)).encode()


def texts_in_records_of_other_keys():
    """200 records {"id": i, "v": i}; every tenth holds a text in v and one more key (the
    codec keeps those verbatim): the stored column holds numbers alone."""
    return "".join(json.dumps({"id": i, "v": f"s{i}", "x": i} if i % 10 == 0 else {"id": i, "v": i}) + "\n"
                   for i in range(200)).encode()


def key_written_two_ways():
    """200 records; most write the key café with an escape ("caf\\u00e9"), every tenth
    writes it in UTF-8 and holds one more key (the codec keeps those verbatim)."""
    return "".join(json.dumps({"id": i, "caf\u00e9": i, **({"x": i} if i % 10 == 0 else {})},
                              ensure_ascii=i % 10 != 0) + "\n" for i in range(200)).encode()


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
    # Kinds that mix among the values the table's own shape stores (every line of one
    # shape): DuckDB's JSON type, each value its JSON text.
    "number_then_text": every_tenth(lambda i: i, lambda i: f"s{i}"),
    "text_then_number": every_tenth(lambda i: f"s{i}", lambda i: i),
    "number_then_boolean": every_tenth(lambda i: i, lambda i: i % 20 == 0),
    "text_then_array": every_tenth(lambda i: f"s{i}", lambda i: [i]),
    "number_then_quoted_number": every_tenth(lambda i: i, lambda i: str(i // 10)),
    "number_then_text_in_records_of_other_keys": texts_in_records_of_other_keys(),
    "fraction_then_escaped_text": every_tenth(lambda i: i + 0.5, lambda i: f"caf\u00e9 \"{i}\"\t"),
    # Objects that never hold a key: a column all the same (DuckDB's map of no entries).
    "always_empty_object": every_tenth(lambda i: {}, lambda i: {}),
    "empty_object_then_null": every_tenth(lambda i: {}, lambda i: None),
    "empty_object_inside": every_tenth(lambda i: {"e": {}, "n": i}, lambda i: {"e": {}, "n": -i}),
    "key_written_two_ways": key_written_two_ways(),
}
# The shapes whose v holds an object in some records and a number or a text in others.
MIXED = ["number_then_object", "object_then_number", "text_then_object", "objects_then_text"]
# The shapes whose v mixes kinds of values other than objects.
SCALARS_MIXED = ["number_then_text", "text_then_number", "number_then_boolean", "text_then_array",
                 "number_then_quoted_number", "number_then_text_in_records_of_other_keys"]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("kinds")
    out = {}
    for name, data in SHAPES.items():
        src, archive = folder / f"{name}.ndjson", folder / f"{name}.qz7"
        src.write_bytes(data)
        qz7.compress("qjson", str(src), str(archive), preset=0, keep_queryable=True, quiet=True, block_backend="zstd")
        names, rows = read_json(src)
        out[name] = {"src": src, "archive": str(archive), "names": names, "rows": [as_text(r) for r in rows]}
    return out


def as_text(row):
    """A row of DuckDB's with each map (an object that is always empty, which DuckDB reads
    as a map of no entries) as the JSON text every front end gives it."""
    return tuple(json.dumps(v) if isinstance(v, dict) else v for v in row)


def printed(value):
    """A DuckDB value as qz7 sql prints it."""
    return "" if value is None else str(value)


@pytest.mark.parametrize("name", list(SHAPES))
def test_every_front_end_answers_the_columns_counts_and_values_duckdb_reads(files, modules, name):
    f = files[name]
    archive, names, want = f["archive"], f["names"], f["rows"]
    for reader in (qz7reader.QZ7Reader(archive), RangeReader(archive)):
        # The readers hold a name as its UTF-8 bytes, one character each.
        assert [n.encode("latin-1").decode() for n in reader.column_names()] == names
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


# Conditions on v, asked of every shape whose v mixes kinds of values other than objects.
CONDITIONS = ["v = 5", "v > 150", "v BETWEEN 10 AND 20", "v = '5'", "v = '\"s10\"'", "v = 's10'"]


@pytest.mark.parametrize("condition", CONDITIONS)
@pytest.mark.parametrize("name", SCALARS_MIXED)
def test_a_condition_on_a_key_mixing_kinds_is_answered_or_refused_as_duckdb_does(files, modules, name, condition):
    f = files[name]
    try:
        want = sorted(r[0] for r in duckdb.sql(f"SELECT id FROM read_json('{f['src']}') WHERE {condition}").fetchall())
    except duckdb.ConversionException:
        want = None  # DuckDB cannot cast a value: the condition is refused
    literal = condition.split(" ", 2)[2]
    if name == "number_then_boolean" and not literal.startswith("'"):
        # DuckDB casts true and false to 1 and 0 to compare them with a number; that cast
        # is refused here, naming the column.
        want = None
    asks = [["qz7", "sql", f["archive"], f"SELECT id WHERE {condition}"]]
    if condition.startswith("v = "):
        asks.append(["qz7", "query", f["archive"], "--select", "id", "--eq", f"v:{literal}"])
    for args in asks:
        done = cli(modules, *args, ok=want is not None)
        if want is None:
            assert done.stdout == "" and done.stderr.startswith("error: ") and done.stderr.count("\n") == 1
            assert "column 'v' holds values of several kinds" in done.stderr
        else:
            assert sorted(int(v) for v in done.stdout.split()) == want, args
    if condition.startswith("v = "):
        # The desktop's query API, whose client sends a quoted literal as a JSON string.
        value = literal[1:-1] if literal.startswith("'") else int(literal)
        body = json.dumps({"path": f["archive"], "where": {"v": ["=", value]}, "select": [0]}).encode()
        if want is None:
            with pytest.raises(ValueError, match="column 'v' holds values of several kinds"):
                qz7_desktop.api_query(body)
        else:
            status, answer = qz7_desktop.api_query(body)
            assert status == 200 and sorted(int(r[0]) for r in answer["rows"]) == want

