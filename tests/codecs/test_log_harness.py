"""Developer harness of codec_log: the harness blob, run's report and the command line."""
import lzma
import subprocess
import sys

import pytest
from hypothesis import given, settings, strategies as st

import codec_log
from codec_log import LosslessLog, deserialize, encode_varint, serialize
from fitted_xz import xz_compress


def entry(name: bytes, data: bytes, preset=0):
    packed = xz_compress(data, preset=preset)
    return encode_varint(len(name)) + name + encode_varint(len(packed)) + packed


# --- serialize / deserialize ---------------------------------------------

def test_blob_layout():
    blob, sizes = serialize({"meta": b"\x01\x00", "é": b""}, preset=0)
    assert blob == b"\x02" + entry(b"meta", b"\x01\x00") + entry("é".encode(), b"")
    assert sizes == {"meta": (2, len(xz_compress(b"\x01\x00", preset=0))), "é": (0, 32)}
    assert list(deserialize(blob).items()) == [("meta", b"\x01\x00"), ("é", b"")]


def test_empty_stream_set():
    assert serialize({}) == (b"\x00", {})
    for preset in (99, -1, "9"):   # no stream, no compression, no preset check
        assert serialize({}, preset=preset) == (b"\x00", {})
    assert deserialize(b"\x00") == {}


def test_default_preset_is_9():
    assert serialize({"s": b"abc" * 50})[0] == b"\x01" + entry(b"s", b"abc" * 50, preset=9)


@settings(max_examples=40, deadline=None)
@given(st.dictionaries(st.text(max_size=12), st.binary(max_size=200), max_size=5))
def test_serialize_round_trips(streams):
    blob, sizes = serialize(streams, preset=0)
    assert list(deserialize(blob).items()) == list(streams.items())
    assert list(sizes) == list(streams) and all(sizes[k][0] == len(v) for k, v in streams.items())


good = b"\x01" + entry(b"a", b"payload")


@pytest.mark.parametrize("blob,expected", [
    (good + b"trailing bytes", {"a": b"payload"}),
    (b"\x03" + entry(b"a", b"one") + entry(b"b", b"two") + entry(b"a", b"three"), {"a": b"three", "b": b"two"}),
], ids=["surplus_ignored", "duplicate_keeps_first_place_last_data"])
def test_deserialize_tolerates(blob, expected):
    assert list(deserialize(blob).items()) == list(expected.items())


@pytest.mark.parametrize("blob,error,match", [
    (b"", ValueError, "^truncated varint$"),
    (b"\x02" + entry(b"a", b"x"), ValueError, "^truncated varint$"),        # count beyond the entries
    (b"\xff" * 10, ValueError, "^varint too long$"),
    (b"\x01\x05ab", ValueError, "^truncated varint$"),                      # name length past the end
    (b"\x01\x01\xff" + entry(b"", b"")[1:], UnicodeDecodeError, "utf-8"),
    (b"\x01\x01a\x05" + b"notxz", lzma.LZMAError, "^Input format not supported by decoder$"),
    (good[:-3], lzma.LZMAError, "ended before"),
    (b"\x01\x01a" + encode_varint(2**69) + b"x", lzma.LZMAError, None),      # data length far past the end
], ids=["empty", "short_count", "long_varint", "name_past_end", "bad_utf8_name", "not_xz", "cut_xz", "huge_length"])
def test_deserialize_errors(blob, error, match):
    with pytest.raises(error, match=match):
        deserialize(blob)


@pytest.mark.parametrize("blob", [
    good,                                                     # b"payload" is 7 bytes
    b"\x02" + entry(b"a", b"1234") + entry(b"b", b"5678"),    # each fits, both together do not
    b"\x02" + entry(b"a", b"1234") + entry(b"a", b"5678"),    # a replaced entry still counts
], ids=["one_stream", "all_streams", "replaced_stream"])
def test_deserialize_caps_its_total_output(monkeypatch, blob):
    monkeypatch.setattr(codec_log, "_MAX_DECODE_OUT", 6)
    with pytest.raises(ValueError):
        deserialize(blob)
    monkeypatch.setattr(codec_log, "_MAX_DECODE_OUT", 8)
    assert deserialize(blob)


@pytest.mark.parametrize("preset,error", [(10, lzma.LZMAError), (-1, OverflowError), (2**32, OverflowError),
                                          ("9", TypeError)])
def test_serialize_refuses_bad_presets_like_lzma(preset, error):
    with pytest.raises(error):
        serialize({"s": b"x"}, preset=preset)


# --- run and its report ----------------------------------------------------

