"""What read_qz7 must give for the reader's cells: the reader's rows converted one cell at
a time by the interpreter's own rules, an empty cell null, and a decimal column (and a
table's text column) typed as DuckDB types all its cells in the file (a TIMESTAMP,
DATE, BOOLEAN or HUGEINT column holding the values DuckDB reads); the cells of NDJSON
records (each a JSON value's text) typed and read as DuckDB's read_json reads them."""
import csv
import io
import math
import tempfile

import codec_qcolumnar
import duckdb
import pyarrow as pa
import qz7reader

ARROW = {"int": pa.int64(), "double": pa.float64(), "float": pa.float64(), "TIMESTAMP": pa.timestamp("us"),
         "DATE": pa.date32(), "BOOLEAN": pa.bool_(), "HUGEINT": pa.decimal128(38, 0)}
DEFAULT = {"int": "int"}
DUCKDB = {"BIGINT": "int", "DOUBLE": "double", "TIMESTAMP": "TIMESTAMP", "DATE": "DATE", "BOOLEAN": "BOOLEAN",
          "HUGEINT": "HUGEINT"}
# The values DuckDB reads from the cells of the columns typed by it: word -> {cell: value}.
READ_BY_DUCKDB = {}
# The types read_json gives a field of scalars, as Arrow types.
JSON_TYPES = {"BIGINT": pa.int64(), "HUGEINT": pa.int64(), "DOUBLE": pa.float64(), "BOOLEAN": pa.bool_(),
              "VARCHAR": pa.string()}


def read_json_values(cells, duck_type=None):
    """The values DuckDB's read_json reads from one field holding cells (JSON value texts),
    as duck_type when given, and the type it gives them."""
    with tempfile.NamedTemporaryFile("wb", suffix=".ndjson") as f:
        f.write(b"".join(b'{"v":%s}\n' % c.encode("latin-1") for c in cells))
        f.flush()
        columns = f", columns={{'v': '{duck_type}'}}" if duck_type else ""
        rel = duckdb.sql(f"SELECT v FROM read_json('{f.name}'{columns})")
        return [r[0] for r in rel.fetchall()], str(rel.types[0])


def json_column(all_cells, cells):
    """The Arrow array of a column of NDJSON records whose file holds all_cells: cells
    read as read_json reads the field; a field it reads as another type (JSON, lists,
    structs) as each value's JSON text, null as None."""
    duck_type = read_json_values(all_cells)[1] if all_cells else "VARCHAR"
    if duck_type in JSON_TYPES:
        values = read_json_values(cells, duck_type)[0] if cells else []
        return pa.array(values, JSON_TYPES[duck_type])
    return pa.array([None if c.strip() == "null" else text(c.strip()) for c in cells], pa.string())


def duckdb_word(cells):
    """The type word of a column as DuckDB's read_csv types its cells: "int" or "double"
    for BIGINT or DOUBLE, the DuckDB type for TIMESTAMP, DATE, BOOLEAN and HUGEINT (its
    values of the cells kept in READ_BY_DUCKDB), "string" for any other type, such as
    codes with leading zeros it keeps as text, and for a column without a value."""
    if not any(cells):
        return "string"
    with tempfile.NamedTemporaryFile("w", suffix=".csv", newline="", encoding="utf-8") as f:
        csv.writer(f).writerows([text(c)] for c in cells)
        f.flush()
        source = f"read_csv('{f.name}', header=false, sample_size=-1)"
        described = duckdb.sql(f"DESCRIBE SELECT * FROM {source}").fetchall()
        word = DUCKDB.get(described[0][1], "string")
        if word in ARROW and word not in ("int", "double"):
            values = [r[0] for r in duckdb.sql(f"SELECT * FROM {source}").fetchall()]
            READ_BY_DUCKDB.setdefault(word, {}).update(zip(cells, values))
    return word


def text(cell):
    """A reader cell (Latin-1: one character per byte) as the text that leaves the system."""
    return cell.encode("latin-1").decode("utf-8", "replace")


def convert(cell, word):
    if cell == "":
        return None
    if word == "int":
        return int(cell)
    if word in ("double", "float"):
        return codec_qcolumnar._as_float(cell)
    if word in READ_BY_DUCKDB:
        return READ_BY_DUCKDB[word][cell]
    return text(cell)


def expected_table(path, columns=None, where=None, names=None, types=None):
    """The table read_qz7 must build, made from QZ7Reader's scan."""
    reader = qz7reader.QZ7Reader(path)
    schema = reader.schema
    n, coltypes = schema["columns"], schema["coltypes"]
    # NDJSON records' columns are named by their paths (tables here have no header row).
    names = list(names) if names else reader.column_names() if reader.kind == "qjson" else [f"c{i}" for i in range(n)]

    def index(col):
        return names.index(col) if isinstance(col, str) else int(col)

    select = None if columns is None else [index(c) for c in columns]
    flt = {index(k): v for k, v in where.items()} if where else None
    rows, stats = reader.scan(flt, select)
    out = {}
    for j, ci in enumerate(select if select is not None else range(n)):
        if reader.kind == "qjson" and not (types or {}).get(names[ci]):
            out[names[ci]] = json_column([r[0] for r in reader.scan(None, [ci])[0]], [r[j] for r in rows])
            continue
        word = (types or {}).get(names[ci]) or DEFAULT.get(coltypes[ci])
        if word is None and (coltypes[ci] == "dec" or reader.kind == "qcolumnar"):
            word = duckdb_word([r[0] for r in reader.scan(None, [ci])[0]])
        word = word or "string"
        out[names[ci]] = pa.array([convert(r[j], word) for r in rows], ARROW.get(word, pa.string()))
    return pa.table(out), stats


def same_values(got, want):
    """Tables equal in names, types and values, NaN equal to NaN (chunking ignored)."""
    assert got.schema == want.schema
    for a, b in zip(got.columns, want.columns):
        a, b = a.to_pylist(), b.to_pylist()
        assert len(a) == len(b)
        for x, y in zip(a, b):
            assert x == y or (isinstance(x, float) and math.isnan(x) and math.isnan(y)), (x, y)
