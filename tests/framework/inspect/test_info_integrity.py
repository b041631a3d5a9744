"""info and integrity: reports from the head, tail and directory of a file, statuses 0/1/2."""
import base64
import hashlib
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

import qz7

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "container"))
from directory_record import record  # noqa: E402

LOG = b"".join(b"2024-05-01 10:00:%02d worker-%d done job %d\n" % (i % 60, i % 4, i) for i in range(300))
RANDOM = hashlib.sha256(b"seed").digest() * 64  # incompressible: compress writes a RAW container


def trailer(original):
    return hashlib.sha256(original).digest() + qz7.INTEG_MAGIC


@pytest.fixture
def make(tmp_path):
    def write(name, data):
        p = tmp_path / name
        p.write_bytes(data)
        return str(p)

    return write


@pytest.fixture
def raw_container(tmp_path):
    src, out = tmp_path / "r.bin", tmp_path / "r.qz7"
    src.write_bytes(RANDOM)
    qz7.compress("log", str(src), str(out), preset=0, quiet=True)
    assert out.read_bytes()[4] == 255
    return str(out)


@pytest.fixture
def framed_container(tmp_path):
    src, out = tmp_path / "s.log", tmp_path / "s.qz7"
    src.write_bytes(LOG)
    qz7.compress_stream("log", str(src), str(out), preset=0, chunk_lines=100)
    return str(out)


@pytest.fixture
def temp_folder(tmp_path, monkeypatch):
    """The default temporary folder of the command, to see what it leaves behind."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


def bundle_bytes():
    return qz7.MAGIC + bytes([12]) + qz7.pack({"a.txt": b"hello\n"}, preset=0)[0]


@pytest.mark.parametrize("data", [b"", b"QZ", b"plain text\n", b"QZ7\x04" + b"x" * 40, b"\0" * 4 + trailer(b"x"),
                                  trailer(b"")], ids=["empty", "short", "text", "other-magic", "bad-core",
                                                      "trailer-only"])
def test_info_refuses_what_is_not_a_container(make, capsys, data):
    path = make("f.bin", data)
    with pytest.raises(SystemExit) as e:
        qz7._cli_info(path)
    assert e.value.code == 2
    assert capsys.readouterr() == ("", f"error: not a QZ-7 file: {path}\n")


def report(path, size, fmt, codec, integrity, queryable="no (decompress to reconstruct the original)"):
    return (f"file        : {path}  ({size:,} bytes)\nformat      : {fmt}\ncodec       : {codec}\n"
            f"integrity   : {integrity}\nqueryable   : {queryable}\n")


def test_info_reports_each_container_kind(make, raw_container, framed_container, capsys):
    cases = [
        (make("m.qz7", qz7.MAGIC), "container", "id-1 (-1)", "none"),
        (raw_container, "container", "id255 (255)", "SHA-256 trailer present"),
        (make("b.qz7", bundle_bytes()), "container", "id12 (12)", "none"),
        (framed_container, "framed/streaming", "log (3)", "SHA-256 trailer present"),
        (make("q2.qz7", qz7.MAGIC + bytes([11]) + b"\0"), "container", "qjson2 (11)", "none"),
        (make("j.qz7", qz7.MAGIC + bytes([1]) + b"\0" + trailer(b"")), "container", "json (1)",
         "SHA-256 trailer present"),
    ]
    for path, fmt, codec, integrity in cases:
        qz7._cli_info(path)
        assert capsys.readouterr() == (report(path, os.path.getsize(path), fmt, codec, integrity), "")


def test_info_on_a_missing_file_raises_the_file_error(tmp_path, capsys):
    with pytest.raises(FileNotFoundError) as e:
        qz7._cli_info(str(tmp_path / "nope.qz7"))
    assert e.value.filename == str(tmp_path / "nope.qz7")
    assert capsys.readouterr() == ("", "")


# -- queryable containers (codecs 7 and 8) ---------------------------------------------


@pytest.fixture
def queryable(tmp_path):
    """queryable(kind, data, **codec options) -> the codec's stream set of data."""
    import codec_qcolumnar
    import codec_qjson

    def encode(kind, data, **kw):
        src = tmp_path / "src"
        src.write_bytes(data)
        codec = codec_qcolumnar.QueryableColumnar if kind == "qcolumnar" else codec_qjson.QueryableJSON
        return codec(**kw).encode(str(src))[0]

    return encode


def container(streams, codec_id, cut=0):
    """The container compress writes of streams (its directory's checksum record
    included), `cut` bytes of its core cut off its end."""
    body = qz7.MAGIC + bytes([codec_id]) + qz7.pack(streams, preset=0, stored=("blocks",))[0]
    body += record(body)
    return (body[:-cut] if cut else body) + trailer(b"whatever")


