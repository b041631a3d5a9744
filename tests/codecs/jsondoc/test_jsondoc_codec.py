"""JSONDoc encode and decode: the two modes, the stream layout, bad stream sets and
the real documents."""
import subprocess
import sys

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import codec_jsondoc
import codec_ssh
import qz7
import qz7_core

DOC = codec_jsondoc.JSONDoc()


def encode(raw):
    out = DOC._encode_bytes(raw)
    stats = out.pop("_stats")
    return out, stats


def test_worked_example():
    streams, stats = encode(b'{"a": [1, 2], "b": "x"}')
    assert streams == {"meta": b"\x01", "skeleton": b'{"a": [\x00, \x00], "b": \x00}', "colids": b"\x00\x00\x01",
                       "value_index": b"\x02\x03\x03", "values": b'1\n2"x"'}
    assert list(streams) == ["meta", "skeleton", "colids", "value_index", "values"]
    assert stats == {"mode": "doc", "cols": 2, "values": 3}
    assert DOC.decode(streams) == b'{"a": [1, 2], "b": "x"}'


@pytest.mark.parametrize(
    "raw,streams,stats",
    [
        (b"42", {"meta": b"\x01", "skeleton": b"\x00", "colids": b"\x00", "value_index": b"\x01\x02",
                 "values": b"42"}, (1, 1)),
        (b"{}", {"meta": b"\x01", "skeleton": b"{}", "colids": b"", "value_index": b"\x00", "values": b""}, (0, 0)),
        (b"[[]]", {"meta": b"\x01", "skeleton": b"[[]]", "colids": b"", "value_index": b"\x00", "values": b""},
         (0, 0)),
    ],
)
def test_small_documents(raw, streams, stats):
    got, got_stats = encode(raw)
    assert got == streams and got_stats == {"mode": "doc", "cols": stats[0], "values": stats[1]}
    assert DOC.decode(got) == raw


RAW_MODE = {
    "empty": b"",
    "whitespace": b"  \n",
    "ndjson": b'{"a":1}\n{"a":2}\n',
    "nul_byte": b'{"a":"\x00"}',
    "invalid_utf8": b'{"a":"\xff"}',
    "encoded_surrogate": b'["\xed\xa0\x80"]',
    "overlong": b'["\xc0\xaf"]',
    "byte_order_mark": b'\xef\xbb\xbf{"a":1}',
    "raw_line_feed_in_a_value": b'{"a":"x\ny"}',
    "bad_key_escape": b'{"\\x":1}',
}


@pytest.mark.parametrize("raw", list(RAW_MODE.values()), ids=list(RAW_MODE))
def test_raw_mode(raw):
    streams, stats = encode(raw)
    assert streams == {"meta": b"\x00", "raw": raw}
    assert stats == {"mode": "raw", "cols": 0, "values": 0}
    assert DOC.decode(streams) == raw


def test_line_feed_in_a_key_or_between_tokens_stays_in_document_mode():
    raw = b'{\n"a\\n":\n[1,\n"x\\ny"]\n}\n'
    streams, stats = encode(raw)
    assert stats["mode"] == "doc" and DOC.decode(streams) == raw


def test_spellings_come_back_byte_for_byte():
    raw = '{ "k\\u00e9\\/" :\t[1.0E+2, -0, 1e-7, "\\ud83d\\ude00 é \\"q\\"", true ,false,null] }\r\n'.encode()
    streams, stats = encode(raw)
    assert stats == {"mode": "doc", "cols": 1, "values": 7} and DOC.decode(streams) == raw


def test_two_hundred_paths_use_two_byte_column_ids():
    raw = ("{" + ",".join(f'"k{i}":{i}' for i in range(200)) + "}").encode()
    streams, _ = encode(raw)
    assert streams["colids"][:128] == bytes(range(128)) and streams["colids"][128:130] == b"\x80\x01"
    assert len(streams["colids"]) == 128 + 2 * 72 and DOC.decode(streams) == raw


def test_encode_reads_a_file_and_ignores_max_lines(tmp_path):
    path = tmp_path / "d.json"
    path.write_bytes(b'[1,\n2,\n3]\n')
    streams, stats, raw = DOC.encode(str(path), max_lines=1)
    assert raw == b'[1,\n2,\n3]\n' and stats["values"] == 3 and DOC.decode(streams) == raw
    with pytest.raises(FileNotFoundError):
        DOC.encode(str(tmp_path / "missing.json"))


def test_module_surface():
    assert codec_jsondoc.encode_varint is qz7_core.encode_varint
    assert codec_jsondoc.decode_varint is codec_ssh.decode_varint
    assert (codec_jsondoc._WS, codec_jsondoc._NUMSTART, codec_jsondoc._NUMCHARS) == (
        " \t\r\n", "-0123456789", "+-0123456789.eE")
    codec = codec_jsondoc.JSONDoc(1, 2, option=3)
    assert not hasattr(codec, "stored_streams") and not hasattr(codec, "encode_lines")


GOOD = {"meta": b"\x01", "skeleton": b"[\x00,\x00,\x00]", "colids": b"\x00\x01\x00", "value_index": b"\x02\x03\x01",
        "values": b"1\n2x"}


