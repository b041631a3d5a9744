"""read_qz7 and _resolve: names, projection, filters, types, duplicates, NDJSON, text."""
import random
import re

import pyarrow as pa
import pytest

import qz7reader
import qz7_duckdb
from cells import expected_table, same_values, text

# id (int), ts (dec), tag (text) over 30 rows; row groups of 10.
TABLE = b"".join(b"%d,%d.25,t%d\n" % (i, 1000 + i, i % 7) for i in range(30))
NDJSON = b"".join(b'{"id": %d, "name": "n\\u00e9%d", "score": %d.5}\n' % (i, i, i) for i in range(25))


@pytest.fixture
def table(archive):
    return archive(TABLE, row_group=10)


def test_only_a_path_gives_every_column_with_default_names_and_types(table):
    got, stats = qz7_duckdb.read_qz7(table)
    assert got.column_names == ["c0", "c1", "c2"]
    assert got.schema.types == [pa.int64(), pa.float64(), pa.string()]
    assert got.column("c0").num_chunks == 1
    assert got.to_pylist()[29] == {"c0": 29, "c1": 1029.25, "c2": "t1"}
    want, want_stats = expected_table(table)
    same_values(got, want)
    assert stats == want_stats and list(stats) == list(want_stats)


@pytest.mark.parametrize("kw,names", [
    (dict(columns=["c2", 0]), ["c2", "c0"]),
    (dict(columns=[2, 2, 1]), ["c2", "c1"]),
    (dict(columns=(1,)), ["c1"]),
    (dict(columns=["b"], names=["a", "b", "c"]), ["b"]),
    (dict(columns=[True, 2.7]), ["c1", "c2"]),
])
def test_projection_order_and_references(table, kw, names):
    got, stats = qz7_duckdb.read_qz7(table, **kw)
    assert got.column_names == names
    want, want_stats = expected_table(table, **kw)
    same_values(got, want)
    assert stats == want_stats


def test_an_empty_projection_is_no_columns_and_no_rows(table):
    got, stats = qz7_duckdb.read_qz7(table, [])
    assert (got.num_columns, got.num_rows) == (0, 0)
    assert stats["blocks_read"] == 0 and stats["total_groups"] == 3


@pytest.mark.parametrize("where", [None, {}])
def test_an_absent_or_empty_filter_reads_everything(table, where):
    got, stats = qz7_duckdb.read_qz7(table, where=where)
    assert got.num_rows == 30 and stats["groups_skipped"] == 0


@pytest.mark.parametrize("where,rows,skipped", [
    ({"c0": (12, 14)}, [12, 13, 14], 2),
    ({0: (None, 2), "c0": (25, None)}, list(range(25, 30)), 2),  # the later key wins
    ({"c2": ("=", "t3")}, [3, 10, 17, 24], 0),
    ({"c1": (1005.0, 1006.5)}, [5, 6], 2),
])
def test_filters_push_down_to_the_scan(table, where, rows, skipped):
    got, stats = qz7_duckdb.read_qz7(table, ["c0"], where)
    assert got.column("c0").to_pylist() == rows
    assert stats["groups_skipped"] == skipped and stats["matched"] == len(rows)


def test_a_filter_matching_nothing_gives_typed_empty_columns(table):
    got, stats = qz7_duckdb.read_qz7(table, where={"c0": (100, 200)})
    assert got.num_rows == 0 and got.schema.types == [pa.int64(), pa.float64(), pa.string()]
    assert stats["groups_scanned"] == 0 and stats["matched"] == 0


