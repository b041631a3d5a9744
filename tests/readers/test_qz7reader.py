"""The in-memory reader: refusals, schema, names, resolution, scans, column statistics
and the program entry."""
import os
import pathlib
import subprocess
import sys
import threading

import pytest

import qz7
import qz7reader
from reader_containers import HEADERED, NDJSON, TABLE, bare_table, container_bytes
from qz7reader import NotQueryable, QZ7Reader

HINT = (" is not a queryable QZ-7 file; re-compress with `qz7 compress qcolumnar ...` (CSV) or "
        "`qz7 compress qjson ...` (NDJSON)")


def test_not_queryable_is_a_plain_exception():
    assert NotQueryable.__bases__ == (Exception,) and not issubclass(NotQueryable, qz7.QZ7Error)
    assert NotQueryable.__doc__ == "Raised when a file is not a queryable QZ-7 container (qcolumnar or qjson)."
    assert NotQueryable.__module__ == "qz7reader"


@pytest.mark.parametrize("data", [
    b"", b"QZ7", qz7.MAGIC, qz7.MAGIC + b"\xff\x00xyz", qz7.MAGIC + bytes([12]) + qz7.pack({"a": b"x"}, preset=0)[0],
    qz7.MAGIC + bytes([11]) + b"\x00", qz7.MAGIC_STREAM + bytes([7, 1, 0]), qz7.MAGIC + bytes([3]) + b"\x00",
], ids=["empty", "short", "magic-only", "raw", "bundle", "qjson2", "framed", "log"])
def test_files_without_the_queryable_layout_are_refused(write, data):
    path = write(data)
    with pytest.raises(NotQueryable) as e:
        QZ7Reader(path)
    assert str(e.value) == repr(path) + HINT
    with pytest.raises(NotQueryable) as e:
        QZ7Reader(pathlib.Path(path))
    assert str(e.value) == f"PosixPath({path!r})" + HINT


def test_damaged_containers_raise_the_container_errors(write, tmp_path):
    good = container_bytes(bare_table(1, 0) | {"meta": b"x", "blocks": b"xyz"}, 7, trailer=False)
    cases = [
        (good[:-13], qz7.QZ7Error, "damaged archive: stream body out of range"),
        (good[:-1], qz7.QZ7Error, "damaged archive: the stream directory does not match its checksum"),
        (qz7.MAGIC + bytes([7, 50]), qz7.QZ7Error, "damaged archive: stream count exceeds input size"),
        (qz7.MAGIC + bytes([8, 0]), qz7.QZ7Error, "damaged archive: no stream 'meta'"),
        (container_bytes(bare_table(1, 0) | {"meta": b"x"}, 7), qz7.QZ7Error, "damaged archive: qcolumnar meta truncated"),
        (qz7.MAGIC + bytes([7, 1, 2, 0xFF, 0xFE, 2, 0]), qz7.QZ7Error, "damaged archive: stream directory unreadable"),
    ]
    for data, cls, msg in cases:
        with pytest.raises(cls) as e:
            QZ7Reader(write(data))
        assert msg is None or str(e.value) == msg
    with pytest.raises(FileNotFoundError) as e:
        QZ7Reader(tmp_path / "nope.qz7")
    assert e.value.filename == str(tmp_path / "nope.qz7")


def test_attributes_schema_and_names_of_a_table(make, write):
    with_trailer, without = make("qcolumnar", HEADERED, row_group=10), make("qcolumnar", HEADERED, False, row_group=10)
    r = QZ7Reader(path=with_trailer)
    assert r.path == with_trailer and r.kind == "qcolumnar"
    assert list(r._streams) == ["meta", "row_modes", "verbatim", "index", "blocks"]
    assert isinstance(r._codec, qz7reader.QueryableColumnar)
    assert r._meta == r._codec._parse_meta(r._streams["meta"])
    assert r._entries == r._codec._parse_index(r._streams["index"], r._meta)
    schema = r.schema
    assert schema == QZ7Reader(without).schema and schema is not r.schema
    assert list(schema) == ["kind", "rows", "unread", "structured", "columns", "coltypes", "row_groups", "row_group",
                            "compressed_block_bytes", "delimiter"]
    assert schema["unread"] == 0
    assert schema["compressed_block_bytes"] == len(r._streams["blocks"]) and schema["delimiter"] == ","
    # Data rows: the header line apart.
    assert (schema["rows"], schema["structured"], schema["row_groups"], schema["row_group"]) == (30, 30, 4, 10)
    assert r.fields() is None and r.column_names() == ["id", "ts", "price"]

    headerless = QZ7Reader(make("qcolumnar", TABLE + b"odd line\n", row_group=10))
    assert headerless.schema["coltypes"] == ["int", "dec", "text"] and headerless.schema["structured"] == 30
    assert headerless.schema["unread"] == 1
    # Its first row is data: no names. Its odd line is no row of the table: a scan
    # refuses rather than answer without it.
    assert headerless.column_names() is None
    with pytest.raises(ValueError, match="^1 record stored verbatim could not be read as rows of the table$"):
        headerless.scan(None, [0])
    for grid in ((2, 0), (0, 1)):
        bare = QZ7Reader(write(container_bytes(bare_table(*grid), 7)))
        assert bare.column_names() is None and bare.schema["row_groups"] == grid[1]


