"""Both encoders and the full decode: the worked cases, streaming against in-memory,
pool against serial, the decoder's error order and damaged stream sets."""
import ctypes
import struct
import threading

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import codec_qcolumnar as q

QC = q.QueryableColumnar
STREAMS = ["meta", "row_modes", "verbatim", "index", "blocks"]


def write(tmp_path, data, name="t.csv"):
    path = tmp_path / name
    path.write_bytes(data)
    return path


def blocks_of(streams, meta=None):
    """The decoded payload of every block, in index order."""
    meta = meta or QC._parse_meta(streams["meta"])
    return [q._block_decompress(streams["blocks"][off:off + clen])
            for off, clen, _, _ in QC()._parse_index(streams["index"], meta)]


@pytest.mark.parametrize("data,meta,row_modes,payloads", [
    # Blank lines are no rows: kept verbatim.
    (b"", {"nlines": 1, "trailing": 0, "ncols": 0, "n_struct": 0, "nrg": 0}, b"\x00", []),
    (b"\n", {"nlines": 1, "trailing": 1, "ncols": 0, "n_struct": 0, "nrg": 0}, b"\x00", []),
    (b"\n\n\n", {"nlines": 3, "trailing": 1, "ncols": 0, "n_struct": 0, "nrg": 0}, b"\x00\x00\x00", []),
    (b"a\n\r\nb\n", {"nlines": 3, "trailing": 1, "ncols": 1, "n_struct": 2, "nrg": 1}, b"\x01\x00\x01", [b"a\nb"]),
    (b"a,b,c\nd,e\nf,g\nh,i,j", {"ncols": 3, "n_struct": 2}, b"\x01\x00\x00\x01", [b"a\nh", b"b\ni", b"c\nj"]),
    (b"x\na,b\n", {"ncols": 1, "n_struct": 1}, b"\x01\x00", [b"x"]),
    (b"a,b\nx\n", {"ncols": 2, "n_struct": 1}, b"\x01\x00", [b"a", b"b"]),
    (b"12\n7", {"ncols": 1, "coltypes": [q.T_INT]}, b"\x01\x01", [b"12\n7"]),
], ids=["empty", "newline", "three_newlines", "one_column_blank_line", "tie_first_count", "x_first", "ab_first", "int_text"])
def test_worked_encodes(tmp_path, data, meta, row_modes, payloads):
    streams, stats, raw = QC().encode(write(tmp_path, data))
    assert list(streams) == STREAMS and raw == data
    parsed = QC._parse_meta(streams["meta"])
    assert {k: parsed[k] for k in meta} == meta
    assert streams["row_modes"] == row_modes and blocks_of(streams) == payloads
    assert QC().decode(streams) == data
    assert list(stats) == ["rows", "structured", "verbatim", "columns", "row_groups", "row_group", "bloom"]


def test_verbatim_lines_keep_their_order(tmp_path):
    streams, stats, _ = QC().encode(write(tmp_path, b"a,b,c\nd,e\nf,g\nh,i,j"))
    assert streams["verbatim"] == b"d,e\nf,g"
    assert stats == {"rows": 4, "structured": 2, "verbatim": 2, "columns": 3, "row_groups": 1,
                     "row_group": 16384, "bloom": False}


@pytest.mark.parametrize("data,max_lines,raw,nlines", [
    (b"a\nb\nc\n", 0, b"\n", 0),
    (b"a\nb\nc", 2, b"a\nb", 2),
    (b"a\nb\nc\n", 2, b"a\nb\n", 2),
    (b"a\nb\nc\n", 3, b"a\nb\nc\n", 3),
    (b"a\nb\nc\n", 99, b"a\nb\nc\n", 3),
    (b"a\nb\nc\n", -1, b"a\nb\n", 2),
])
def test_line_limit(tmp_path, data, max_lines, raw, nlines):
    streams, stats, got = QC().encode(write(tmp_path, data), max_lines=max_lines)
    assert got == raw and stats["rows"] == nlines and QC().decode(streams) == raw
    if max_lines == 0:
        assert [streams[k] for k in STREAMS[1:]] == [b""] * 4
        assert QC._parse_meta(streams["meta"])["nrg"] == 0 and stats["columns"] == 0


