"""In-memory compress: the verification gate, the RAW fallback, the trailer and the report."""
import hashlib
import json
import locale
import lzma
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import fake_codecs
import qz7
import qz7reader

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "container"))
from directory_record import record  # noqa: E402
from fitted_xz import xz_compress


class RepeatCodec(fake_codecs.LineCodec):
    """Input of one repeated line becomes two tiny stored streams: the structured
    container beats RAW."""

    stored_streams = ("line", "count")

    def encode(self, input_path, max_lines=None):
        data = open(input_path, "rb").read()
        first = data.split(b"\n", 1)[0] + b"\n"
        return {"line": first, "count": b"%d" % data.count(b"\n")}, {"lines": data.count(b"\n")}, data

    def decode(self, streams):
        return streams["line"] * int(streams["count"])


REPEATED = b"the same line again and again\n" * 400
VARIED = b"".join(b"row %d value %d\n" % (i, i * i % 9973) for i in range(3000))


def write(path, data):
    path.write_bytes(data)
    return str(path)


def test_structured_container_and_report(tmp_path, use_codec, capsys):
    use_codec("log", RepeatCodec)
    (tmp_path / "sub").mkdir()
    src = write(tmp_path / "sub" / "in.log", REPEATED)
    out = tmp_path / "out.qz7"
    n = qz7.compress("log", src, str(out), 9)
    blob = out.read_bytes()
    assert n == len(blob)
    body = qz7.pack({"line": REPEATED[:30], "count": b"400"}, 9, 0, ("line", "count"))[0]
    core = b"QZ7\x02\x03" + body
    assert blob == core + record(core) + hashlib.sha256(REPEATED).digest() + qz7.INTEG_MAGIC
    raw = 6 + len(xz_compress(REPEATED, preset=9))
    lines = capsys.readouterr().out.splitlines()
    assert lines[:5] == [
        "[log] in.log",
        f"  original : {len(REPEATED):>14,} bytes",
        f"  QZ-7     : {n:>14,} bytes  ({n / len(REPEATED) * 100:.2f}% of original)  [log transform]",
        f"  vs structured {len(body) + 5 + 12:,} / raw-lzma {raw:,}",
        "  stats    : {'lines': 400}",
    ]
    assert re.fullmatch(r"  LOSSLESS \(byte-for-byte\): True   \(\d+\.\ds\)", lines[5]) and len(lines) == 6


class XzCodec(fake_codecs.LineCodec):
    """Stores the xz form of VARIED without its first `cut` bytes (kept here), so the
    structured container's size can be set against the RAW one."""

    stored_streams = ("z",)
    cut = 0

    def encode(self, input_path, max_lines=None):
        data = open(input_path, "rb").read()
        return {"z": xz_compress(data, preset=0)[self.cut:]}, {}, data

    def decode(self, streams):
        return lzma.decompress(xz_compress(VARIED, preset=0)[:self.cut] + streams["z"])


@pytest.mark.parametrize("structured_minus_raw,raw_wins", [(1, True), (0, False), (-1, False)])
def test_raw_container_only_when_strictly_smaller(tmp_path, use_codec, capsys, structured_minus_raw, raw_wins):
    xz_len = len(xz_compress(VARIED, preset=0))
    assert 200 < xz_len < 16000  # a two-byte payload length in the directory
    # structured = 5 + (count, name length, name, backend: 4 bytes) + 2 + xz_len - cut
    # + 12 (the directory's checksum record); RAW = 6 + xz_len.
    cut = 17 - structured_minus_raw
    use_codec("log", type("Cut", (XzCodec,), {"cut": cut}))
    out = tmp_path / "out.qz7"
    n = qz7.compress("log", write(tmp_path / "in.log", VARIED), str(out), 0)
    blob = out.read_bytes()
    assert n == len(blob) and blob[4] == (255 if raw_wins else 3)
    lines = capsys.readouterr().out.splitlines()
    assert lines[3] == f"  vs structured {6 + xz_len + structured_minus_raw:,} / raw-lzma {6 + xz_len:,}"
    assert lines[2].endswith("[RAW-LZMA fallback]" if raw_wins else "[log transform]")