@pytest.mark.parametrize("kw,message", [
    (dict(columns=["9"]), "column index 9 is outside 0..2"),
    (dict(columns=["c9"]), "column index 9 is outside 0..2"),
    (dict(where={"id": (1, 2)}), "unknown column/field 'id'; available: ['c0', 'c1', 'c2']"),
    (dict(columns=["x"], names=["a", "b", "c"]), "unknown column/field 'x'; available: ['a', 'b', 'c']"),
    (dict(columns=["--1"]), "column '--1' is neither a column index nor a column name"),
    (dict(columns=[3]), "column index 3 is outside 0..2"),
    (dict(columns=[-1]), "column index -1 is outside 0..2"),
    (dict(columns=[2**70]), "outside 0..2"),
    (dict(where={5: (1, 2)}), "column index 5 is outside 0..2"),
    (dict(where={-3: ("=", 1)}), "column index -3 is outside 0..2"),
])
def test_unknown_names_and_indices_outside_the_table_are_value_errors(table, kw, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        qz7_duckdb.read_qz7(table, **kw)


def test_resolve_takes_names_and_numbers_as_the_readers_do():
    names = ["a", "b", "a", "c7"]
    assert qz7_duckdb._resolve("b", names) == 1
    with pytest.raises(ValueError, match="^column name 'a' is ambiguous: it names columns 0 and 2"):
        qz7_duckdb._resolve("a", names)
    assert qz7_duckdb._resolve(7, names) == 7  # no range check here
    assert qz7_duckdb._resolve(2.9, names) == 2
    assert qz7_duckdb._resolve("1", names) == qz7_duckdb._resolve("c1", names) == qz7_duckdb._resolve("C1", names) == 1
    assert qz7_duckdb._resolve("c7", names) == 3  # a name before the number it spells
    with pytest.raises(ValueError, match=r"^unknown column/field 'd'; available: \['a', 'b', 'a', 'c7'\]$"):
        qz7_duckdb._resolve("d", names)
    with pytest.raises(TypeError):
        qz7_duckdb._resolve(None, names)


@pytest.mark.parametrize("types,arrow", [
    ({"c0": "string"}, [pa.string(), pa.float64(), pa.string()]),
    ({"c0": "double", "c1": "float"}, [pa.float64(), pa.float64(), pa.string()]),
    ({"c1": "bool", "c0": "text"}, [pa.string(), pa.string(), pa.string()]),
    ({"c1": "decimal"}, [pa.int64(), pa.string(), pa.string()]),
    ({"c0": "", "c1": None}, [pa.int64(), pa.float64(), pa.string()]),
    ({"zz": "int"}, [pa.int64(), pa.float64(), pa.string()]),
])
def test_type_words(table, types, arrow):
    got, _ = qz7_duckdb.read_qz7(table, types=types)
    assert got.schema.types == arrow
    same_values(got, expected_table(table, types=types)[0])


# Cells read as numbers under the interpreter's int() and the codec's number rule.
NUMBERS = ['7', '-0', '+12', ' 42 ', '\t-5\x0b', '1_000', '0x10', '007', '9223372036854775807',
           '-9223372036854775808', '1.5', '"2.5"', '" 3 "', '-inf', 'Infinity', 'nan', '1e3', '.5', '5.',
           '1_0.2_5', '1__0', '_1', '\xa08\x85', '\x1c9', '', '""', 'abc', '--1', '1e', 'é']


@pytest.mark.parametrize("word", ["int", "double", "float"])
def test_numbers_convert_as_the_interpreter_reads_them(archive, word):
    for cell in NUMBERS:
        path = archive(cell.encode("latin-1") + b",x\n", header=False)
        try:
            want = expected_table(path, types={"c0": word})[0]
        except (ValueError, OverflowError) as e:
            with pytest.raises(type(e)) as got:
                qz7_duckdb.read_qz7(path, types={"c0": word})
            if cell.isascii():
                assert str(got.value) == str(e), cell
            continue
        assert want.num_rows == 1
        same_values(qz7_duckdb.read_qz7(path, types={"c0": word})[0], want)


@pytest.mark.parametrize("cell", [b"9223372036854775808", b"-9223372036854775809", b"1" * 40])
def test_an_integer_beyond_64_bits_fails_as_the_arrow_library_does(archive, cell):
    path = archive(cell + b",x\n")
    with pytest.raises(OverflowError, match="too large"):
        qz7_duckdb.read_qz7(path, types={"c0": "int"})


def test_the_first_failing_column_in_output_order_is_reported(archive):
    path = archive(b"1,2,3\nx,4,y\n")
    with pytest.raises(ValueError, match="'y'"):
        qz7_duckdb.read_qz7(path, columns=[2, 0], types={"c0": "int", "c2": "int"})


def test_empty_cells_are_nulls(archive):
    path = archive(b"1,,a\n2,,\n")
    got, _ = qz7_duckdb.read_qz7(path, columns=[1, 2])
    assert got.to_pydict() == {"c1": [None, None], "c2": ["a", None]}
    assert got.column("c1").null_count == 2 and got.schema.types == [pa.string(), pa.string()]


def test_a_name_given_twice_keeps_its_first_place_and_the_later_values(table):
    got, _ = qz7_duckdb.read_qz7(table, names=["x", "y", "x"])
    assert got.column_names == ["x", "y"]
    assert got.column("x").to_pylist()[:2] == ["t0", "t1"]
    assert got.column("x").type == pa.string()


def test_a_short_names_list_fails_after_the_scan(table):
    with pytest.raises(IndexError):
        qz7_duckdb.read_qz7(table, names=["a", "b"])
    # A projection that only uses the named columns is fine.
    assert qz7_duckdb.read_qz7(table, columns=["b"], names=["a", "b"])[0].column_names == ["b"]


def test_ndjson_archives_hold_the_json_values(archive):
    path = archive(NDJSON, "qjson")
    got, stats = qz7_duckdb.read_qz7(path)
    assert got.column_names == ["id", "name", "score"]
    assert got.schema.types == [pa.int64(), pa.string(), pa.float64()]
    assert got.to_pylist()[3] == {"id": 3, "name": "n\u00e93", "score": 3.5}
    assert stats["matched"] == 25
    by_number, _ = qz7_duckdb.read_qz7(path, columns=["c2", 0], where={"0": (3, 3)})
    assert by_number.to_pydict() == {"score": [3.5], "id": [3]}
    named, _ = qz7_duckdb.read_qz7(path, columns=["score"], names=["id", "name", "score"], where={"id": (20, None)})
    assert named.to_pydict() == {"score": [20.5, 21.5, 22.5, 23.5, 24.5]}


# Byte sequences around every rule of strict UTF-8: overlong forms, surrogates, values
# past U+10FFFF, sequences cut short, stray continuation and invalid lead bytes.
UTF8_CASES = [b"caf\xc3\xa9", b"\xe6\x97\xa5\xe6\x9c\xac", b"\xf0\x9f\x98\x80", b"\xc0\xaf", b"\xe0\x80\xaf",
              b"\xed\xa0\x80", b"\xed\x9f\xbf", b"\xf4\x90\x80\x80", b"\xf4\x8f\xbf\xbf", b"\xe6\x97", b"\xf0\x9f\x98",
              b"a\x80b", b"\xbf\xbf", b"\xf5\x80", b"\xff\xfe", b"\xc3", b"\xe1\x80\xe2\x82\xac", b"\xf0\x90\x80a"]


def test_text_is_utf8_with_replacement_for_bad_bytes(archive):
    rng = random.Random(5)
    alphabet = [b for b in range(256) if b not in b",\n\r"]
    cells = UTF8_CASES + [bytes(rng.choice(alphabet) for _ in range(rng.randrange(12))) for _ in range(400)]
    path = archive(b"".join(b"x%s,%d\n" % (c, i) for i, c in enumerate(cells)))
    got = qz7_duckdb.read_qz7(path, columns=[0])[0].column("c0").to_pylist()
    assert got == [(b"x" + c).decode("utf-8", "replace") for c in cells]


@pytest.mark.parametrize("limit", [1, 7, 50])
def test_text_columns_past_the_array_limit_become_chunked(archive, monkeypatch, limit):
    cells = [b"v%d" % i for i in range(40)] + [b"\xff" * 3, b"long" * 20, b""]
    path = archive(b"".join(b"%s,%d\n" % (c, i) for i, c in enumerate(cells)))
    monkeypatch.setattr(qz7_duckdb, "_MAX_CHUNK_BYTES", limit)
    col = qz7_duckdb.read_qz7(path)[0].column("c0")
    assert col.to_pylist() == [c.decode("utf-8", "replace") or None for c in cells]
    assert col.num_chunks > 1
    for chunk in col.chunks:
        assert len(chunk) == 1 or sum(len((v.as_py() or "").encode()) for v in chunk) <= limit
    assert qz7_duckdb.read_qz7(path)[0].column("c1").num_chunks == 1


def test_tables_outlive_everything_that_made_them(archive):
    path = archive(TABLE)
    tables = [qz7_duckdb.read_qz7(path)[0] for _ in range(3)]
    import gc

    gc.collect()
    assert all(t.equals(tables[0]) for t in tables)
    combined = pa.concat_tables(tables)
    assert combined.num_rows == 90 and combined.column("c2").to_pylist()[-1] == "t1"


def test_the_module_loads_pyarrow_and_the_reader():
    assert qz7_duckdb.QZ7Reader is qz7reader.QZ7Reader
    assert qz7_duckdb.pa is pa
    assert text("caf\xc3\xa9") == "café"