def expected_report(path, preset=9, max_lines=None):
    streams, stats, raw = LosslessLog().encode(path, max_lines=max_lines)
    blob, sizes = serialize(streams, preset=preset)
    lz = len(xz_compress(raw, preset=preset))
    pct = (lambda n: f"{n / len(raw) * 100.0:.2f}%") if raw else (lambda n: "n/a")
    rows = sorted(sizes.items(), key=lambda kv: -kv[1][1])
    return [
        "",
        f"=== Generic log: {path.name} ===",
        f"Original: {len(raw):,}  | {stats}",
        *[f"  {name:10s} {a:>12,} -> {b:>10,}" for name, (a, b) in rows],
        f"QZ-7 generic-log: {len(blob):,}  ({pct(len(blob))})",
        f"plain LZMA:       {lz:,}  ({pct(lz)})",
        "LOSSLESS: True",
    ], (True, len(blob), lz)


@pytest.mark.parametrize("data,max_lines", [
    (b"a 1\nb 2\n", None),                         # equal compressed sizes keep stream-set order
    (b"x=1 y\n" * 3000 + b"tail\x00 9", None),
    (b"a 1\nb 2\nc 3", 2),
    (b"", None),                                    # empty input: n/a, no division
], ids=["tiny", "larger", "limited", "empty"])
def test_run_prints_the_report(tmp_path, capsys, data, max_lines):
    path = tmp_path / "sample.log"
    path.write_bytes(data)
    lines, result = expected_report(path, preset=0, max_lines=max_lines)
    assert codec_log.run(str(path), preset=0, max_lines=max_lines) == result
    assert capsys.readouterr().out.split("\n")[:-1] == lines


def test_run_prints_nothing_when_it_fails(tmp_path, capsys):
    with pytest.raises(FileNotFoundError):
        codec_log.run(str(tmp_path / "missing.log"))
    path = tmp_path / "a.log"
    path.write_bytes(b"a 1\n")
    with pytest.raises(lzma.LZMAError):
        codec_log.run(str(path), preset=10)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("argv,preset,max_lines", [
    ([], 9, None),
    (["0"], 0, None),
    (["0", "0"], 0, None),     # 0 means no limit
    (["1", "-1"], 1, -1),
    ([" +1 ", "2", "ignored"], 1, 2),
])
def test_main_arguments(tmp_path, capsys, argv, preset, max_lines):
    path = tmp_path / "m.log"
    path.write_bytes(b"a 1\nb 2\nc 3\n")
    assert codec_log.main([str(path), *argv]) == 0
    lines, _ = expected_report(path, preset=preset, max_lines=max_lines)
    assert capsys.readouterr().out.split("\n")[:-1] == lines


# --- the command line, as a shell starts it -------------------------------

def tool(modules, *args):
    return subprocess.run([sys.executable, str(modules / "qz7-tool"), "codec_log", *map(str, args)],
                          capture_output=True, text=True)


def test_command_line_on_every_corpus_log(modules, corpus):
    logs = sorted((corpus / "logs").glob("*.log"))
    assert len(logs) >= 4
    for path in logs:
        r = tool(modules, path, 0)
        assert r.returncode == 0, r.stderr
        out = r.stdout.splitlines()
        assert out[1] == f"=== Generic log: {path.name} ==="
        assert out[2].startswith(f"Original: {path.stat().st_size:,}  | {{'lines': ")
        assert out[-1] == "LOSSLESS: True"


def test_command_line_on_an_empty_file_reports_na(modules, tmp_path):
    path = tmp_path / "empty.log"
    path.write_bytes(b"")
    r = tool(modules, path, 0)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-3:] == [
        f"QZ-7 generic-log: {len(serialize(LosslessLog().encode(path)[0], preset=0)[0]):,}  (n/a)",
        "plain LZMA:       32  (n/a)",
        "LOSSLESS: True",
    ]


@pytest.mark.parametrize("args,error_line", [
    ([], "error: missing the log file to measure"),
    (["{log}", "x"], "error: the xz preset is not a whole number: 'x'"),
    (["{log}", "0", "1.5"], "error: the line limit is not a whole number: '1.5'"),
    (["{missing}"], "error: No such file or directory: {missing}"),
])
def test_command_line_failures_exit_1_in_one_line_without_a_report(modules, tmp_path, args, error_line):
    log = tmp_path / "a.log"
    log.write_bytes(b"a 1\n")
    values = dict(log=log, missing=tmp_path / "nope.log")
    r = tool(modules, *[a.format(**values) for a in args])
    assert (r.returncode, r.stdout, r.stderr) == (1, "", error_line.format(**values) + "\n")
