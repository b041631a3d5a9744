"""The block codec, the encode pool and the bounded line reader."""
import lzma
import os
import subprocess

import pytest
import zstandard
from hypothesis import given, settings, strategies as st

import codec_qcolumnar as q
import qz7
from fitted_xz import xz_compress

TEXT = b"\n".join(b"%d,user%04d,%.2f" % (i, i % 700, i * 1.37) for i in range(3000))


@pytest.mark.parametrize("raw", [b"", b"x", TEXT])
def test_default_blocks_take_the_shorter_codec_and_xz_matches_lzma(raw):
    blk = q._block_compress(raw, 6)
    xz = b"\x00" + xz_compress(raw, preset=6)
    assert blk[0] in (0, 1) and len(blk) <= len(xz) and q._block_decompress(blk) == raw
    if blk[0] == 0:
        assert blk == xz
    zs = q._block_compress(raw, 6, "zstd")
    assert zs[0] == 1 and q._block_decompress(zs) == raw
    assert blk == xz or len(blk) < len(xz)


@pytest.mark.parametrize("backend", ["auto", "xz", "", None, 5, "ZSTD"])
def test_anything_but_zstd_is_the_best_of_both(backend):
    assert q._block_compress(TEXT, 1, backend) == q._block_compress(TEXT, 1)


def test_compress_refuses_a_preset_lzma_refuses():
    with pytest.raises(lzma.LZMAError):
        q._block_compress(b"abc", 10)


def test_decompress_reads_legacy_lzma_and_ignores_trailing_bytes():
    assert q._block_decompress(b"\x00" + lzma.compress(TEXT, format=lzma.FORMAT_ALONE)) == TEXT
    assert q._block_decompress(q._block_compress(TEXT, 0) + b"junk") == TEXT
    assert q._block_decompress(q._block_compress(TEXT, 0, "zstd") + b"junk") == TEXT


def test_zstd_frame_without_content_size_decodes_through_the_stream():
    frame = subprocess.run(["zstd", "-q", "-c", "-19", "-"], input=TEXT, capture_output=True, check=True).stdout
    assert q._block_decompress(b"\x01" + frame) == TEXT


@pytest.mark.parametrize("raw", [b"", b"x", TEXT], ids=["empty", "one_byte", "table"])
def test_zstd_blocks_carry_the_content_checksum_and_frames_without_it_still_decode(raw):
    frame = q._block_compress(raw, 6, "zstd")[1:]
    params = zstandard.get_frame_parameters(frame)
    assert params.has_checksum and params.content_size == len(raw)
    # The container's zstd frame at level 19, which carries the checksum as well.
    assert frame == qz7._backend_compress(raw, qz7.B_ZSTD, 19)
    assert zstandard.ZstdDecompressor().decompress(frame) == raw
    # The frame blocks had before: the same without the checksum.
    before = frame[:4] + bytes([frame[4] & ~0x04]) + frame[5:-4]
    assert not zstandard.get_frame_parameters(before).has_checksum
    assert q._block_decompress(b"\x01" + before) == raw


def one_bit_changes(blk):
    """blk with one bit of its payload changed, for every bit."""
    for pos in range(1, len(blk)):
        for bit in range(8):
            bad = bytearray(blk)
            bad[pos] ^= 1 << bit
            yield bytes(bad)


@pytest.mark.parametrize("blk", [b"\x00" + xz_compress(TEXT[:5000], preset=6),
                                 q._block_compress(TEXT[:5000], 6, "zstd")], ids=["xz", "zstd"])
def test_a_changed_bit_anywhere_in_a_block_is_an_error_never_other_bytes(blk):
    for bad in one_bit_changes(blk):
        try:
            got = q._block_decompress(bad)
        except ValueError as e:
            assert str(e) in ("corrupt zstd block", "zstd block exceeds decode ceiling") or \
                str(e).startswith("corrupt qcolumnar block ("), str(e)
            continue
        assert got == TEXT[:5000]