@pytest.mark.parametrize(
    "change,error,message",
    [
        ({"skeleton": None}, KeyError, "'skeleton'"),
        ({"values": None, "colids": None}, KeyError, "'colids'"),
        ({"meta": None}, KeyError, "'meta'"),
        ({"meta": b"\x00\x05"}, KeyError, "'raw'"),
        ({"value_index": b"\x02\x03"}, ValueError, "truncated varint"),
        ({"value_index": b"\x02" + b"\xff" * 10}, ValueError, "varint too long"),
        ({"colids": b"\x00\x01"}, ValueError, "truncated varint"),
        ({"colids": b"\x00\x02\x00"}, IndexError, None),
        ({"colids": b"\x01\x01\x00"}, IndexError, None),
        ({"values": b"1\n\xff"}, UnicodeDecodeError, None),
        ({"value_index": b"\x02\x09\x09", "values": b"1\n2ab", "colids": b"\x01\x01\x00"}, IndexError, None),
    ],
)
def test_bad_stream_sets(change, error, message):
    streams = {k: v for k, v in {**GOOD, **change}.items() if v is not None}
    with pytest.raises(error) as e:
        DOC.decode(streams)
    if message:
        assert str(e.value) == message


@pytest.mark.parametrize(
    "change,expected",
    [
        ({}, b"[1,x,2]"),
        ({"meta": b""}, b"[1,x,2]"),
        ({"meta": b"\x02"}, b"[1,x,2]"),
        ({"meta": b"\x00junk", "raw": b"abc"}, b"abc"),
        ({"value_index": b"\x02\x03\x01extra", "colids": b"\x00\x01\x00\x05", "values": b"1\n2x\nmore"},
         b"[1,x,2]"),
        # Lengths past the end of values cut the chunks short.
        ({"value_index": b"\x02\x03\x09", "values": b"1\n2ab"}, b"[1,ab,2]"),
        # An empty chunk is one empty value.
        ({"value_index": b"\x02\x09\x09", "values": b"1\n2ab", "colids": b"\x01\x00\x00"}, b"[,1,2ab]"),
    ],
)
def test_tolerated_stream_sets(change, expected):
    assert DOC.decode({**GOOD, **change}) == expected


def test_output_is_capped():
    assert DOC.decode(GOOD, max_output=7) == b"[1,x,2]"
    with pytest.raises(ValueError, match="exceeds decode ceiling"):
        DOC.decode(GOOD, max_output=6)
    with pytest.raises(ValueError, match="exceeds decode ceiling"):
        DOC.decode({"meta": b"\x00", "raw": b"abc"}, max_output=2)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.dictionaries(st.sampled_from(["meta", "skeleton", "colids", "value_index", "values", "raw"]),
                       st.binary(max_size=24), max_size=6))
def test_fuzzed_stream_sets_fail_cleanly(streams):
    try:
        out = DOC.decode(streams)
    except (KeyError, ValueError, IndexError):
        return
    assert isinstance(out, bytes) and len(out) <= sum(map(len, streams.values()))


@settings(max_examples=200, deadline=None)
@given(st.binary(max_size=40), st.sampled_from(["skeleton", "colids", "value_index", "values"]), st.data())
def test_damaged_real_stream_sets_fail_cleanly(junk, name, data):
    streams, _ = encode(b'{"a": [1, "two", {"b": null}], "c": -0.5}')
    pos = data.draw(st.integers(0, len(streams[name])))
    streams[name] = streams[name][:pos] + junk
    try:
        DOC.decode(streams)
    except (ValueError, IndexError):
        pass


def test_deep_document_round_trips_in_bounded_memory(tmp_path):
    # Memory must stay linear in depth: a path copied per level would need tens of GB.
    script = (
        "import codec_jsondoc\n"
        "d = 200000\n"
        "raw = b'[' * d + b'1' + b']' * d\n"
        "c = codec_jsondoc.JSONDoc()\n"
        "s = c._encode_bytes(raw)\n"
        "assert s.pop('_stats') == {'mode': 'doc', 'cols': 1, 'values': 1}\n"
        "assert c.decode(s) == raw\n"
        "raw = b'{\"k\":' * d + b'1' + b'}' * d\n"
        "s = c._encode_bytes(raw)\n"
        "assert s.pop('_stats')['mode'] == 'doc' and c.decode(s) == raw\n"
        # VmHWM: the peak of this interpreter's own memory; ru_maxrss would carry over the
        # resident set of the process that started it (a busy suite worker's).
        "print(next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith('VmHWM:')))\n"
    )
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert int(r.stdout) < 1_500_000  # KiB: far below what a copy per level needs, clear of allocator noise


@pytest.mark.parametrize("name,cols", [("twitter.json", 217), ("citm_catalog.json", 1584), ("earthquakes.json", 38)])
def test_corpus_documents_in_document_mode(corpus, name, cols):
    path = corpus / "json" / name
    streams, stats, raw = DOC.encode(str(path))
    assert raw == path.read_bytes() and stats["mode"] == "doc" and stats["cols"] == cols
    assert codec_jsondoc.JSONDoc().decode(streams) == raw


@pytest.mark.parametrize("name,stored_as", [("twitter.json", "jsondoc"), ("citm_catalog.json", "raw")])
def test_qz7_auto_compresses_whole_documents(corpus, tmp_path, modules, name, stored_as):
    # citm_catalog's many one-value paths make the plain compressed copy smaller.
    src, out, back = corpus / "json" / name, tmp_path / "x.qz7", tmp_path / "back.json"
    r = subprocess.run([sys.executable, str(modules / "qz7"), "compress", "auto", str(src), str(out)],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    assert "selected codec: jsondoc" in r.stdout
    assert out.read_bytes()[4] == {"jsondoc": qz7.CODEC_ID["jsondoc"], "raw": qz7.RAW_ID}[stored_as]
    r = subprocess.run([sys.executable, str(modules / "qz7"), "decompress", str(out), str(back)],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    assert back.read_bytes() == src.read_bytes()
