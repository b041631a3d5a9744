"""codec_json_v2's benchmark framing (UTF-8 stream names) and its benchmark command."""
import lzma
import subprocess
import sys

import pytest

import codec_json_v2 as v2
from qz7_core import encode_varint as vi
from fitted_xz import xz_compress


def test_framing_writes_names_as_utf8():
    streams = {"meta": b"\x00\x01", "\u20ac": b"x" * 50}
    blob, sizes = v2.serialize(streams, 0)
    payload = xz_compress(b"x" * 50, preset=0)
    assert blob.endswith(vi(3) + "\u20ac".encode() + vi(len(payload)) + payload)
    assert sizes["\u20ac"] == (50, len(payload))
    assert v2.deserialize(blob) == streams


@pytest.mark.parametrize(
    "call, error",
    [(lambda: v2.deserialize(vi(1) + vi(1) + b"\xff" + vi(1) + b"x"), UnicodeDecodeError),
     (lambda: v2.serialize({"\udc80": b""}), UnicodeEncodeError),
     (lambda: v2.deserialize(vi(2) + vi(1) + b"a" + vi(0)), lzma.LZMAError)],
    ids=["name_not_utf8", "name_with_surrogate", "empty_payload"],
)
def test_framing_failures(call, error):
    with pytest.raises(error):
        call()


def test_run_prints_the_v2_report(tmp_path, capsys):
    path = tmp_path / "rows.ndjson"
    data = "".join('{"id":%d,"name":"r\u00e9sum\u00e9","tags":["a","b"]}\n' % i for i in range(3000)).encode()
    path.write_bytes(data)
    lossless, blob_len, lz = v2.run(path, preset=0, max_lines=None)
    out = capsys.readouterr().out.splitlines()
    assert out[:4] == [
        "",
        "=== Lossless JSON v2 (shredded): rows.ndjson (full file) ===",
        f"Original (scope):    {len(data):>14,} bytes",
        "Lines: 3,000 | structured: 3,000 | verbatim: 0 | columns: 3 | keys: 3",
    ]
    assert out[6].split()[0] == "values"  # rows by packed size, largest first
    assert out[14] == f"QZ-7 v2 lossless:    {blob_len:>14,} bytes  ({blob_len / len(data) * 100:.2f}% of original)"
    assert out[15].startswith("plain LZMA (preset0): ") and lz == len(xz_compress(data, preset=0))
    assert out[-1] == "LOSSLESS (byte-for-byte): True" and lossless


def test_run_refuses_input_that_is_not_utf8_before_printing(tmp_path, capsys):
    path = tmp_path / "latin1.ndjson"
    path.write_bytes(b'{"a":"\xe9"}\n')
    with pytest.raises(UnicodeDecodeError):
        v2.run(path)
    assert capsys.readouterr().out == ""


def test_command_line_runs_on_real_data(modules, corpus):
    for name in ("earthquakes.ndjson", "amazon_cellphones.ndjson"):
        r = subprocess.run([sys.executable, str(modules / "qz7-tool"), "codec_json_v2",
                            str(corpus / "json" / name), "9", "0"], capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        assert f"=== Lossless JSON v2 (shredded): {name} (full file) ===" in r.stdout
        assert "LOSSLESS (byte-for-byte): True" in r.stdout
