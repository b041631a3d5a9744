"""The zone-map catalogue: building from folders, patterns and lists; bounds and the
pruning rules; scans over several files; schema; refreshing changed files; readers
closed on every path."""
import math
import os
import pathlib

import pytest

import qz7
import qz7_catalog
from qz7_catalog import QZ7Catalog, _num
from qz7_rangereader import RangeReader
from qz7reader import NotQueryable
from reader_containers import NDJSON, bare_table, container_bytes, encode

ZEROS = {"files_total": 0, "files_scanned": 0, "files_skipped": 0, "file_bytes_read": 0, "total_size": 0,
         "matched": 0}


def rows_of(pairs):
    return b"".join(b"%s,%s\n" % (str(a).encode(), str(b).encode()) for a, b in pairs)


@pytest.fixture
def put(tmp_path):
    """put(name, data, kind="qcolumnar", **codec options) -> path of a container in the test's folder."""
    folder = tmp_path / "set"
    folder.mkdir()

    def build(name, data, kind="qcolumnar", **kw):
        streams, _ = encode(tmp_path, kind, data, **kw)
        path = folder / name
        path.write_bytes(container_bytes(streams, qz7.CODEC_ID[kind], data))
        return str(path)

    build.folder = folder
    return build


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def test_module_bindings():
    import codec_qcolumnar
    import qz7_rangereader
    assert qz7_catalog.RangeReader is qz7_rangereader.RangeReader and qz7_catalog.NotQueryable is NotQueryable
    assert (qz7_catalog.T_INT, qz7_catalog.T_DEC) == (codec_qcolumnar.T_INT, codec_qcolumnar.T_DEC)


@pytest.mark.parametrize("files", ["folder", "pattern", "list"])
def test_an_empty_set(put, files):
    arg = {"folder": str(put.folder), "pattern": str(put.folder / "*.nothing"), "list": []}[files]
    cat = QZ7Catalog(arg)
    assert cat.entries == [] and cat.scan() == ([], ZEROS) and cat.scan({0: (1, 2)}, [0]) == ([], ZEROS)
    assert cat.schema() == {}


def test_folders_patterns_and_lists(put):
    b = put("b.qz7", rows_of([(1, "x")]))
    a = put("a.qz7", rows_of([(2, "y")]))
    c = put("c.qz7", rows_of([(3, "z")]))
    put(".hidden.qz7", rows_of([(4, "w")]))
    put("d.txt", rows_of([(5, "v")]))
    raw = put.folder / "r.qz7"
    raw.write_bytes(qz7.MAGIC + bytes([255, 2]) + b"1,x\n" + bytes(32) + qz7.INTEG_MAGIC)
    cat = QZ7Catalog(str(put.folder))
    assert [e["path"] for e in cat.entries] == [a, b, c]
    assert cat.scan()[1]["total_size"] == sum(os.path.getsize(p) for p in (a, b, c))
    assert cat.scan()[0] == [("2", "y"), ("1", "x"), ("3", "z")]
    assert [e["path"] for e in QZ7Catalog([b, a, c, str(raw)]).entries] == [b, a, c]
    assert [e["path"] for e in QZ7Catalog(str(put.folder / "[ab].qz7")).entries] == [a, b]
    assert [e["path"] for e in QZ7Catalog(b).entries] == [b]
    assert [e["path"] for e in QZ7Catalog(iter([pathlib.Path(c)])).entries] == [pathlib.Path(c)]
    with pytest.raises(TypeError):
        QZ7Catalog(put.folder)
    with pytest.raises(FileNotFoundError):
        QZ7Catalog([a, str(put.folder / "gone.qz7")])


def test_entries(put):
    p = put("t.qz7", b"id,score,name\n" + b"".join(b"%d,%d.5,n%d\n" % (i, 100 - i, i) for i in range(10, 21)),
            row_group=4)
    e, = QZ7Catalog([p]).entries
    assert list(e) == ["path", "kind", "ncols", "names", "coltypes", "rows", "bounds", "size"]
    # The header row gives the names and takes no part in the types, the bounds or the
    # count of rows.
    assert (e["path"], e["kind"], e["ncols"], e["names"], e["coltypes"], e["rows"], e["size"]) == (
        p, "qcolumnar", 3, ["id", "score", "name"], [1, 2, 0], 11, os.path.getsize(p))
    assert e["bounds"] == {0: (10, 20), 1: (80.5, 90.5)}
    e, = QZ7Catalog([put("u.qz7", b"".join(b"%d,%d.5,n%d\n" % (i, 100 - i, i) for i in range(10, 21)),
                         row_group=4)]).entries
    assert e["coltypes"] == [1, 2, 0] and e["bounds"] == {0: (10, 20), 1: (80.5, 90.5)}
    assert type(e["bounds"][0][0]) is int and type(e["bounds"][1][0]) is float
    # No row groups: no bounds, never skipped by them.
    empty = put.folder / "v.qz7"
    empty.write_bytes(container_bytes(bare_table(2, 0, [1, 1]), 7))
    cat = QZ7Catalog([str(empty)])
    assert (cat.entries[0]["bounds"], cat.entries[0]["names"]) == ({}, None)
    assert cat.scan({0: (5, 6)})[1]["files_scanned"] == 1