def test_schema_and_names_of_ndjson(make):
    r = QZ7Reader(make("qjson", NDJSON))
    schema = r.schema
    assert list(schema)[-2:] == ["compressed_block_bytes", "fields"] and "delimiter" not in schema
    assert schema["kind"] == r.kind == "qjson" and schema["coltypes"] == ["int", "text", "dec"]
    assert r.fields() == r.column_names() == schema["fields"] == ["id", "name", "score"]
    assert isinstance(r._codec, qz7reader.QueryableJSON)


@pytest.mark.parametrize("col,expected", [
    (2, 2), (True, True), (10**30, 10**30), ("5", 5), ("-1", -1), ("007", 7), ("\u0663", 3), ("price", 2),
    ("ts", 1), ("c0", 0), ("C2", 2), ("c02", 2),
])
def test_resolve(make, col, expected):
    got = QZ7Reader(make("qcolumnar", HEADERED)).resolve(col)
    assert got == expected and type(got) is type(expected)
    if not isinstance(col, str):
        assert got is col


@pytest.mark.parametrize("col,error,message", [
    ("nope", KeyError, "unknown column/field 'nope'; available: ['id', 'ts', 'price']"),
    (2.0, KeyError, "unknown column/field 2.0; available: ['id', 'ts', 'price']"),
    ("+3", KeyError, "unknown column/field '+3'; available: ['id', 'ts', 'price']"),
    ("--3", ValueError, "column '--3' is neither a column index nor a column name"),
    ("\u00b2", ValueError, "column '\u00b2' is neither a column index nor a column name"),
    ("c3", KeyError, "unknown column/field 'c3'; available: ['id', 'ts', 'price']"),
    ("c", KeyError, "unknown column/field 'c'; available: ['id', 'ts', 'price']"),
    ("c\u00b2", ValueError, "column 'c\u00b2' is neither a column index nor a column name"),
])
def test_resolve_refusals(make, col, error, message):
    with pytest.raises(error) as e:
        QZ7Reader(make("qcolumnar", HEADERED)).resolve(col)
    assert e.value.args[0] == message


def test_resolve_without_names(write):
    with pytest.raises(KeyError) as e:
        QZ7Reader(write(container_bytes(bare_table(2, 0), 7))).resolve("id")
    assert e.value.args[0] == "unknown column/field 'id'; available: use integer indices"


def test_scan(make):
    r = QZ7Reader(make("qcolumnar", TABLE, row_group=10))
    rows, stats = r.scan()
    assert rows == [tuple(line.split(",")) for line in TABLE.decode().splitlines()]
    assert list(stats) == ["groups_scanned", "total_groups", "groups_skipped", "blocks_read", "bytes_read",
                           "total_block_bytes", "matched"]
    assert stats["matched"] == 30 and stats["total_block_bytes"] == len(r._streams["blocks"])
    rows, stats = r.scan({0: (12, 14), 2: ("=", "t6")}, [2, 0, 2])
    assert rows == [("t6", "13", "t6")] and stats["groups_scanned"] == 1 and stats["groups_skipped"] == 2
    assert r.scan(where={1: (None, 1000.25)}, select=[])[0] == [()]
    with pytest.raises(TypeError):
        r.scan({"id": (1, 2)})


