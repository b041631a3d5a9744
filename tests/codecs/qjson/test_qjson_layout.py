"""The stream set's parsers on worked bytes and on damaged streams."""
import struct

import pytest

import codec_qjson as q

QJ = q.QueryableJSON


def test_worked_stream_set(tmp_path):
    path = tmp_path / "t.ndjson"
    path.write_bytes(b'{"id":7,"v":"x"}\n{"id":-2,"v":"y"}\nplain\n')
    streams, stats, raw = QJ(2).encode(str(path))
    assert list(streams) == ["meta", "template", "paths", "row_modes", "verbatim", "index", "blocks"]
    assert streams["meta"] == b"\x03\x01\x02\x02\x02\x01\x01\x00paths\x02\x02id\x01v"
    assert streams["template"] == b'\x03\x06{"id":\x05,"v":\x01}'
    assert streams["paths"] == b"\x02\x02id\x01v"
    assert streams["row_modes"] == b"\x01\x01\x00"
    assert streams["verbatim"] == b"plain"
    entries = QJ()._parse_index(streams["index"], QJ._parse_meta(streams["meta"]))
    assert [e[2:] for e in entries] == [(-2, 7), (None, None)]
    blocks = streams["blocks"]
    assert [q._block_decompress(blocks[off:off + clen]) for off, clen, _, _ in entries] == [b"7\n-2", b'"x"\n"y"']
    assert entries[1][0] == entries[0][1] and len(blocks) == entries[0][1] + entries[1][1]
    assert stats == {"rows": 3, "structured": 2, "verbatim": 1, "columns": 2, "row_groups": 1, "row_group": 2,
                     "fields": ["id", "v"]}
    assert raw == path.read_bytes()
    assert QJ().stored_streams == ("blocks",)


def test_parse_meta():
    assert QJ._parse_meta(meta=b"\x05\x07\x02\x80\x01\x09\x01\x01\x02") == {
        "nlines": 5, "trailing": 7, "ncols": 2, "rg": 128, "n_struct": 9, "nrg": 1, "coltypes": [1, 2]}
    # Bytes that are no meta (a payload read under another backend) are refused, as the
    # columnar meta refuses them: a column-type table cut short, anything after it.
    for meta, reason in [(b"\x01\x00\x03\x01\x01\x01\x01", "qjson meta: column-type table truncated"),
                         (b"\x05\x07\x02\x80\x01\x09\x01\x01\x02xx",
                          "qjson meta: unknown record after the column types")]:
        with pytest.raises(ValueError) as e:
            QJ._parse_meta(meta)
        assert str(e.value) == reason
    with pytest.raises(IndexError):
        QJ._parse_meta(b"\x05")
    with pytest.raises(ValueError, match="truncated varint"):
        QJ._parse_meta(b"")
    with pytest.raises(ValueError, match="varint too long"):
        QJ._parse_meta(b"\xff" * 11)


META = b"\x05\x07\x02\x80\x01\x09\x01\x01\x02"


@pytest.mark.parametrize("record,paths", [
    (b"paths\x02\x01a\x03b.c", ["a", "b.c"]),
    (b"paths\x02\x00\x00", ["", ""]),
    (b"", None),
], ids=["paths", "empty_paths", "none"])
def test_parse_meta_reads_the_path_record(record, paths):
    m = QJ._parse_meta(META + record)
    assert m.get("paths") == paths and m["coltypes"] == [1, 2]


@pytest.mark.parametrize("record", [
    b"paths", b"paths\x01\x01a", b"paths\x03\x01a\x01b\x01c", b"paths\x02\x01a\x05b", b"paths\x02\x01a\x01bz",
    b"paths\x02\x01a",
], ids=["no_count", "fewer", "more", "cut_short", "bytes_after", "missing_path"])
def test_a_damaged_path_record_is_refused(record):
    with pytest.raises(ValueError, match="truncated varint|qjson meta: damaged path record"):
        QJ._parse_meta(META + record)


@pytest.mark.parametrize("record", [b"xx", b"path", b"Paths\x02\x01a\x01b"])
def test_other_bytes_after_the_types_are_refused(record):
    with pytest.raises(ValueError, match="^qjson meta: unknown record after the column types$"):
        QJ._parse_meta(META + record)


@pytest.mark.parametrize("data,texts", [
    (b"\x02\x01a\x00", ["a", ""]),
    (b"\x01\x05ab", ["ab"]),                       # cut at the end, no error
    (b"\x01\x02\xe9\xff", ["\xe9\xff"]),
    (b"\x00", []),
])
def test_parse_template_and_paths(data, texts):
    assert QJ._parse_template(template=data) == texts
    assert QJ._parse_paths(paths=data) == texts


def test_parse_texts_errors_and_empty_paths():
    with pytest.raises(ValueError, match="truncated varint"):
        QJ._parse_template(b"\x02\x05ab\x01c")  # the first text runs past the end
    with pytest.raises(ValueError, match="truncated varint"):
        QJ._parse_template(b"")
    with pytest.raises(ValueError, match="truncated varint"):
        QJ._parse_template(b"\xff\xff\xff\xff\xff\xff\xff\xff\x7f")  # a huge count is never trusted
    assert QJ._parse_paths(b"") == [] and QJ._parse_paths(None) == []
    assert QJ().field_names({}) == [] and QJ().field_names({"paths": b"\x00"}) == []


def test_parse_index_forms():
    m = {"nrg": 2, "ncols": 3, "coltypes": [1, 2, 0]}
    index = (b"\x05\x03\x00" + b"\x06" + struct.pack("<dd", -1.5, 2.0) + b"\x07"
             + b"\x01" + b"\xff" * 9 + b"\x7f\x01" + b"\x02" + struct.pack("<dd", 0, 0) + b"\x03junk")
    entries = QJ()._parse_index(index=index, m=m)
    assert entries == [(0, 5, -2, 0), (5, 6, -1.5, 2.0), (11, 7, None, None),
                       (18, 1, -(2 ** 69), -1), (19, 2, 0.0, 0.0), (21, 3, None, None)]
    # Other type codes read no zone map; missing keys are KeyErrors naming them.
    assert QJ()._parse_index(b"\x04\x05", {"nrg": 1, "ncols": 2, "coltypes": [9, 255]}) == [
        (0, 4, None, None), (4, 5, None, None)]
    with pytest.raises(KeyError, match="ncols"):
        QJ()._parse_index(b"", {"nrg": 1})
    assert QJ()._parse_index(b"", {"nrg": 0}) == []


@pytest.mark.parametrize("left,ok", [(16, True), (15, False)])
def test_decimal_zone_map_needs_sixteen_bytes(left, ok):
    index = b"\x01" + bytes(left)
    m = {"nrg": 1, "ncols": 1, "coltypes": [2]}
    if ok:
        assert QJ()._parse_index(index, m) == [(0, 1, 0.0, 0.0)]
    else:
        with pytest.raises(ValueError, match="^qjson index: decimal zone map truncated$"):
            QJ()._parse_index(index, m)


def test_index_grid_is_never_trusted():
    # No columns: empty whatever nrg says; more blocks than index bytes: refused at once.
    assert QJ()._parse_index(b"", {"nrg": 2 ** 69, "ncols": 0, "coltypes": []}) == []
    with pytest.raises(ValueError, match="block grid exceeds index size"):
        QJ()._parse_index(b"\x00" * 8, {"nrg": 2 ** 69, "ncols": 3, "coltypes": [0, 0, 0]})
    with pytest.raises(ValueError, match="truncated varint"):
        QJ()._parse_index(b"\x00", {"nrg": 1, "ncols": 1, "coltypes": [1]})