@pytest.mark.parametrize("rows,rg,groups", [(10, 10, 1), (11, 10, 2), (20, 10, 2), (21, 10, 3)])
def test_row_groups(tmp_path, rows, rg, groups):
    data = b"".join(b"%d,x%d\n" % (i, i) for i in range(rows))
    path = write(tmp_path, data)
    for codec, arg in ((QC(row_group=rg), None), (QC(), rg), (QC(row_group=rg), 0)):
        streams, stats, _ = codec.encode(path, row_group=arg)
        assert (stats["row_groups"], stats["row_group"]) == (groups, rg)
        assert QC._parse_meta(streams["meta"])["rg"] == rg
        assert blocks_of(streams)[-1].count(b"\n") == (rows - 1) % rg


def test_column_types_come_from_the_whole_column(tmp_path):
    data = b"".join(b"%d\n" % i for i in range(30)) + b"oops\n"
    streams, _, _ = QC(row_group=10).encode(write(tmp_path, data))
    m = QC._parse_meta(streams["meta"])
    assert m["coltypes"] == [q.T_TEXT]
    assert all(zmin is None for _, _, zmin, _ in QC()._parse_index(streams["index"], m))


def test_bloom_option(tmp_path):
    low = b"".join(b"%d,k%d\n" % (i, i % 3) for i in range(200))
    streams, stats, _ = QC(bloom=True).encode(write(tmp_path, low))
    assert "bloom" not in streams and stats["bloom"] is True
    high = b"".join(b"%d,user%d\n" % (i, i) for i in range(200))
    streams, stats, _ = QC(bloom=1, row_group=100).encode(write(tmp_path, high))
    assert list(streams)[-1] == "bloom" and list(q._parse_bloom_stream(streams["bloom"])) == [(0, 1), (1, 1)]
    assert QC().decode(streams) == high
    streams, stats, _ = QC(bloom=True).encode_streaming(write(tmp_path, high))
    assert "bloom" not in streams and stats["streaming"] is True and "bloom" not in stats


def test_delimiter_errors_come_before_any_work(tmp_path):
    path = write(tmp_path, b"a,b\n")
    with pytest.raises(ValueError, match="empty separator"):
        QC("").encode(path)
    with pytest.raises(UnicodeEncodeError):
        QC("\u0100").encode_streaming(path)


@pytest.mark.parametrize("rg", [-1, 2.5, "10", 2**63, True - 2])
def test_row_group_size_must_be_a_positive_integer(tmp_path, rg):
    missing = tmp_path / "missing.csv"
    for call in (lambda: QC(row_group=rg).encode(missing), lambda: QC().encode_streaming(missing, row_group=rg)):
        with pytest.raises(ValueError, match="row group size must be a positive integer"):
            call()


def test_file_errors_pass_through(tmp_path):
    for call in (QC().encode, QC().encode_streaming):
        with pytest.raises(FileNotFoundError):
            call(tmp_path / "missing.csv")


MIXED = [
    b"",
    b"\n",
    b"a\n\n",
    b"id,name,score\n1,ann,2.5\n2,\"b,o\"\"b\",3\n3,cy\n4,dee,-0\n5,\xe9\xff,nan\r\n",
    b"x,y\n" * 5 + b"1,2,3\n" + b"p,q",
    b'"a,b",c\n"open,d\nq,r\n',
    b'id,v\r\n1,a\r\n2,"x\r\ny"\r\n3,"p\r\n4,q\r\n5,r"\r\n"s\nt",6\n7,"never closed\n8,z\n',
]


