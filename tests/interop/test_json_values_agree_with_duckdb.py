"""NDJSON cells leave and compare as the values DuckDB's read_json reads from the same
file: a string without its quotes and with its escapes decoded (\\" \\\\ \\/ \\b \\f \\n
\\r \\t \\uXXXX and surrogate pairs, so "caf\\u00e9" is café), JSON null as NULL, numbers
and booleans typed. Asked through qz7 sql, qz7 query and both readers' scans, and
exported through the Arrow bridge (Arrow, pandas, Polars), the DuckDB registration and
the Parquet bridge; DuckDB runs on the NDJSON file inside the test.
The archive's bytes and its decompressed text stay the file's own."""
from __future__ import annotations

import subprocess
import sys

import duckdb
import pyarrow as pa
import pytest

import parquet_bridge
import qz7
import qz7_arrow
import qz7_duckdb
import qz7_rangereader
import qz7reader

# Escapes of every kind, the same text written escaped and in UTF-8, the word null as a
# string and as JSON null, an empty string; numbers, booleans and a column mixing kinds.
ESCAPES = (
    b'{"id":1,"s":"say \\"hi\\"","n":1,"b":true,"m":"x"}\n'
    b'{"id":2,"s":"plain","n":2.5,"b":false,"m":1}\n'
    b'{"id":3,"s":"a\\\\b","n":null,"b":null,"m":null}\n'
    b'{"id":4,"s":"caf\\u00e9","n":-7,"b":true,"m":"y"}\n'
    b'{"id":5,"s":"caf\xc3\xa9","n":7,"b":false,"m":true}\n'
    b'{"id":6,"s":null,"n":8,"b":true,"m":2.50E0}\n'
    b'{"id":7,"s":"tab\\there\\/\\ud83d\\ude00","n":1e3,"b":false,"m":[1, "a", {"k" : 1e-7}]}\n'
    b'{"id":8,"s":"null","n":0.125,"b":true,"m":"x"}\n'
    b'{"id":9,"s":"","n":-0.5,"b":false,"m":"\\u0041\\/"}\n'
    b'{"id":10,"s":"line\\nbreak \\"q\\" \\b\\f\\r","n":3,"b":true,"m":"say \\"hi\\""}\n'
)
# Columns of one kind each, as read_json types them.
KINDS = (
    b'{"i":1,"big":9223372036854775807,"neg":-5,"f":1,"t":"2024-01-05 07:37:00","e":null}\n'
    b'{"i":null,"big":-9223372036854775808,"neg":5,"f":2.5E1,"t":"x","e":null}\n'
    b'{"i":3,"big":0,"neg":null,"f":-0.0,"t":"","e":null}\n'
)
FILES = {"escapes.ndjson": ESCAPES, "kinds.ndjson": KINDS}
ARROW_TYPES = {"BIGINT": pa.int64(), "HUGEINT": pa.int64(), "DOUBLE": pa.float64(), "BOOLEAN": pa.bool_(),
               "VARCHAR": pa.string(), "JSON": pa.string(), '"NULL"': pa.string()}
# (column, text) equalities, each asked of every front end.
EQUALITIES = [
    ("s", 'say "hi"'),
    ("s", "a\\b"),
    ("s", "café"),
    ("s", "tab\there/\N{GRINNING FACE}"),
    ("s", "null"),
    ("s", "plain"),
    ("s", ""),  # an empty string is a value: only null is missing
    ("s", 'line\nbreak "q" \b\f\r'),
]


def run(modules, *args):
    return subprocess.run([sys.executable, str(modules / "qz7"), *map(str, args)], capture_output=True, text=True)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """Each file: its NDJSON, its archive, the names, types and rows DuckDB reads."""
    folder = tmp_path_factory.mktemp("json_values")
    out = {}
    for name, data in FILES.items():
        src = folder / name
        src.write_bytes(data)
        archive = folder / f"{name}.qz7"
        qz7.compress("qjson", str(src), str(archive), 0, keep_queryable=True, quiet=True, block_backend="zstd")
        source = f"read_json('{src}')"
        described = duckdb.sql(f"DESCRIBE SELECT * FROM {source}").fetchall()
        out[name] = {"src": src, "archive": str(archive), "source": source,
                     "names": [d[0] for d in described], "types": [d[1] for d in described],
                     "rows": duckdb.sql(f"SELECT * FROM {source}").fetchall()}
    return out


