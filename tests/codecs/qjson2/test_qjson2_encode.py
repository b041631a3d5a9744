"""The multi-template encode: worked stream sets, the choice and numbering of the
kept templates, the line limit, the row group and block backend handed to the
sub-encodings, the statistics, and the in-memory sub-encodings against the same
lines encoded from a file."""
import os
import tempfile

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import codec_qcolumnar as qc
import codec_qjson as q
import codec_qjson2 as q2
import qjson2_reference as ref

MT = q2.MultiTemplateJSON
QJ = q.QueryableJSON
SUB = ["meta", "template", "paths", "row_modes", "verbatim", "index", "blocks"]
STATS = ["rows", "templates", "verbatim", "structured", "coverage"]


def write(tmp_path, data, name="t.ndjson"):
    path = tmp_path / name
    path.write_bytes(data)
    return path


def shape(k, i):
    """Line i of shape k: every k gives its own template (a key of its own)."""
    return b'{"k%d":%d,"s":"v%d"}' % (k, i, i % 3)


def test_module_constants_and_imports():
    assert (q2._MAX_TEMPLATES, q2._MIN_ROWS) == (32, 8)
    assert q2.QueryableJSON is QJ and q2.split_line is q.split_line
    import codec_ssh
    import qz7_core
    assert q2.encode_varint is qz7_core.encode_varint and q2.decode_varint is codec_ssh.decode_varint


def test_constructor_keeps_the_row_group_unchecked():
    assert (MT().row_group, MT(0).row_group, MT(-3).row_group, MT(row_group=50).row_group) == (None, 0, -3, 50)
    codec = MT()
    assert codec.stored_streams == () and not hasattr(codec, "block_backend")
    assert list(vars(MT)).index("encode") < list(vars(MT)).index("_split_meta") < list(vars(MT)).index("query")
    assert isinstance(vars(MT)["_split_meta"], staticmethod) and isinstance(vars(MT)["_sub_streams"], staticmethod)


@pytest.mark.parametrize("data,meta,line_map,verbatim,stats", [
    (b"", b"\x01\x00\x00", b"\x00", b"", (1, 0, 1, 0, 0.0)),
    (b"\n", b"\x01\x01\x00", b"\x00", b"", (1, 0, 1, 0, 0.0)),
    (b"x\ny\n\n", b"\x03\x01\x00", b"\x00\x00\x00", b"x\ny\n", (3, 0, 3, 0, 0.0)),
    (b"\n".join(shape(0, i) for i in range(7)), b"\x07\x00\x00", b"\x00" * 7,
     b"\n".join(shape(0, i) for i in range(7)), (7, 0, 7, 0, 0.0)),
    (b"\n".join(shape(0, i) for i in range(8)) + b"\n", b"\x08\x01\x01", b"\x01" * 8, b"", (8, 1, 0, 8, 1.0)),
], ids=["empty", "newline", "no_template_kept", "seven_lines", "eight_lines"])
def test_worked_stream_sets(tmp_path, data, meta, line_map, verbatim, stats):
    codec = MT()
    streams, got, raw = codec.encode(write(tmp_path, data))
    assert raw == data and list(got) == STATS and tuple(got.values()) == stats
    assert type(got["coverage"]) is float
    assert (streams["meta"], streams["line_map"], streams["verbatim"]) == (meta, line_map, verbatim)
    nt = meta[-1]
    assert list(streams) == [f"t{j}:{n}" for j in range(nt) for n in SUB] + ["meta", "line_map", "verbatim"]
    assert codec.stored_streams == tuple(f"t{j}:blocks" for j in range(nt))
    assert MT().decode(streams) == data
    assert (streams, got, raw) == ref.encode(write(tmp_path, data))


def test_templates_are_ranked_by_count_then_first_line(tmp_path):
    # Shape 2 first, then 0 and 1 with equal counts (0 seen first), then 3 with more.
    lines = [shape(2, i) for i in range(9)] + [shape(k, i) for i in range(10) for k in (1, 0)] + \
            [shape(3, i) for i in range(11)] + [shape(4, i) for i in range(7)]
    streams, stats, _ = MT().encode(write(tmp_path, b"\n".join(lines)))
    firsts = [QJ._parse_paths(streams[f"t{j}:paths"])[0] for j in range(stats["templates"])]
    assert firsts == ["k3", "k1", "k0", "k2"]
    assert stats["verbatim"] == 7 and streams["line_map"][:10] == b"\x04" * 9 + b"\x02"


