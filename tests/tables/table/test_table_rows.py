"""Every line of a batch is a row of the table: no segment takes its first line for
column names, a segment that recorded one (as tables wrote them for a while) answers it
as a row, and a line of another number of fields than most lines of its batch (a blank
one too) is a row with the fields it has, before and after compaction, which never
leaves a row unanswered that was answered before."""
import json
import os
import subprocess
import sys

import pytest

import qz7
import qz7_table
from table_helpers import rechain, sha256_file


def answers(t, where=None):
    """(rows a scan returns, rows it did not search)."""
    rows, stats = t.scan(where)
    return [tuple(r) for r in rows], stats.get("not_searched", 0)


def lines_of(batches):
    return [tuple(line.split(",")) for data in batches for line in data.decode().splitlines()]


def with_a_recorded_header(t, batch, data):
    """Appends data, then puts in its place the segment an encoder that takes a first
    line of names for the header row writes for it, recorded and chained as if
    appended so."""
    rec = t.append_csv(batch(data))
    path = os.path.join(t.dir, rec["file"])
    qz7.compress("qcolumnar", batch(data), path, keep_queryable=True, quiet=True, header=True)
    rec.update(sha256=sha256_file(path), bytes=os.path.getsize(path))
    t.manifest["events"][-1]["detail"] = f"{rec['file']}:{rec['sha256']}"
    rechain(t.manifest["events"])
    t._save()
    return qz7_table.AppendableTable(t.dir)


NAMES_ONLY = [b"alice,login\nbob,logout\ncarol,login\n", b"dave,login\nerin,logout\n"]
NAMES_THEN_NUMBERS = [b"id,name\n1,a\n2,b\n", b"3,c\n"]


@pytest.mark.parametrize("batches, recorded_header", [
    (NAMES_ONLY, False),
    (NAMES_THEN_NUMBERS, False),
    ([b"city,state\n"], False),
    # A first segment that records its first line as the header row.
    (NAMES_ONLY, True),
    (NAMES_THEN_NUMBERS, True),
])
def test_every_line_of_a_batch_is_a_row(new_table, batch, batches, recorded_header):
    t = new_table()
    if recorded_header:
        t = with_a_recorded_header(t, batch, batches[0])
    else:
        t.append_csv(batch(batches[0]))
    for data in batches[1:]:
        t.append_csv(batch(data))
    want = lines_of(batches)
    assert answers(t) == (want, 0) and t.stats()["rows"] == len(want)
    first = want[0]
    assert answers(t, {1: ("=", first[1])})[0] == [r for r in want if r[1] == first[1]]
    if len(batches) > 1:
        t.compact()
        assert answers(t) == (want, 0) and t.stats()["rows"] == len(want)


def test_a_header_row_is_refused(new_table, batch):
    t = new_table()
    path = batch(b"id,name\n1,a\n")
    with pytest.raises(ValueError, match="every line of a batch as a row"):
        t.append_csv(path, header=True)
    assert not os.path.exists(t.mpath) and os.listdir(t.dir) == []
    assert t.append_csv(path, header=False)["rows"] == 2


# Lines of another cell count than most lines of their batch are stored verbatim.
MIXED = [b"a,1\nb,2\nc\nd,4,x\ne,5\n", b"f,6\ng\n"]
MIXED_ROWS = [("a", "1"), ("b", "2"), ("c",), ("d", "4", "x"), ("e", "5"), ("f", "6"), ("g",)]
# Two columns of integers, a line of one field and one of three.
SHORT_LONG = [b"1,a\n2,b\n40\n3,c,d\n"]