def duck_ids(f, column, text):
    return [r[0] for r in duckdb.execute(f"SELECT id FROM {f['source']} WHERE {column} = ? ORDER BY id",
                                         [text]).fetchall()]


def sql_literal(text):
    return "'" + text.replace("'", "''") + "'"


@pytest.mark.parametrize("column,text", EQUALITIES)
def test_every_front_end_compares_the_text_a_string_holds(modules, files, column, text):
    f = files["escapes.ndjson"]
    want = duck_ids(f, column, text)
    assert want, "every case has an answer"

    done = run(modules, "sql", f["archive"], f"SELECT id WHERE {column} = {sql_literal(text)}")
    assert done.returncode == 0, done.stderr
    assert [int(v) for v in done.stdout.split()] == want
    done = run(modules, "query", f["archive"], "--select", "id", "--eq", f"{column}:{text}")
    assert done.returncode == 0, done.stderr
    assert [int(v) for v in done.stdout.split()] == want

    # The readers' scans take the text as the front ends give it: one character per byte
    # of its UTF-8 form.
    cells = text.encode().decode("latin-1")
    for reader in (qz7reader.QZ7Reader(f["archive"]), qz7_rangereader.RangeReader(f["archive"])):
        rows, _ = reader.scan({reader.resolve(column): ("=", cells)}, [0])
        assert [int(r[0]) for r in rows] == want

    # The exports' filters, and SQL over the registered table.
    table = qz7_arrow.to_arrow(f["archive"], columns=["id"], where={column: ("=", cells)}, names=f["names"])
    assert table.column("id").to_pylist() == want
    con = duckdb.connect()
    qz7_duckdb.attach_qz7(con, "archive", f["archive"], names=f["names"])
    assert [r[0] for r in con.execute(f"SELECT id FROM archive WHERE {column} = ? ORDER BY id",
                                      [text]).fetchall()] == want


@pytest.mark.parametrize("name", list(FILES))
def test_every_export_holds_the_values_read_json_reads(files, tmp_path, name):
    f = files[name]
    want_types = [ARROW_TYPES[t] for t in f["types"]]
    arrow = qz7_arrow.to_arrow(f["archive"], names=f["names"])
    assert arrow.schema.types == want_types
    # A column of one kind: its values; a column mixing kinds: each value's JSON text,
    # as DuckDB's JSON type writes it.
    assert [tuple(r.values()) for r in arrow.to_pylist()] == f["rows"]
    # A filter never changes a column's type: it follows the whole file.
    assert qz7_arrow.to_arrow(f["archive"], where={0: ("=", 1)}, names=f["names"]).schema.types == want_types

    con = duckdb.connect()
    qz7_duckdb.attach_qz7(con, "archive", f["archive"], names=f["names"])
    assert con.sql("SELECT * FROM archive").fetchall() == f["rows"]
    frame = qz7_arrow.to_pandas(f["archive"], names=f["names"])
    assert list(frame.isna().sum()) == [sum(r[c] is None for r in f["rows"]) for c in range(len(f["names"]))]
    assert qz7_arrow.to_polars(f["archive"], names=f["names"]).rows() == f["rows"]
    parquet = parquet_bridge.from_qz7(f["archive"], as_table=True)
    assert parquet.column_names == f["names"] and parquet.equals(arrow)
    # Only what leaves changed: the archive still gives back the file's bytes.
    qz7.decompress(f["archive"], str(tmp_path / "back"))
    assert (tmp_path / "back").read_bytes() == FILES[name]