def test_thirty_three_templates_keep_thirty_two(tmp_path):
    # Shape k has 8 + (k % 2) lines: shape 32 ties with the other even shapes and its
    # first line comes last, so it is the one left out.
    lines = [shape(k, i) for i in range(9) for k in range(33) if i < 8 + k % 2]
    path = write(tmp_path, b"\n".join(lines) + b"\n")
    codec = MT()
    streams, stats, raw = codec.encode(path)
    assert stats["templates"] == 32 and stats["verbatim"] == 8
    assert stats["coverage"] == round((len(lines) - 8) / len(lines), 3) < 1
    assert set(streams["line_map"]) == set(range(33))
    assert streams["verbatim"] == b"\n".join(shape(32, i) for i in range(8))
    assert "t1:meta" in streams and "t10:meta" in streams and "t31:blocks" == codec.stored_streams[-1]
    assert MT().decode(streams) == raw
    assert streams == ref.encode(path)[0]


@pytest.mark.parametrize("lines,structured,coverage", [
    ([b"{}"] * 120 + [b'{"a":1}'] * 8, 8, 0.062),      # 1/16 rounds to the even digit
    ([b"{}"] * 104 + [b'{"a":1}'] * 24, 24, 0.188),    # 3/16
])
def test_template_without_values_is_kept_but_not_structured(tmp_path, lines, structured, coverage):
    streams, stats, raw = MT().encode(write(tmp_path, b"\n".join(lines)))
    assert stats == {"rows": 128, "templates": 2, "verbatim": 0, "structured": structured, "coverage": coverage}
    # "{}" has the most lines: template 0, all of them verbatim inside its group.
    assert QJ._parse_meta(streams["t0:meta"])["n_struct"] == 0 and streams["t0:blocks"] == b""
    assert QJ._parse_meta(streams["t1:meta"])["n_struct"] == structured
    assert MT().decode(streams) == raw


@pytest.mark.parametrize("data", [b"\n" * 9, b"\n" * 8, b"\n" * 12 + b"x"])
def test_a_template_of_empty_lines_comes_back_whole(tmp_path, data):
    streams, stats, raw = MT().encode(write(tmp_path, data))
    assert stats["templates"] == 1 and MT().decode(streams) == data
    assert streams == ref.encode(write(tmp_path, data))[0]
    # Its text holds one "\n" fewer than it has lines: one line fewer, flag set.
    sub_meta = QJ._parse_meta(streams["t0:meta"])
    assert (sub_meta["nlines"], sub_meta["trailing"]) == (stats["rows"] - stats["verbatim"] - 1, 1)


@pytest.mark.parametrize("data,max_lines,raw,rows", [
    (b"a\nb\nc\n", 0, b"\n", 0),
    (b"a\nb\nc", 0, b"", 0),
    (b"a\nb\nc", 2, b"a\nb", 2),
    (b"a\nb\nc\n", 2, b"a\nb\n", 2),
    (b"a\nb\nc\n", 3, b"a\nb\nc\n", 3),
    (b"a\nb\nc", 2 ** 70, b"a\nb\nc", 3),
])
def test_line_limit(tmp_path, data, max_lines, raw, rows):
    streams, stats, got = MT().encode(write(tmp_path, data), max_lines=max_lines)
    assert got == raw and stats["rows"] == rows and MT().decode(streams) == raw
    if rows == 0:
        assert (streams["line_map"], streams["verbatim"], stats["coverage"]) == (b"", b"", 1.0)
    assert (streams, stats, got) == ref.encode(write(tmp_path, data), max_lines=max_lines)


@pytest.mark.parametrize("bad", [-1, -(2 ** 70), 1.5, "2"])
def test_max_lines_must_be_a_count(tmp_path, bad):
    codec = MT()
    codec.encode(write(tmp_path, b"\n".join(shape(0, i) for i in range(8))))
    before = codec.stored_streams
    with pytest.raises(ValueError, match="^qjson2: max_lines must be None or a non-negative integer"):
        codec.encode(tmp_path / "missing.ndjson", max_lines=bad)  # refused before reading
    assert codec.stored_streams is before


