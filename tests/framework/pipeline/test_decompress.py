"""decompress: every container shape, the digest check before anything is written."""
import hashlib
import lzma
import os
import stat
import sys
import threading
import types

import pytest

import qz7

DATA = b"".join(b"line %d\n" % i for i in range(500))
TRAILER = hashlib.sha256(DATA).digest() + qz7.INTEG_MAGIC


def raw_container(payload=lzma.compress(DATA, preset=0), backend=b"\x00"):
    return b"QZ7\x02\xff" + backend + payload


@pytest.fixture
def run(tmp_path):
    def decompress(blob: bytes, out_name="out.log"):
        src = tmp_path / "in.qz7"
        src.write_bytes(blob)
        qz7.decompress(str(src), str(tmp_path / out_name))
        return tmp_path / out_name

    return decompress


def test_raw_container_with_trailer(run, capsys):
    out = run(raw_container() + TRAILER)
    assert out.read_bytes() == DATA
    assert capsys.readouterr().out.splitlines() == [
        f"[raw] decompressed -> {out} ({len(DATA):,} bytes)",
        "  integrity: SHA-256 verified (decode == original)",
    ]


def test_plain_container_through_its_codec(run, line_codec, capsys):
    body = qz7.pack({"meta": b"500", "body": DATA}, 0)[0]
    out = run(b"QZ7\x02\x03" + body + TRAILER)
    assert out.read_bytes() == DATA
    assert capsys.readouterr().out.splitlines()[0] == f"[log] decompressed -> {out} ({len(DATA):,} bytes)"


def test_container_without_trailer_is_accepted_unverified(run, capsys):
    # The xz payload proves itself whole (a cut one fails); a stored one cannot.
    out = run(raw_container())
    assert out.read_bytes() == DATA
    assert capsys.readouterr().out.splitlines()[1] == "  (no integrity hash in file)"


def test_a_stored_payload_is_taken_only_with_its_trailer(run, tmp_path):
    assert run(raw_container(DATA, b"\x02") + TRAILER).read_bytes() == DATA
    (tmp_path / "out.log").write_bytes(b"earlier")
    for cut in (DATA, DATA[:100], b""):
        with pytest.raises(qz7.QZ7Error) as e:
            run(raw_container(cut, b"\x02"))
        assert str(e.value) == "stored payload without an integrity trailer cannot be verified"
    assert (tmp_path / "out.log").read_bytes() == b"earlier" and sorted(os.listdir(tmp_path)) == ["in.qz7", "out.log"]


def log_container(tmp_path, compressed=0):
    """The log codec's container of DATA without a trailer: its first `compressed` streams
    xz, every other one stored."""
    (tmp_path / "src.log").write_bytes(DATA)
    streams = qz7.make_codec("log").encode(str(tmp_path / "src.log"))[0]
    stored = list(streams)[compressed:]
    return qz7.MAGIC + bytes([qz7.CODEC_ID["log"]]) + qz7.pack(streams, preset=0, stored=stored)[0]


def changed_payload(blob):
    """blob with one byte of its last stream's payload changed."""
    out = bytearray(blob)
    out[-5] ^= 0x01
    return bytes(out)


@pytest.mark.parametrize("damage", ["no_trailer", "changed_payload", "damaged_trailer_magic"])
def test_a_plain_container_of_stored_streams_is_taken_only_with_its_trailer(run, tmp_path, damage):
    core = log_container(tmp_path)
    assert run(core + TRAILER).read_bytes() == DATA
    unverifiable = "stored streams without an integrity trailer cannot be verified"
    # A trailer whose magic is damaged is read as bytes after the directory.
    bad, reason = {"no_trailer": (core, unverifiable),
                   "changed_payload": (changed_payload(core), unverifiable),
                   "damaged_trailer_magic": (changed_payload(core) + TRAILER[:-1] + b"\x00",
                                             "damaged archive: the stream directory does not match its checksum"),
                   }[damage]
    (tmp_path / "out.log").write_bytes(b"earlier")
    with pytest.raises(qz7.QZ7Error) as e:
        run(bad)
    assert str(e.value) == reason
    assert (tmp_path / "out.log").read_bytes() == b"earlier"