def test_the_issue_s_questions_answer_as_duckdb_does(modules, files):
    f = files["escapes.ndjson"]
    # The exported strings are the values, not JSON texts: no quotes, no escapes.
    frame = qz7_arrow.to_pandas(f["archive"], names=f["names"])
    want = [r[1] for r in f["rows"]]
    assert list(frame["s"].isna()) == [v is None for v in want]
    assert list(frame["s"].dropna()) == [v for v in want if v is not None]
    assert frame["s"][0] == 'say "hi"' and frame["s"][3] == frame["s"][4] == "café"
    # qz7_duckdb's default names are the fields' and reach the same values.
    con = duckdb.connect()
    qz7_duckdb.attach_qz7(con, "t", f["archive"])
    assert con.sql("SELECT id FROM t WHERE s = 'café' ORDER BY id").fetchall() == [(4,), (5,)]


@pytest.fixture(scope="module")
def earthquakes(corpus, tmp_path_factory):
    src = corpus / "json" / "earthquakes.ndjson"
    archive = tmp_path_factory.mktemp("quakes") / "e.qz7"
    qz7.compress("qjson", str(src), str(archive), 0, keep_queryable=True, quiet=True, block_backend="zstd")
    return src, str(archive)


def test_the_corpus_records_export_their_scalar_fields_as_read_json_reads_them(earthquakes):
    src, archive = earthquakes
    names = qz7reader.QZ7Reader(archive).column_names()
    arrow = qz7_arrow.to_arrow(archive, names=names)
    con = duckdb.connect()
    con.register("archive", arrow)
    # Nested fields are named by their path; DuckDB reaches them through its structs.
    expr = {n: ".".join(f'"{p}"' for p in n.split(".")) for n in names}
    types = dict(zip(names, duckdb.sql(
        f"SELECT {', '.join(f'typeof({expr[n]})' for n in names)} FROM read_json('{src}') LIMIT 1").fetchall()[0]))
    scalar = [n for n in names if types[n] in ARROW_TYPES]
    assert len(scalar) > 20
    for n in scalar:
        assert arrow.schema.field(n).type == ARROW_TYPES[types[n]], n
        want = duckdb.sql(f"SELECT {expr[n]} FROM read_json('{src}')").fetchall()
        assert con.sql(f'SELECT "{n}" FROM archive').fetchall() == want, n


# One field's values per case, each exported as read_json types and reads the field.
FIELDS = {
    "integers_and_null": ["1", "-2", "null", "0"],
    "integers_of_both_signs": ["-5", "5", "-0"],
    "integers_at_the_64_bit_limits": ["9223372036854775807", "-9223372036854775808"],
    "integers_and_fractions": ["1", "2.5", "-3"],
    "exponents": ["1e3", "2E-2", "-0.0"],
    "an_integer_below_the_64_bit_range": ["-9223372036854775809", "1"],
    "an_integer_past_the_unsigned_range": ["99999999999999999999", "1"],
    "booleans_and_null": ["true", "null", "false"],
    "strings_of_digits": ['"00501"', '"7"'],
    "strings_and_null": ['"a\\tb"', "null", '""', '"\\u20ac"'],
    "strings_and_numbers": ['"a"', "1", "2.50"],
    "numbers_and_booleans": ["1", "true"],
    "arrays_and_strings": ['[1, "a" ,{"k": 1E2}]', '"x\\u0041"', "null"],
    "nulls_only": ["null", "null"],
}


@pytest.mark.parametrize("case", list(FIELDS))
def test_a_field_exports_as_read_json_types_and_reads_it(tmp_path, case):
    src = tmp_path / "f.ndjson"
    src.write_text("".join('{"id":%d,"v":%s}\n' % (i, v) for i, v in enumerate(FIELDS[case])))
    archive = tmp_path / "f.qz7"
    qz7.compress("qjson", str(src), str(archive), 0, keep_queryable=True, quiet=True, block_backend="zstd")
    rel = duckdb.sql(f"SELECT v FROM read_json('{src}')")
    table = qz7_arrow.to_arrow(str(archive), columns=["v"], names=["id", "v"])
    assert table.schema.types == [ARROW_TYPES[str(rel.types[0])]]
    assert [(v,) for v in table.column("v").to_pylist()] == rel.fetchall()
