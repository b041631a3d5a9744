"""run, the developer benchmark of codec_osm, and its command line."""
import contextlib
import io
import os
import subprocess
import sys

import pytest

import codec_osm

DOC = "\n".join([
    "<?xml version='1.0' encoding='UTF-8'?>", '<osm version="0.6">',
    '  <node id="1" version="2" timestamp="2012-01-05T10:00:00Z" lat="49.6" lon="6.1">',
    '    <tag k="name" v="it\'s"/>', "  </node>",
    '  <node id="2" version="1" timestamp="2012-01-05T10:00:00Z" lat="49.60" lon="6.1"/>', "</osm>"]) + "\n"


@pytest.fixture
def osm_file(tmp_path):
    path = tmp_path / "small.osm"
    path.write_text(DOC, encoding="utf-8")
    return path


def report(capsys, *args, **kwargs):
    result = codec_osm.run(*args, **kwargs)
    return result, capsys.readouterr().out.split("\n")


def test_report_of_a_lossless_round_trip(osm_file, capsys):
    (lossless, size), lines = report(capsys, str(osm_file), 0)
    blob, sizes = codec_osm.serialize(codec_osm.CodecOSM().encode(osm_file)[0], 0)
    assert (lossless, size) == (True, len(blob))
    assert lines[:5] == ["", "=== Codec OSM: small.osm (full file) ===", f"Original (scope):    {len(DOC):>14,} bytes",
                         "Counts: {'verbatim': 4, 'nodes': 1}", ""]
    assert lines[5] == "Streams (raw -> lzma):"
    assert lines[6:14] == [f"  {name:<12} {raw:>14,} -> {packed:>12,}" for name, (raw, packed) in sizes.items()]
    assert lines[14:17] == ["", f"QZ-7 lossless:       {size:>14,} bytes  ({size / 1048576:.2f} MB)", ""]
    assert lines[17] == "LOSSLESS (byte-for-byte): True"
    assert lines[18].startswith("timings: encode ") and "s, +serialize " in lines[18] and lines[18].endswith("s")
    assert lines[19:] == [""]


@pytest.mark.parametrize(
    "max_lines,scope",
    [(None, "full file"), (0, "full file"), (1_000_000, "first 1,000,000 lines"), (-1, "first -1 lines"), (3, "first 3 lines")],
)
def test_scope_in_the_heading(osm_file, capsys, max_lines, scope):
    _, lines = report(capsys, osm_file, preset=0, max_lines=max_lines)
    assert lines[1] == f"=== Codec OSM: small.osm ({scope}) ==="


def test_heading_keeps_an_undecodable_file_name(tmp_path):
    # A file name that is not UTF-8 arrives as surrogate escapes and is printed as such.
    path = os.fsdecode(os.fsencode(str(tmp_path)) + b"/x\xff.osm")
    with open(path, "w", encoding="utf-8") as f:
        f.write(DOC)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        codec_osm.run(path, preset=0)
    assert out.getvalue().split("\n")[1] == "=== Codec OSM: x\udcff.osm (full file) ==="


def test_baseline_lines(osm_file, capsys):
    (_, size), lines = report(capsys, osm_file, 0, None, 10 * 1048576)
    assert lines[16:18] == [f"PBF baseline:        {10 * 1048576:>14,} bytes  (10.00 MB)",
                            f"  QZ-7 beats PBF by {(10 * 1048576 / size - 1) * 100:.1f}%"]
    _, lines = report(capsys, osm_file, 0, None, size)
    assert lines[17] == "  PBF beats QZ-7 by 0.0%"
    _, lines = report(capsys, osm_file, 0, None, 0)
    assert not any(line.startswith("PBF") for line in lines)


@pytest.mark.parametrize(
    "damage,diff_lines",
    [
        (lambda b: b[:60] + b"'\"\t\x00\xff" + b[65:], True),
        (lambda b: b[:-1], False),  # a prefix: no window lines
    ],
)
def test_report_of_a_failed_round_trip(osm_file, capsys, monkeypatch, damage, diff_lines):
    class Lossy(codec_osm.CodecOSM):
        def decode(self, streams):
            return damage(super().decode(streams))

    monkeypatch.setattr(codec_osm, "CodecOSM", Lossy)
    (lossless, _), lines = report(capsys, osm_file, 0)
    assert not lossless and "LOSSLESS (byte-for-byte): False" in lines
    decoded = damage(DOC.encode())
    tail = lines[lines.index("LOSSLESS (byte-for-byte): False") + 2:]
    if diff_lines:
        i = 60
        assert tail[:3] == [f"  first diff at byte {i}:", f"    orig: {DOC.encode()[20:100]!r}", f"    dec : {decoded[20:100]!r}"]
        tail = tail[3:]
    assert tail == [f"  len original={len(DOC.encode())} decoded={len(decoded)}", ""]


def test_errors_come_before_any_report_line(tmp_path, capsys):
    with pytest.raises(FileNotFoundError):
        codec_osm.run(tmp_path / "missing.osm", 0)
    assert capsys.readouterr().out == ""
    with pytest.raises(TypeError):
        codec_osm.run()


def test_main_passes_its_arguments_to_run(monkeypatch):
    calls = []
    monkeypatch.setattr(codec_osm, "run", lambda *a: calls.append(a) or (True, 1))
    assert codec_osm.main([]) == 0
    assert codec_osm.main(["a.osm", "6", "0"]) == 0
    assert codec_osm.main(["a.osm", " 6 ", "-1", "123456", "ignored"]) == 0
    assert calls == [("data_sets/luxembourg.osm", 9, None, None), ("a.osm", 6, None, None), ("a.osm", 6, -1, 123456)]
    monkeypatch.setattr(codec_osm, "run", lambda *a: (False, 1))
    assert codec_osm.main(["a.osm"]) == 1


def tool(modules, *args):
    return subprocess.run([sys.executable, str(modules / "qz7-tool"), "codec_osm", *args], capture_output=True, text=True)


def test_command_line(modules, osm_file):
    ok = tool(modules, str(osm_file), "0", "0", "1000")
    assert ok.returncode == 0 and "=== Codec OSM: small.osm (full file) ===" in ok.stdout
    assert "LOSSLESS (byte-for-byte): True" in ok.stdout and "PBF baseline:" in ok.stdout
    bad = tool(modules, str(osm_file), "six")
    assert (bad.returncode, bad.stdout, bad.stderr) == (1, "", "error: the xz preset is not a whole number: 'six'\n")
