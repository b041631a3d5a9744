"""The seek reader: _read_uvarint, opening and its failure table, block reads, names,
resolution with aliases, column types and scans with file byte counts."""
import io
import pathlib

import pytest

import qz7
import qz7_rangereader
from reader_containers import HEADERED, NDJSON, TABLE, bare_table, container_bytes, qcolumnar_meta
from qz7_rangereader import RangeReader, _read_uvarint
from qz7reader import NotQueryable, QZ7Reader


@pytest.mark.parametrize("data,value,rest", [
    (b"\x00", 0, b""), (b"\x7fz", 127, b"z"), (b"\x80\x01", 128, b""), (b"\xff\xff\x03.", 65535, b"."),
    (b"\xff" * 12 + b"\x01", 2**85 - 1, b""), (b"\x80" * 20 + b"\x00", 0, b""),
])
def test_read_uvarint(data, value, rest):
    f = io.BytesIO(data)
    assert _read_uvarint(f) == value and f.read() == rest


@pytest.mark.parametrize("data", [b"", b"\x80", b"\xff\xff"])
def test_read_uvarint_at_the_end_of_the_file(data):
    with pytest.raises(EOFError) as e:
        _read_uvarint(io.BytesIO(data))
    assert str(e.value) == "truncated varint"


def test_module_bindings():
    import codec_qcolumnar, codec_qjson, codec_ssh, qz7reader
    assert qz7_rangereader.NotQueryable is qz7reader.NotQueryable
    assert qz7_rangereader.decode_varint is codec_ssh.decode_varint and qz7_rangereader.CODEC_ID is qz7.CODEC_ID
    assert qz7_rangereader.QueryableColumnar is codec_qcolumnar.QueryableColumnar
    assert qz7_rangereader.QueryableJSON is codec_qjson.QueryableJSON


@pytest.mark.parametrize("data,error,message", [
    (b"", NotQueryable, "{p!r} is not a QZ-7 file"),
    (b"QZ7", NotQueryable, "{p!r} is not a QZ-7 file"),
    (qz7.MAGIC_STREAM + bytes([7, 1, 0]), NotQueryable, "{p!r} is not a QZ-7 file"),
    (qz7.MAGIC + b"\xff\x00abc", NotQueryable, "{p!r} is not a queryable (qcolumnar/qjson) file"),
    (qz7.MAGIC + bytes([12, 0]), NotQueryable, "{p!r} is not a queryable (qcolumnar/qjson) file"),
    (qz7.MAGIC + bytes([11, 0]), NotQueryable, "{p!r} is not a queryable (qcolumnar/qjson) file"),
    # Damage of the head or directory is named as damage, whatever part of the reading
    # found it.
    (qz7.MAGIC, qz7.QZ7Error, "damaged archive: cut short"),
    (qz7.MAGIC + bytes([7]), qz7.QZ7Error, "damaged archive: cut short"),
    (qz7.MAGIC + bytes([7, 0x81]), qz7.QZ7Error, "damaged archive: cut short"),
    (qz7.MAGIC + bytes([7, 1, 4]) + b"me", qz7.QZ7Error, "damaged archive: cut short"),
    (qz7.MAGIC + bytes([7, 1, 4]) + b"meta", qz7.QZ7Error, "damaged archive: cut short"),
    (qz7.MAGIC + bytes([7, 1, 4]) + b"meta\x02", qz7.QZ7Error, "damaged archive: cut short"),
    (qz7.MAGIC + bytes([7, 1, 2, 0xFF, 0xFE, 2, 0]), qz7.QZ7Error, "damaged archive: stream directory unreadable"),
    (qz7.MAGIC + bytes([7, 0]), qz7.QZ7Error, "damaged archive: no stream 'meta'"),
    (container_bytes({k: v for k, v in bare_table(1, 0).items() if k != "index"}, 7), qz7.QZ7Error,
     "damaged archive: no stream 'index'"),
    (container_bytes({"meta": b"x", "index": b""}, 7), qz7.QZ7Error, "damaged archive: no stream 'row_modes'"),
    (container_bytes(bare_table(1, 0) | {"meta": b"x"}, 7), qz7.QZ7Error, "damaged archive: qcolumnar meta truncated"),
    (qz7.MAGIC + bytes([7, 5, 4]) + b"meta\x00\x02xy" + qz7.pack(
        {k: v for k, v in bare_table(1, 0).items() if k != "meta"}, 0, stored=("blocks",))[0][1:],
     qz7.QZ7Error, "corrupt backend stream (LZMAError)"),
    # A payload past the end of the file, blocks included, is refused at opening.
    (container_bytes(bare_table(1, 0) | {"blocks": b"xyz"}, 7, trailer=False)[:-13], qz7.QZ7Error,
     "damaged archive: stream body out of range"),
    (container_bytes(bare_table(1, 0) | {"blocks": b"xyz"}, 7, trailer=False)[:-1], qz7.QZ7Error,
     "damaged archive: the stream directory does not match its checksum"),
    (qz7.MAGIC + bytes([7, 1, 6]) + b"blocks\x02\x80\x80\x80\x80\x80\x80\x80\x80\x01", qz7.QZ7Error,
     "damaged archive: stream body out of range"),
    (qz7.MAGIC + bytes([7, 0x80, 0x80, 0x80, 0x80, 0x01]), qz7.QZ7Error, "damaged archive: stream count exceeds input size"),
])
def test_opening_failures(write, data, error, message):
    p = write(data)
    with pytest.raises(error) as e:
        RangeReader(p)
    assert message is None or str(e.value) == message.format(p=p)