def test_raw_fallback_when_smaller(tmp_path, line_codec, capsys):
    out = tmp_path / "out.qz7"
    n = qz7.compress("log", write(tmp_path / "in.log", VARIED), str(out), 6, quiet=True)
    blob = out.read_bytes()
    assert blob[:6] == b"QZ7\x02\xff\x00" and n == len(blob)
    assert blob[6:-36] == xz_compress(VARIED, preset=6)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("keep,quiet,expect_raw,note", [
    (False, False, True, True),
    (False, True, True, False),
    (True, False, False, False),
])
def test_queryable_domains_and_keep_queryable(tmp_path, use_codec, capsys, keep, quiet, expect_raw, note):
    use_codec("qcolumnar", fake_codecs.LineCodec)
    out = tmp_path / "out.qz7"
    qz7.compress("qcolumnar", write(tmp_path / "t.csv", VARIED), str(out), 6, quiet=quiet, keep_queryable=keep)
    blob = out.read_bytes()
    assert (blob[4] == 255) is expect_raw
    printed = capsys.readouterr().out
    assert ("  note: RAW fallback won on size -- this file will NOT be queryable in place (use keep_queryable/"
            "--keep-queryable to keep the queryable encoding)" in printed) is note
    if keep:
        raw = 6 + len(xz_compress(VARIED, preset=6))
        assert blob[4] == 7 and f"[qcolumnar transform (kept queryable; raw would be {raw:,} B)]" in printed
    assert qz7.qz7_codec_id(str(out)) == (255 if expect_raw else 7)


def test_a_quiet_kept_queryable_container_is_the_reported_one(tmp_path, use_codec, capsys):
    # A quiet run does not make the RAW candidate it would never use; the container is
    # the same as the one the report describes.
    use_codec("qcolumnar", fake_codecs.LineCodec)
    src = write(tmp_path / "t.csv", VARIED)
    for quiet in (False, True):
        n = qz7.compress("qcolumnar", src, str(tmp_path / f"{quiet}.qz7"), 6, quiet=quiet, keep_queryable=True)
        assert n == (tmp_path / f"{quiet}.qz7").stat().st_size
    assert capsys.readouterr().out.count("[qcolumnar]") == 1
    assert (tmp_path / "True.qz7").read_bytes() == (tmp_path / "False.qz7").read_bytes()


def test_keep_queryable_does_nothing_for_other_domains(tmp_path, line_codec):
    out = tmp_path / "out.qz7"
    qz7.compress("log", write(tmp_path / "in.log", VARIED), str(out), 0, quiet=True, keep_queryable=True)
    assert out.read_bytes()[4] == 255


def test_zstd_raw_container_keeps_its_label(tmp_path, line_codec, capsys):
    out = tmp_path / "out.qz7"
    qz7.compress("log", write(tmp_path / "in.log", VARIED), str(out), 19, backend=qz7.B_ZSTD)
    blob = out.read_bytes()
    assert blob[4:6] == b"\xff\x01" and qz7._backend_decompress(blob[6:-36], 1) == VARIED
    printed = capsys.readouterr().out
    assert "[RAW-LZMA fallback]" in printed and " / raw-lzma " in printed


def test_gate_refuses_a_wrong_reconstruction_and_writes_nothing(tmp_path, use_codec, capsys):
    use_codec("log", fake_codecs.WrongCodec)
    out = tmp_path / "out.qz7"
    out.write_bytes(b"earlier file")
    with pytest.raises(SystemExit) as e:
        qz7.compress("log", write(tmp_path / "in.log", VARIED), str(out), 0, quiet=True)
    assert e.value.code == 2
    assert capsys.readouterr().out == "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n"
    assert out.read_bytes() == b"earlier file" and sorted(p.name for p in tmp_path.iterdir()) == ["in.log", "out.qz7"]


def test_a_decoding_error_is_no_refusal(tmp_path, use_codec, capsys):
    use_codec("log", fake_codecs.RaisingCodec)
    with pytest.raises(KeyError):
        qz7.compress("log", write(tmp_path / "in.log", VARIED), str(tmp_path / "out.qz7"), 0)
    assert capsys.readouterr().out == "" and not (tmp_path / "out.qz7").exists()


