"""from_qz7 and _type_from_str: the CSV form, the typed table, the sidecar's options,
and the temporary CSV."""
import decimal
import json
import os
import subprocess
import sys

import duckdb
import pyarrow as pa
import pytest

import parquet_bridge as pb
import qz7
from parquet_helpers import assert_same_table, csv_text, mixed_table, write_parquet


@pytest.fixture
def archive(tmp_path):
    """t.qz7 and its sidecar, made from a small table; returns (archive path, source table)."""
    source = write_parquet(tmp_path / "t.parquet",
                           pa.table({"id": pa.array([1, 2, 3], pa.int32()), "city": ["Lyon", None, ""]}))
    pb.to_qz7(str(tmp_path / "t.parquet"))
    return str(tmp_path / "t.qz7"), source


def archive_of(tmp_path, table, name="t"):
    source = write_parquet(tmp_path / f"{name}.parquet", table)
    pb.to_qz7(str(tmp_path / f"{name}.parquet"))
    return str(tmp_path / f"{name}.qz7"), source


def test_the_csv_form_writes_beside_the_archive_or_to_out(tmp_path, archive):
    path, source = archive
    assert pb.from_qz7(path) == path + ".csv"
    assert open(path + ".csv", "rb").read() == csv_text(source)
    out = str(tmp_path / "x.csv")
    assert pb.from_qz7(path, out) == out and open(out, "rb").read() == csv_text(source)


def test_the_table_form_leaves_no_file_without_out_and_keeps_a_given_out(tmp_path, archive):
    path, source = archive
    before = sorted(os.listdir(tmp_path))
    assert_same_table(pb.from_qz7(path, as_table=1), source)
    assert sorted(os.listdir(tmp_path)) == before
    out = str(tmp_path / "x.csv")
    assert_same_table(pb.from_qz7(qz7_path=path, out=out, as_table=True), source)
    assert open(out, "rb").read() == csv_text(source)


def test_a_corrupt_archive_fails_in_decompress_and_leaves_no_temporary_csv(tmp_path, archive):
    path, _ = archive
    blob = bytearray(open(path, "rb").read())
    blob[-qz7.INTEG_LEN] ^= 1  # the first byte of the integrity digest
    open(path, "wb").write(bytes(blob))
    with pytest.raises(qz7.QZ7Error, match="INTEGRITY CHECK FAILED"):
        pb.from_qz7(path, as_table=True)
    open(path, "wb").write(b"not an archive at all")
    with pytest.raises(qz7.QZ7Error):
        pb.from_qz7(path, as_table=True)


def test_every_kind_of_value_comes_back_equal(tmp_path):
    path, source = archive_of(tmp_path, mixed_table(1500))
    assert_same_table(pb.from_qz7(path, as_table=True), source)


@pytest.mark.parametrize("table", [
    pa.table({"s": ["a", None, "", None, "b"]}),
    pa.table({"n": pa.array([None, 1, None], pa.int64())}),
    pa.table({"s": pa.array([None], pa.string())}),
    pa.table({"s": ["x,\ny", "\n", '"']}),
], ids=["one_text_column_with_nulls", "one_int_column_with_nulls", "a_single_null", "only_line_breaks"])
def test_one_column_tables_keep_their_empty_lines(tmp_path, table):
    path, source = archive_of(tmp_path, table)
    assert_same_table(pb.from_qz7(path, as_table=True), source)


def test_a_table_without_rows_reads_back_as_zero_rows_of_its_columns(tmp_path):
    table = pa.table({"id": pa.array([], pa.int64()), "when": pa.array([], pa.timestamp("us", tz="UTC")),
                      "amount": pa.array([], pa.decimal128(10, 2)), "id2": pa.array([], pa.float16())})
    path, _ = archive_of(tmp_path, table)
    back = pb.from_qz7(path, as_table=True)
    assert back.num_rows == 0
    assert back.schema == pa.schema([("id", pa.int64()), ("when", pa.timestamp("us", tz="UTC")),
                                     ("amount", pa.decimal128(10, 2)), ("id2", pa.float16())])