@pytest.mark.parametrize("encode", ["encode", "encode_streaming"])
@pytest.mark.parametrize("eol", [b"\r\n", b"\n"])
def test_a_record_of_several_lines_is_one_row_holding_its_line_breaks(tmp_path, eol, encode):
    # Quoted fields holding line breaks: a record of the table's three fields is one row
    # (one row mode), its cell holding the line break; one of another count keeps its
    # lines verbatim, and so does a quote still open at the end.
    lines = [b"1,a,b", b'2,c,"x', b'y"', b'"p', b'q",3,4', b"5,d,e", b'6,"m', b"7,n,o", b'8,p"', b"9,f,g",
             b'10,"open']
    data = eol.join(lines) + eol
    streams, stats, _ = getattr(QC(), encode)(write(tmp_path, data))
    assert list(streams["row_modes"]) == [1, 1, 1, 1, 0, 0, 0, 1, 0]
    assert QC._parse_meta(streams["meta"])["records"] is True
    cr = eol[:-1]
    assert streams["verbatim"] == b"\n".join(l + cr for l in lines[6:9] + lines[10:])
    assert stats["structured"] == 5
    assert QC().decode(streams) == data
    # The cells hold the line breaks of their values (the CR of a CR LF too).
    assert QC().query(streams, {0: ("=", "2")}, [2])[0] == [("x" + cr.decode() + "\ny",)]


@pytest.mark.parametrize("every", [1, 2, 3, 10])
@pytest.mark.parametrize("encode", ["encode", "encode_streaming"])
def test_the_column_count_and_the_header_come_from_records(tmp_path, every, encode):
    # Every record, two in three, one in two or one in ten hold line breaks in a middle
    # field: the table has the four columns of its records and its header row, whatever
    # the share, and every record is a row.
    spans = [i % every != 0 if every == 3 else i % every == 0 for i in range(30)]
    lines = [b"id,created,body,status"] + [
        b'%d,2024-01-%02d,"Hello,\nmy order %d\nThanks",open' % (i, i + 1, i) if s else b"%d,2024-01-%02d,hi,open" %
        (i, i + 1) for i, s in enumerate(spans)]
    data = b"\n".join(lines) + b"\n"
    streams, stats, _ = getattr(QC(), encode)(write(tmp_path, data))
    assert stats["columns"] == 4 and stats["structured"] == 1 + len(spans)
    assert QC._parse_meta(streams["meta"])["header"] is True
    assert QC().decode(streams) == data


@pytest.mark.parametrize("data", MIXED)
@pytest.mark.parametrize("quote_aware", [False, True])
@pytest.mark.parametrize("rg", [None, 1, 2])
def test_streaming_equals_in_memory(tmp_path, data, quote_aware, rg):
    path = write(tmp_path, data)
    codec = QC(",", rg, quote_aware=quote_aware)
    streams, stats, raw = codec.encode(path)
    sstreams, sstats, none = codec.encode_streaming(path)
    assert none is None and sstreams == streams and raw == data
    assert list(sstats) == ["rows", "structured", "verbatim", "columns", "row_groups", "row_group", "streaming"]
    assert {k: v for k, v in sstats.items() if k != "streaming"} == {k: v for k, v in stats.items() if k != "bloom"}
    assert QC().decode(sstreams) == data


def big_table():
    return b"".join(b"%d,user%05d,%d.%02d,t%d\n" % (1000 + i, i * 7919 % 50000, i % 997, i % 100, i % 13)
                    for i in range(6000))


@pytest.mark.parametrize("backend", ["auto", "zstd"])
def test_pool_and_serial_give_identical_streams(tmp_path, monkeypatch, backend):
    path = write(tmp_path, big_table())
    codec = QC(row_group=200, bloom=True, block_backend=backend)
    monkeypatch.setattr(q, "ENCODE_WORKERS", 1)
    serial = codec.encode(path)[0]
    serial_stream = codec.encode_streaming(path)[0]
    monkeypatch.setattr(q, "ENCODE_WORKERS", 8)
    assert codec.encode(path)[0] == serial
    assert codec.encode_streaming(path)[0] == serial_stream == {k: serial[k] for k in STREAMS}
    tags = {b[0] for b in (serial["blocks"][off:off + 1] for off, *_ in
                            QC()._parse_index(serial["index"], QC._parse_meta(serial["meta"])))}
    assert tags == ({1} if backend == "zstd" else {0, 1})
    for workers in (1, 8):
        monkeypatch.setattr(q, "DECODE_WORKERS", workers)
        assert QC().decode(serial) == big_table()


