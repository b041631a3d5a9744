"""Both encoders and the full decode: worked cases, the plain-Python statement of the
in-memory encode, streaming against in-memory, pool against serial, and the decoder
on damaged stream sets."""
import os
import threading

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import codec_qcolumnar as qc
import codec_qjson as q
import qjson_reference as ref

QJ = q.QueryableJSON
STREAMS = ["meta", "template", "paths", "row_modes", "verbatim", "index", "blocks"]
STATS = ["rows", "structured", "verbatim", "columns", "row_groups", "row_group", "fields"]


def write(tmp_path, data, name="t.ndjson"):
    path = tmp_path / name
    path.write_bytes(data)
    return path


def reference(data, rg=16384, backend="auto", max_lines=None):
    return ref.encode_streams(data, rg, lambda p: q._block_compress(p, 6, backend), max_lines)


@pytest.mark.parametrize("data,stats,template,tails", [
    (b"", (1, 0, 1, 0, 0), [""], None),
    (b"\n", (1, 0, 1, 0, 0), [""], None),
    (b"{}\n{}\n[]", (3, 0, 3, 0, 0), ["{}"], None),
    (b'{"a":1}', (1, 1, 0, 1, 1), ['{"a":', "}"], None),
    (b'{"a":1}\n{"b":2}\n{"b":3}\n{"a":4}\n', (4, 2, 2, 1, 1), ['{"a":', "}"], None),   # ties: first seen
    # Lines that differ only in their end are records of one shape.
    (b'{"a":1}\r\n{"a":2}\n{"a":3}\r\n', (3, 3, 0, 1, 1), ['{"a":', "}\r"], ["}"]),
    (b'[\r\n{"a":1},\r\n{"a":2},\r\n{"a":3}\r\n]\r\n', (5, 3, 2, 1, 1), ['{"a":', "},\r"], ["}\r"]),
    (b'[{"a":1},\n{"a":2},\n{"a":3}]', (3, 2, 1, 1, 1), ['{"a":', "},"], ["}]"]),
    (b'{"a":1},\n{"a":2},\n{"a":3} ]\n', (3, 3, 0, 1, 1), ['{"a":', "},"], ["} ]"]),
    (b'{"a":1}\r\n{"a":2}\r\n\r\n\n', (4, 2, 2, 1, 1), ['{"a":', "}\r"], None),
], ids=["empty", "newline", "no_values", "one_line", "tie", "crlf", "json_array_crlf", "bracket_on_the_first_line",
        "bracket_on_the_last_line", "blank_lines_stay_verbatim"])
def test_worked_encodes(tmp_path, data, stats, template, tails):
    streams, got, raw = QJ().encode(write(tmp_path, data))
    assert list(streams) == STREAMS + (["tails"] if tails else []) and list(got) == STATS and raw == data
    if tails:
        assert QJ._parse_template(streams["tails"]) == tails
    assert tuple(got[k] for k in ("rows", "structured", "verbatim", "columns", "row_groups")) == stats
    assert QJ._parse_template(streams["template"]) == template
    assert streams == reference(data)
    assert QJ().decode(streams) == data
    if stats[1] == 0:
        assert streams["index"] == streams["blocks"] == b""


PRETTY = b'[\n  {\n    "a": 1,\n    "b": "x"\n  },\n  {\n    "a": 2,\n    "b": "y"\n  }\n]\n'


@pytest.mark.parametrize("data,reason", [
    (PRETTY, "its lines are not whole JSON records"),
    (PRETTY.replace(b"\n", b"\r\n"), "its lines are not whole JSON records"),
    (b"no values here\nnor here\n", "its lines are not whole JSON records"),
    (b'[{"a": 1}, {"a": 2}]\n', "its records are inside one JSON array on a line"),
    (b'{"a":1}\n{"a":2}\n', None),
    (b'[\n{"a":1},\n{"a":2}\n]\n', None),
    (b"{}\n{} \n[],\n", None),  # whole records without values: queryable, without columns
    (b"", None),
    (b"\n \n", None),
], ids=["pretty_printed_array", "pretty_printed_crlf", "words", "array_on_one_line", "ndjson",
        "array_a_record_a_line", "empty_records", "empty", "blank_lines"])
def test_input_that_no_query_reaches_is_reported(tmp_path, data, reason):
    # Both encoders tell the compressor; records kept queryable report nothing.
    path = write(tmp_path, data)
    for stats in (QJ().encode(path)[1], QJ().encode_streaming(path)[1]):
        assert stats.get("not_queryable") == reason


