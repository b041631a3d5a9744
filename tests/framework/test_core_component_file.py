"""The component file "QZ7FRM1": layout, round trip and failures (qz7_core)."""
import lzma
import os
import struct
import subprocess
import sys
from pathlib import Path
from types import SimpleNamespace

import pytest

from qz7_core import MAGIC, Component, compress_stream, read_qz7_file, write_qz7_file


def u32(n):
    return struct.pack("<I", n)


def record(name: bytes, cdata: bytes, olen: int) -> bytes:
    return u32(len(name)) + name + u32(len(cdata)) + cdata + u32(olen)


def file_of(*records, count=None) -> bytes:
    return MAGIC + u32(len(records) if count is None else count) + b"".join(records)


def compressed(name, data, preset=0):
    c = Component(name, data)
    c.compress(preset=preset)
    return c


@pytest.fixture
def path(tmp_path):
    return tmp_path / "out.qz7"


def test_magic_constant():
    assert MAGIC == b"QZ7FRM1"


def test_empty_list_is_magic_and_zero_count(path):
    write_qz7_file(path, [])
    assert path.read_bytes() == b"QZ7FRM1\x00\x00\x00\x00"
    assert read_qz7_file(path) == []


def test_layout_puts_the_raw_length_after_the_data(path):
    x = compressed("x", b"payload" * 10)
    write_qz7_file(str(path), [x])
    body = path.read_bytes()[11:]
    assert body == b"\x01\x00\x00\x00x" + u32(x.comp_size) + x.compressed + u32(70)
    assert len(body) == 13 + x.comp_size


def test_round_trip_keeps_names_data_and_order(path):
    parts = [("é€x", b"caf\xc3\xa9" * 30), ("", b"no name"), ("empty", b""), ("dup", b"1"), ("dup", b"2"),
             ("big", os.urandom(200_000))]
    comps = [compressed(n, d) for n, d in parts]
    write_qz7_file(path, comps)
    assert read_qz7_file(input_path=path) == parts
    data = path.read_bytes()
    assert data[11:15] == u32(len("é€x".encode()))  # 7 bytes for 3 characters


@pytest.mark.parametrize("as_path", [str, Path, lambda p: os.fsencode(str(p))])
def test_paths_may_be_text_bytes_or_path_objects(path, as_path):
    write_qz7_file(output_path=as_path(path), components=[compressed("a", b"abc")])
    assert read_qz7_file(as_path(path)) == [("a", b"abc")]


def test_writer_takes_the_sizes_the_components_report(path):
    fake = SimpleNamespace(name="n", comp_size=3, compressed=b"xyz", raw_size=99)
    write_qz7_file(path, [fake])
    assert path.read_bytes() == file_of(record(b"n", b"xyz", 99))


def test_reader_accepts_lzma_alone_data_and_ignores_trailing_bytes(path):
    alone = lzma.compress(b"legacy" * 20, format=lzma.FORMAT_ALONE)
    path.write_bytes(file_of(record(b"old", alone, 120)) + b"trailing junk")
    assert read_qz7_file(path) == [("old", b"legacy" * 20)]


def test_reader_is_unaffected_by_python_optimisation(path):
    data = compressed("s", b"sized").compressed
    path.write_bytes(file_of(record(b"s", data, 6)))
    code = "import sys, qz7_core\ntry:\n qz7_core.read_qz7_file(sys.argv[1])\nexcept AssertionError as e:\n print(e)"
    r = subprocess.run([sys.executable, "-O", "-c", code, str(path)], capture_output=True, text=True)
    assert r.stdout.strip() == "s: size mismatch", r.stderr


GOOD = compress_stream(b"hello", 0)


@pytest.mark.parametrize(
    "content,error,message",
    [
        (b"", AssertionError, r"^Bad magic: b''$"),
        (b"QZ7", AssertionError, r"^Bad magic: b'QZ7'$"),
        (b"QZ7FRM2" + u32(0), AssertionError, r"^Bad magic: b'QZ7FRM2'$"),
        (b"QZ7\x02'\x00\xff" + u32(0), AssertionError, r"^Bad magic: b\"QZ7\\x02'\\x00\\xff\"$"),
        (MAGIC, struct.error, "^unpack requires a buffer of 4 bytes$"),
        (MAGIC + b"\x01\x00", struct.error, "^unpack requires a buffer of 4 bytes$"),
        (file_of(count=1), struct.error, "^unpack requires a buffer of 4 bytes$"),
        (file_of(record(b"a", GOOD, 4)), AssertionError, "^a: size mismatch$"),
        (file_of(record(b"a", GOOD, 6)), AssertionError, "^a: size mismatch$"),
        (file_of(record("né".encode(), GOOD, 0)), AssertionError, "^né: size mismatch$"),
        (file_of(record(b"a", GOOD[:-1], 5)), lzma.LZMAError, "ended before the end-of-stream marker"),
        (file_of(record(b"a", b"", 0)), lzma.LZMAError, "ended before the end-of-stream marker"),
        (file_of(record(b"a", b"not xz data", 0)), lzma.LZMAError, "^Input format not supported by decoder$"),
        (file_of(record(b"a", GOOD[:-20] + bytes([GOOD[-20] ^ 1]) + GOOD[-19:], 5)), lzma.LZMAError,
         "^Corrupt input data$"),
        (file_of(record(b"\xff", GOOD, 5)), UnicodeDecodeError, None),
        (file_of(record(b"a", GOOD, 5), record(b"b", GOOD, 1)), AssertionError, "^b: size mismatch$"),
    ],
    ids=lambda v: None if isinstance(v, bytes) else "",
)
def test_reader_failures(path, content, error, message):
    path.write_bytes(content)
    with pytest.raises(error, match=message):
        read_qz7_file(path)


