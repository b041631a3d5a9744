"""Scans across the live segments and extraction into a new archive."""
import os

import pytest

import qz7
import qz7reader
from table_helpers import rows_of

KEYS = ["file_bytes_read", "total_size", "matched", "segments_total", "segments_skipped", "segments_scanned"]


def as_text(rows):
    return [tuple(str(c) for c in r) for r in rows]


def test_segment_paths_follow_the_manifest(three):
    assert three.segment_paths() == [os.path.join(three.dir, f"seg_00000{i}.qz7") for i in range(3)]


def test_scan_everything(three):
    rows, st = three.scan()
    assert [tuple(r) for r in rows] == as_text(rows_of(0, 10) + rows_of(100, 10) + rows_of(200, 10))
    assert list(st) == KEYS
    sizes = sum(os.path.getsize(p) for p in three.segment_paths())
    assert st == dict(zip(KEYS, [sizes, sizes, 30, 3, 0, 3]))


def test_a_predicate_that_matches_one_segment_opens_only_that_one(three):
    rows, st = three.scan({0: (103, 105)}, [1])
    assert [tuple(r) for r in rows] == [("1030",), ("1040",), ("1050",)]
    assert (st["segments_total"], st["segments_skipped"], st["segments_scanned"]) == (3, 2, 1)
    assert st["file_bytes_read"] <= os.path.getsize(three.segment_paths()[1])


@pytest.mark.parametrize("where", [{0: (1000, 2000)}, {"c0": (-9, -1)}, {1: ("=", 5000)}, {"nosuch": (0, 1)}])
def test_a_predicate_outside_every_segment(three, where):
    rows, st = three.scan(where)
    assert rows == [] and st["segments_skipped"] == st["segments_total"] == 3 and st["segments_scanned"] == 0


def test_scan_of_an_empty_table(new_table):
    rows, st = new_table().scan()
    assert rows == [] and (st["segments_total"], st["segments_skipped"], st["segments_scanned"]) == (0, 0, 0)
    assert not any(k.startswith("files_") for k in st)


def test_a_missing_segment_file_is_the_file_error(three):
    os.remove(three.segment_paths()[1])
    with pytest.raises(FileNotFoundError):
        three.scan()


def test_verify_immutable(three):
    assert three.verify_immutable()
    path = three.segment_paths()[2]
    data = bytearray(open(path, "rb").read())
    data[len(data) // 2] ^= 1
    open(path, "wb").write(data)
    assert not three.verify_immutable()
    os.remove(path)
    assert not three.verify_immutable()
    # A file no record names plays no part.
    open(os.path.join(three.dir, "seg_000009.qz7"), "wb").write(b"junk")
    three.manifest["segments"].pop()
    assert three.verify_immutable()


def read_back(path, tmp_path):
    """The CSV lines an extract holds (the row writer ends lines with CR LF)."""
    out = tmp_path / "back.csv"
    qz7.decompress(path, str(out))
    text = out.read_bytes().decode()
    out.unlink()
    assert text.endswith("\r\n") or text == ""
    return text.split("\r\n")[:-1]


def test_extract_with_a_text_projection(three, tmp_path, capsys):
    out = str(tmp_path / "x.qz7")
    summary = three.extract(out, where={0: (104, 201)}, select=" 2 , 0")
    assert summary == {"out": out, "rows": 8, "matched": 8}
    # A library call prints nothing on standard output.
    assert capsys.readouterr().out == ""
    # Batches without a header line: no names line, only the rows.
    assert read_back(out, tmp_path) == [f"{i * 100},{i}" for i in (104, 105, 106, 107, 108, 109, 200, 201)]


def test_extract_of_batches_without_names_holds_only_the_rows(three, tmp_path):
    out = str(tmp_path / "x.qz7")
    three.extract(out, where={0: (200, 201)})
    # The first data line is data, never a header.
    assert read_back(out, tmp_path) == ["200,2000,20000", "201,2010,20100"]
    assert qz7reader.QZ7Reader(out).schema["rows"] == 2


def test_extract_when_the_current_table_has_no_segment(three, tmp_path):
    out = str(tmp_path / "x.qz7")
    three.manifest["segments"] = []
    assert three.extract(out, as_of=0, where={0: (1, 2)}) == {"out": out, "rows": 2, "matched": 2}
    assert read_back(out, tmp_path) == ["1,10,100", "2,20,200"]


def test_extract_that_finds_nothing(three, tmp_path):
    out = str(tmp_path / "x.qz7")
    assert three.extract(out, where={0: (5000, 6000)}) == {"out": out, "rows": 0, "matched": 0}
    assert read_back(out, tmp_path) == [] and qz7reader.QZ7Reader(out).scan()[0] == []


def test_extract_as_of_a_past_event(three, tmp_path):
    out = str(tmp_path / "x.qz7")
    assert three.extract(out, as_of=0, select=[0])["rows"] == 10
    assert read_back(out, tmp_path) == [str(i) for i in range(10)]
    with pytest.raises(IndexError):
        three.extract(str(tmp_path / "y.qz7"), as_of=3)
    assert not os.path.exists(tmp_path / "y.qz7")


def test_extract_keeps_the_source_bytes(new_table, batch, tmp_path):
    t = new_table()
    t.append_csv(batch("id,name\n1,caf\u00e9\n2,na\u00efve\n".encode()))
    out = str(tmp_path / "x.qz7")
    # A table's lines are all rows: its columns have numbers, not names.
    t.extract(out, where={0: ("=", "1")})
    qz7.decompress(out, str(tmp_path / "back.csv"))
    assert (tmp_path / "back.csv").read_bytes() == "1,caf\u00e9\r\n".encode()