@pytest.mark.parametrize("data,max_lines,raw,rows", [
    (b"a\nb\nc\n", 0, b"\n", 0),
    (b"a\nb\nc", 0, b"", 0),
    (b"a\nb\nc", 2, b"a\nb", 2),
    (b"a\nb\nc\n", 2, b"a\nb\n", 2),
    (b"a\nb\nc\n", 99, b"a\nb\nc\n", 3),
])
def test_line_limit(tmp_path, data, max_lines, raw, rows):
    streams, stats, got = QJ().encode(write(tmp_path, data), max_lines=max_lines)
    assert got == raw and stats["rows"] == rows and QJ().decode(streams) == raw
    assert streams == reference(data, max_lines=max_lines)


@pytest.mark.parametrize("bad", [-1, -(2 ** 70), 1.5, "2"])
def test_max_lines_must_be_a_count(tmp_path, bad):
    with pytest.raises(ValueError, match="^qjson: max_lines must be None or a non-negative integer"):
        QJ().encode(tmp_path / "missing.ndjson", max_lines=bad)  # refused before reading


@pytest.mark.parametrize("rg", [-1, 2.5, "10", 2 ** 63])
def test_row_group_size_must_be_a_positive_integer(tmp_path, rg):
    missing = tmp_path / "missing.ndjson"
    for call in (lambda: QJ(rg).encode(missing), lambda: QJ().encode(missing, row_group=rg),
                 lambda: QJ().encode_streaming(missing, rg)):
        with pytest.raises(ValueError, match="^qjson: the row group size must be a positive integer"):
            call()


def test_constructor_and_row_group_choice(tmp_path):
    assert (QJ().row_group, QJ(0).row_group, QJ(None).row_group, QJ(row_group=5).row_group) == (16384, 16384, 16384, 5)
    assert (QJ.block_preset, QJ.default_row_group) == (6, 16384)
    assert not hasattr(QJ(), "block_backend")
    with pytest.raises(TypeError):
        QJ(1, 2)
    with pytest.raises(TypeError):
        QJ().encode(tmp_path / "x", limit=3)
    data = b"".join(b'{"i":%d}\n' % i for i in range(21))
    path = write(tmp_path, data)
    for codec, arg in ((QJ(10), None), (QJ(), 10), (QJ(10), 0)):
        for streams, stats in (codec.encode(path, row_group=arg)[:2], codec.encode_streaming(path, arg)[:2]):
            assert (stats["row_groups"], stats["row_group"]) == (3, 10)
            assert QJ._parse_meta(streams["meta"])["rg"] == 10
    assert QJ().encode(path)[1]["row_group"] == 16384


def test_column_types_come_from_the_whole_column(tmp_path):
    # One 1.5 makes a decimal column, one text cell a text column, an integer past 64
    # bits never an integer column (its zone map could not be read back).
    data = b"".join(b'{"a":%d,"b":%d,"c":%d}\n' % (i, i, i) for i in range(30))
    data += b'{"a":1.5,"b":"x","c":123456789012345678901}\n'
    streams, stats, _ = QJ(10).encode(write(tmp_path, data))
    m = QJ._parse_meta(streams["meta"])
    assert m["coltypes"] == [qc.T_DEC, qc.T_TEXT, qc.T_DEC]
    entries = QJ()._parse_index(streams["index"], m)
    assert [e[2:] for e in entries[:3]] == [(0.0, 9.0), (None, None), (0.0, 9.0)]
    assert streams == reference(data, 10)
    assert QJ().decode(streams) == data


def test_fields_list_the_first_twelve_names(tmp_path):
    line = "{" + ",".join(f'"k{i}":{i}' for i in range(15)) + ',"k0":[1]}'
    streams, stats, _ = QJ().encode(write(tmp_path, line.encode()))
    assert stats["fields"] == [f"k{i}" for i in range(12)]
    assert QJ().field_names(streams) == [f"k{i}" for i in range(15)] + ["k0"]