@pytest.mark.parametrize("call", [
    lambda r: r.scan({3: (1, 2)}), lambda r: r.scan({-1: (1, 2)}), lambda r: r.scan(None, [0, -1]),
    lambda r: r.scan(None, [3]), lambda r: r.column_bounds(-1), lambda r: r.column_bounds(3),
    lambda r: r.is_monotonic(-3), lambda r: r.time_range(5, 1, 2),
])
def test_column_indices_outside_the_table_are_index_errors(make, call):
    with pytest.raises(IndexError):
        call(QZ7Reader(make("qcolumnar", TABLE, row_group=10)))


def zoned(make, groups):
    """A one-column integer table whose row groups hold the given (min, max) values."""
    data = b"".join(b"%d\n%d\n" % g for g in groups)
    return QZ7Reader(make("qcolumnar", data, row_group=2))


@pytest.mark.parametrize("groups,bounds,monotonic", [
    ([(1, 5), (3, 9)], (1, 9), False),
    ([(1, 5), (5, 9)], (1, 9), True),
    ([(1, 5), (6, 9), (2, 10)], (1, 10), False),
    ([(-7, 2**62)], (-7, 2**62), True),
])
def test_column_statistics(make, groups, bounds, monotonic):
    r = zoned(make, groups)
    assert r.column_bounds(0) == bounds and r.is_monotonic(0) is monotonic


def test_column_statistics_answer_integer_columns_only(make, write):
    r = QZ7Reader(make("qcolumnar", TABLE, row_group=10))
    assert r.column_bounds(0) == (0, 29) and r.is_monotonic(0) is True
    assert r.column_bounds(1) is None and r.column_bounds(2) is None
    assert r.is_monotonic(1) is False and r.is_monotonic(True) is False
    with pytest.raises(TypeError):
        r.column_bounds("id")
    empty = QZ7Reader(write(container_bytes(bare_table(1, 0, [1]), 7)))
    assert empty.is_monotonic(0) is False and empty.column_bounds(0) is None


def test_time_range(make):
    r = QZ7Reader(make("qcolumnar", TABLE, row_group=10))
    rows, stats = r.time_range(0, None, 11, [2])
    assert rows == [(f"t{i % 7}",) for i in range(12)] and stats["groups_scanned"] == 2
    assert list(stats)[-2:] == ["matched", "monotonic"] and stats["monotonic"] is True
    rows, stats = r.time_range(2, None, None)
    assert stats["monotonic"] is False


def test_threads_share_one_reader(make):
    r = QZ7Reader(make("qcolumnar", TABLE * 20, row_group=50))
    expected = [r.scan({0: (i, i + 3)}, [2, 0]) for i in range(8)]
    got, errors = {}, []

    def work(i):
        try:
            for _ in range(20):
                got[i] = r.scan({0: (i, i + 3)}, [2, 0])
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and [got[i] for i in range(8)] == expected


def test_program_entry(make, capsys, modules):
    path = make("qcolumnar", HEADERED)
    assert qz7reader.main([path]) == 0
    out = capsys.readouterr().out
    assert out == "schema: " + str(QZ7Reader(path).schema) + "\n" and out.startswith("schema: {'kind': 'qcolumnar'")
    assert qz7reader.main([]) == 2
    assert capsys.readouterr().err == "usage: qz7-tool qz7reader FILE\n"
    r = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7reader", path], capture_output=True, text=True)
    assert (r.returncode, r.stdout) == (0, out), r.stderr
    r = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7reader", path + ".missing"],
                       capture_output=True, text=True)
    assert (r.returncode, r.stderr) == (1, f"error: No such file or directory: {path}.missing\n")


@pytest.mark.parametrize("first", ["qz7", "qz7reader", "qz7_rangereader"])
def test_load_order(tmp_path, first):
    code = (f"import {first}\nimport qz7, qz7reader, qz7_rangereader\n"
            "print(qz7._NotQueryableLike is qz7reader.NotQueryable is qz7_rangereader.NotQueryable)")
    r = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, env=os.environ)
    assert r.stdout.strip() == "True", r.stderr


def test_qz7_does_not_load_without_the_reader(tmp_path):
    code = ("import sys; sys.modules['qz7reader'] = None\n"
            "try:\n    import qz7\nexcept ImportError:\n    print('refused')")
    r = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True)
    assert r.stdout.strip() == "refused", r.stderr