def test_every_truncation_fails(path):
    data = file_of(record(b"first", compress_stream(b"one" * 50, 0), 150),
                   record(b"second", compress_stream(b"two", 0), 3))
    for cut in range(len(data)):
        path.write_bytes(data[:cut])
        with pytest.raises((AssertionError, struct.error, lzma.LZMAError, UnicodeDecodeError)):
            read_qz7_file(path)


@pytest.mark.parametrize(
    "content",
    [
        file_of(count=0xFFFFFFFF),
        MAGIC + u32(1) + u32(0xFFFFFFFF) + b"abc",
        file_of(record(b"a", b"", 0))[:-8] + u32(0xFFFFFFFF) + GOOD,
    ],
    ids=["count", "name length", "data length"],
)
def test_crafted_lengths_take_only_what_the_file_holds(path, content):
    path.write_bytes(content)
    with pytest.raises((struct.error, lzma.LZMAError)):
        read_qz7_file(path)


def test_decompression_stops_at_the_recorded_size(path):
    # 3.2 GB of zeros in 515 kB of concatenated xz streams, recorded as 100 bytes.
    bomb = lzma.compress(bytes(1 << 24), preset=0) * 200
    path.write_bytes(file_of(record(b"bomb", bomb, 100)))
    code = ("import resource, sys, qz7_core\n"
            "resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))\n"
            "try:\n qz7_core.read_qz7_file(sys.argv[1])\n"
            "except AssertionError as e:\n print(e)")
    r = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True, timeout=60)
    assert r.stdout.strip() == "bomb: size mismatch", r.stderr


def test_a_dictionary_beyond_the_memory_limit_is_refused(path):
    alone = lzma.compress(b"x", format=lzma.FORMAT_ALONE, preset=0)
    huge_dict = alone[:1] + u32(1536 << 20) + alone[5:]  # the header's dictionary size: 1.5 GiB
    assert lzma.decompress(huge_dict) == b"x"
    path.write_bytes(file_of(record(b"d", huge_dict, 1)))
    with pytest.raises(lzma.LZMAError, match="^Memory usage limit exceeded$"):
        read_qz7_file(path)


def test_missing_file_is_an_os_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        read_qz7_file(tmp_path / "absent.qz7")
    with pytest.raises(FileNotFoundError):
        write_qz7_file(tmp_path / "no" / "such" / "dir.qz7", [])


class Huge(SimpleNamespace):
    pass


@pytest.mark.parametrize(
    "bad,error",
    [
        (Component("never compressed", b"abc"), TypeError),
        (Huge(name="h", comp_size=3, compressed=b"xyz", raw_size=2**32), struct.error),
        (Huge(name="h", comp_size=-1, compressed=b"xyz", raw_size=3), struct.error),
        (compressed("\ud800", b"abc"), UnicodeEncodeError),
    ],
    ids=["uncompressed", "raw size", "negative size", "surrogate name"],
)
def test_writer_failure_leaves_the_old_file_intact(tmp_path, bad, error):
    target = tmp_path / "keep.qz7"
    write_qz7_file(target, [compressed("old", b"old data")])
    before = target.read_bytes()
    with pytest.raises(error):
        write_qz7_file(target, [compressed("new", b"new data"), bad])
    assert target.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["keep.qz7"]


def test_writer_failure_creates_no_file(path):
    with pytest.raises(TypeError):
        write_qz7_file(path, [Component("c", b"abc")])
    assert not path.exists() and list(path.parent.iterdir()) == []


def test_help_texts():
    assert read_qz7_file.__doc__.splitlines() == ["Read QZ-7 binary format.", "", "Returns: list of (name, raw_data) tuples"]
    assert write_qz7_file.__doc__.splitlines()[::2] == [
        "Write QZ-7 binary format.", "components: list of Component objects (must be compressed first)"]
    assert compress_stream.__doc__ == "LZMA compress a byte stream."