NDJSON = b"".join(b'{"id": %d, "name": "n%d", "score": %d.5}\n' % (i, i, i) for i in range(12))


def schema_lines(out):
    return out.split("\n")[4:-1]


def test_info_prints_the_schema_of_a_queryable_container(make, capsys, queryable):
    big = b"x,y,z\n" + b"".join(b"%d,%d.5,t\n" % (i, i % 10) for i in range(1234566))
    path = make("q.qz7", container(queryable("qcolumnar", big, block_backend="zstd"), 7))
    qz7._cli_info(path)
    assert schema_lines(capsys.readouterr().out) == [
        "queryable   : yes (qcolumnar)",
        "rows        : 1,234,566  (structured 1,234,566)",  # data rows: the header line apart
        "columns     : 3   row-groups: 76 (size 16384)",
        "coltypes    : c0:int, c1:dec, c2:text",  # the header row takes no part in the types
    ]
    path = make("j.qz7", container(queryable("qjson", NDJSON + b"[1]\n", row_group=5), 8))
    qz7._cli_info(path)
    # A record that is no row of the table makes every query refuse the archive.
    assert schema_lines(capsys.readouterr().out) == [
        "queryable   : no (1 record stored verbatim could not be read as rows of the table; decompress to "
        "reconstruct the original)",
        "rows        : 13  (structured 12)",
        "columns     : 3   row-groups: 3 (size 5)",
        "coltypes    : c0:int, c1:text, c2:dec",
    ]


def test_the_schema_is_the_in_memory_readers(make, queryable):
    import qz7reader

    for data in [container(queryable("qcolumnar", b"1,a\n2,b\n"), 7), container(queryable("qjson", NDJSON), 8)]:
        path = make("q.qz7", data)
        assert qz7reader._schema_of_file(path) == qz7reader.QZ7Reader(path).schema


def schema_failures():
    import codec_qcolumnar
    import codec_qjson

    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "src")
        with open(src, "wb") as f:
            f.write(b"1,2.5,a\n2,3.5,b\n")
        table = codec_qcolumnar.QueryableColumnar().encode(src)[0]
        with open(src, "wb") as f:
            f.write(NDJSON)
        doc = codec_qjson.QueryableJSON().encode(src)[0]
    without = lambda streams, name: {k: v for k, v in streams.items() if k != name}  # noqa: E731
    return [
        (container(table, 7, cut=40), "damaged archive: the stream directory does not match its checksum"),
        (container(without(table, "meta"), 7), "damaged archive: no stream 'meta'"),
        (container(table | {"index": b""}, 7), "damaged archive: qcolumnar index: block grid exceeds index size"),
        (container(without(table, "blocks"), 7), "damaged archive: no stream 'blocks'"),
        # An archive written before paths were recorded takes its names from "paths".
        (container(doc | {"meta": doc["meta"][:doc["meta"].index(b"paths")], "paths": b"\x02\x05ab"}, 8),
         "damaged archive: truncated varint"),
    ]


@pytest.mark.parametrize("data,reason", schema_failures(),
                         ids=["cut-directory", "no-meta", "bad-index", "no-blocks", "bad-paths"])
def test_an_archive_info_cannot_read_fails_with_its_reason(make, capsys, data, reason):
    path = make("q.qz7", data)
    with pytest.raises(SystemExit) as e:
        qz7._cli_info(path)
    assert e.value.code == 2
    out, err = capsys.readouterr()
    assert schema_lines(out) == ["queryable   : yes, but unreadable"]
    assert err == f"error: {reason}\n"


def test_a_framed_container_of_a_queryable_codec_is_not_queryable(make, capsys):
    path = make("q.qz7", qz7.MAGIC_STREAM + bytes([7, 1, 0]))
    qz7._cli_info(path)
    assert schema_lines(capsys.readouterr().out) == ["queryable   : no (decompress to reconstruct the original)"]


def test_a_reader_module_that_cannot_load_is_a_failure_of_info(make, capsys, monkeypatch, queryable):
    path = make("q.qz7", container(queryable("qcolumnar", b"1\n"), 7))
    monkeypatch.setitem(sys.modules, "qz7reader", None)
    with pytest.raises(SystemExit) as e:
        qz7._cli_info(path)
    assert e.value.code == 2
    out, err = capsys.readouterr()
    assert schema_lines(out) == ["queryable   : yes, but unreadable"]
    assert err == "error: import of qz7reader halted; None in sys.modules\n"


