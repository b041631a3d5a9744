"""Queries over the archives of one table: names, predicates, projection, limit."""
import json
import os
import sys

import pytest

import qz7reader
import sql_archiver as sa
from archiver_reference import cells

ROWS_A = [(1, "north", "Zoë", 10), (2, "south", "Ana", 20), (3, "north", "a,b", 30)]
ROWS_B = [(11, "north", "Émile", 40), (12, "east", "Bo", 50)]


@pytest.fixture
def arch(lite, tmp_path):
    """Two archives of table "ev" (ids 1..3, 11..12) and one of table "ev__x"."""
    lite.execute("CREATE TABLE ev (id INTEGER, region TEXT, who TEXT, amount INTEGER)")
    lite.execute('CREATE TABLE "ev__x" (id INTEGER, other TEXT)')
    lite.executemany("INSERT INTO ev VALUES (?,?,?,?)", ROWS_A + ROWS_B)
    lite.execute("INSERT INTO ev__x VALUES (1, 'not ev')")
    lite.commit()
    out = tmp_path / "arch"
    for table, before in (("ev", 10), ("ev", 100), ("ev__x", 100)):
        sa.archive(lite, table, "id", before, str(out), log=lambda line: None)
    return out


def archives(out, table="ev"):
    return sorted(f for f in os.listdir(out) if f.startswith(table + "__") and f.endswith(".qz7")
                  and len(f) == len(table) + 18)


def by_file(out):
    """The expected rows of each archive of ev, in query order (archives by name)."""
    first = [f for f in archives(out) if "ev__" in f]
    rows = {}
    for f in first:
        side = json.loads((out / (f + ".schema.json")).read_text())
        rows[f] = ROWS_A if side["rows"] == 3 else ROWS_B
    return [(f, rows[f]) for f in first]


def test_all_rows_of_the_table_and_no_others(arch):
    rows, columns, per_file = sa.query(str(arch), "ev")
    expected = [cells(r) for _, rs in by_file(arch) for r in rs]
    assert rows == expected and columns == ["id", "region", "who", "amount"]
    assert [p["file"] for p in per_file] == archives(arch)
    assert all(list(p) == ["file", "matched", "bytes_read", "total_block_bytes"] for p in per_file)
    assert [p["matched"] for p in per_file] == [len(rs) for _, rs in by_file(arch)]
    assert all(0 < p["bytes_read"] <= p["total_block_bytes"] for p in per_file)


def test_predicates_and_projection(arch):
    rows, columns, per_file = sa.query(str(arch), "ev", {"region": ("=", "north"), "amount": (15, None)},
                                       ["who", "id", "who"])
    assert columns == ["who", "id", "who"]
    assert sorted(rows) == sorted([["a,b", "3", "a,b"], ["Émile", "11", "Émile"]])
    # A closed range on an integer column skips what the zone maps rule out.
    rows, _, per_file = sa.query(str(arch), "ev", {"id": (11, 11)})
    assert rows == [cells(ROWS_B[0])]


def test_non_ascii_text_comes_back_and_matches_as_text(arch):
    rows, _, _ = sa.query(str(arch), "ev", {"who": ("=", "Zoë")}, ["who"])
    assert rows == [["Zoë"]]


@pytest.mark.parametrize("where,select", [({}, []), (None, None)])
def test_empty_where_and_select_count_as_none(arch, where, select):
    assert sa.query(str(arch), "ev", where, select)[0] == sa.query(str(arch), "ev")[0]


def test_limit_stops_the_gathering(arch):
    (first, rows_first), (second, _) = by_file(arch)
    rows, columns, per_file = sa.query(str(arch), "ev", None, ["id"], len(rows_first) + 1)
    assert len(rows) == len(rows_first) + 1 and columns == ["id"]
    assert [p["file"] for p in per_file] == [first, second]
    rows, columns, per_file = sa.query(str(arch), "ev", None, None, 1)
    assert len(rows) == 1 and len(per_file) == 1 and columns == ["id", "region", "who", "amount"]


@pytest.mark.parametrize("limit", [0, -5])
def test_a_limit_below_one_opens_no_archive(arch, limit):
    (arch / ("ev__" + "0" * 12 + ".qz7")).write_bytes(b"not a container")
    assert sa.query(str(arch), "ev", None, ["id"], limit) == ([], ["id"], [])
    assert sa.query(str(arch), "ev", None, None, limit) == ([], [], [])


def test_no_archives(tmp_path):
    assert sa.query(str(tmp_path / "missing"), "ev", {"nope": ("=", 1)}, ["a", "b"]) == ([], ["a", "b"], [])
    assert sa.query(str(tmp_path), "ev") == ([], [], [])


def test_table_names_are_matched_literally(arch):
    for name in archives(arch):
        os.link(arch / name, arch / name.replace("ev__", "e?__"))
    assert sa.query(str(arch), "e?")[0] != [] and sa.query(str(arch), "e*")[0] == []
    assert sa.query(str(arch), "ev__x")[0] == [["1", "not ev"]]


@pytest.mark.parametrize("table", ["../ev", "a/b", "..", "x\\y"])
def test_table_names_that_would_leave_the_directory(arch, table):
    with pytest.raises(ValueError, match="invalid table name"):
        sa.query(str(arch), table)


def test_columns_are_numbered_without_a_sidecar(arch):
    first_file, first_rows = by_file(arch)[0]
    for name in archives(arch):
        os.remove(arch / (name + ".schema.json"))
    rows, columns, _ = sa.query(str(arch), "ev")
    # The archives hold no header line: their first row is data, not names.
    assert columns == [f"c{i}" for i in range(len(cells(first_rows[0])))]
    with pytest.raises(KeyError):
        sa.query(str(arch), "ev", None, ["who"])


@pytest.mark.parametrize("where,select,missing", [
    ({"Region": ("=", "north")}, None, "Region"),
    (None, ["id", " who"], " who"),
])
def test_names_match_exactly(arch, where, select, missing):
    with pytest.raises(KeyError) as e:
        sa.query(str(arch), "ev", where, select)
    assert e.value.args == (missing,)


def test_a_file_named_like_an_archive_that_is_not_one(arch):
    (arch / ("ev__" + "f" * 12 + ".qz7")).write_bytes(b"x" * 64)
    with pytest.raises(qz7reader.NotQueryable):
        sa.query(str(arch), "ev")


def test_a_damaged_sidecar(arch):
    (arch / (archives(arch)[0] + ".schema.json")).write_text("{")
    with pytest.raises(ValueError):
        sa.query(str(arch), "ev")


def test_the_sidecar_reader_is_bound_by_each_call(arch, monkeypatch):
    monkeypatch.setitem(sys.modules, "parquet_bridge", None)
    with pytest.raises(ImportError):
        sa.query(str(arch / "missing"), "ev")