NDJSON_LINES = st.one_of(
    # Records, some with the end of a JSON array's record or line (variant tails).
    st.builds(lambda a, b, c, end: '{"id":%s,"name":%s,"tags":%s}%s' % (a, b, c, end),
              st.one_of(st.integers(-10**20, 10**20).map(str), st.sampled_from(["1.5", "-0", "007", "1e3", "null"])),
              st.text(st.sampled_from(list('ab\\"\xe9 ')), max_size=5).map(lambda s: '"%s"' % s.replace('"', "")),
              st.sampled_from(["[]", "[1,2]", '["x]"]', "true"]),
              st.sampled_from(["", "", "", ",", "\r", ",\r", "]", " ]\r", "\t,"])),
    st.sampled_from(["", "{}", "plain text 42", '{"id":1}', "\r", '{"a":"open']),
)


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.lists(NDJSON_LINES, max_size=30), st.booleans(), st.sampled_from([None, 1, 4]))
def test_encoders_match_the_transcription(tmp_path, lines, trailing, rg):
    data = ("\n".join(lines) + ("\n" if trailing else "")).encode("latin-1")
    path = write(tmp_path, data)
    codec = QJ(rg)
    streams, stats, raw = codec.encode(path)
    assert streams == reference(data, rg or 16384) and raw == data
    sstreams, sstats, none = codec.encode_streaming(path)
    assert none is None and sstreams == streams and sstats == dict(stats, streaming=True)
    assert QJ().decode(streams) == data


def big_ndjson():
    return b"".join(b'{"t":%d,"user":"u%05d","v":%d.%02d,"ok":%s}\n'
                    % (1000 + i, i * 7919 % 50000, i % 997, i % 100, b"true" if i % 3 else b"false")
                    for i in range(6000)) + b"not json\n"


@pytest.mark.parametrize("backend", ["auto", "zstd"])
def test_pool_and_serial_give_identical_streams(tmp_path, monkeypatch, backend):
    path = write(tmp_path, big_ndjson())
    codec = QJ(200)
    codec.block_backend = backend
    monkeypatch.setattr(qc, "ENCODE_WORKERS", 1)
    serial = codec.encode(path)[0]
    monkeypatch.setattr(qc, "ENCODE_WORKERS", 8)
    assert codec.encode(path)[0] == serial == codec.encode_streaming(path)[0]
    entries = QJ()._parse_index(serial["index"], QJ._parse_meta(serial["meta"]))
    tags = {serial["blocks"][off] for off, *_ in entries}
    assert tags == ({1} if backend == "zstd" else {0, 1})
    for workers in (1, 8):
        monkeypatch.setattr(qc, "DECODE_WORKERS", workers)
        assert QJ().decode(serial) == big_ndjson()


def test_a_file_that_changes_during_the_streaming_encode_is_refused(tmp_path):
    path = write(tmp_path, big_ndjson())
    stop = threading.Event()

    def grow():
        with open(path, "ab") as f:
            while not stop.is_set():
                f.write(b'{"t":1,"user":"x","v":1.0,"ok":true}\n')
                f.flush()

    t = threading.Thread(target=grow)
    t.start()
    try:
        with pytest.raises(ValueError, match="^qjson: input file changed during the encode$"):
            QJ(500).encode_streaming(path)
    finally:
        stop.set()
        t.join()


def test_file_errors(tmp_path):
    for call in (QJ().encode, QJ().encode_streaming):
        with pytest.raises(FileNotFoundError):
            call(tmp_path / "missing.ndjson")
        with pytest.raises(IsADirectoryError):
            call(tmp_path)
    r, w = os.pipe()
    os.write(w, b'{"a":1}\n')
    os.close(w)
    try:
        with pytest.raises(__import__("io").UnsupportedOperation, match="not seekable"):
            QJ().encode_streaming(f"/proc/self/fd/{r}")
    finally:
        os.close(r)


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    path = tmp_path_factory.mktemp("qj") / "s.ndjson"
    data = b"".join(b'{"n":%d,"s":"k%d","d":%d.5}\n' % (i, i % 7, i) for i in range(50)) + b"ragged\n"
    path.write_bytes(data)
    return QJ(20).encode(path)[0], data


def test_decoder_looks_streams_up_in_order(sample):
    streams, _ = sample
    for name in ("meta", "template", "index", "blocks", "verbatim", "row_modes"):
        with pytest.raises(KeyError) as err:
            QJ().decode({k: v for k, v in streams.items() if k != name})
        assert err.value.args == (name,)
    broken = dict(streams, blocks=b"\x02" + streams["blocks"][1:])
    del broken["verbatim"]
    with pytest.raises(ValueError, match="unknown qcolumnar block codec 2"):
        QJ().decode(broken)  # the blocks fail before verbatim is looked up
    assert QJ().decode({k: v for k, v in streams.items() if k != "paths"}) == sample[1]