@pytest.fixture
def ten_to_twenty(put):
    cat = QZ7Catalog([put("t.qz7", rows_of((i, f"t{i}") for i in range(10, 21)), row_group=4)])
    assert cat.entries[0]["bounds"] == {0: (10, 20)}
    return cat


@pytest.mark.parametrize("where,scanned", [
    ({0: (20, 30)}, True), ({0: (21, 30)}, False), ({0: (0, 9)}, False), ({0: (0, 10)}, True),
    ({0: ("=", 20)}, True), ({0: ("=", 21)}, False), ({0: ["=", 9]}, False),
    ({0: (None, 5)}, True), ({0: ("x", 5)}, True), ({0: ("=", None)}, True), ({0: (5, None)}, True),
    ({0: ("15", "18")}, True), ({0: ('"15"', 18)}, True), ({0: ("25", 30)}, False), ({0: ['"25"', "30"]}, False),
    ({0: (" 2_5 ", "3e1")}, False), ({0: (20.5, 30)}, False), ({0: (19.5, 30)}, True), ({0: ("nan", 30)}, False), ({0: (0, "nan")}, True),
    ({0: (1, 2, 3)}, True), ({0: "=21"}, True), ({1: (21, 30)}, True), ({7: (21, 30)}, True),
    ({"0": (21, 30)}, False), ({"c0": (21, 30)}, False), ({"C0": (10, 12)}, True), ({"nope": (10, 12)}, False),
    ({"c9": (10, 12)}, False), ({1: (0, 1), 0: (21, 30)}, False), (None, True), ({}, True),
])
def test_pruning_by_bounds(ten_to_twenty, where, scanned):
    cat = ten_to_twenty
    assert cat._file_can_match(cat.entries[0], where) is scanned


@pytest.mark.parametrize("where, ids", [
    ({1: (5, None)}, ["2", "5"]),      # above every number: the NaN cells, which no zone map bounds
    ({1: ("nan", "nan")}, ["2", "5"]),
    ({1: (5, 6)}, []),                 # a number above: the file is skipped
    ({1: (None, 1.5)}, ["1", "3"]),
])
def test_nan_cells_beyond_the_bounds_of_a_decimal_column(put, where, ids):
    a = put("a.qz7", rows_of([(1, 1.5), (2, "NaN"), (3, 1.25), (4, 2.5)]), row_group=2)
    b = put("b.qz7", rows_of([(5, "nan"), (6, 3.5)]))  # a first cell of NaN: no bounds
    cat = QZ7Catalog([a, b])
    assert [e["bounds"] for e in cat.entries] == [{0: (1, 4), 1: (1.25, 2.5)}, {0: (5, 6)}]
    rows, stats = cat.scan(where, [0])
    assert [r[0] for r in rows] == ids
    assert stats["files_skipped"] == (1 if where == {1: (5, 6)} else 0)


@pytest.mark.parametrize("where,scanned", [
    ({0: ("=", 2**53 + 3)}, True), ({0: ("=", str(2**53 + 3))}, True), ({0: ("=", 2**53 + 4)}, False),
    ({0: ("=", float(2**53 + 4))}, False), ({0: ("=", 2**53 + 1)}, True), ({0: ("=", float(2**53))}, False),
    ({0: (2**53 + 3, 2**80)}, True), ({0: (2**80, 2**81)}, False), ({0: (-(2**80), 2**53)}, False),
])
def test_integer_bounds_compare_exactly(put, where, scanned):
    cat = QZ7Catalog([put("t.qz7", rows_of((2**53 + i, "x") for i in (1, 2, 3)))])
    assert cat.entries[0]["bounds"] == {0: (2**53 + 1, 2**53 + 3)}
    assert cat._file_can_match(cat.entries[0], where) is scanned


def test_decimal_bounds(put):
    cat = QZ7Catalog([put("t.qz7", b"1.5,a\n2.25,b\n2.5,c\n")])
    e = cat.entries[0]
    assert e["bounds"] == {0: (1.5, 2.5)}
    assert [cat._file_can_match(e, {0: w}) for w in [(2.5, 3), (2.51, 3), ("=", "1.5"), (0, 1.49), ("=", 2)]] == [
        True, False, True, False, True]


@pytest.mark.parametrize("where,error", [
    ({0: ()}, IndexError), ({0: []}, IndexError), ({0: ("=",)}, IndexError), ({"--1": (0, 1)}, ValueError),
])
def test_malformed_predicates_fail_the_scan(ten_to_twenty, where, error):
    with pytest.raises(error):
        ten_to_twenty.scan(where)


def test_a_missing_predicate_column_hides_later_faults(ten_to_twenty):
    assert ten_to_twenty.scan({"nope": (1, 2), 0: ()})[1]["files_skipped"] == 1