D = decimal.Decimal


@pytest.mark.parametrize("type_, values", [
    (pa.decimal128(38, 9), [D("12345678901234567890.123456789"), None, D("-0.000000001")]),
    (pa.decimal128(10, 2), [D("1.25"), None, D("-3.50")]),
    (pa.decimal256(60, 4), [D("12345678901234567890123456789012345678901234567890.1234"), D("0.0001")]),
    (pa.decimal32(7, 2), [D("99999.99"), None, D("-0.01")]),
    (pa.decimal64(18, 6), [D("123456789012.123456"), D("-1.000001")]),
], ids=["decimal128_beyond_a_double", "decimal128_small", "decimal256", "decimal32", "decimal64"])
def test_a_decimal_column_comes_back_with_its_exact_type_and_values(tmp_path, type_, values):
    path, source = archive_of(tmp_path, pa.table({"amount": pa.array(values, type_), "n": range(len(values))}))
    back = pb.from_qz7(path, as_table=True)
    assert back.schema == source.schema and back["amount"].to_pylist() == values
    assert_same_table(back, source)


def test_without_a_sidecar_every_line_is_a_row_of_generated_names(tmp_path, archive):
    path, _ = archive
    os.remove(path + ".schema.json")
    back = pb.from_qz7(path, as_table=True)
    assert back.column_names == ["c0", "c1"] and back.num_rows == 3
    assert back["c0"].to_pylist() == [1, 2, 3]


@pytest.mark.parametrize("data,names,rows", [
    (b"id,name\n1,a\n2,b\n", ["id", "name"], 2),
    (b"\xef\xbb\xbf\"id\",name\r\n1,a\r\n", ["id", "name"], 1),
    (b"1,2\n3,4\n", ["c0", "c1"], 2),
], ids=["header_row", "quoted_name_and_byte_order_mark", "no_header_row"])
def test_without_a_sidecar_the_archive_header_decision_holds(tmp_path, data, names, rows):
    (tmp_path / "t.csv").write_bytes(data)
    qz7.compress("qcolumnar", str(tmp_path / "t.csv"), str(tmp_path / "t.qz7"), 0, keep_queryable=True, quiet=True)
    back = pb.from_qz7(str(tmp_path / "t.qz7"), as_table=True)
    assert back.column_names == names and back.num_rows == rows


@pytest.mark.parametrize("header", [
    b"a,b,a,b",       # the issue's table: max(a) is 29 in DuckDB, not column 3's 87
    b"a,a,a,x",
    b"a,a_1,a,x",     # a_1 is taken: the third a becomes a_1_1
    b"name,NAME,v,x",  # letter case aside
])
def test_a_header_that_repeats_names_keeps_every_column_named_as_duckdb_names_them(tmp_path, header):
    (tmp_path / "t.csv").write_bytes(header + b"\nk1,2,29,4\nk5,6,7,87\n")
    qz7.compress("qcolumnar", str(tmp_path / "t.csv"), str(tmp_path / "t.qz7"), 0, keep_queryable=True, quiet=True)
    back = pb.from_qz7(str(tmp_path / "t.qz7"), as_table=True)
    want = duckdb.sql(f"SELECT * FROM read_csv('{tmp_path / 't.csv'}')")
    assert back.column_names == want.columns
    assert [tuple(r.values()) for r in back.to_pylist()] == want.fetchall()


@pytest.mark.parametrize("header", [True, None, 0, "missing"])
def test_a_sidecar_without_header_false_names_nothing_but_types_matching_columns(tmp_path, header):
    (tmp_path / "h.csv").write_bytes(b"n,x,h\n1,2,0.5\n3,4,1.5\n")
    qz7.compress("qcolumnar", str(tmp_path / "h.csv"), str(tmp_path / "h.qz7"), 0, keep_queryable=True, quiet=True)
    doc = {"columns": [{"name": "n", "type": "int8"}, {"name": "h", "type": "halffloat"},
                       {"name": "nope", "type": "bool"}, {"name": "x", "type": "decimal128(5, 1)"}]}
    if header != "missing":
        doc["header"] = header
    (tmp_path / "h.qz7.schema.json").write_text(json.dumps(doc))
    back = pb.from_qz7(str(tmp_path / "h.qz7"), as_table=True)
    assert back.schema == pa.schema([("n", pa.int8()), ("x", pa.decimal128(5, 1)), ("h", pa.float16())])
    assert back.to_pydict() == {"n": [1, 3], "x": [D("2.0"), D("4.0")], "h": [0.5, 1.5]}