def test_row_group_and_block_backend_reach_the_sub_encodings(tmp_path):
    lines = [shape(k, i) for i in range(30) for k in range(2)]
    path = write(tmp_path, b"\n".join(lines))
    codec = MT(10)
    codec.block_backend = "zstd"
    streams, _, _ = codec.encode(path)
    for j in range(2):
        meta = QJ._parse_meta(streams[f"t{j}:meta"])
        assert (meta["rg"], meta["nrg"]) == (10, 3)
        assert {streams[f"t{j}:blocks"][off] for off, *_ in QJ()._parse_index(streams[f"t{j}:index"], meta)} == {1}
    assert streams == ref.encode(path, row_group=10, block_backend="zstd")[0]
    # The call's own row group wins when true; 0 and None fall back to the codec's,
    # and None there to the codec-8 default.
    assert QJ._parse_meta(MT(10).encode(path, row_group=7)[0]["t0:meta"])["rg"] == 7
    assert QJ._parse_meta(MT(10).encode(path, row_group=0)[0]["t0:meta"])["rg"] == 10
    assert QJ._parse_meta(MT().encode(path)[0]["t0:meta"])["rg"] == QJ.default_row_group


@pytest.mark.parametrize("rg", [-1, 2.5, "10", 2 ** 63])
def test_a_bad_row_group_fails_in_the_sub_encoding(tmp_path, rg):
    codec = MT()
    codec.encode(write(tmp_path, b"\n".join(shape(0, i) for i in range(8)), "good.ndjson"))
    before = codec.stored_streams
    kept = write(tmp_path, b"\n".join(shape(1, i) for i in range(8)))
    for call in (lambda: MT(rg).encode(kept), lambda: codec.encode(kept, row_group=rg)):
        with pytest.raises(ValueError, match="^qjson: the row group size must be a positive integer"):
            call()
    assert codec.stored_streams is before
    # Nothing to sub-encode, nothing to refuse.
    assert MT(rg).encode(write(tmp_path, b"a\nb", "none.ndjson"))[1]["templates"] == 0


def test_missing_input_propagates_and_leaves_stored_streams(tmp_path):
    codec = MT()
    codec.encode(write(tmp_path, b"\n".join(shape(0, i) for i in range(8))))
    before = codec.stored_streams
    with pytest.raises(FileNotFoundError):
        codec.encode(tmp_path / "missing.ndjson")
    with pytest.raises(IsADirectoryError):
        codec.encode(tmp_path)
    assert codec.stored_streams is before == ("t0:blocks",)


def test_no_temporary_file_holds_the_input(tmp_path, monkeypatch):
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setenv("TMPDIR", str(scratch))
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    lines = [shape(k, i) for i in range(9) for k in range(3)]
    MT().encode(write(tmp_path, b"\n".join(lines)))
    with pytest.raises(ValueError):
        MT(-1).encode(write(tmp_path, b"\n".join(lines)))
    assert os.listdir(scratch) == []


def test_sub_encodings_match_with_and_without_the_block_pool(tmp_path, monkeypatch):
    lines = [shape(k, i) for i in range(80) for k in range(2)]
    path = write(tmp_path, b"\n".join(lines))
    monkeypatch.setattr(qc, "ENCODE_WORKERS", 1)
    serial = MT(2).encode(path)[0]
    monkeypatch.setattr(qc, "ENCODE_WORKERS", 4)
    assert MT(2).encode(path)[0] == serial


LINES = st.one_of(
    st.builds(lambda k, v: '{"k%d":%s}' % (k, v), st.integers(0, 3), st.sampled_from(["1", "-2.5", '"x"', "null"])),
    st.sampled_from(["", "{}", "\r", "[1, 2]", 'caf\xe9 "\xff"', "\t"]),
)


@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.lists(LINES, max_size=60), st.booleans(), st.none() | st.integers(0, 70))
def test_generated_inputs_match_the_file_route_and_round_trip(tmp_path, lines, final_newline, max_lines):
    data = ("\n".join(lines) + ("\n" if final_newline and lines else "")).encode("latin-1")
    path = write(tmp_path, data)
    got = MT(4).encode(path, max_lines=max_lines)
    assert got == ref.encode(path, max_lines=max_lines, row_group=4)
    assert MT().decode(got[0]) == got[2] == ref.decode(got[0])
