"""verify and bench: the codec's round trip through the stream directory and the size table."""
import bz2
import gzip
import lzma
import re
import sys

import brotli
import pytest
import zstandard

import qz7
from fitted_xz import xz_compress

REAL_LOG_CODEC = qz7.LosslessLog
LOG = b"".join(b"2024-05-01 10:00:%02d worker-%d done job %d in %d ms\n" % (i % 60, i % 4, i, i * 7 % 900)
               for i in range(400))


@pytest.fixture
def log_file(tmp_path):
    p = tmp_path / "jobs.log"
    p.write_bytes(LOG)
    return p


class ShiftedDecode:
    """A codec of the log domain whose decode returns what the test asks for."""

    decoded = None

    def __init__(self, *args, **kwargs):
        self.real = REAL_LOG_CODEC()

    def encode(self, input_path, max_lines=None):
        return self.real.encode(input_path, max_lines=max_lines)

    def decode(self, streams):
        return type(self).decoded(self.real.decode(streams))


@pytest.fixture
def decode_as(monkeypatch):
    def install(change):
        ShiftedDecode.decoded = staticmethod(change)
        monkeypatch.setattr(qz7, "LosslessLog", ShiftedDecode)

    return install


def test_verify_prints_the_summary_and_returns_true(log_file, capsys):
    assert qz7.verify("log", str(log_file), preset=1) is True
    streams, _, original = qz7.make_codec("log").encode(str(log_file))
    body, _ = qz7.pack(streams, preset=1)
    assert capsys.readouterr().out == f"[log] jobs.log: original={len(LOG):,}  qz7={len(body) + 5:,}  LOSSLESS=True\n"


def test_verify_counts_only_the_lines_the_codec_kept(log_file, capsys):
    qz7.verify("log", log_file, preset=0, max_lines=3)
    kept = b"".join(LOG.splitlines(keepends=True)[:3])
    assert f"original={len(kept)}  " in capsys.readouterr().out


def flip(at):
    return lambda d: d[:at] + bytes([d[at] ^ 0x20]) + d[at + 1:]


@pytest.mark.parametrize("change,diff_line", [
    (flip(10), lambda a, b: f"  first diff @ 10: {a[0:40]!r} vs {b[0:40]!r}\n"),
    (flip(100), lambda a, b: f"  first diff @ 100: {a[70:130]!r} vs {b[70:130]!r}\n"),
    (lambda d: d[:-20] + b"'\"\t\\\xff" * 4, lambda a, b: f"  first diff @ {len(a) - 20}: "
                                                            f"{a[len(a) - 50:]!r} vs {b[len(a) - 50:len(a) + 10]!r}\n"),
    (lambda d: d[:-5], None),
    (lambda d: d + b"tail", None),
], ids=["offset-10", "offset-100", "quotes-and-escapes-at-the-end", "proper-prefix", "longer"])
def test_a_difference_prints_where_and_exits_2(log_file, capsys, decode_as, change, diff_line):
    decode_as(change)
    with pytest.raises(SystemExit) as e:
        qz7.verify("log", str(log_file), preset=0)
    assert e.value.code == 2
    out = capsys.readouterr().out.splitlines(keepends=True)
    assert out[0].endswith("  LOSSLESS=False\n")
    assert out[1:] == ([diff_line(LOG, change(LOG))] if diff_line else [])


@pytest.mark.parametrize("command", [qz7.verify, qz7.bench])
def test_unknown_domain_fails_before_printing(log_file, capsys, command):
    with pytest.raises(ValueError, match="^unknown domain: auto$"):
        command("auto", str(log_file))
    assert capsys.readouterr().out == ""


ROW = re.compile(r"^(.{26}) (.{14}) (.{7})% (.{9})$")


def table(out):
    lines = out.split("\n")
    assert lines[0] == ""
    start = lines.index("-" * 62)
    assert lines[start - 1] == f"{'method':26s} {'size':>14s} {'ratio':>8s} {'vs QZ-7':>9s}"
    rows = []
    for line in lines[start + 1:-1]:
        m = ROW.match(line)
        assert m, line
        rows.append((m[1].rstrip(), int(m[2].replace(",", "")), m[3], m[4].strip()))
    return lines[1], lines[2], rows