@pytest.mark.parametrize("batches, where, select, want", [
    (MIXED, None, None, MIXED_ROWS),
    (SHORT_LONG, None, None, [("1", "a"), ("2", "b"), ("40",), ("3", "c", "d")]),
    # Bounds cover the rows of the batch's shape only: a segment holding other lines is
    # read whatever its bounds say, and other segments are still skipped by theirs.
    (SHORT_LONG, {0: (3, 3)}, None, [("3", "c", "d")]),
    (SHORT_LONG + [b"100,x\n200,y\n"], {0: (40, 40)}, None, [("40",)]),
    (MIXED, {1: (4, 5)}, None, [("d", "4", "x"), ("e", "5")]),
    # A predicate on a field a line does not have does not match it; a column past the
    # batch's shape names the field of the longer lines.
    (SHORT_LONG, {1: ("=", "b")}, None, [("2", "b")]),
    (SHORT_LONG, {2: ("=", "d")}, None, [("3", "c", "d")]),
    (SHORT_LONG, {7: (0, None)}, None, []),
    # Selected fields a line does not have are None.
    (SHORT_LONG, None, [2], [(None,), (None,), (None,), ("d",)]),
    (SHORT_LONG, None, [1, 0], [("a", "1"), ("b", "2"), (None, "40"), ("c", "3")]),
    (SHORT_LONG, {0: (1, 3)}, [0, 2], [("1", None), ("2", None), ("3", "d")]),
    # Fields are read as RFC 4180 says, within their line: a quote left open runs to the
    # end of its line and never takes the lines after it.
    ([b'1,x\n2,"say ""hi""",z\n3,y\n'], None, None, [("1", "x"), ("2", 'say "hi"', "z"), ("3", "y")]),
    ([b'a,1\n"open,2\nb,3\nc,4\n'], None, None, [("a", "1"), ('"open,2',), ("b", "3"), ("c", "4")]),
    # A batch with no line of the most common shape's kind: blank lines only.
    ([b"\n\n", b"x,1\n"], None, None, [("",), ("",), ("x", "1")]),
])
def test_every_line_is_a_row_with_the_fields_it_has(new_table, batch, batches, where, select, want):
    t = new_table()
    for data in batches:
        t.append_csv(batch(data))
    rows, stats = t.scan(where, select)
    assert [tuple(r) for r in rows] == want
    assert stats["matched"] == len(want) and "not_searched" not in stats
    if where is None and select is None:
        assert len(rows) == t.stats()["rows"]
    if len(batches) > 1:
        t.compact()
        rows, stats = t.scan(where, select)
        assert [tuple(r) for r in rows] == want and "not_searched" not in stats


def test_the_command_line_scan_counts_every_line(new_table, batch, modules, private_tmp):
    t = new_table()
    for data in MIXED:
        t.append_csv(batch(data))
    r = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_table", t.dir, "scan"],
                       env=dict(os.environ, TMPDIR=str(private_tmp)), capture_output=True, text=True)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout.startswith("7 rows; ") and "not_searched" not in json.loads(r.stdout.splitlines()[0][8:])


def test_an_extract_holds_every_line(new_table, batch, tmp_path):
    t = new_table()
    for data in MIXED:
        t.append_csv(batch(data))
    summary = t.extract(str(tmp_path / "x.qz7"))
    assert (summary["rows"], summary["matched"]) == (7, 7)
    qz7.decompress(str(tmp_path / "x.qz7"), str(tmp_path / "x.csv"))
    assert (tmp_path / "x.csv").read_bytes().decode().splitlines() == [",".join(r) for r in MIXED_ROWS]


def wide(start, n):
    return b"".join(b"%d,%d,x%d\n" % (i, i * 2, i) for i in range(start, start + n))


def narrow(start, n):
    return b"".join(b"z%d,%d\n" % (i, i) for i in range(start, start + n))


@pytest.mark.parametrize("batches, merged", [
    # Segments of other column counts are not merged with each other.
    ([wide(0, 5), narrow(0, 2)], None),
    ([narrow(0, 2), wide(0, 5)], None),
    ([wide(0, 5), wide(10, 3), narrow(0, 2), wide(20, 4)], 2),
    # Batches of several shapes: each segment answers its most common one.
    ([wide(0, 5) + narrow(0, 1), narrow(10, 3) + wide(10, 1)], None),
    ([wide(0, 5) + narrow(0, 1), wide(10, 3) + narrow(10, 2), narrow(20, 3)], 2),
])
def test_compaction_leaves_no_answered_row_unanswered(new_table, batch, batches, merged):
    t = new_table()
    for data in batches:
        t.append_csv(batch(data))
    before, ids = answers(t), [r["id"] for r in t.manifest["segments"]]
    rec = t.compact()
    assert (rec and len(rec["compacted_from"])) == merged
    if rec:
        assert rec["compacted_from"] == ids[:merged] and [r["id"] for r in t.manifest["segments"][1:]] == ids[merged:]
    else:
        assert [r["id"] for r in t.manifest["segments"]] == ids
    assert answers(t) == before and answers(qz7_table.AppendableTable(t.dir)) == before


@pytest.mark.parametrize("batches, rows", [
    # Blank lines are lines of their batch: rows of one empty field.
    ([b"a,1\n\nb,2\n", b"\r\nc,3\n"], [("a", "1"), ("",), ("b", "2"), ("",), ("c", "3")]),
    ([b"x\n\ny\n"], [("x",), ("",), ("y",)]),
    # An empty batch holds no line: it answers no row and counts none.
    ([b"a,1\n", b""], [("a", "1")]),
    ([b""], []),
])
def test_blank_lines_and_empty_batches_are_counted_as_the_table_counts_them(new_table, batch, batches, rows):
    t = new_table()
    for data in batches:
        t.append_csv(batch(data))
    lines = sum(len(data.split(b"\n")) - (1 if data.endswith(b"\n") or not data else 0) for data in batches)
    assert t.stats()["rows"] == lines
    got, not_searched = answers(t)
    assert got == rows and len(got) == lines and not_searched == 0
    if len(batches) > 1:
        t.compact()
        assert answers(t) == (got, 0) and t.stats()["rows"] == lines