def test_empty_input(tmp_path, line_codec, capsys):
    out = tmp_path / "out.qz7"
    qz7.compress("log", write(tmp_path / "in.log", b""), str(out), 0)
    assert out.read_bytes()[-36:] == hashlib.sha256(b"").digest() + qz7.INTEG_MAGIC
    assert "bytes  (empty input)  [" in capsys.readouterr().out


def test_max_lines_limits_what_is_stored(tmp_path, line_codec):
    out, back = tmp_path / "out.qz7", tmp_path / "back.log"
    qz7.compress("log", write(tmp_path / "in.log", VARIED), str(out), 0, max_lines=10, quiet=True)
    qz7.decompress(str(out), str(back))
    assert back.read_bytes() == b"".join(VARIED.splitlines(keepends=True)[:10])


def test_output_over_its_own_input_is_refused(tmp_path, line_codec):
    src = write(tmp_path / "in.log", VARIED)
    with pytest.raises(qz7.QZ7Error, match="over its own input"):
        qz7.compress("log", src, src, 0)
    assert open(src, "rb").read() == VARIED


@pytest.fixture
def comma_locale(tmp_path, monkeypatch):
    """The C library's numeric locale set to one whose decimal point is a comma, as an
    application embedding the library may do."""
    where = tmp_path / "locales"
    where.mkdir()
    try:
        subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(where / "de_DE.UTF-8")],
                       capture_output=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        pass
    monkeypatch.setenv("LOCPATH", str(where))
    try:
        locale.setlocale(locale.LC_NUMERIC, "de_DE.UTF-8")
    except locale.Error:
        pytest.skip("no locale with a decimal comma can be made here")
    yield
    locale.setlocale(locale.LC_NUMERIC, "C")


def test_report_numbers_ignore_the_c_locale(tmp_path, line_codec, capsys, comma_locale):
    n = qz7.compress("log", write(tmp_path / "in.log", VARIED), str(tmp_path / "out.qz7"), 0)
    lines = capsys.readouterr().out.splitlines()
    assert lines[2].startswith(f"  QZ-7     : {n:>14,} bytes  ({n / len(VARIED) * 100:.2f}% of original)")
    assert re.fullmatch(r"  LOSSLESS \(byte-for-byte\): True   \(\d+\.\ds\)", lines[5])


def test_unknown_domain_fails_first(tmp_path):
    with pytest.raises(ValueError, match="^unknown domain: auto$"):
        qz7.compress("auto", str(tmp_path / "missing"), str(tmp_path / "out"))


def test_write_failure_leaves_the_destination_alone(tmp_path, line_codec):
    with pytest.raises(FileNotFoundError):
        qz7.compress("log", write(tmp_path / "in.log", VARIED), str(tmp_path / "no-dir" / "out.qz7"), 0, quiet=True)
    assert sorted(os.listdir(tmp_path)) == ["in.log"]


RECORDS = [{"carrier": "AA", "delay": i % 17, "dest": f"D{i % 5}"} for i in range(400)]


@pytest.mark.parametrize("text,queryable", [
    ("[" + ",".join(json.dumps(r) for r in RECORDS) + "]\n", False),               # one JSON array, one line
    ("".join(json.dumps(r) + "\n" for r in RECORDS), True),                         # NDJSON
    ("[\n" + ",\n".join(json.dumps(r) for r in RECORDS) + "\n]\n", True),           # an array, a record a line
    ("".join(json.dumps([r["carrier"], r["delay"]]) + "\n" for r in RECORDS), True),  # a row of values a line
], ids=["array_on_one_line", "ndjson", "array_a_record_a_line", "arrays_of_values"])
def test_json_records_inside_one_array_are_not_kept_queryable(tmp_path, capsys, text, queryable):
    src = write(tmp_path / "flights.json", text.encode())
    out = tmp_path / "f.qz7"
    qz7.compress("qjson", src, str(out), preset=0, keep_queryable=True)
    printed = capsys.readouterr().out
    assert ("NOT be queryable in place -- its records are inside one JSON array on a line" in printed) != queryable
    assert qz7.is_queryable_qz7(str(out)) == queryable
    if queryable:
        rows, stats = qz7reader.QZ7Reader(str(out)).scan()
        assert stats["matched"] == len(rows) == len(RECORDS)
    qz7.decompress(str(out), str(tmp_path / "back.json"))
    assert (tmp_path / "back.json").read_text() == text
