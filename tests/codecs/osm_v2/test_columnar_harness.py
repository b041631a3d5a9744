"""run, the developer benchmark of codec_osm_v2, and its command line."""
import subprocess
import sys

import pytest

import codec_osm_v2
from osm_reference import node, rel, way

DOC = "\n".join(["<osm>", node(1, [("name", "x")]), way(1, [1, 2]), rel(1, [("way", 1, "")]), "</osm>"]) + "\n"


@pytest.fixture
def osm_file(tmp_path):
    path = tmp_path / "small.osm"
    path.write_text(DOC, encoding="utf-8")
    return path


def report(capsys, *args, **kwargs):
    result = codec_osm_v2.run(*args, **kwargs)
    return result, capsys.readouterr().out.split("\n")


def groups(sizes):
    totals = {}
    for name, (_, packed) in sizes.items():
        group = name.split("_")[0]
        totals[group] = totals.get(group, 0) + packed
    return sorted(totals.items(), key=lambda kv: -kv[1])


def test_report_of_a_lossless_round_trip(osm_file, capsys):
    (lossless, size), lines = report(capsys, str(osm_file), 0)
    blob, sizes = codec_osm_v2.serialize(codec_osm_v2.ColumnarOSM().encode(osm_file)[0], 0)
    assert (lossless, size) == (True, len(blob))
    assert lines[:6] == ["", "=== Radozaro VEZ v2: small.osm (full file) ===", f"Original (scope):    {len(DOC):>14,} bytes",
                         "Counts: {'verbatim': 2, 'nodes': 1, 'ways': 1, 'relations': 1}", "", "Streams (lzma), grouped:"]
    expected = groups(sizes)
    assert len(expected) == 8 and {"meta", "opcodes", "tag", "roles", "verbatim", "n", "w", "r"} == dict(expected).keys()
    assert lines[6:14] == [f"  {g:<12} {total:>12,}" for g, total in expected]
    assert lines[14:19] == ["", f"QZ-7 v2 lossless:    {size:>14,} bytes  ({size / 1048576:.2f} MB)", "",
                            "LOSSLESS (byte-for-byte): True", lines[18]]
    assert lines[18].startswith("time: ") and lines[18].endswith("s") and lines[19:] == [""]


def test_scope_and_baseline(osm_file, capsys):
    (_, size), lines = report(capsys, osm_file, preset=0, max_lines=1_000_000, pbf_size=size_of(osm_file))
    assert lines[1] == "=== Radozaro VEZ v2: small.osm (first 1,000,000 lines) ==="
    assert lines[16] == f"PBF baseline:        {size:>14,} bytes  ({size / 1048576:.2f} MB)"
    assert lines[17] == "  PBF beats QZ-7 v2 by 0.0%"
    _, lines = report(capsys, osm_file, 0, 0, 10**9)
    assert lines[1].endswith("(full file) ===") and lines[17].startswith("  QZ-7 v2 beats PBF by ")


def size_of(path):
    return len(codec_osm_v2.serialize(codec_osm_v2.ColumnarOSM().encode(path)[0], 0)[0])


def test_report_of_a_failed_round_trip(osm_file, capsys, monkeypatch):
    class Lossy(codec_osm_v2.ColumnarOSM):
        def decode(self, streams):
            out = super().decode(streams)
            return out[:10] + b"'" + out[11:]

    monkeypatch.setattr(codec_osm_v2, "ColumnarOSM", Lossy)
    (lossless, _), lines = report(capsys, osm_file, 0)
    original = DOC.encode()
    decoded = original[:10] + b"'" + original[11:]
    assert not lossless
    tail = lines[lines.index("LOSSLESS (byte-for-byte): False") + 2:]
    assert tail == [f"  first diff @ 10: orig {original[:50]!r}", f"               dec  {decoded[:50]!r}",
                    f"  len original={len(original)} decoded={len(decoded)}", ""]


def test_main_exits_one_when_the_round_trip_is_not_lossless(monkeypatch):
    calls = []
    monkeypatch.setattr(codec_osm_v2, "run", lambda *a: calls.append(a) or (len(calls) > 1, 5))
    assert codec_osm_v2.main(["a.osm", "3", "0", "99"]) == 1
    assert codec_osm_v2.main([]) == 0
    assert calls == [("a.osm", 3, None, 99), ("data_sets/luxembourg.osm", 9, None, None)]


def test_command_line(modules, osm_file):
    def tool(*args):
        return subprocess.run([sys.executable, str(modules / "qz7-tool"), "codec_osm_v2", *args],
                              capture_output=True, text=True)

    ok = tool(str(osm_file), "0", "-1")
    assert ok.returncode == 0 and "=== Radozaro VEZ v2: small.osm (first -1 lines) ===" in ok.stdout
    bad = tool(str(osm_file), "0", "1.5")
    assert (bad.returncode, bad.stdout, bad.stderr) == (1, "", "error: the line limit is not a whole number: '1.5'\n")


def test_groups_with_equal_totals_keep_the_order_they_were_met(osm_file, capsys, monkeypatch):
    real = codec_osm_v2.serialize
    fake = {"b_x": (0, 5), "a": (0, 7), "c_1": (0, 5), "b_y": (0, 2), "verylonggroupname_x": (0, 5)}
    monkeypatch.setattr(codec_osm_v2, "serialize", lambda streams, preset: (real(streams, preset)[0], fake))
    _, lines = report(capsys, osm_file, 0)
    assert lines[6:10] == ["  b                       7", "  a                       7", "  c                       5",
                           "  verylonggroupname            5"]