def test_a_domain_missing_from_the_codec_table_is_not_queryable(make, capsys, monkeypatch, queryable):
    monkeypatch.setattr(qz7, "CODEC_ID", {k: v for k, v in qz7.CODEC_ID.items() if k != "qcolumnar"})
    path = make("q.qz7", container(queryable("qcolumnar", b"1\n"), 7))
    qz7._cli_info(path)
    out = capsys.readouterr().out
    assert "codec       : id7 (7)\n" in out and out.endswith("queryable   : no (decompress to reconstruct the original)\n")


# -- integrity ---------------------------------------------------------------------------


@pytest.mark.parametrize("data", [b"", b"plain text\n", bundle_bytes()], ids=["empty", "text", "bundle"])
def test_integrity_without_a_trailer_exits_1(make, capsys, temp_folder, data):
    path = make("f.qz7", data)
    with pytest.raises(SystemExit) as e:
        qz7._cli_integrity(path)
    assert e.value.code == 1
    reason = ("empty file, nothing to verify" if not data else
              "no integrity trailer, so nothing to verify against (cut short, or not a QZ-7 file)")
    assert capsys.readouterr() == (f"{path}: no integrity trailer (cannot verify)\n", f"error: {reason}: {path}\n")
    assert list(temp_folder.iterdir()) == []


def test_integrity_ok_for_raw_framed_and_plain_containers(tmp_path, raw_container, framed_container, capsys,
                                                         temp_folder):
    src, plain = tmp_path / "p.log", tmp_path / "p.qz7"
    src.write_bytes(LOG)
    qz7.compress("log", str(src), str(plain), preset=0, quiet=True)
    for path, original in [(raw_container, RANDOM), (framed_container, LOG), (str(plain), LOG)]:
        qz7._cli_integrity(path)
        out = capsys.readouterr().out.splitlines()
        assert out[1] == "  integrity: SHA-256 verified (decode == original)"
        assert out[2] == f"{path}: integrity OK  (sha256 {hashlib.sha256(original).hexdigest()[:16]}\u2026, byte-for-byte)"
    assert list(temp_folder.iterdir()) == []


def damage(path, offset):
    data = bytearray(open(path, "rb").read())
    data[offset] ^= 0x01
    open(path, "wb").write(data)


@pytest.mark.parametrize("where,report,reason", [
    (-10, "INTEGRITY MISMATCH \u2014 reconstructed bytes do not match the recorded digest",
     "the rebuilt file does not match the recorded digest"),
    (8, "INTEGRITY FAIL \u2014 damaged archive: corrupt backend stream (the xz data is damaged)",
     "damaged archive: corrupt backend stream (the xz data is damaged)"),
    (6, "INTEGRITY FAIL \u2014 damaged archive: corrupt backend stream (the xz data is damaged)",
     "damaged archive: corrupt backend stream (the xz data is damaged)"),
], ids=["digest", "payload", "xz-header"])
def test_integrity_of_a_damaged_container_fails_with_2(raw_container, capsys, temp_folder, where, report, reason):
    damage(raw_container, where)
    with pytest.raises(SystemExit) as e:
        qz7._cli_integrity(raw_container)
    assert e.value.code == 2
    out, err = capsys.readouterr()
    assert out.endswith(f"{raw_container}: {report}\n")
    assert err == f"error: {reason}: {raw_container}\n"
    if where == -10:
        assert out.startswith("[raw] decompressed -> ")
    assert list(temp_folder.iterdir()) == []


def test_a_trailer_alone_fails_with_the_container_error(make, capsys, temp_folder):
    path = make("t.qz7", trailer(b""))
    with pytest.raises(SystemExit) as e:
        qz7._cli_integrity(path)
    assert e.value.code == 2
    assert capsys.readouterr() == (f"{path}: INTEGRITY FAIL \u2014 not a QZ-7 file (only 0 bytes)\n",
                                   f"error: not a QZ-7 file (only 0 bytes): {path}\n")


@pytest.mark.parametrize("behaviour,outcome", [
    ("other-bytes", ("INTEGRITY MISMATCH \u2014 reconstructed bytes do not match the recorded digest",
                     "the rebuilt file does not match the recorded digest")),
    (KeyError("stream"), ("INTEGRITY FAIL \u2014 damaged archive: no stream 'stream'",
                          "damaged archive: no stream 'stream'")),
    (FileNotFoundError(2, "gone"), ("INTEGRITY FAIL \u2014 gone", "gone")),
    (RuntimeError("boom"), "raise"),
])
def test_integrity_verdicts_for_what_decompress_does(raw_container, capsys, temp_folder, monkeypatch, behaviour,
                                                    outcome):
    seen = []

    def decompress(input_path, output_path):
        seen.append(output_path)
        # a file of the run, in a folder of its own in the temporary folder
        assert os.path.dirname(os.path.dirname(output_path)) == str(temp_folder)
        if isinstance(behaviour, Exception):
            raise behaviour
        open(output_path, "wb").write(b"not the original")

    monkeypatch.setattr(qz7, "decompress", decompress)
    if outcome == "raise":
        with pytest.raises(RuntimeError):
            qz7._cli_integrity(raw_container)
    else:
        with pytest.raises(SystemExit) as e:
            qz7._cli_integrity(raw_container)
        assert e.value.code == 2
        assert capsys.readouterr() == (f"{raw_container}: {outcome[0]}\n", f"error: {outcome[1]}: {raw_container}\n")
    assert seen and not os.path.exists(seen[0])


