"""compress and compress_stream with work beside the caller's thread: the same bytes as
one thread (QZ7_THREADS=1) and as the containers built here step by step, the same
errors, and no thread left behind."""
import bz2
import hashlib
import lzma
import os
import random
import sys
from pathlib import Path

import pytest

import fake_codecs
import qz7

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "container"))
from directory_record import record  # noqa: E402
from fitted_xz import xz_compress

CORPUS_FILES = [
    ("csv/airports.csv", "columnar"), ("csv/sp500-2000.csv", "columnar"), ("csv/zipcodes.csv", "qcolumnar"),
    ("json/earthquakes.ndjson", "json"), ("json/citm_catalog.json", "jsondoc"), ("logs/Apache_2k.log", "log"),
    ("logs/HDFS_2k.log", "log"), ("logs/OpenSSH_2k.log", "ssh"), ("vcf/1KG_phase3_subset_chr22.vcf", "vcf"),
    ("osm/liechtenstein-2013-08-03-public.osm.bz2", "osm"),
]


def threads(monkeypatch, n):
    if n is None:
        monkeypatch.delenv("QZ7_THREADS", raising=False)
    else:
        monkeypatch.setenv("QZ7_THREADS", str(n))


def live_threads():
    """The ids of this process's threads. Threads other tests left may end at any time, so
    a test checks that no id appeared, not that the count stayed."""
    return set(os.listdir("/proc/self/task"))


def expected_container(domain, src, preset, backend, max_lines=None, keep_queryable=False, **options):
    """The container compress writes, built here from the codec, pack and lzma."""
    codec = qz7.make_codec(domain, **options)
    streams, _, original = codec.encode(src, max_lines=max_lines)
    body, _ = qz7.pack(streams, preset, backend, getattr(codec, "stored_streams", ()))
    structured = qz7.MAGIC + bytes([qz7.CODEC_ID[domain]]) + body
    structured += record(structured)
    payload = xz_compress(original, preset=preset) if backend == qz7.B_XZ else qz7._backend_compress(
        original, backend, preset)
    raw = qz7.MAGIC + bytes([255, backend]) + payload
    keep = keep_queryable and domain in ("qcolumnar", "qjson", "qjson2")
    out = raw if len(raw) < len(structured) and not keep else structured
    return out + hashlib.sha256(original).digest() + qz7.INTEG_MAGIC


def plain(corpus, tmp_path, name):
    path = corpus / name
    if name.endswith(".bz2"):
        out = tmp_path / path.stem
        out.write_bytes(bz2.decompress(path.read_bytes()))
        return str(out)
    return str(path)


@pytest.mark.parametrize("name,domain", CORPUS_FILES, ids=[f[0] for f in CORPUS_FILES])
def test_corpus_containers_are_the_serial_ones(corpus, tmp_path, monkeypatch, name, domain):
    src = plain(corpus, tmp_path, name)
    want = expected_container(domain, src, 0, qz7.B_XZ)
    for n in (1, None):
        threads(monkeypatch, n)
        out = tmp_path / f"{n}.qz7"
        assert qz7.compress(domain, src, str(out), 0, quiet=True) == len(want)
        assert out.read_bytes() == want, f"QZ7_THREADS={n}"


VARIED = b"".join(b"row %d value %d\n" % (i, i * i % 9973) for i in range(40000))