def stored_limit(value):
    """A byte limit as the automatic selection hands it to a codec: a capsule pointing at
    a 64-bit count (returned too, to stay alive while the capsule is used)."""
    cell = ctypes.c_uint64(value)
    new = ctypes.pythonapi.PyCapsule_New
    new.restype, new.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    return new(ctypes.addressof(cell), b"qz7.stored_limit", None), cell


@pytest.mark.parametrize("backend,workers", [("auto", 1), ("auto", 8), ("zstd", 8)])
def test_an_encode_within_a_limit_is_the_encode_until_its_blocks_pass_it(tmp_path, backend, workers):
    data = b"".join(big_table().splitlines(True)[:1500])
    path = write(tmp_path, data)
    codec = QC(row_group=200, bloom=True, block_backend=backend)
    whole = codec.encode(path)
    blocks = len(whole[0]["blocks"])
    for limit, gives_up in [(2**64 - 1, False), (blocks, False), (blocks - 1, True), (0, True)]:
        capsule, _cell = stored_limit(limit)
        assert codec._encode_within(path, capsule, workers) == ((None, None, data) if gives_up else whole), limit


def test_a_file_that_changes_during_the_streaming_encode_is_refused(tmp_path):
    path = write(tmp_path, big_table())
    stop = threading.Event()

    def grow():
        with open(path, "ab") as f:
            while not stop.is_set():
                f.write(b"9,9,9,9\n")
                f.flush()

    t = threading.Thread(target=grow)
    t.start()
    try:
        with pytest.raises(ValueError, match="^qcolumnar: input file changed during the encode$"):
            QC(row_group=500).encode_streaming(path)
    finally:
        stop.set()
        t.join()


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    path = tmp_path_factory.mktemp("qc") / "s.csv"
    data = b"".join(b"%d,n%d,%d.5\n" % (i, i % 7, i) for i in range(50)) + b"ragged\n" + b"1,2,3\n"
    path.write_bytes(data)
    return QC(row_group=20).encode(path)[0], data


def test_decoder_key_error_order(sample):
    streams, _ = sample
    for name in ("meta", "index", "blocks", "verbatim", "row_modes"):
        partial = {k: v for k, v in streams.items() if k != name}
        with pytest.raises(KeyError) as err:
            QC().decode(partial)
        assert err.value.args == (name,)
    broken = dict(streams, blocks=b"\x02" + streams["blocks"][1:])
    del broken["verbatim"]
    with pytest.raises(ValueError, match="unknown qcolumnar block codec 2"):
        QC().decode(broken)  # the block stage fails before verbatim is looked up


@pytest.mark.parametrize("row_modes,verbatim,expected", [
    (b"", b"", b"\n"),
    (b"\x00", b"", b"\n"),
    (b"\x01\x00\x01", b"", b"0,n0,0.5\n\n1,n1,1.5\n"),
    (b"\x02\x01", b"v1\nv2\nv3", b"v1\n0,n0,0.5\n"),
])
def test_decoder_interleaves_by_row_modes(sample, row_modes, verbatim, expected):
    streams, _ = sample
    assert QC().decode(dict(streams, row_modes=row_modes, verbatim=verbatim)) == expected