@pytest.mark.parametrize("blk,message", [
    (b"", "empty qcolumnar block"),
    (b"\x02", "unknown qcolumnar block codec 2"),
    (b"\xff" + b"xx", "unknown qcolumnar block codec 255"),
    (b"\x00not xz data", r"corrupt qcolumnar block \(LZMAError\)"),
    (b"\x01not zstd data", "corrupt zstd block"),
    (b"\x00", r"corrupt qcolumnar block \(EOFError\)"),
    (b"\x01", r"corrupt qcolumnar block \(EOFError\)"),
], ids=["empty", "tag2", "tag255", "bad_xz", "bad_zstd", "empty_xz", "empty_zstd"])
def test_decompress_errors(blk, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        q._block_decompress(blk)


@pytest.mark.parametrize("backend", ["auto", "zstd"])
def test_every_cut_block_is_refused(backend):
    blk = q._block_compress(TEXT[:4000], 6, backend)
    for cut in range(1, len(blk)):
        with pytest.raises(ValueError, match="corrupt"):
            q._block_decompress(blk[:cut])


@pytest.mark.parametrize("codec", ["xz", "zstd"])
def test_decode_ceiling_is_read_at_each_call(monkeypatch, codec):
    raw = bytes(range(256)) * 4
    blk = q._block_compress(raw, 6, "zstd") if codec == "zstd" else b"\x00" + xz_compress(raw)
    monkeypatch.setattr(q, "_MAX_BLOCK_OUT", len(raw))
    assert q._block_decompress(blk) == raw
    monkeypatch.setattr(q, "_MAX_BLOCK_OUT", len(raw) - 1)
    with pytest.raises(ValueError, match=f"^{codec} block exceeds decode ceiling$"):
        q._block_decompress(blk)


def test_a_zstd_header_declaring_too_much_is_refused_before_decoding():
    # Frame header: magic, descriptor with an 8-byte content size, window byte, size 2^40.
    header = b"\x28\xb5\x2f\xfd" + bytes([0xC0]) + (2**40).to_bytes(8, "little")
    with pytest.raises(ValueError, match="^zstd block exceeds decode ceiling$"):
        q._block_decompress(b"\x01" + header + b"\x01\x00\x00")


@settings(max_examples=400, deadline=None)
@given(st.binary(max_size=80), st.sampled_from([b"\x00", b"\x01"]))
def test_random_payloads_fail_with_the_codec_errors(payload, tag):
    try:
        q._block_decompress(tag + payload)
    except ValueError as e:
        assert str(e).startswith(("corrupt", "zstd block exceeds", "xz block exceeds")), str(e)


@settings(max_examples=200, deadline=None)
@given(st.binary(max_size=2000), st.integers(0, 3000))
def test_bit_flips_in_real_blocks_never_crash(raw, where):
    blk = bytearray(q._block_compress(raw, 0, "zstd" if where % 2 else "auto"))
    blk[1 + where % (len(blk) - 1)] ^= 1 << (where % 8)
    try:
        q._block_decompress(bytes(blk))
    except ValueError:
        pass


def test_make_pool_thresholds(monkeypatch):
    monkeypatch.setattr(q, "ENCODE_WORKERS", 8)
    assert q._make_pool(31) is None
    pool = q._make_pool(32)
    assert pool.max_workers == 8
    pool.shutdown()
    monkeypatch.setattr(q, "ENCODE_WORKERS", 1)
    assert q._make_pool(10**6) is None


def threads_now():
    """Thread ids, not a count: threads other tests left may end while this one runs."""
    return set(os.listdir("/proc/self/task"))


def test_pooled_compression_equals_serial_and_starts_only_needed_threads(monkeypatch):
    monkeypatch.setattr(q, "ENCODE_WORKERS", 1000)
    payloads = [TEXT[i * 500:(i + 1) * 500 + 3] for i in range(3)] + [b"", memoryview(b"xyz")]
    before = threads_now()
    with q._make_pool(40) as pool:
        pooled = q._compress_many(payloads, 1, pool)
        assert len(threads_now() - before) <= 2 * len(payloads)  # a block's xz and zstd candidates are two jobs
        assert q._compress_many([], 1, pool) == []
        assert q._compress_many(payloads, 1, pool, "zstd") == q._compress_many(payloads, 1, None, "zstd")
    assert pooled == q._compress_many(payloads, 1, None) == [q._block_compress(p, 1) for p in payloads]
    assert threads_now() <= before


def test_pool_map_keeps_item_order_and_raises_the_earliest_failure(monkeypatch):
    monkeypatch.setattr(q, "ENCODE_WORKERS", 4)
    pool = q._make_pool(100)
    assert pool.map(lambda x: x * x, range(50)) == [x * x for x in range(50)]

    def fail_on_multiples_of_seven(x):
        if x and x % 7 == 0:
            raise KeyError(x)
        return x

    with pytest.raises(KeyError) as err:
        pool.map(fail_on_multiples_of_seven, range(1, 60))
    assert err.value.args == (7,)
    pool.shutdown()


def test_compress_many_errors():
    with pytest.raises(TypeError):
        q._compress_many(["text"], 6, None)
    with pytest.raises(lzma.LZMAError):
        q._compress_many([b"x"], 99, None)
    assert q._compress_many([], 99, None) == []
    with pytest.raises(TypeError):
        q._compress_many([b"x"], 6, object())


@pytest.mark.parametrize("data,pieces", [
    (b"", [""]),
    (b"a\nb", ["a", "b"]),
    (b"a\nb\n", ["a", "b", ""]),
    (b"\n", ["", ""]),
    (b"x\r\ny\r\n", ["x\r", "y\r", ""]),
    (bytes(range(128, 256)) + b"\n\xff", [bytes(range(128, 256)).decode("latin-1"), "\xff"]),
])
def test_stream_lines_pieces_equal_whole_file_split(tmp_path, data, pieces):
    path = tmp_path / "f.txt"
    path.write_bytes(data)
    for chunk in (1, 2, 3, 7, 1 << 20):
        assert list(q._stream_lines(path, chunk)) == pieces == data.decode("latin-1").split("\n")


@settings(max_examples=100, deadline=None)
@given(st.binary(max_size=300).map(lambda b: b.replace(b"\x01", b"\n")), st.integers(1, 40))
def test_stream_lines_on_generated_files(tmp_path_factory, data, chunk):
    path = tmp_path_factory.mktemp("lines") / "f"
    path.write_bytes(data)
    assert list(q._stream_lines(str(path), chunk)) == data.decode("latin-1").split("\n")


def test_stream_lines_is_lazy_and_closes(tmp_path):
    missing = q._stream_lines(tmp_path / "missing")
    with pytest.raises(FileNotFoundError) as err:
        next(missing)
    assert err.value.filename == str(tmp_path / "missing")
    path = tmp_path / "f"
    path.write_bytes(b"a\n" * 10)
    fds = len(os.listdir("/proc/self/fd"))
    it = q._stream_lines(os.fsencode(path), 4)
    assert len(os.listdir("/proc/self/fd")) == fds
    assert next(it) == "a"
    assert len(os.listdir("/proc/self/fd")) == fds + 1
    it.close()
    assert len(os.listdir("/proc/self/fd")) == fds
    with pytest.raises(StopIteration):
        next(it)
    it = q._stream_lines(path)
    assert len(list(it)) == 11 and len(os.listdir("/proc/self/fd")) == fds
    with pytest.raises(IsADirectoryError):
        next(q._stream_lines(tmp_path))