def test_missing_file_fails_at_the_size_query(tmp_path):
    p = tmp_path / "nope.qz7"
    with pytest.raises(FileNotFoundError) as e:
        RangeReader(path=p)
    assert e.value.filename == str(p)
    with pytest.raises(NotQueryable) as e:
        RangeReader(pathlib.Path(__file__))
    assert str(e.value) == f"PosixPath({__file__!r}) is not a QZ-7 file"


@pytest.mark.parametrize("trailer", [True, False])
def test_attributes(make, trailer):
    p = make("qcolumnar", b"id,name\n" + b"".join(b"%d,user%d\n" % (i, i) for i in range(64)), trailer,
             row_group=40, bloom=True)
    r, m = RangeReader(p), QZ7Reader(p)
    data = open(p, "rb").read()
    assert (r.path, r.kind, r.file_size) == (p, "qcolumnar", len(data))
    assert list(r._streams) == ["meta", "row_modes", "verbatim", "index", "bloom"]
    assert all(r._streams[k] == m._streams[k] for k in r._streams)
    assert r._blocks_len == len(m._streams["blocks"])
    assert data[r._blocks_off:r._blocks_off + r._blocks_len] == m._streams["blocks"]
    assert r._header_bytes == len(data) - r._blocks_len
    assert (r._meta, r._entries) == (m._meta, m._entries) and type(r._codec) is type(m._codec)
    assert not r._f.closed and r._f.name == p


