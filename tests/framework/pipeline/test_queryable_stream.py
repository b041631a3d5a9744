"""The bounded-memory encode of the queryable codecs: encode_streaming, then the gate
against the input read back whole."""
import hashlib
import lzma
import re
import sys
from pathlib import Path

import pytest

import fake_codecs
import qz7

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "container"))
from directory_record import record  # noqa: E402
from fitted_xz import xz_compress


class StreamingCodec(fake_codecs.LineCodec):
    """Keeps the input as one stored stream, as the queryable codecs keep their blocks."""

    stored_streams = ("blocks",)
    seen = []
    built = []

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        StreamingCodec.built.append(args[:2])  # (delimiter, row_group) of the qcolumnar codec

    def encode_streaming(self, input_path, row_group=None):
        StreamingCodec.seen.append((self.args, self.kwargs, row_group))
        data = open(input_path, "rb").read()
        return {"meta": b"m", "blocks": data}, {"rows": data.count(b"\n"), "streaming": True}, None

    def decode(self, streams):
        return streams["blocks"]


class WrongStreamingCodec(StreamingCodec):
    def decode(self, streams):
        return streams["blocks"] + b"!"


TABLE = b"".join(b"%d,%d,name%d\n" % (i, i * 3, i % 17) for i in range(2000))


@pytest.mark.parametrize("domain,codec_id", [("qcolumnar", 7), ("qjson", 8)])
def test_container_and_report(tmp_path, monkeypatch, capsys, domain, codec_id):
    monkeypatch.setattr(qz7, {"qcolumnar": "QueryableColumnar", "qjson": "QueryableJSON"}[domain], StreamingCodec,
                        raising=False)
    StreamingCodec.seen.clear()
    StreamingCodec.built.clear()
    src, out = tmp_path / "t.csv", tmp_path / "t.qz7"
    src.write_bytes(TABLE)
    n = qz7.compress_queryable_streaming(domain, str(src), str(out), 6, ";", qz7.B_ZSTD, 100)
    blob = out.read_bytes()
    assert n == len(blob) and blob[:5] == b"QZ7\x02" + bytes([codec_id])
    core = blob[:5] + qz7.pack({"meta": b"m", "blocks": TABLE}, 6, qz7.B_ZSTD, ("blocks",))[0]
    assert blob[:-36] == core + record(core)
    assert blob[-36:] == hashlib.sha256(TABLE).digest() + qz7.INTEG_MAGIC
    # A plain xz copy would be far smaller; the queryable container is written all the same.
    assert len(xz_compress(TABLE)) < n
    lines = capsys.readouterr().out.splitlines()
    assert lines[:4] == [f"[{domain} stream] t.csv", f"  original : {len(TABLE):>14,} bytes",
                         f"  QZ-7     : {n:>14,} bytes  ({n / len(TABLE) * 100:.2f}% of original)  [bounded-memory]",
                         "  stats    : {'rows': 2000, 'streaming': True}"]
    assert re.fullmatch(r"  LOSSLESS \(byte-for-byte\): True   \(\d+\.\ds\)", lines[4])
    # The encoder got the delimiter and row group; the gate decoder only the delimiter.
    assert StreamingCodec.seen[0][2] == 100
    if domain == "qcolumnar":
        assert StreamingCodec.built == [(";", 100), (";", None)]
    back = tmp_path / "back.csv"
    qz7.decompress(str(out), str(back))
    assert back.read_bytes() == TABLE


def test_refusal_writes_nothing(tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(qz7, "QueryableColumnar", WrongStreamingCodec, raising=False)
    src, out = tmp_path / "t.csv", tmp_path / "t.qz7"
    src.write_bytes(TABLE)
    out.write_bytes(b"old")
    with pytest.raises(SystemExit) as e:
        qz7.compress_queryable_streaming("qcolumnar", str(src), str(out))
    assert e.value.code == 2 and out.read_bytes() == b"old"
    assert capsys.readouterr().out == "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n"


def test_a_codec_without_bounded_memory_encode_writes_nothing(tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(qz7, "QueryableJSON", fake_codecs.LineCodec, raising=False)
    src = tmp_path / "t.ndjson"
    src.write_bytes(b'{"a": 1}\n')
    with pytest.raises(AttributeError):
        qz7.compress_queryable_streaming("qjson", str(src), str(tmp_path / "o.qz7"))
    assert not (tmp_path / "o.qz7").exists() and capsys.readouterr().out == ""