def changed_digit(core, stream):
    """core with one digit of a stored stream's payload changed into another digit."""
    start = core.index(stream)
    at = next(i for i in range(start + len(stream) // 2, start + len(stream)) if core[i] in b"123456789")
    out = bytearray(core)
    out[at] ^= 0x01
    return bytes(out)


@pytest.mark.parametrize("compressed", [1, 2, 3, 4])
def test_a_stored_stream_behind_compressed_ones_is_taken_only_with_its_trailer(run, tmp_path, compressed):
    # The stored "vars" stream (the fifth) decodes, changed, to other lines: only the
    # trailer can tell.
    core = log_container(tmp_path, compressed)
    assert run(core + TRAILER).read_bytes() == DATA
    (tmp_path / "src.log").write_bytes(DATA)
    vars_stream = qz7.make_codec("log").encode(str(tmp_path / "src.log"))[0]["vars"]
    for bad in (core, changed_digit(core, vars_stream)):
        with pytest.raises(qz7.QZ7Error) as e:
            run(bad)
        assert str(e.value) == "stored streams without an integrity trailer cannot be verified"


def test_a_plain_container_of_compressed_streams_is_accepted_without_a_trailer(run, tmp_path, capsys):
    core = log_container(tmp_path, compressed=6)
    assert run(core).read_bytes() == DATA
    assert capsys.readouterr().out.splitlines()[-1] == "  (no integrity hash in file)"


def test_digest_mismatch_keeps_an_existing_output(run, tmp_path, capsys):
    (tmp_path / "out.log").write_bytes(b"a good earlier restore")
    bad = raw_container() + bytes(32) + qz7.INTEG_MAGIC
    with pytest.raises(qz7.QZ7Error) as e:
        run(bad)
    assert str(e.value) == ("INTEGRITY CHECK FAILED -- decoded bytes do not match the embedded SHA-256 "
                            "(corrupt file or tampered output); output discarded")
    assert capsys.readouterr().out.startswith("[raw] decompressed -> ")
    assert (tmp_path / "out.log").read_bytes() == b"a good earlier restore"
    with pytest.raises(qz7.QZ7Error):
        run(bad, "fresh.log")
    assert not (tmp_path / "fresh.log").exists()


CASES = [
    ("empty", b"", "not a QZ-7 file (only 0 bytes)"),
    ("trailer_of_a_4_byte_core", b"QZ7\x02" + bytes(32) + qz7.INTEG_MAGIC, "not a QZ-7 file (only 4 bytes)"),
    ("bad_magic", b"PK\x03\x04\x14\x00\x00", "not a QZ-7 file (bad magic b'PK\\x03\\x04')"),
    ("bad_magic_with_quote", b"ab'c\x00\x00", "not a QZ-7 file (bad magic b\"ab'c\")"),
    ("raw_core_of_5_bytes", b"QZ7\x02\xff", "truncated raw container"),
    ("raw_empty_payload", b"QZ7\x02\xff\x00", "corrupt backend stream (EOFError)"),
    ("raw_cut_short", raw_container()[:-9], "corrupt backend stream (EOFError)"),
    ("unknown_codec_id", b"QZ7\x02\x0d\x00", "unknown codec id 13"),
    ("stream_magic_before_any_codec_id_test", b"QZ7\x03\x0c\x05" + TRAILER, "unknown codec id 12"),
    ("stream_without_trailer", b"QZ7\x03\x03\x05", "truncated stream container: no integrity trailer"),
    ("stream_trailer_of_a_4_byte_core", b"QZ7\x03" + TRAILER, "not a QZ-7 file (only 4 bytes)"),
    ("directory_out_of_range", b"QZ7\x02\x03\x01\x01a\x02\x09", "stream body out of range"),
]


@pytest.mark.parametrize("name,blob,message", CASES, ids=[c[0] for c in CASES])
def test_malformed_containers(run, tmp_path, name, blob, message):
    with pytest.raises(qz7.QZ7Error) as e:
        run(blob)
    assert str(e.value) == message
    assert not (tmp_path / "out.log").exists()


def test_bundle_is_extracted_by_its_module(run, tmp_path, monkeypatch, capsys):
    calls = []

    def extract(path, outdir):
        calls.append((path, outdir))
        return ["entry"] * 1234

    monkeypatch.setitem(sys.modules, "qz7_bundle", types.SimpleNamespace(extract=extract))
    run(b"QZ7\x02\x0c\x00" + TRAILER, "dest")
    assert calls == [(str(tmp_path / "in.qz7"), str(tmp_path / "dest"))]
    assert capsys.readouterr().out == f"[bundle] extracted 1,234 entries -> {tmp_path / 'dest'}\n"


def test_output_over_its_own_input_is_refused(tmp_path):
    src = tmp_path / "in.qz7"
    src.write_bytes(raw_container() + TRAILER)
    with pytest.raises(qz7.QZ7Error, match="over its own input"):
        qz7.decompress(str(src), str(src))
    assert src.read_bytes() == raw_container() + TRAILER


def test_output_into_a_pipe_is_written_through_it(tmp_path):
    src, fifo = tmp_path / "in.qz7", tmp_path / "out.log"
    src.write_bytes(raw_container() + TRAILER)
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(fifo.read_bytes()), daemon=True)
    reader.start()
    qz7.decompress(str(src), str(fifo))
    reader.join(10)
    assert got == [DATA] and stat.S_ISFIFO(os.stat(fifo).st_mode)
    assert sorted(os.listdir(tmp_path)) == ["in.qz7", "out.log"]


def test_verify_integrity_removes_the_output_on_a_mismatch(tmp_path, capsys):
    out = tmp_path / "o"
    out.write_bytes(DATA)
    qz7._verify_integrity(DATA, hashlib.sha256(DATA).digest(), str(out))
    qz7._verify_integrity(DATA, None, str(out))
    with pytest.raises(qz7.QZ7Error, match="INTEGRITY CHECK FAILED"):
        qz7._verify_integrity(DATA, bytes(32), str(out))
    assert not out.exists()
    assert capsys.readouterr().out.splitlines() == ["  integrity: SHA-256 verified (decode == original)",
                                                    "  (no integrity hash in file)"]