@pytest.mark.parametrize("preset", [9, 2])
def test_bench_sizes_equal_the_interpreters_compressors(log_file, capsys, preset):
    qz7.bench("log", str(log_file), preset=preset)
    title, original, rows = table(capsys.readouterr().out)
    assert title == "=== QZ-7 bench: log / jobs.log (full) ==="
    assert original == f"original: {len(LOG):,} bytes   |   QZ-7 lossless verified: True"
    streams, _, _ = qz7.make_codec("log").encode(str(log_file))
    body, _ = qz7.pack(streams, preset=preset)
    own = 5 + min(len(body), len(xz_compress(LOG, preset=preset)))
    expected = {
        "QZ-7 (structure-aware)": own,
        "gzip -9": len(gzip.compress(LOG, 9)),
        "bzip2 -9": len(bz2.compress(LOG, 9)),
        "xz/lzma -9": len(xz_compress(LOG, preset=9)),
        "zstd -19": len(zstandard.ZstdCompressor(level=19).compress(LOG)),
        "brotli q11": len(brotli.compress(LOG, quality=11)),
    }
    assert {label: size for label, size, _, _ in rows} == expected
    assert [size for _, size, _, _ in rows] == sorted(expected.values())
    for label, size, ratio, vs in rows:
        assert ratio == f"{size / len(LOG) * 100:>7.2f}"
        assert vs == ("--" if label.startswith("QZ-7") else f"{size / own:.2f}x")


def test_equal_sizes_keep_the_table_order(tmp_path, capsys, monkeypatch):
    # Incompressible bytes: gzip, bzip2 and xz all grow them; the QZ-7 row (raw xz +
    # 5) and the others are compared with a stable sort.
    p = tmp_path / "r.log"
    p.write_bytes(b"x\n")
    monkeypatch.setitem(sys.modules, "zstandard", None)
    monkeypatch.setitem(sys.modules, "brotli", None)
    qz7.bench("log", str(p), preset=0)
    _, _, rows = table(capsys.readouterr().out)
    sizes = [s for _, s, _, _ in rows]
    assert sizes == sorted(sizes)
    order = ["QZ-7 (structure-aware)", "gzip -9", "bzip2 -9", "xz/lzma -9"]
    for (a, sa, _, _), (b, sb, _, _) in zip(rows, rows[1:]):
        if sa == sb:
            assert order.index(a) < order.index(b)


def test_without_zstandard_and_brotli_the_table_has_four_rows(log_file, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "zstandard", None)  # import raises ImportError
    monkeypatch.setitem(sys.modules, "brotli", None)
    qz7.bench("log", str(log_file), preset=0)
    _, _, rows = table(capsys.readouterr().out)
    assert [r[0] for r in rows if r[0] in ("zstd -19", "brotli q11")] == []
    assert len(rows) == 4


def test_a_line_limit_shows_in_the_title_and_limits_every_compressor(log_file, capsys):
    qz7.bench("log", str(log_file), preset=0, max_lines=1000 - 600)
    title, original, rows = table(capsys.readouterr().out)
    assert title == "=== QZ-7 bench: log / jobs.log (400 lines) ==="
    qz7.bench("log", str(log_file), preset=0, max_lines=1234)
    assert "(1,234 lines) ===" in capsys.readouterr().out
    kept = b"".join(LOG.splitlines(keepends=True)[:400])
    assert dict((r[0], r[1]) for r in rows)["gzip -9"] == len(gzip.compress(kept, 9))


def test_an_empty_input_shows_na_ratios(tmp_path, capsys):
    p = tmp_path / "empty.log"
    p.write_bytes(b"")
    qz7.bench("log", str(p), preset=0)
    out = capsys.readouterr().out
    assert "original: 0 bytes" in out
    rows = out.split("-" * 62 + "\n")[1].splitlines()
    assert len(rows) == 6
    for line in rows:
        assert line[26 + 1 + 14 + 1:][:9] == "    n/a  "


def test_a_lossy_round_trip_aborts_before_any_output(log_file, capsys, decode_as):
    decode_as(flip(3))
    with pytest.raises(AssertionError, match="^QZ-7 not lossless -- aborting bench$"):
        qz7.bench("log", str(log_file))
    assert capsys.readouterr().out == ""


def test_an_error_of_a_competitor_module_other_than_import_reaches_the_caller(log_file, monkeypatch):
    class Broken:
        def __getattr__(self, name):
            raise RuntimeError("broken module")

    monkeypatch.setitem(sys.modules, "brotli", Broken())
    with pytest.raises(RuntimeError, match="broken module"):
        qz7.bench("log", str(log_file), preset=0)


def test_verify_and_bench_on_real_data(corpus, capsys):
    path = corpus / "csv" / "airports.csv"
    assert qz7.verify("columnar", str(path), preset=0, max_lines=300) is True
    qz7.bench("columnar", str(path), preset=0, max_lines=300)
    out = capsys.readouterr().out
    assert "LOSSLESS=True" in out and "(300 lines) ===" in out