class HalfCodec(fake_codecs.LineCodec):
    """Represents only the first half of the file: RAW must be made of those bytes."""

    def encode(self, input_path, max_lines=None):
        data = open(input_path, "rb").read()
        half = data[:len(data) // 2]
        return {"meta": b"", "body": half}, {}, half


@pytest.mark.parametrize("codec,preset,backend,max_lines,keep", [
    (fake_codecs.LineCodec, 6, qz7.B_XZ, None, False),
    (fake_codecs.LineCodec, 0, qz7.B_XZ, 7, False),         # RAW of the first lines only
    (fake_codecs.LineCodec, 0, qz7.B_XZ, 0, False),
    (fake_codecs.LineCodec, 3, qz7.B_ZSTD, None, False),
    (fake_codecs.LineCodec, 0, qz7.B_STORED, 100, False),
    (fake_codecs.QueryableLineCodec, 0, qz7.B_XZ, None, True),
    (HalfCodec, 0, qz7.B_XZ, None, False),                   # the codec's bytes, not the file's
])
def test_generated_inputs_give_the_serial_container(tmp_path, monkeypatch, use_codec, codec, preset, backend,
                                                    max_lines, keep):
    domain = "qcolumnar" if keep else "log"
    use_codec(domain, codec)
    src = tmp_path / "in.log"
    src.write_bytes(VARIED)
    want = expected_container(domain, str(src), preset, backend, max_lines, keep)
    for n in (1, None):
        threads(monkeypatch, n)
        out = tmp_path / f"{n}.qz7"
        qz7.compress(domain, str(src), str(out), preset, max_lines=max_lines, backend=backend, quiet=True,
                     keep_queryable=keep)
        assert out.read_bytes() == want, f"QZ7_THREADS={n}"


TABLE = b"id,name,score\n" + b"".join(b"%d,name%d,%d.%d\n" % (i, i % 37, i * 7 % 1000, i % 10) for i in range(3000))


def rewrite_during_selection(monkeypatch, src):
    """The input changes while the selection runs, after the RAW pass of its first bytes
    has started: the container must hold what the codec read."""
    select = qz7.auto_select

    def changing(path, *args, **kwargs):
        choice = select(path, *args, **kwargs)
        src.write_bytes(TABLE + TABLE[14:])
        return choice

    monkeypatch.setattr(qz7, "auto_select", changing)


# A JSON document one record a line, every line cut by the commas between records: the
# NDJSON codec keeps it whole, as the slice itself, beside the document codec.
DOCUMENT = (b'{"kind":"collection","items":[\n' + b",\n".join(
    b'{"id":%d,"name":"item%d","value":%d.%d,"tags":["a%d","b"]}' % (i, i % 97, i * 31 % 1000, i % 10, i % 7)
    for i in range(3000)) + b"]}")


@pytest.mark.parametrize("data,options,change,domain", [
    (TABLE, ["--preset", "0"], None, "columnar"),
    (TABLE, ["--preset", "3", "--max-lines", "700"], None, "columnar"),  # the RAW pass of the first lines
    (TABLE, ["--preset", "0"], rewrite_during_selection, "columnar"),
    (TABLE, ["--preset", "0", "--quoted"], None, "columnar"),  # compress's codec is not the trial's
    (DOCUMENT, ["--preset", "0"], None, "jsondoc"),
], ids=["plain", "max-lines", "input-changed", "quoted", "document"])
def test_compress_auto_on_the_command_line_gives_the_serial_container(tmp_path, monkeypatch, capsys, data, options,
                                                                      change, domain):
    src = tmp_path / "in.csv"
    preset = int(options[1])
    max_lines = int(options[3]) if "--max-lines" in options else None
    extra = {"quote_aware": True} if "--quoted" in options else {}
    outs = []
    for n in (1, None):
        threads(monkeypatch, n)
        src.write_bytes(data)
        if change:
            change(monkeypatch, src)
        out = tmp_path / f"{n}.qz7"
        assert qz7.main(["compress", "auto", *options, str(src), str(out)]) in (None, 0)
        outs.append(out.read_bytes())
        monkeypatch.undo()
    assert f"selected codec: {domain} " in capsys.readouterr().out
    assert outs[0] == outs[1] == expected_container(domain, str(src), preset, qz7.B_XZ, max_lines, **extra)


class EncodeFails(fake_codecs.LineCodec):
    def encode(self, input_path, max_lines=None):
        raise RuntimeError("encode broke")


class PackFails(fake_codecs.LineCodec):
    def encode(self, input_path, max_lines=None):
        streams, counts, data = super().encode(input_path, max_lines)
        streams["bad"] = 12  # not bytes: pack refuses it
        return streams, counts, data


@pytest.mark.parametrize("codec,error", [
    (EncodeFails, RuntimeError),
    (PackFails, TypeError),
    (fake_codecs.RaisingCodec, KeyError),
    (fake_codecs.WrongCodec, SystemExit),
])
def test_a_failure_beside_the_raw_pass_writes_nothing_and_leaves_no_thread(tmp_path, monkeypatch, use_codec,
                                                                           capsys, codec, error):
    threads(monkeypatch, None)
    use_codec("log", codec)
    src = tmp_path / "in.log"
    src.write_bytes(random.Random(5).randbytes(3 << 20))  # a RAW pass that takes a while
    out = tmp_path / "out.qz7"
    out.write_bytes(b"earlier")
    before = live_threads()
    with pytest.raises(error):
        qz7.compress("log", str(src), str(out), 9, quiet=True)
    assert live_threads() <= before
    assert out.read_bytes() == b"earlier" and sorted(os.listdir(tmp_path)) == ["in.log", "out.qz7"]
    printed = capsys.readouterr().out
    assert printed == ("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n" if error is SystemExit else "")


def test_a_preset_the_backend_refuses_fails_as_one_thread_does(tmp_path, monkeypatch, line_codec):
    src = tmp_path / "in.log"
    src.write_bytes(VARIED)
    errors = []
    for n in (1, None):
        threads(monkeypatch, n)
        with pytest.raises(Exception) as e:
            qz7.compress("log", str(src), str(tmp_path / "o.qz7"), 10, quiet=True)
        errors.append((type(e.value), str(e.value)))
    assert errors[0] == errors[1] and not (tmp_path / "o.qz7").exists()


LOG_LINES = b"".join(b"Dec 10 06:%02d:%02d LabSZ sshd[%d]: Failed password for invalid user u%d from 10.0.%d.%d "
                     b"port %d ssh2\n" % (i // 60 % 60, i % 60, 20000 + i % 97, i % 13, i % 7, i % 251, 40000 + i)
                     for i in range(6000))
NOISE = b"".join(random.Random(7).randbytes(60).hex().encode() + b"\n" for _ in range(3000))


@pytest.mark.parametrize("domain,data,chunk_lines,backend", [
    ("log", LOG_LINES, 700, qz7.B_XZ),
    ("log", LOG_LINES + NOISE + LOG_LINES[:-1], 1000, qz7.B_XZ),  # raw frames among directory frames
    ("ssh", LOG_LINES, 2500, qz7.B_ZSTD),
    ("log", NOISE, 400, qz7.B_STORED),
    ("log", b"", 10, qz7.B_XZ),
])
def test_framed_stream_bytes_do_not_depend_on_threads(tmp_path, monkeypatch, domain, data, chunk_lines, backend):
    src = tmp_path / "in.log"
    src.write_bytes(data)
    blobs = []
    for n in (1, None):
        threads(monkeypatch, n)
        out = tmp_path / f"{n}.qz7"
        qz7.compress_stream(domain, str(src), str(out), 0, chunk_lines, backend=backend)
        blobs.append(out.read_bytes())
    assert blobs[0] == blobs[1]
    qz7.decompress(str(tmp_path / "None.qz7"), str(tmp_path / "back"))
    assert (tmp_path / "back").read_bytes() == data


@pytest.mark.parametrize("name,domain", [("logs/Linux_2k.log", "log"), ("logs/OpenSSH_2k.log", "ssh"),
                                         ("csv/birdstrikes.csv", "columnar"), ("json/amazon_cellphones.ndjson", "json")])
def test_framed_stream_of_corpus_files_is_the_serial_one(corpus, tmp_path, monkeypatch, name, domain):
    blobs = []
    for n in (1, None):
        threads(monkeypatch, n)
        out = tmp_path / f"{n}.qz7"
        qz7.compress_stream(domain, str(corpus / name), str(out), 0, 300)
        blobs.append(out.read_bytes())
    assert blobs[0] == blobs[1]


class FailsAtChunk(fake_codecs.LineCodec):
    """encode_lines raises on the chunk holding the line 'boom'."""

    def encode_lines(self, lines, trailing_nl):
        if "boom" in lines:
            raise RuntimeError("chunk broke")
        return super().encode_lines(lines, trailing_nl)


@pytest.mark.parametrize("codec,data,error", [
    (FailsAtChunk, b"a\n" * 30 + b"boom\n" + b"b\n" * 30, RuntimeError),
    (FailsAtChunk, b"boom\n" + b"b\n" * 30, RuntimeError),
    (fake_codecs.RaisingCodec, b"a\n" * 30, KeyError),
])
def test_a_failing_chunk_ends_the_stream_as_one_thread_does(tmp_path, monkeypatch, use_codec, capsys, codec, data,
                                                           error):
    use_codec("log", codec)
    src = tmp_path / "in.log"
    src.write_bytes(data)
    out = tmp_path / "o.qz7"
    before = live_threads()
    for n in (1, None):
        threads(monkeypatch, n)
        with pytest.raises(error):
            qz7.compress_stream("log", str(src), str(out), 0, 10)
        assert live_threads() <= before and sorted(os.listdir(tmp_path)) == ["in.log"]
    assert capsys.readouterr().out == ""
