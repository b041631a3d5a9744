"""The developer stream blob (serialize / deserialize) and the benchmark command of
codec_json_v3 (run and its command line)."""
import json
import lzma
import subprocess
import sys

import pytest

import codec_json_v3 as v3
from qz7_core import encode_varint as vi
from fitted_xz import xz_compress


# --- serialize / deserialize ------------------------------------------------------


def test_blob_layout_and_sizes_follow_the_stream_set():
    streams = {"meta": b"\x01\x00", "é": b"", "values": b"abc" * 100}
    blob, sizes = v3.serialize(streams, preset=1)
    expected = vi(3)
    for name, data in streams.items():
        payload = xz_compress(data, preset=1)
        expected += vi(len(name.encode("latin-1"))) + name.encode("latin-1") + vi(len(payload)) + payload
    assert blob == expected
    assert sizes == {name: (len(data), len(xz_compress(data, preset=1))) for name, data in streams.items()}
    assert list(sizes) == list(streams)
    back = v3.deserialize(blob)
    assert back == streams and list(back) == list(streams)


def test_empty_stream_set():
    assert v3.serialize({}) == (b"\x00", {})
    assert v3.deserialize(b"\x00") == {}


def entry(name, data):
    payload = xz_compress(data, preset=0)
    return vi(len(name)) + name + vi(len(payload)) + payload


@pytest.mark.parametrize(
    "blob, expected",
    [
        (vi(2) + entry(b"a", b"1") + entry(b"b", b"2") + b"trailing", {"a": b"1", "b": b"2"}),
        (vi(3) + entry(b"a", b"1") + entry(b"b", b"2") + entry(b"a", b"3"), {"a": b"3", "b": b"2"}),
        (vi(1) + vi(1) + b"\xff" + vi(1000) + xz_compress(b"last", preset=0), {"\xff": b"last"}),
    ],
    ids=["trailing_bytes", "repeated_name", "last_payload_length_beyond_blob"],
)
def test_deserialize_cases(blob, expected):
    back = v3.deserialize(blob)
    assert back == expected and list(back) == list(expected)


@pytest.mark.parametrize(
    "blob, error, message",
    [
        (b"", ValueError, "truncated varint"),
        (vi(2) + entry(b"a", b"1"), ValueError, "truncated varint"),
        (vi(1) + vi(50) + b"ab", ValueError, "truncated varint"),
        (b"\xff" * 10, ValueError, "varint too long"),
        (vi(1) + entry(b"a", b"1")[:-3], lzma.LZMAError, None),
        (vi(1) + vi(1) + b"a" + vi(4) + b"junk", lzma.LZMAError, None),
    ],
    ids=["empty", "count_beyond_records", "name_beyond_blob", "overlong_count", "cut_payload", "not_xz"],
)
def test_deserialize_failures(blob, error, message):
    with pytest.raises(error) as e:
        v3.deserialize(blob)
    if message:
        assert str(e.value) == message


@pytest.mark.parametrize(
    "streams, preset, error",
    [({"\u20ac": b""}, 9, UnicodeEncodeError), ({"a": "text"}, 9, TypeError), ({"a": b""}, 10, lzma.LZMAError)],
    ids=["name_beyond_latin1", "value_not_bytes", "bad_preset"],
)
def test_serialize_failures(streams, preset, error):
    with pytest.raises(error):
        v3.serialize(streams, preset)


# --- run and the command line -------------------------------------------------------


def test_run_prints_the_report(tmp_path, capsys):
    path = tmp_path / "events.ndjson"
    data = ('{"actor":{"login":"a","display_login":"a"},"n":1234}\n' * 1500 + "not json\n").encode()
    path.write_bytes(data)
    result = v3.run(str(path), 1)
    out = capsys.readouterr().out

    streams, stats, raw = v3.ShredDeriveJSON().encode(str(path))
    blob, sizes = v3.serialize(streams, preset=1)
    lz = len(xz_compress(data, preset=1))
    rows = sorted(sizes.items(), key=lambda kv: -kv[1][1])
    expected = [
        "",
        "=== Lossless JSON v3 (shred+derive): events.ndjson (full file) ===",
        f"Original (scope):    {len(data):>14,} bytes",
        "Lines: 1,501 | structured: 1,500 | verbatim: 1 | columns: 2 | derived leaves: 1,500",
        "",
        "Streams (raw -> lzma):",
        *[f"  {name:<14} {raw_len:>14,} -> {packed:>12,}" for name, (raw_len, packed) in rows],
        "",
        f"QZ-7 v3 lossless:    {len(blob):>14,} bytes  ({len(blob) / len(data) * 100:.2f}% of original)",
        f"plain LZMA (preset1): {lz:>14,} bytes  ({lz / len(data) * 100:.2f}% of original)",
        (f"Winner: QZ-7 v3 WINS by {(lz / len(blob) - 1) * 100:.1f}%  ({lz / len(blob):.2f}x)" if len(blob) < lz
         else f"Winner: LZMA WINS by {(len(blob) / lz - 1) * 100:.1f}%"),
        "",
        "LOSSLESS (byte-for-byte): True",
    ]
    assert out.splitlines() == expected
    assert result == (True, len(blob), lz)


