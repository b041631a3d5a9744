"""Line chunking, the framed stream container and its decode."""
import hashlib
import io
import os
import re
import stat
import subprocess
import sys

import pytest

import fake_codecs
import qz7

LINES = b"".join(b"2024-01-01 host%d sshd[%d]: event %d\n" % (i % 7, 100 + i, i * 31) for i in range(2000))


def write(path, data):
    path.write_bytes(data)
    return str(path)


# --- _line_chunks / _chunk_to_lines ------------------------------------------------

@pytest.mark.parametrize("data,n,chunks", [
    (b"", 3, []),
    (b"a\nb\nc\n", 3, [b"a\nb\nc\n"]),
    (b"a\nb\nc\nd", 3, [b"a\nb\nc\n", b"d"]),
    (b"a\r\nb\r\n", 1, [b"a\r\n", b"b\r\n"]),
    (b"a\nb\n", 0, [b"a\n", b"b\n"]),
    (b"a\nb\n", -4, [b"a\n", b"b\n"]),
    (b"\n\n\n", 2, [b"\n\n", b"\n"]),
])
def test_line_chunks_of_paths_and_streams(tmp_path, data, n, chunks):
    assert list(qz7._line_chunks(write(tmp_path / "f", data), n)) == chunks
    assert list(qz7._line_chunks(tmp_path / "f", n)) == chunks
    assert list(qz7._line_chunks(io.BytesIO(data), n)) == chunks