@pytest.mark.parametrize("command", ["info", "integrity"])
def test_missing_input_reaches_the_caller(tmp_path, command):
    with pytest.raises(FileNotFoundError):
        getattr(qz7, "_cli_" + command)(str(tmp_path / "nope"))


def test_command_line_statuses(modules, tmp_path, raw_container):
    text = tmp_path / "t.txt"
    text.write_bytes(b"hello\n")
    broken = tmp_path / "broken.qz7"
    broken.write_bytes(open(raw_container, "rb").read())
    damage(str(broken), 8)

    def run(*args):
        return subprocess.run([sys.executable, str(modules / "qz7"), *args], capture_output=True, text=True,
                              cwd=tmp_path).returncode

    assert [run("info", raw_container), run("info", str(text)), run("integrity", raw_container),
            run("integrity", str(text)), run("integrity", str(broken))] == [0, 2, 0, 1, 2]


# -- parts without a checksum -------------------------------------------------------------

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "readers"))
from old_archives import OLD_ARCHIVES, OLD_TABLE  # noqa: E402  (tests/readers)

UNCHECKED = ": damage there can change answers unnoticed; rewrite the archive to add them (qz7 decompress, then " \
            "qz7 compress)"


def archive_of_now(tmp_path, **options):
    (tmp_path / "t.csv").write_bytes(OLD_TABLE)
    qz7.compress("qcolumnar", str(tmp_path / "t.csv"), str(tmp_path / "now.qz7"), preset=0, quiet=True,
                 keep_queryable=True, row_group=40, **options)
    return (tmp_path / "now.qz7").read_bytes()


def all_stored(data):
    """The archive with every stream stored (as the stored backend writes them), its
    directory's checksum record made anew."""
    streams = qz7.unpack(data[:-qz7.INTEG_LEN - 12], 5)
    core = data[:5] + qz7.pack(streams, preset=0, backend=qz7.B_STORED, stored=tuple(streams))[0]
    return core + record(core) + data[-qz7.INTEG_LEN:]


def without_record(data):
    """The archive as written before directories carried their checksum record."""
    return data[:-qz7.INTEG_LEN - 12] + data[-qz7.INTEG_LEN:]


UNCHECKED_ARCHIVES = {
    "blocks_written_before_their_checksum": (lambda t: base64.b64decode(OLD_ARCHIVES["best_of_both.qz7"]),
                                             "the stream directory and 9 of 9 column blocks"),
    "zstd_profile_written_before_checksums": (lambda t: base64.b64decode(OLD_ARCHIVES["zstd_profile.qz7"]),
                                              "the stream directory and 9 of 9 column blocks and the streams meta, "
                                              "row_modes, verbatim, index"),
    "directory_written_before_its_checksum": (lambda t: without_record(archive_of_now(t)), "the stream directory"),
    "stored_streams": (lambda t: all_stored(archive_of_now(t)), "the streams meta, row_modes, verbatim, index"),
    "zstd_profile_written_now": (lambda t: archive_of_now(t, backend=qz7.B_ZSTD, block_backend="zstd"), None),
    "written_now": (lambda t: archive_of_now(t), None),
}


@pytest.mark.parametrize("made,unchecked", UNCHECKED_ARCHIVES.values(), ids=UNCHECKED_ARCHIVES.keys())
def test_info_and_integrity_name_the_parts_without_a_checksum(make, capsys, tmp_path, made, unchecked):
    path = make("a.qz7", made(tmp_path))
    qz7._cli_info(path)
    info = capsys.readouterr().out.splitlines()
    qz7._cli_integrity(path)
    integrity = capsys.readouterr().out.splitlines()
    if unchecked is None:
        assert info[-1].startswith("coltypes    : ") and integrity[-1].startswith(f"{path}: integrity OK  ")
    else:
        assert info[-1] == f"checksums   : none on {unchecked}{UNCHECKED}"
        assert integrity[-2].startswith(f"{path}: integrity OK  ")
        assert integrity[-1] == f"{path}: no checksum on {unchecked}{UNCHECKED}"
