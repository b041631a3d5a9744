"""A failing command line says what went wrong in the user's terms, never only the class
of an exception: damaged archives (a stream renamed, a stream name that is no text, a
file cut short), media commands, the guard of every command line, and QZ7_DEBUG=1 for
the traceback as well."""
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import qz7
import qz7_media

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "readers"))
from damaged_blocks import stream_spans  # noqa: E402  (tests/readers)

ROWS = b"".join(b"%d,name%d,%d.%02d\n" % (i, i % 13, i % 500, i % 100) for i in range(2000))


def launch(modules, cwd, program, *args):
    return subprocess.run([sys.executable, str(modules / program), *map(str, args)], cwd=cwd, capture_output=True,
                          text=True)


def renamed(data, old, new):
    """The archive with the name of one stream changed in its directory."""
    at = data.index(bytes([len(old)]) + old, 5)
    return data[:at + 1] + new + data[at + 1 + len(old):]


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    folder = tmp_path_factory.mktemp("reasons")
    (folder / "t.csv").write_bytes(ROWS)
    qz7.compress("qcolumnar", str(folder / "t.csv"), str(folder / "t.qz7"), 0, row_group=500, quiet=True,
                 keep_queryable=True)
    table = (folder / "t.qz7").read_bytes()
    # Renamed in an archive written before directories carried their checksum record; in
    # one of today's, the record tells.
    old = table[:-qz7.INTEG_LEN - 12] + table[-qz7.INTEG_LEN:]
    (folder / "no_meta.qz7").write_bytes(renamed(old, b"meta", b"mexa"))
    (folder / "renamed.qz7").write_bytes(renamed(table, b"meta", b"mexa"))
    (folder / "bad_name.qz7").write_bytes(renamed(table, b"meta", b"\xffeta"))
    for n in (0, 3, 4, 6):
        (folder / f"cut{n}.qz7").write_bytes(table[:n])
    (folder / "half.qz7").write_bytes(table[:len(table) // 2])
    _, at, length = stream_spans(table)["meta"]
    (folder / "meta_flip.qz7").write_bytes(table[:at + length // 2] + bytes([table[at + length // 2] ^ 1])
                                           + table[at + length // 2 + 1:])
    (folder / "digest.qz7").write_bytes(table[:-20] + bytes([table[-20] ^ 1]) + table[-19:])
    qz7_media.build([np.full((16, 16, 3), i * 20, dtype=np.uint8) for i in range(6)], str(folder / "m.qzv"))
    media = (folder / "m.qzv").read_bytes()
    (folder / "cut.qzv").write_bytes(media[:8 + 9 + 181 * 5 + 10])  # ends inside the record of frame 5
    (folder / "cut_payload.qzv").write_bytes(media[:-50])  # ends inside the payload of the last frame
    (folder / "cut_checksum.qzv").write_bytes(media[:-10])  # ends inside the index checksum
    (folder / "bad.ndjson").write_bytes(b'{"a": 1}\n{"b": "\xff"}\n')
    return folder


NO_META = "error: damaged archive: no stream 'meta'"
BAD_NAME = "error: damaged archive: stream directory unreadable"
CUT = "error: damaged archive: cut short"

COMMANDS = [
    ("qz7", ["query", "no_meta.qz7"], 2, NO_META),
    ("qz7", ["sql", "no_meta.qz7", "SELECT *"], 2, NO_META),
    ("qz7", ["arrow", "no_meta.qz7", "o.arrow"], 2, NO_META),
    ("qz7-tool", ["qz7reader", "no_meta.qz7"], 1, NO_META),
    ("qz7-tool", ["parquet_bridge", "from", "no_meta.qz7", "o.csv"], 1, NO_META),
    ("qz7", ["query", "renamed.qz7"], 2, "error: damaged archive: the stream directory does not match its checksum"),
    ("qz7", ["sql", "renamed.qz7", "SELECT *"], 2,
     "error: damaged archive: the stream directory does not match its checksum"),
    ("qz7", ["query", "bad_name.qz7"], 2, BAD_NAME),
    ("qz7", ["sql", "bad_name.qz7", "SELECT *"], 2, BAD_NAME),
    ("qz7", ["arrow", "bad_name.qz7", "o.arrow"], 2, BAD_NAME),
    ("qz7-tool", ["qz7_sql", "bad_name.qz7", "SELECT *"], 1, BAD_NAME),
    ("qz7-tool", ["parquet_bridge", "from", "bad_name.qz7", "o.csv"], 1, BAD_NAME),
    ("qz7", ["sql", "cut0.qz7", "SELECT *"], 3, "error: empty file: cut0.qz7"),
    ("qz7", ["arrow", "cut0.qz7", "o.arrow"], 3, "error: empty file: cut0.qz7"),
    ("qz7", ["sql", "cut3.qz7", "SELECT *"], 3, "error: damaged archive: cut short (3 bytes): cut3.qz7"),
    ("qz7", ["arrow", "cut3.qz7", "o.arrow"], 3, "error: damaged archive: cut short (3 bytes): cut3.qz7"),
    ("qz7", ["arrow", "cut4.qz7", "o.arrow"], 3, "error: damaged archive: cut short (4 bytes): cut4.qz7"),
    ("qz7", ["sql", "cut4.qz7", "SELECT *"], 2, CUT),
    ("qz7", ["sql", "cut6.qz7", "SELECT *"], 2, CUT),
    ("qz7", ["query", "t.qz7", "--select=--3"], 2, "error: column '--3' is neither a column index nor a column name"),
    ("qz7", ["query", "t.qz7", "--where=--3:1:2"], 2, "error: column '--3' is neither a column index nor a column name"),
    ("qz7", ["media", "get", "m.qzv"], 2, "error: missing the frame index (usage: qz7 media get PATH I [OUT])"),
    ("qz7", ["media", "get", "m.qzv", "6"], 2, "error: frame 6 is out of range 0-5"),
    ("qz7", ["media", "query", "m.qzv", "similar", "-7"], 2, "error: frame -7 is out of range 0-5"),
    ("qz7", ["media", "info", "cut.qzv"], 2, "error: damaged media container: the record of frame 5 is cut short"),
    ("qz7", ["media", "info", "cut_payload.qzv"], 2,
     "error: damaged media container: cut short before the payload of a frame"),
    ("qz7", ["media", "query", "cut_checksum.qzv", "motion"], 2,
     "error: damaged media container: the 30 bytes after the payload of its last frame are not an index checksum"),
    ("qz7-tool", ["codec_json_v2", "bad.ndjson"], 1,
     "error: not valid UTF-8 text: byte 0xff at position 16 (invalid start byte)"),
    # Command lines that take their words apart by hand check that a word is there.
    ("qz7-tool", ["qz7_table", "tbl", "append"], 1,
     "error: missing the CSV file to append "
     "(usage: qz7_table <dir> append <csv> | <dir> scan [col:lo:hi] | <dir> compact)"),
    ("qz7-tool", ["codec_log"], 1, "error: missing the log file to measure"),
    ("qz7-tool", ["qz7_page", "t.csv", "o.html", "--title"], 1, "error: --title needs a value after it"),
]


@pytest.mark.parametrize("program,args,status,line", COMMANDS, ids=[" ".join(a) for _, a, _, _ in COMMANDS])
def test_a_failing_command_names_the_reason(modules, work, program, args, status, line):
    r = launch(modules, work, program, *args)
    assert (r.returncode, r.stderr, r.stdout) == (status, line + "\n", "")


DIRECTORY = "damaged archive: cut short, or its stream directory damaged"
MISMATCH = "damaged archive: the stream directory does not match its checksum"
# decompress, integrity and info of damaged and cut archives: status, the last line on
# standard output (integrity's report, info's queryable line), the line on standard error.
REPORTS = [
    ("decompress", "cut0.qz7", 2, None, "error: not a QZ-7 file (only 0 bytes)"),
    ("integrity", "cut0.qz7", 1, "cut0.qz7: no integrity trailer (cannot verify)",
     "error: empty file, nothing to verify: cut0.qz7"),
    ("info", "cut0.qz7", 2, None, "error: not a QZ-7 file: cut0.qz7"),
    ("decompress", "cut3.qz7", 2, None, "error: not a QZ-7 file (only 3 bytes)"),
    ("decompress", "cut6.qz7", 2, None, "error: " + DIRECTORY),
    ("integrity", "cut6.qz7", 1, "cut6.qz7: no integrity trailer (cannot verify)",
     "error: no integrity trailer, so nothing to verify against (cut short, or not a QZ-7 file): cut6.qz7"),
    ("info", "cut6.qz7", 2, "queryable   : yes, but unreadable", "error: " + DIRECTORY),
    ("decompress", "half.qz7", 2, None, "error: " + DIRECTORY),
    ("info", "half.qz7", 2, "queryable   : yes, but unreadable", "error: " + DIRECTORY),
    ("decompress", "no_meta.qz7", 2, None, "error: damaged archive: no stream 'meta'"),
    ("integrity", "no_meta.qz7", 2, "no_meta.qz7: INTEGRITY FAIL \u2014 damaged archive: no stream 'meta'",
     "error: damaged archive: no stream 'meta': no_meta.qz7"),
    ("info", "no_meta.qz7", 2, "queryable   : yes, but unreadable", "error: damaged archive: no stream 'meta'"),
    ("decompress", "renamed.qz7", 2, None, "error: " + MISMATCH),
    ("integrity", "renamed.qz7", 2, "renamed.qz7: INTEGRITY FAIL \u2014 " + MISMATCH,
     "error: " + MISMATCH + ": renamed.qz7"),
    ("info", "renamed.qz7", 2, "queryable   : yes, but unreadable", "error: " + MISMATCH),
    ("decompress", "bad_name.qz7", 2, None, "error: damaged archive: stream directory unreadable"),
    ("integrity", "bad_name.qz7", 2, "bad_name.qz7: INTEGRITY FAIL \u2014 damaged archive: stream directory unreadable",
     "error: damaged archive: stream directory unreadable: bad_name.qz7"),
    ("decompress", "meta_flip.qz7", 2, None, "error: damaged archive: the xz stream of 'meta' is damaged"),
    ("integrity", "meta_flip.qz7", 2,
     "meta_flip.qz7: INTEGRITY FAIL \u2014 damaged archive: the xz stream of 'meta' is damaged",
     "error: damaged archive: the xz stream of 'meta' is damaged: meta_flip.qz7"),
    ("info", "meta_flip.qz7", 2, "queryable   : yes, but unreadable",
     "error: damaged archive: the xz stream of 'meta' is damaged"),
    ("decompress", "digest.qz7", 2, "[qcolumnar] decompressed -> out (34,910 bytes)",
     "error: INTEGRITY CHECK FAILED -- decoded bytes do not match the embedded SHA-256 (corrupt file or tampered "
     "output); output discarded"),
    ("integrity", "digest.qz7", 2, "digest.qz7: INTEGRITY MISMATCH \u2014 reconstructed bytes do not match the "
     "recorded digest", "error: the rebuilt file does not match the recorded digest: digest.qz7"),
]


@pytest.mark.parametrize("command,name,status,report,line", REPORTS, ids=[f"{c} {n}" for c, n, *_ in REPORTS])
def test_decompress_integrity_and_info_name_the_damage(modules, work, tmp_path, command, name, status, report, line):
    args = [str(work / name)] + ([str(tmp_path / "out")] if command == "decompress" else [])
    r = subprocess.run([sys.executable, str(modules / "qz7"), command, *args], cwd=work, capture_output=True,
                       text=True)
    out = r.stdout.replace(str(work) + "/", "").replace(str(tmp_path) + "/", "")
    err = r.stderr.replace(str(work) + "/", "")
    assert (r.returncode, err) == (status, line + "\n")
    assert (out.splitlines() or [None])[-1] == report
    assert not (tmp_path / "out").exists()


# What the guard of every command line makes of errors of the interpreter, raised by an
# engine command that fails.
RAISED = [
    ("raise KeyError('wm_low')", "missing entry 'wm_low'"),
    ("raise IndexError('missing the CSV file to append')", "missing the CSV file to append"),
    ("import struct; raise struct.error('the header is cut short')", "the header is cut short"),
    ("b'ab\\xe2\\x82'.decode()", "not valid UTF-8 text: bytes 0xe2 0x82 at position 2 (unexpected end of data)"),
    ("import json; json.loads('{')",
     "invalid JSON: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"),
    ("raise FileNotFoundError('x.log')", "No such file or directory: x.log"),
    ("raise TypeError()", "unexpected failure"),
    ("e = KeyError('meta'); e.__notes__ = ['damaged archive: no stream \\'meta\\'']; raise e",
     "damaged archive: no stream 'meta'"),
]


@pytest.fixture
def engine(tmp_path, monkeypatch):
    """engine(code): the vundle engine command runs code."""
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "qz7_vundle", raising=False)

    def define(code):
        (tmp_path / "qz7_vundle.py").write_text(f"def cli(rest):\n    {code}\n")

    return define


@pytest.mark.parametrize("code,reason", RAISED, ids=[c for c, _ in RAISED])
def test_the_guard_names_no_exception_class(engine, capsys, monkeypatch, code, reason):
    monkeypatch.delenv("QZ7_DEBUG", raising=False)
    engine(code)
    with pytest.raises(SystemExit) as e:
        qz7.main(["vundle"])
    assert (e.value.code, capsys.readouterr()) == (1, ("", f"error: {reason}\n"))


def test_qz7_debug_prints_the_traceback_before_the_line(engine, work, capsys, monkeypatch):
    monkeypatch.setenv("QZ7_DEBUG", "1")
    engine("raise KeyError('wm_low')")
    with pytest.raises(SystemExit) as e:
        qz7.main(["vundle"])
    lines = capsys.readouterr().err.splitlines()
    assert e.value.code == 1 and lines[0] == "Traceback (most recent call last):"
    assert lines[-2:] == ["KeyError: 'wm_low'", "error: missing entry 'wm_low'"]
    # An error raised in the system's own code: its class and message, then the line.
    with pytest.raises(SystemExit) as e:
        qz7.main(["query", str(work / "no_meta.qz7")])
    lines = capsys.readouterr().err.splitlines()
    assert e.value.code == 2 and lines[-2:] == ["qz7.QZ7Error: damaged archive: no stream 'meta'", NO_META]