@pytest.mark.parametrize("row_modes,verbatim,expected", [
    (b"", b"", b"\n"),
    (b"\x00", b"", b"\n"),
    (b"\x01\x00\x01", b"", b'{"n":0,"s":"k0","d":0.5}\n\n{"n":1,"s":"k1","d":1.5}\n'),
    (b"\x02\x01", b"v1\nv2", b'v1\n{"n":0,"s":"k0","d":0.5}\n'),
])
def test_decoder_interleaves_by_row_modes(sample, row_modes, verbatim, expected):
    streams, _ = sample
    assert QJ().decode(dict(streams, row_modes=row_modes, verbatim=verbatim)) == expected


def test_decoder_refuses_inconsistent_and_overrun_sets(sample):
    streams, _ = sample
    payloads = ref.payloads_of(streams)
    payloads[4] += b"\nextra"
    with pytest.raises(ValueError, match="^qjson: inconsistent cell counts within a row group$"):
        QJ().decode(ref.rebuilt(streams, payloads))
    with pytest.raises(IndexError):
        QJ().decode(dict(streams, row_modes=b"\x01" * 51))
    with pytest.raises(IndexError):
        QJ().decode(dict(streams, row_modes=b"\x00\x00", verbatim=b"only"))
    with pytest.raises(IndexError):
        QJ().decode(dict(streams, template=b"\x01\x01{"))


def test_decoder_output_is_checked_before_it_is_built(sample):
    # A template segment of 2^20 bytes repeated on 2^15 lines: 32 GiB of output from a
    # few kilobytes of streams.
    streams, _ = sample
    big = q.encode_varint(2) + q.encode_varint(2 ** 20) + b"x" * 2 ** 20 + b"\x00"
    meta = q.encode_varint(2 ** 15) + b"\x00\x01\x01" + q.encode_varint(2 ** 15) + b"\x01\x00"
    blk = q._block_compress(b"\n" * (2 ** 15 - 1) + b"1", 0, "zstd")
    crafted = {"meta": meta, "template": big, "index": q.encode_varint(len(blk)), "blocks": blk,
               "verbatim": b"", "row_modes": b"\x01" * 2 ** 15}
    with pytest.raises(ValueError, match="^qjson: decoded output exceeds the container ceiling$"):
        QJ().decode(crafted)


def test_no_columns_and_huge_counts_do_not_loop():
    meta = q.encode_varint(1) + b"\x00\x00" + q.encode_varint(5) + b"\x00" + q.encode_varint(2 ** 69)
    streams = {"meta": meta, "template": b"\x01\x00", "index": b"", "blocks": b"", "verbatim": b"only",
               "row_modes": b"\x00"}
    assert QJ().decode(streams) == b"only"
    rows, stats = QJ().query(streams)
    assert rows == [] and stats["groups_scanned"] == stats["total_groups"] == 2 ** 69
    with pytest.raises(IndexError):
        QJ().decode(dict(streams, row_modes=b"\x01"))
    # An index length of 2^70 - 1 puts the next block far past the end of "blocks":
    # the first block is cut at the end, the next one is empty and refused.
    far = {"meta": b"\x02\x00\x01\x01\x02\x02\x00", "template": b"\x02\x00\x00",
           "index": b"\xff" * 9 + b"\x7f" + b"\x05", "blocks": q._block_compress(b"1", 0, "zstd"),
           "verbatim": b"", "row_modes": b"\x01\x01"}
    with pytest.raises(ValueError, match="^empty qcolumnar block$"):
        QJ().decode(far)


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.sampled_from(STREAMS), st.integers(0, 10 ** 6), st.integers(0, 255), st.booleans())
def test_mutated_stream_sets_fail_cleanly(sample, name, where, value, cut):
    streams, data = sample
    blob = bytearray(streams[name])
    if blob:
        if cut:
            del blob[where % len(blob):]
        else:
            blob[where % len(blob)] = value
    mutated = dict(streams, **{name: bytes(blob)})
    for call in (lambda: QJ().decode(mutated), lambda: QJ().query(mutated, {1: ("=", "k3")}, [0, 2])):
        try:
            call()
        except (ValueError, IndexError):
            pass