@pytest.mark.parametrize("ref,expected", [
    (1, 1), (-1, -1), (True, True), ("2", 2), ("-1", -1), ("val", 2), ("id", 0), ("c1", 1), ("C2", 2), ("c3", None),
    ("c", None), ("c-1", None), ("nope", None), (2.0, None),
])
def test_column_references(ten_to_twenty, ref, expected):
    got = ten_to_twenty._idx({"names": ["id", "2", "val"], "ncols": 3}, ref)
    assert got == expected and type(got) is type(expected)


def test_column_reference_faults(ten_to_twenty):
    assert ten_to_twenty._idx({"names": None, "ncols": 2}, "x") is None
    assert ten_to_twenty._idx({"ncols": 2}, "c1") == 1
    with pytest.raises(ValueError):
        ten_to_twenty._idx({"names": [], "ncols": 2}, "--1")


@pytest.mark.parametrize("x,value", [
    (1, 1.0), (True, 1.0), (2.5, 2.5), ("2.5", 2.5), ('"15"', 15.0), ('"15', 1.0), (' 1_000 ', 1000.0),
    ("-1e3", -1000.0), ("inf", math.inf), ("-Infinity", -math.inf), ("0x10", None), ("", None), ('"', None),
    (None, None), ([1], None), ("1__0", None), (10**400, None), (b"3", 3.0),
])
def test_num(x, value):
    got = _num(x)
    assert got == value and (value is None or type(got) is float)
    assert math.isnan(_num("NaN"))


def test_scans_over_partitions(put):
    days = [put(f"day{d}.qz7", rows_of((d * 100 + i, f"v{i}") for i in range(50)), row_group=10) for d in range(4)]
    cat = QZ7Catalog(str(put.folder))
    rows, stats = cat.scan({0: (205, 212)}, [1, 0])
    expected, local = RangeReader(days[2]).scan({0: (205, 212)}, [1, 0])
    assert rows == expected and len(rows) == 8
    assert stats == {"files_total": 4, "files_scanned": 1, "files_skipped": 3,
                     "file_bytes_read": local["file_bytes_read"], "total_size": sum(map(os.path.getsize, days)),
                     "matched": 8}
    rows, stats = cat.scan({0: (149, 201)})
    assert [r[0] for r in rows] == ["149", "200", "201"] and (stats["files_scanned"], stats["matched"]) == (2, 3)
    with pytest.raises(KeyError, match="unknown column/field 'zzz'"):
        cat.scan({0: (205, 212)}, ["zzz"])


def test_files_with_different_columns(put):
    a = put("a.qz7", b"id,val\n" + rows_of((i, i * 2) for i in range(5)))
    b = put("b.qz7", b"id,other\n" + rows_of((i, i * 3) for i in range(5)))
    cat = QZ7Catalog([a, b])
    rows, stats = cat.scan({"val": (None, None)}, ["id", "val"])
    assert (stats["files_scanned"], stats["files_skipped"]) == (1, 1)
    assert rows == [(str(i), str(i * 2)) for i in range(5)]
    rows, stats = cat.scan({"c1": (4, 6)})
    assert [r for r in rows if r[0] != "id"] == [("2", "4"), ("3", "6"), ("2", "6")]


def test_schema_comes_from_the_first_file(put):
    a = put("a.qz7", b"id,name\n" + rows_of((i, "x") for i in range(5)))
    j = put("j.qz7", NDJSON, kind="qjson")
    assert QZ7Catalog([a, j]).schema() == {"files": 2, "kind": "qcolumnar", "columns": 2, "names": ["id", "name"],
                                           "total_rows": 5 + 25}
    assert QZ7Catalog([j, a]).schema()["kind"] == "qjson"


@pytest.mark.parametrize("same_size", [False, True])
def test_a_changed_file_is_catalogued_again(put, same_size):
    p = put("t.qz7", rows_of((i, "x") for i in range(10, 20)))
    cat = QZ7Catalog([p])
    first = dict(cat.entries[0])
    before = os.stat(p)
    later = rows_of((i, "x") for i in range(50, 60) if True)
    put("t.qz7", later)
    if same_size:
        assert os.path.getsize(p) == before.st_size
    os.utime(p, ns=(before.st_atime_ns, before.st_mtime_ns + 10**9))
    rows, stats = cat.scan({0: (55, 56)})
    assert rows == [("55", "x"), ("56", "x")] and stats["files_scanned"] == 1
    assert cat.entries[0]["bounds"] == {0: (50, 59)} and list(cat.entries[0]) == list(first)
    (put.folder / "t.qz7").write_bytes(b"no longer an archive")
    with pytest.raises(NotQueryable):
        cat.scan()


def test_readers_are_closed_on_every_path(put):
    paths = [put(f"f{i}.qz7", rows_of((i * 10 + k, "x") for k in range(10)), row_group=5) for i in range(3)]
    damaged = put.folder / "damaged.qz7"
    damaged.write_bytes(pathlib.Path(paths[0]).read_bytes()[:40])
    n = open_fds()
    cat = QZ7Catalog(paths)
    cat.scan({0: (0, 15)})
    with pytest.raises(KeyError):
        cat.scan(None, ["nope"])
    with pytest.raises(Exception):
        QZ7Catalog(paths + [str(damaged)])
    assert open_fds() == n