def test_decoder_overruns_and_inconsistent_groups(sample):
    streams, _ = sample
    with pytest.raises(IndexError):
        QC().decode(dict(streams, row_modes=b"\x01" * 53))
    with pytest.raises(IndexError):
        QC().decode(dict(streams, row_modes=b"\x00\x00\x00", verbatim=b"a\nb"))
    meta = QC._parse_meta(streams["meta"])
    entries = QC()._parse_index(streams["index"], meta)
    extra = q._block_compress(blocks_of(streams)[1] + b"\nextra", 0)
    off, clen = entries[1][:2]
    blocks = streams["blocks"][:off] + extra + streams["blocks"][off + clen:]
    index = bytearray()
    for i, (_, c, zmin, zmax) in enumerate(entries):
        index += q.encode_varint(len(extra) if i == 1 else c)
        if i % 3 == 0:  # integer, text and decimal columns
            index += q.encode_signed_varint(zmin) + q.encode_signed_varint(zmax)
        elif i % 3 == 2:
            index += struct.pack("<dd", zmin, zmax)
    with pytest.raises(ValueError, match="^qcolumnar: inconsistent cell counts within a row group$"):
        QC().decode(dict(streams, index=bytes(index), blocks=blocks))


def test_decoder_reads_everything_from_the_streams(tmp_path):
    data = b"a\tb||c\n" * 3
    for delim in ("\t", "||"):
        streams, _, _ = QC(delim).encode(write(tmp_path, data))
        assert QC().decode(streams) == data


def test_no_columns_and_a_huge_group_count_do_not_loop():
    meta = q.encode_varint(1) + b"\x00" + b"\x01," + b"\x00" + q.encode_varint(5) + b"\x00" + q.encode_varint(2**69)
    streams = {"meta": meta, "index": b"", "blocks": b"", "verbatim": b"only", "row_modes": b"\x00"}
    assert QC().decode(streams) == b"only"
    rows, stats = QC().query(streams)
    assert rows == [] and stats["groups_scanned"] == stats["total_groups"] == 2**69
    with pytest.raises(IndexError):
        QC().decode(dict(streams, row_modes=b"\x01"))


@settings(max_examples=250, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.sampled_from(STREAMS + ["bloom"]), st.integers(0, 10**6), st.integers(0, 255), st.booleans())
def test_mutated_stream_sets_fail_cleanly(sample, name, where, value, cut):
    streams, data = sample
    streams = dict(streams, bloom=b"\x01\x00\x01\x40" + b"\xff" * 8)
    blob = bytearray(streams[name])
    if blob:
        if cut:
            del blob[where % len(blob):]
        else:
            blob[where % len(blob)] = value
    mutated = dict(streams, **{name: bytes(blob)})
    for call in (lambda: QC().decode(mutated), lambda: QC().query(mutated, {1: ("=", "n3")}, [0, 2])):
        try:
            call()
        except (ValueError, IndexError):
            pass


def test_decode_output_is_capped_before_it_is_allocated(tmp_path, monkeypatch):
    data = b"a||b\n" * 10
    streams, _, _ = QC("||").encode(write(tmp_path, data))
    monkeypatch.setattr(q, "_MAX_DECODE_OUT", len(data))
    assert QC().decode(streams) == data
    monkeypatch.setattr(q, "_MAX_DECODE_OUT", len(data) - 1)
    with pytest.raises(ValueError, match="decoded output exceeds"):
        QC().decode(streams)
    monkeypatch.undo()
    # A megabyte delimiter between 100,000 pairs of empty cells: about 100 GB from a few
    # hundred bytes.
    rows, delim = 100_000, b"\x00" * 2**20
    blk = q._block_compress(b"\n" * (rows - 1), 9, "zstd")
    meta = (q.encode_varint(rows) + b"\x00" + q.encode_varint(len(delim)) + delim + q.encode_varint(2)
            + q.encode_varint(rows) + q.encode_varint(rows) + q.encode_varint(1) + b"\x00\x00")
    bomb = {"meta": meta, "row_modes": b"\x01" * rows, "verbatim": b"",
            "index": q.encode_varint(len(blk)) * 2, "blocks": blk * 2}
    with pytest.raises(ValueError, match="decoded output exceeds 17179869184 bytes"):
        QC().decode(bomb)