def test_a_million_lines_in_chunks_of_half_a_million(tmp_path):
    path = write(tmp_path / "f", b"x\n" * 1_000_001)
    assert [len(c) // 2 for c in qz7._line_chunks(path, 500000)] == [500000, 500000, 1]
    path = write(tmp_path / "g", b"x\n" * 1_000_000)
    assert [len(c) // 2 for c in qz7._line_chunks(path, 500000)] == [500000, 500000]


def test_line_chunks_are_lazy_and_handle_their_source(tmp_path):
    chunks = qz7._line_chunks(str(tmp_path / "missing"), 10)  # nothing opened yet
    with pytest.raises(FileNotFoundError):
        next(chunks)
    stream = io.BytesIO(b"a\nb\n")
    assert list(qz7._line_chunks(stream, 1)) == [b"a\n", b"b\n"] and not stream.closed
    fds = len(os.listdir("/proc/self/fd"))
    it = qz7._line_chunks(write(tmp_path / "f", b"a\n" * 10), 2)
    next(it)
    del it  # abandoned part way: the owned file is closed
    assert len(os.listdir("/proc/self/fd")) == fds
    with pytest.raises(IsADirectoryError):
        next(qz7._line_chunks(str(tmp_path), 1))  # opened, then the read fails: closed again
    assert len(os.listdir("/proc/self/fd")) == fds


@pytest.mark.parametrize("chunk,lines,trailing", [
    (b"a\nb", ["a", "b"], False),
    (b"a\n\n", ["a", ""], True),
    (b"\n", [""], True),
    (b"", [""], False),
    (b"a\r\nb\r\n", ["a\r", "b\r"], True),
    (bytes(range(0x80, 0x100)), [bytes(range(0x80, 0x100)).decode("latin-1")], False),
])
def test_chunk_to_lines(chunk, lines, trailing):
    assert qz7._chunk_to_lines(chunk) == (lines, trailing)


# --- compress_stream -----------------------------------------------------------

def frames_of(blob):
    """(kind, payload) of every frame of a framed container with its trailer."""
    core = blob[:-36]
    _, pos = qz7.decode_varint(core, 5)
    out = []
    while pos < len(core):
        n, pos = qz7.decode_varint(core, pos)
        out.append((core[pos], core[pos + 1:pos + n]))
        pos += n
    return out


def test_empty_input_gives_header_and_trailer(tmp_path, line_codec, capsys):
    out = tmp_path / "o.qz7"
    assert qz7.compress_stream("log", write(tmp_path / "e.log", b""), str(out)) == 44
    assert out.read_bytes() == b"QZ7\x03\x03\xa0\xc2\x1e" + hashlib.sha256(b"").digest() + qz7.INTEG_MAGIC
    lines = capsys.readouterr().out.splitlines()
    assert lines[1] == "  original :              0 bytes   (0 frames x 500,000 lines, 0 raw-fallback)"
    assert lines[2] == "  QZ-7     :             44 bytes  (empty input)"


@pytest.mark.parametrize("count,frames", [(500, 1), (501, 2)])
def test_one_frame_per_chunk(tmp_path, line_codec, count, frames):
    out = tmp_path / "o.qz7"
    qz7.compress_stream("log", write(tmp_path / "in.log", LINES.splitlines(True)[0] * count), str(out), 0, 500)
    assert len(frames_of(out.read_bytes())) == frames


def test_round_trip_and_report(tmp_path, line_codec, capsys):
    src = write(tmp_path / "in.log", LINES)
    out = tmp_path / "o.qz7"
    size = qz7.compress_stream("log", src, str(out), 0, 300)
    blob = out.read_bytes()
    assert size == len(blob) and blob[-36:] == hashlib.sha256(LINES).digest() + qz7.INTEG_MAGIC
    lines = capsys.readouterr().out.splitlines()
    raw = sum(kind == 1 for kind, _ in frames_of(blob))
    assert lines[:3] == [
        "[log/stream] in.log",
        f"  original : {len(LINES):>14,} bytes   (7 frames x 300 lines, {raw} raw-fallback)",
        f"  QZ-7     : {size:>14,} bytes  ({size / len(LINES) * 100:.2f}% of original)",
    ]
    assert re.fullmatch(r"  LOSSLESS \(byte-for-byte\): True   \(\d+\.\ds, peak memory ~ one chunk\)", lines[3])
    back = tmp_path / "back.log"
    qz7.decompress(str(out), str(back))
    assert back.read_bytes() == LINES
    assert capsys.readouterr().out.splitlines() == [f"[log/stream] decompressed -> {back}",
                                                    "  integrity: SHA-256 verified (decode == original)"]


@pytest.mark.parametrize("data", [b"a\nb\nc", b"a\r\nb\r\n", b"\n\n\nx", b"only one line"])
def test_round_trips_line_end_variants(tmp_path, line_codec, data):
    out, back = tmp_path / "o.qz7", tmp_path / "b"
    qz7.compress_stream("log", write(tmp_path / "in", data), str(out), 0, 2, backend=qz7.B_ZSTD)
    qz7.decompress(str(out), str(back))
    assert back.read_bytes() == data


def test_stored_backend_raw_frame_holds_the_chunk(tmp_path, line_codec):
    out = tmp_path / "o.qz7"
    qz7.compress_stream("log", write(tmp_path / "in", b"xy\n" * 3), str(out), 0, 10, backend=qz7.B_STORED)
    assert frames_of(out.read_bytes()) == [(1, b"\x02" + b"xy\n" * 3)]


class PrefixCodec(fake_codecs.LineCodec):
    """One stream holding the chunk without its first `cut` bytes (every chunk starts
    with PREFIX), so a directory frame can be set against a raw frame byte for byte."""

    cut = 0

    def encode_lines(self, lines, trailing_nl):
        body = ("\n".join(lines) + ("\n" if trailing_nl else "")).encode("latin-1")
        return {"s": body[self.cut:]}, {}

    def decode(self, streams):
        return PREFIX[:self.cut] + streams["s"]


PREFIX = b"abcdefgh\n"


@pytest.mark.parametrize("cut,kind", [(3, 1), (4, 0)])
def test_raw_frame_only_when_its_payload_is_strictly_shorter(tmp_path, use_codec, cut, kind):
    # Stored backend: raw payload = 2 + C; directory payload = 1 + (count, name length,
    # name, backend, 1-byte length: 5 bytes) + C - cut. A cut of 4 makes them equal.
    use_codec("log", type("Cut", (PrefixCodec,), {"cut": cut}))
    data = PREFIX * 5
    out, back = tmp_path / "o.qz7", tmp_path / "back"
    qz7.compress_stream("log", write(tmp_path / "in", data), str(out), 0, 100, backend=qz7.B_STORED)
    assert [k for k, _ in frames_of(out.read_bytes())] == [kind]
    qz7.decompress(str(out), str(back))
    assert back.read_bytes() == data


def test_chunk_lines_0_is_written_and_cuts_every_line(tmp_path, line_codec, capsys):
    out = tmp_path / "o.qz7"
    qz7.compress_stream("log", write(tmp_path / "in", b"a\nb\nc"), str(out), 0, 0)
    blob = out.read_bytes()
    assert blob[:6] == b"QZ7\x03\x03\x00" and len(frames_of(blob)) == 3
    assert "(3 frames x 0 lines, " in capsys.readouterr().out


def test_stream_source_and_labels(tmp_path, line_codec, capsys):
    qz7.compress_stream("log", io.BytesIO(b"a\nb\n"), str(tmp_path / "o"), 0)
    qz7.compress_stream("log", io.BytesIO(b"a\nb\n"), str(tmp_path / "o"), 0, label="")
    qz7.compress_stream("log", io.BytesIO(b"a\nb\n"), str(tmp_path / "o"), 0, label="https://host/x.log")
    firsts = [l for l in capsys.readouterr().out.splitlines() if l.startswith("[")]
    assert firsts == ["[log/stream] stream", "[log/stream] stream", "[log/stream] https://host/x.log"]


def test_domains_that_cannot_stream(tmp_path):
    with pytest.raises(ValueError) as e:
        qz7.compress_stream("osm", str(tmp_path / "in"), str(tmp_path / "o"))
    assert str(e.value) == "domain 'osm' does not support streaming (use ['columnar', 'json', 'log', 'ssh', 'vcf'])"
    assert not (tmp_path / "o").exists()


def test_a_chunk_that_fails_its_check_finishes_the_file_then_refuses(tmp_path, use_codec, capsys):
    use_codec("log", fake_codecs.SometimesWrongCodec)
    data = b"good\n" * 4 + b"bad\n" + b"good\n" * 5
    out = tmp_path / "o.qz7"
    with pytest.raises(SystemExit) as e:
        qz7.compress_stream("log", write(tmp_path / "in", data), str(out), 0, 3)
    assert e.value.code == 2
    lines = capsys.readouterr().out.splitlines()
    assert lines[3].startswith("  LOSSLESS (byte-for-byte): False   (")
    assert lines[4] == "  !! REFUSING TO TRUST THIS OUTPUT" and len(lines) == 5
    blob = out.read_bytes()
    assert len(frames_of(blob)) == 4 and blob[-36:] == hashlib.sha256(data).digest() + qz7.INTEG_MAGIC


def test_errors_leave_no_partial_output_and_keep_an_earlier_file(tmp_path, line_codec):
    out = tmp_path / "o.qz7"
    out.write_bytes(b"earlier")
    with pytest.raises(FileNotFoundError):
        qz7.compress_stream("log", str(tmp_path / "missing.log"), str(out))
    with pytest.raises(ValueError):
        qz7.compress_stream("log", write(tmp_path / "in", b"a\n"), str(out), 0, -1)
    assert out.read_bytes() == b"earlier" and sorted(os.listdir(tmp_path)) == ["in", "o.qz7"]


def test_output_over_its_own_input_is_refused(tmp_path, line_codec):
    src = write(tmp_path / "in.log", LINES)
    with pytest.raises(qz7.QZ7Error, match="over its own input"):
        qz7.compress_stream("log", src, src)
    assert open(src, "rb").read() == LINES


def test_a_device_is_no_input_to_protect_and_is_written_in_place(tmp_path, line_codec):
    null = tmp_path / "null"
    try:
        os.mknod(null, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("making a device node needs privileges")
    qz7.compress_stream("log", str(null), str(null), 0)  # no refusal: a device has no contents to lose
    assert stat.S_ISCHR(os.stat(null).st_mode) and os.listdir(tmp_path) == ["null"]


# --- decompress_stream -----------------------------------------------------------

def frame(payload):
    return qz7.encode_varint(len(payload)) + payload


HEAD = b"QZ7\x03\x03\x05"
RAW_A = frame(b"\x01\x02" + b"aaa\n")
DIR_B = frame(b"\x00" + qz7.pack({"body": b"bbb\n"}, 0)[0])


@pytest.mark.parametrize("core,expected", [
    (HEAD, b""),
    (HEAD + RAW_A + DIR_B + RAW_A, b"aaa\nbbb\naaa\n"),
    (HEAD + frame(b"\x02" + qz7.pack({"body": b"kind two\n"}, 0)[0]), b"kind two\n"),
    (HEAD + frame(b"\x01\x02"), b""),
])
def test_frames_decode_in_order(tmp_path, line_codec, core, expected):
    out = tmp_path / "o"
    qz7.decompress_stream(core, str(out), hashlib.sha256(expected).digest())
    assert out.read_bytes() == expected


@pytest.mark.parametrize("core,exc,message", [
    (HEAD + b"\x00", qz7.QZ7Error, "frame length out of range"),
    (HEAD + b"\x05\x01\x02ab", qz7.QZ7Error, "frame length out of range"),
    (HEAD + b"\x01\x01", qz7.QZ7Error, "truncated raw frame"),
    (HEAD + b"\x01\x00", ValueError, "truncated varint"),
    (HEAD + b"\x80", ValueError, "truncated varint"),
    (b"QZ7\x03\x03", ValueError, "truncated varint"),
    (b"QZ7\x03\x0c\x05", qz7.QZ7Error, "unknown codec id 12"),
    (b"QZ7\x03\xff\x05", qz7.QZ7Error, "unknown codec id 255"),
])
def test_malformed_frames(tmp_path, line_codec, core, exc, message):
    out = tmp_path / "o"
    with pytest.raises(exc) as e:
        qz7.decompress_stream(core, str(out), bytes(32))
    assert str(e.value) == message and not out.exists()


NO_TRAILER = "truncated stream container: no integrity trailer"


def test_a_core_without_its_digest_is_refused_before_anything_is_written(tmp_path, line_codec):
    (tmp_path / "o").write_bytes(b"earlier")
    with pytest.raises(qz7.QZ7Error, match=f"^{NO_TRAILER}$"):
        qz7.decompress_stream(HEAD + RAW_A, str(tmp_path / "o"))
    assert (tmp_path / "o").read_bytes() == b"earlier" and os.listdir(tmp_path) == ["o"]


@pytest.fixture(scope="module")
def framed(tmp_path_factory):
    """A framed container of LINES in 7 frames (the real log codec), and the offsets
    where its header and each frame end."""
    folder = tmp_path_factory.mktemp("framed")
    qz7.compress_stream("log", write(folder / "in.log", LINES), str(folder / "o.qz7"), 0, 300)
    blob = (folder / "o.qz7").read_bytes()
    _, pos = qz7.decode_varint(blob, 5)
    ends = [pos]
    while pos < len(blob) - 36:
        n, pos = qz7.decode_varint(blob, pos)
        pos += n
        ends.append(pos)
    assert len(ends) == 8
    return blob, ends


@pytest.mark.parametrize("cut", range(8), ids=["header"] + [f"after_frame_{i}" for i in range(1, 8)])
def test_a_container_cut_short_is_refused_and_writes_nothing(tmp_path, framed, capsys, cut):
    blob, ends = framed
    (tmp_path / "cut.qz7").write_bytes(blob[:ends[cut]])
    (tmp_path / "back").write_bytes(b"earlier")
    with pytest.raises(qz7.QZ7Error, match=f"^{NO_TRAILER}$"):
        qz7.decompress(str(tmp_path / "cut.qz7"), str(tmp_path / "back"))
    with pytest.raises(SystemExit) as e:
        qz7.main(["decompress", str(tmp_path / "cut.qz7"), str(tmp_path / "back")])
    assert e.value.code == 2
    assert capsys.readouterr() == ("", "error: damaged archive: truncated stream container: no integrity trailer\n")
    assert (tmp_path / "back").read_bytes() == b"earlier" and sorted(os.listdir(tmp_path)) == ["back", "cut.qz7"]


def test_the_whole_container_decodes(tmp_path, framed):
    (tmp_path / "o.qz7").write_bytes(framed[0])
    qz7.decompress(str(tmp_path / "o.qz7"), str(tmp_path / "back"))
    assert (tmp_path / "back").read_bytes() == LINES


PEAK_MEMORY = """
import os, sys
pid = os.fork()
if pid == 0:
    os.execv(sys.executable, [sys.executable, sys.argv[1], "decompress", sys.argv[2], sys.argv[3]])
_, status, usage = os.wait4(pid, 0)
print(os.waitstatus_to_exitcode(status), usage.ru_maxrss)
"""


def peak_kib_of_decompress(modules, src, out):
    r = subprocess.run([sys.executable, "-c", PEAK_MEMORY, str(modules / "qz7"), str(src), str(out)],
                       capture_output=True, text=True, check=True)
    status, peak = map(int, r.stdout.splitlines()[-1].split())  # after the child's own lines
    assert status == 0, r.stderr
    return peak


def test_a_framed_file_is_decoded_one_frame_at_a_time(modules, tmp_path):
    # 96 stored raw frames of 1 MiB: the decode holds one of them, never the file.
    chunk = b"x" * 1023 + b"\n"
    payload = b"\x01\x02" + chunk * 1024
    frames = (qz7.encode_varint(len(payload)) + payload) * 96
    digest = hashlib.sha256(chunk * 1024 * 96).digest()
    (tmp_path / "big.qz7").write_bytes(HEAD + frames + digest + qz7.INTEG_MAGIC)
    (tmp_path / "small.qz7").write_bytes(HEAD + frames[:len(payload) + 3] + hashlib.sha256(chunk * 1024).digest()
                                         + qz7.INTEG_MAGIC)
    small = peak_kib_of_decompress(modules, tmp_path / "small.qz7", tmp_path / "small.out")
    big = peak_kib_of_decompress(modules, tmp_path / "big.qz7", tmp_path / "big.out")
    assert (tmp_path / "big.out").stat().st_size == 96 << 20
    assert big - small < 16 << 10, (small, big)  # KiB: far below the 96 MiB of the file


def test_stream_digest_mismatch_keeps_an_earlier_file(tmp_path, line_codec):
    out = tmp_path / "o"
    out.write_bytes(b"earlier")
    with pytest.raises(qz7.QZ7Error) as e:
        qz7.decompress_stream(HEAD + RAW_A, str(out), bytes(32))
    assert str(e.value) == "INTEGRITY CHECK FAILED -- decoded stream does not match the embedded SHA-256; output discarded"
    assert out.read_bytes() == b"earlier" and os.listdir(tmp_path) == ["o"]