def test_block_reads(make):
    r = RangeReader(make("qcolumnar", TABLE, row_group=10))
    whole = QZ7Reader(r.path)._streams["blocks"]
    n = r._blocks_len
    assert r._read_block(0, n) == whole and r._read_block(off=3, clen=5) == whole[3:8]
    assert all(r._read_block(off, 0) == b"" for off in (0, n // 2, n))
    for off, clen, end in [(n, 1, n + 1), (-1, 1, 0), (0, -1, -1), (0, n + 1, n + 1), (2**70, 1, 2**70 + 1),
                           (-(2**70), 2**70 + 1, 1)]:
        with pytest.raises(ValueError) as e:
            r._read_block(off, clen)
        assert str(e.value) == f"block range [{off},{end}) outside blocks region (len {n})"
    with pytest.raises(TypeError):
        r._read_block("0", 1)


def test_a_file_without_blocks_is_refused(write):
    # Its codec always writes the stream, empty for a table without rows.
    streams = bare_table(1, 0)
    del streams["blocks"]
    with pytest.raises(qz7.QZ7Error, match="^damaged archive: no stream 'blocks'$"):
        RangeReader(write(container_bytes(streams, 7)))


def test_close(make):
    r = RangeReader(make("qcolumnar", HEADERED))
    r.close()
    r.close()
    assert r._f.closed and r.fields() is None
    for call in (lambda: r._read_block(0, 1), r.column_names, lambda: r.scan(None, [0])):
        with pytest.raises(ValueError, match="^seek of closed file$"):
            call()
    # A range check comes first; a scan that reads no block still answers.
    with pytest.raises(ValueError, match="outside blocks region"):
        r._read_block(-1, 1)
    assert r.scan(None, [])[0] == []
    j = RangeReader(make("qjson", NDJSON))
    j._f.close()
    assert j.column_names() == ["id", "name", "score"]
    with pytest.raises(ValueError, match="^seek of closed file$"):
        j.scan()


def test_column_names_and_fields(make, write):
    r = RangeReader(make("qcolumnar", b"\xe9t\xe9,x\n1,2\n"))
    assert r.column_names() == ["\xe9t\xe9", "x"] and r.fields() is None
    j = RangeReader(make("qjson", NDJSON))
    assert j.fields() == j.column_names() == ["id", "name", "score"]
    assert RangeReader(write(container_bytes(bare_table(2, 0), 7))).column_names() is None
    assert RangeReader(write(container_bytes(bare_table(0, 1), 7))).column_names() == []


@pytest.mark.parametrize("col,expected", [
    (3, 3), (True, 1), ("3", 3), ("-1", -1), ("007", 7), ("c1", 0), ("id", 1), ("C2", 2), ("ts", 2), ("c0", 0),
])
def test_resolve_with_aliases(make, col, expected):
    r = RangeReader(make("qcolumnar", b"c1,id,ts\n1,2,3\n"))
    got = r.resolve(col)
    assert got == expected and type(got) is int


@pytest.mark.parametrize("col,error,message", [
    ("c3", KeyError, "unknown column/field 'c3'"), ("+3", KeyError, "unknown column/field '+3'"),
    ("c", KeyError, "unknown column/field 'c'"), (None, KeyError, "unknown column/field None"),
    ("--3", ValueError, "column '--3' is neither a column index nor a column name"),
    ("c\u00b2", ValueError, "column 'c\u00b2' is neither a column index nor a column name"),
])
def test_resolve_refusals(make, col, error, message):
    with pytest.raises(error) as e:
        RangeReader(make("qcolumnar", b"c1,id,ts\n1,2,3\n")).resolve(col)
    assert e.value.args[0] == message


def test_aliases_without_names(write):
    r = RangeReader(write(container_bytes(bare_table(2, 0), 7)))
    assert (r.resolve("c1"), r.resolve("C0"), r.resolve("9")) == (1, 0, 9)
    with pytest.raises(KeyError):
        r.resolve("c2")


def test_coltype(make):
    r = RangeReader(make("qcolumnar", TABLE))
    assert [r.coltype(c) for c in (0, "1", "c2")] == [1, 2, 0]
    for bad in (3, -1, "-1", 10**20):
        with pytest.raises(IndexError):
            r.coltype(bad)


def test_scan_matches_the_in_memory_reader(make):
    p = make("qcolumnar", TABLE, row_group=10)
    r, m = RangeReader(p), QZ7Reader(p)
    rows, stats = r.scan()
    assert (rows, {k: stats[k] for k in list(stats)[:7] if k != "total_block_bytes"}) == \
        (m.scan()[0], {k: v for k, v in m.scan()[1].items() if k != "total_block_bytes"})
    assert list(stats) == ["groups_scanned", "total_groups", "groups_skipped", "blocks_read", "bytes_read",
                           "total_block_bytes", "matched", "file_size", "file_bytes_read", "block_bytes_read"]
    assert stats["total_block_bytes"] == r._blocks_len and stats["block_bytes_read"] == stats["bytes_read"]
    assert stats["file_bytes_read"] == stats["file_size"] - stats["total_block_bytes"] + stats["block_bytes_read"]
    for where, select in [({"c0": (12, 14), 2: ("=", "t6")}, ["c2", "0", 2]), ({0: (5, 15)}, [1]),
                          ({"-0": (None, 3)}, None)]:
        rows, stats = r.scan(where, select)
        expected = m.scan({r.resolve(k): v for k, v in where.items()}, select and [r.resolve(s) for s in select])
        assert rows == expected[0] and stats["bytes_read"] == expected[1]["bytes_read"]
        assert stats["block_bytes_read"] == stats["bytes_read"] and stats["groups_skipped"] > 0


def figures(stats):
    return stats["blocks_read"], stats["bytes_read"]


@pytest.mark.parametrize("reader", [QZ7Reader, RangeReader])
def test_naming_the_columns_adds_no_pass_to_an_answer(make, reader):
    """A table's names are read once, the reader's own: an answer after them, whole, by a
    name or in batches, reads what the same answer reads by column numbers, a whole scan
    each block once."""
    p = make("qcolumnar", HEADERED, row_group=10)
    r = reader(p)
    assert r.column_names() == ["id", "ts", "price"]
    whole = r.scan()[1]
    assert figures(whole) == (r.schema["row_groups"] * 3, whole["total_block_bytes"])
    # Another answer reads its blocks again.
    assert figures(r.scan()[1]) == figures(whole)
    r = reader(p)
    by_name = r.scan({r.resolve("price"): ("=", "t3")}, [r.resolve("id")])[1]
    assert figures(by_name) == figures(reader(p).scan({2: ("=", "t3")}, [0])[1])
    r = reader(p)
    r.column_names()
    batches = r._scan_batches(None, None)
    assert sum(map(len, batches)) == 30 and figures(batches.stats) == figures(whole)


def test_scan_statistics_when_nothing_is_read(make):
    r = RangeReader(make("qcolumnar", TABLE, row_group=10))
    rows, stats = r.scan({0: (100, None)})
    assert rows == [] and stats["block_bytes_read"] == 0 and stats["groups_skipped"] == 3
    assert stats["file_bytes_read"] == r._header_bytes == r.file_size - r._blocks_len
    assert r.scan(None, [])[0] == [] and r.scan(None, [])[1]["block_bytes_read"] == 0


def test_where_keys_that_name_one_column_keep_the_later_predicate(make):
    r = RangeReader(make("qcolumnar", b"id,ts,price\n" + TABLE))
    rows, _ = r.scan({"price": ("=", "t1"), 2: ("=", "t2")}, ["c0"])
    assert rows == [(str(i),) for i in range(30) if i % 7 == 2]


@pytest.mark.parametrize("where,select,error", [
    ({"nope": (1, 2)}, None, KeyError), ({"name": (1, 2)}, ["nope"], KeyError), ({0: (1, 2)}, ["c7"], KeyError),
    ({"3": (1, 2)}, None, IndexError), ({"-1": (1, 2)}, None, IndexError), (None, [5], IndexError),
    (None, ["-2"], IndexError),
])
def test_bad_references_fail_before_any_block_is_read(make, where, select, error):
    # The reader is closed: a scan that read a block would fail with ValueError.
    r = RangeReader(make("qjson", NDJSON))
    r.close()
    with pytest.raises(error):
        r.scan(where, select)


def test_scan_of_ndjson(make):
    p = make("qjson", NDJSON, row_group=10)
    r, m = RangeReader(p), QZ7Reader(p)
    rows, stats = r.scan({"score": (3, 7.5), "c0": (None, 6)}, ["name", "c0"])
    assert rows == [('"n3"', "3"), ('"n4"', "4"), ('"n5"', "5"), ('"n6"', "6")]
    assert rows == m.scan({2: (3, 7.5), 0: (None, 6)}, [1, 0])[0]
    assert stats["groups_scanned"] == 1 and stats["block_bytes_read"] == stats["bytes_read"] > 0
    with pytest.raises(IndexError, match="^qjson: "):
        r.scan(None, [3])