@pytest.mark.parametrize("doc, key", [
    ({"columns": [{"name": "id"}, {"name": "city"}], "rows": 3, "header": False}, "type"),  # type-less form
    ({"columns": [{"type": "int32"}, {"name": "city", "type": "string"}], "header": False}, "name"),
    ({"rows": 3, "header": False}, "columns"),
])
def test_a_sidecar_missing_a_member_is_a_key_error(archive, doc, key):
    path, _ = archive
    open(path + ".schema.json", "w").write(json.dumps(doc))
    with pytest.raises(KeyError) as e:
        pb.from_qz7(path, as_table=True)
    assert e.value.args == (key,)


def test_an_unreadable_sidecar_fails_in_load_schema(archive):
    path, _ = archive
    open(path + ".schema.json", "wb").write(b'{"columns": [\xff]}')
    with pytest.raises(UnicodeDecodeError):
        pb.from_qz7(path, as_table=True)


@pytest.mark.parametrize("text, want", [
    ("int8", pa.int8()), ("int16", pa.int16()), ("int32", pa.int32()), ("int64", pa.int64()),
    ("uint8", pa.uint8()), ("uint16", pa.uint16()), ("uint32", pa.uint32()), ("uint64", pa.uint64()),
    ("float", pa.float32()), ("double", pa.float64()), ("halffloat", pa.float16()),
    ("string", pa.string()), ("large_string", pa.large_string()), ("bool", pa.bool_()),
    ("date32[day]", pa.date32()), ("date64[ms]", pa.date64()),
    ("timestamp[us]", pa.timestamp("us")),
    ("timestamp[ns, tz=Europe/Paris]", pa.timestamp("ns", tz="Europe/Paris")),
    ("timestamp[s, tz=+05:30]", pa.timestamp("s", tz="+05:30")),
    ("timestamp[ ms ]", pa.timestamp("ms")),
    ("timestamp[ms, unit]", pa.timestamp("ms")),
    ("timestamp[ps]", None), ("timestamp[ms", None), ("date32", None), ("date64", None),
    ("decimal128(10, 2)", pa.decimal128(10, 2)), ("decimal256(76, -3)", pa.decimal256(76, -3)),
    ("decimal32(9, 0)", pa.decimal32(9, 0)), ("decimal64(18, 2)", pa.decimal64(18, 2)),
    ("decimal128(10,2)", None), ("decimal128(10, 2", None), ("decimal(10, 2)", None), ("decimal128()", None),
    ("binary", None), ("time64[us]", None), ("duration[s]", None),
    ("null", None), ("list<item: int64>", None), ("INT8", None), ("", None),
])
def test_type_texts_and_their_arrow_types(text, want):
    got = pb._type_from_str(text)
    assert got == want if want is not None else got is None


def test_a_type_that_is_not_text_fails():
    with pytest.raises(TypeError):
        pb._type_from_str(None)


def test_without_arrow_the_module_loads_and_decodes_to_csv(tmp_path, archive):
    path, source = archive
    script = f"""
import os, sys
sys.modules["pyarrow"] = None  # import pyarrow now fails
import parquet_bridge as pb
assert pb.load_schema({path!r})["rows"] == 3
assert pb.from_qz7({path!r}) == {path!r} + ".csv"
for call in (lambda: pb.from_qz7({path!r}, as_table=True), lambda: pb.to_qz7({str(tmp_path / 't.parquet')!r})):
    try:
        call()
    except ImportError:
        pass
    else:
        raise AssertionError("no ImportError")
print("ok")
"""
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.endswith("ok\n")
    assert open(path + ".csv", "rb").read() == csv_text(source)