def test_run_on_an_empty_file_prints_n_a_shares(tmp_path, capsys):
    path = tmp_path / "empty.ndjson"
    path.write_bytes(b"")
    lossless, _, _ = v3.run(path, 0)
    out = capsys.readouterr().out
    assert lossless
    assert "bytes  (n/a of original)" in out and "ZeroDivision" not in out
    assert "Winner: LZMA WINS by" in out


def test_run_with_a_line_limit_counts_the_scope_only(tmp_path, capsys):
    path = tmp_path / "x.ndjson"
    path.write_bytes(b'{"a":1}\n' * 2000)
    v3.run(str(path), 0, 1000)
    out = capsys.readouterr().out
    assert "x.ndjson (first 1,000 lines) ===" in out
    assert "Original (scope):             8,000 bytes" in out


def tool(modules, *args, cwd=None):
    return subprocess.run([sys.executable, str(modules / "qz7-tool"), "codec_json_v3", *args],
                          capture_output=True, text=True, cwd=cwd)


def test_command_line_runs_on_real_data(modules, corpus):
    for name in ("earthquakes.ndjson", "amazon_cellphones.ndjson"):
        r = tool(modules, str(corpus / "json" / name), "0", "0")
        assert r.returncode == 0, r.stderr
        assert f"{name} (full file) ===" in r.stdout
        assert "LOSSLESS (byte-for-byte): True" in r.stdout
    assert "| verbatim: 0 |" in tool(modules, str(corpus / "json" / "earthquakes.ndjson"), "0").stdout


@pytest.mark.parametrize(
    "args, error",
    [(["x.ndjson", "nine"], "error: the xz preset is not a whole number: 'nine'\n"),
     (["x.ndjson", "9", "1.5"], "error: the line limit is not a whole number: '1.5'\n"),
     ([], "No such file or directory: 2024-01-01-12.json"),
     (["absent.ndjson"], "No such file or directory")],
    ids=["bad_preset", "bad_limit", "default_input_missing", "missing_input"],
)
def test_command_line_failures(modules, tmp_path, args, error):
    (tmp_path / "x.ndjson").write_bytes(b"{}\n")
    r = tool(modules, *args, cwd=tmp_path)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith("error: ") and r.stderr.count("\n") == 1 and error in r.stderr


def test_default_input_path(modules, tmp_path):
    folder = tmp_path / "2024-01-01-12.json"
    folder.mkdir()
    (folder / "2024-01-01-12.json").write_bytes(json.dumps({"a": [1, 2]}, separators=(",", ":")).encode() + b"\n")
    r = tool(modules, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert "=== Lossless JSON v3 (shred+derive): 2024-01-01-12.json (full file) ===" in r.stdout
    assert "plain LZMA (preset9):" in r.stdout


@pytest.mark.parametrize("module", ["codec_json_v2", "codec_json_v3"])
def test_deserialize_refuses_a_payload_asking_for_a_huge_dictionary(module):
    # An LZMA-alone header carries no checksum: claim a 1.5 GiB dictionary. A small
    # blob must not make the decoder reserve that much.
    import importlib

    alone = bytearray(lzma.compress(b"tiny", format=lzma.FORMAT_ALONE))
    alone[1:5] = (3 << 29).to_bytes(4, "little")
    blob = vi(1) + vi(1) + b"a" + vi(len(alone)) + bytes(alone)
    with pytest.raises(lzma.LZMAError, match="^Memory usage limit exceeded$"):
        importlib.import_module(module).deserialize(blob)
