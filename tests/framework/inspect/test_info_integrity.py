"""info and integrity: reports from the head, tail and directory of a file, statuses 0/1/2."""
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import types

import pytest

import qz7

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
    assert capsys.readouterr() == ("", f"{path}: not an QZ-7 file\n")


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


def queryable_bytes(codec_id, meta=None, index=b"ok", blocks=b"B" * 1000, extra=None, cut=0):
    streams = {}
    if meta is not None:
        streams["meta"] = json.dumps(meta).encode()
    streams["row_modes"] = b""
    if index is not None:
        streams["index"] = index
    if blocks is not None:
        streams["blocks"] = blocks
    streams.update(extra or {})
    body = qz7.MAGIC + bytes([codec_id]) + qz7.pack(streams, preset=0, stored=("blocks",))[0]
    return (body[:-cut] if cut else body) + trailer(b"whatever")


META = {"nlines": 1234567, "trailing": True, "delim": ",", "ncols": 3, "rg": 8192, "n_struct": 1234560, "nrg": 151,
        "coltypes": [1, 0, 2]}


def test_info_without_the_reader_module_reports_a_schema_failure(make, capsys):
    path = make("q.qz7", queryable_bytes(7, META))
    qz7._cli_info(path)
    out = capsys.readouterr().out
    assert out == report(path, os.path.getsize(path), "container", "qcolumnar (7)", "SHA-256 trailer present",
                         "yes, but schema read failed (ModuleNotFoundError: No module named 'qz7reader')")


@pytest.fixture
def queryable_modules(monkeypatch):
    """Stand-ins for the reader and queryable codec modules while they are not built:
    the footer parsers read a JSON meta stream and accept the index b"ok"."""
    reader = types.ModuleType("qz7reader")

    class NotQueryable(Exception):
        pass

    reader.NotQueryable = NotQueryable

    class QueryableColumnar:
        def _parse_meta(self, meta):
            return json.loads(meta)

        def _parse_index(self, index, m):
            if index != b"ok":
                raise ValueError("qcolumnar index: block grid exceeds index size")
            return []

    class QueryableJSON(QueryableColumnar):
        def field_names(self, streams):
            return json.loads(streams["paths"])

    qcol = types.ModuleType("codec_qcolumnar")
    qcol.QueryableColumnar, qcol.T_TEXT, qcol.T_INT, qcol.T_DEC = QueryableColumnar, 0, 1, 2
    qjson = types.ModuleType("codec_qjson")
    qjson.QueryableJSON = QueryableJSON
    for m in (reader, qcol, qjson):
        monkeypatch.setitem(sys.modules, m.__name__, m)
    return reader


def schema_lines(out):
    return out.split("\n")[4:-1]


def test_info_prints_the_schema_of_a_queryable_container(make, capsys, queryable_modules):
    path = make("q.qz7", queryable_bytes(7, META))
    qz7._cli_info(path)
    assert schema_lines(capsys.readouterr().out) == [
        "queryable   : yes (qcolumnar)",
        "rows        : 1,234,567  (structured 1,234,560)",
        "columns     : 3   row-groups: 151 (size 8192)",
        "coltypes    : c0:int, c1:text, c2:dec",
    ]
    meta = {k: v for k, v in META.items() if k != "delim"} | {"coltypes": [], "nlines": 12, "n_struct": 12}
    path = make("j.qz7", queryable_bytes(8, meta, extra={"paths": b'["a", "b"]'}))
    qz7._cli_info(path)
    assert schema_lines(capsys.readouterr().out) == [
        "queryable   : yes (qjson)",
        "rows        : 12  (structured 12)",
        "columns     : 3   row-groups: 151 (size 8192)",
        "coltypes    : ",
    ]


@pytest.mark.parametrize("data,failure", [
    (queryable_bytes(7, META, cut=100), "QZ7Error: stream body out of range"),
    (queryable_bytes(7, None), "KeyError: 'meta'"),
    (queryable_bytes(7, META, index=b"bad"), "ValueError: qcolumnar index: block grid exceeds index size"),
    (queryable_bytes(7, META, blocks=None), "KeyError: 'blocks'"),
    (queryable_bytes(8, META), "KeyError: 'paths'"),
    (qz7.MAGIC_STREAM + bytes([7, 1, 0]), "NotQueryable: {path!r} is not a queryable QZ-7 file; re-compress with "
                                          "`qz7 compress qcolumnar ...` (CSV) or `qz7 compress qjson ...` (NDJSON)"),
], ids=["cut-directory", "no-meta", "bad-index", "no-blocks", "no-paths", "framed"])
def test_a_schema_failure_is_one_line_and_status_0(make, capsys, queryable_modules, data, failure):
    path = make("q.qz7", data)
    qz7._cli_info(path)
    assert schema_lines(capsys.readouterr().out) == [
        "queryable   : yes, but schema read failed (" + failure.format(path=path) + ")"]


def test_a_domain_missing_from_the_codec_table_is_not_queryable(make, capsys, monkeypatch, queryable_modules):
    monkeypatch.setattr(qz7, "CODEC_ID", {k: v for k, v in qz7.CODEC_ID.items() if k != "qcolumnar"})
    path = make("q.qz7", queryable_bytes(7, META))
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
    assert capsys.readouterr() == (f"{path}: no integrity trailer (cannot verify)\n", "")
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


@pytest.mark.parametrize("where", [-10, 8, 6], ids=["digest", "payload", "xz-header"])
def test_integrity_of_a_damaged_container_fails_with_2(raw_container, capsys, temp_folder, where):
    damage(raw_container, where)
    with pytest.raises(SystemExit) as e:
        qz7._cli_integrity(raw_container)
    assert e.value.code == 2
    out, err = capsys.readouterr()
    assert err == f"{raw_container}: INTEGRITY FAIL \u2014 file is corrupt or not decodable (QZ7Error)\n"
    if where == -10:
        assert out.startswith("[raw] decompressed -> ")
    assert list(temp_folder.iterdir()) == []


def test_a_trailer_alone_fails_with_the_container_error(make, capsys, temp_folder):
    path = make("t.qz7", trailer(b""))
    with pytest.raises(SystemExit) as e:
        qz7._cli_integrity(path)
    assert e.value.code == 2
    assert capsys.readouterr().err.endswith("(QZ7Error)\n")


@pytest.mark.parametrize("behaviour,outcome", [
    ("other-bytes", "mismatch"),
    (KeyError("stream"), "fail:KeyError"),
    (FileNotFoundError(2, "gone"), "fail:FileNotFoundError"),
    (RuntimeError("boom"), "raise"),
])
def test_integrity_verdicts_for_what_decompress_does(raw_container, capsys, temp_folder, monkeypatch, behaviour,
                                                    outcome):
    seen = []

    def decompress(input_path, output_path):
        seen.append(output_path)
        assert os.path.dirname(output_path) == str(temp_folder)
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
        err = capsys.readouterr().err
        if outcome == "mismatch":
            assert err == (f"{raw_container}: INTEGRITY MISMATCH \u2014 reconstructed bytes do not match the "
                           f"recorded digest\n")
        else:
            assert err == f"{raw_container}: INTEGRITY FAIL \u2014 file is corrupt or not decodable ({outcome[5:]})\n"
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
