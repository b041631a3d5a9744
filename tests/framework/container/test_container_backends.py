"""Entropy backends: one payload per call, bounded and strict on untrusted input."""
import lzma
import os
import subprocess
import sys

import pytest

import qz7
from fitted_xz import xz_compress

SAMPLES = [b"", b"a", b"line of text\n" * 2000, os.urandom(3000)]


@pytest.mark.parametrize("backend", [qz7.B_XZ, qz7.B_ZSTD, qz7.B_STORED, 7])
@pytest.mark.parametrize("data", SAMPLES, ids=lambda d: f"{len(d)}B")
def test_payload_round_trips(backend, data):
    payload = qz7._backend_compress(data, backend, 0)
    assert qz7._backend_decompress(payload, backend) == data


@pytest.mark.parametrize("backend", [qz7.B_XZ, 7, 200])
def test_xz_payload_is_the_interpreters_lzma_stream(backend):
    data = b"the same bytes as lzma.compress\n" * 300
    assert qz7._backend_compress(data, backend, 6) == xz_compress(data, preset=6)


def test_stored_payload_is_the_data_itself():
    assert qz7._backend_compress(b"abc", qz7.B_STORED, 9) == b"abc"


def test_zstd_presets_below_ten_share_level_three_and_higher_ones_pass_through():
    data = b"".join(b"%d,%d,row %d\n" % (i, i * i, i % 7) for i in range(20000))
    low = {qz7._backend_compress(data, qz7.B_ZSTD, p) for p in range(10)}
    assert len(low) == 1
    level19 = qz7._backend_compress(data, qz7.B_ZSTD, 19)
    assert len(level19) < len(low.pop())
    assert qz7._backend_decompress(level19, qz7.B_ZSTD) == data


@pytest.mark.parametrize("preset,level", [(0, 3), (9, 3), (10, 10), (19, 19)])
def test_zstd_level_of_a_preset_matches_the_zstd_tool(tmp_path, preset, level):
    data = b"".join(b"%d,%d,row %d\n" % (i, i * i, i % 7) for i in range(20000))
    (tmp_path / "in").write_bytes(data)
    # From a file the tool records the content size and, by default, the content checksum.
    subprocess.run(["zstd", "-q", f"-{level}", str(tmp_path / "in"), "-o", str(tmp_path / "out")], check=True)
    assert qz7._backend_compress(data, qz7.B_ZSTD, preset) == (tmp_path / "out").read_bytes()


def test_zstd_frames_interoperate_with_the_zstd_tool():
    data = b"interop\n" * 5000
    ours = qz7._backend_compress(data, qz7.B_ZSTD, 9)
    assert subprocess.run(["zstd", "-d", "-c"], input=ours, capture_output=True, check=True).stdout == data
    # Read from a pipe, the tool cannot declare the size: the streaming path decodes it.
    theirs = subprocess.run(["zstd", "-c", "-q"], input=data, capture_output=True, check=True).stdout
    assert qz7._backend_decompress(theirs, qz7.B_ZSTD) == data
    # A frame without the content checksum (payloads written before every frame carried
    # one) still decodes.
    unchecked = subprocess.run(["zstd", "-c", "-q", "--no-check"], input=data, capture_output=True, check=True).stdout
    assert qz7._backend_decompress(unchecked, qz7.B_ZSTD) == data


@pytest.mark.parametrize("backend", [qz7.B_XZ, qz7.B_ZSTD])
def test_bytes_after_the_first_stream_are_ignored(backend):
    payload = qz7._backend_compress(b"first", backend, 0)
    second = qz7._backend_compress(b"second", backend, 0)
    assert qz7._backend_decompress(payload + second + b"junk", backend) == b"first"


XZ = xz_compress(b"payload bytes " * 100, preset=0)
ZSTD = qz7._backend_compress(b"payload bytes " * 100, qz7.B_ZSTD, 0)
BAD_PAYLOADS = [
    ("xz_cut_short", XZ[:-7], qz7.B_XZ, "corrupt backend stream (EOFError)"),
    ("xz_cut_to_header", XZ[:12], qz7.B_XZ, "corrupt backend stream (EOFError)"),
    ("xz_empty", b"", qz7.B_XZ, "corrupt backend stream (EOFError)"),
    ("xz_not_xz", b"this is no xz data", qz7.B_XZ, "corrupt backend stream (LZMAError)"),
    ("xz_bad_check", XZ[:-20] + bytes([XZ[-20] ^ 0x55]) + XZ[-19:], qz7.B_XZ, "corrupt backend stream (LZMAError)"),
    ("zstd_cut_short", ZSTD[:-3], qz7.B_ZSTD, "corrupt backend stream (EOFError)"),
    ("zstd_empty", b"", qz7.B_ZSTD, "corrupt backend stream (EOFError)"),
    ("zstd_not_zstd", b"this is no zstd frame", qz7.B_ZSTD, "corrupt zstd stream"),
    ("zstd_bad_checksum", ZSTD[:-1] + bytes([ZSTD[-1] ^ 0x10]), qz7.B_ZSTD, "corrupt zstd stream"),
]


@pytest.mark.parametrize("name,payload,backend,message", BAD_PAYLOADS, ids=[c[0] for c in BAD_PAYLOADS])
def test_bad_payloads_are_container_errors(name, payload, backend, message):
    with pytest.raises(qz7.QZ7Error) as e:
        qz7._backend_decompress(payload, backend)
    assert str(e.value) == message and isinstance(e.value, ValueError)


@pytest.mark.parametrize("backend,word", [(qz7.B_XZ, "xz"), (qz7.B_ZSTD, "zstd")])
def test_decode_ceiling_accepts_exactly_the_limit(monkeypatch, backend, word):
    data = b"c" * 5000
    payload = qz7._backend_compress(data, backend, 0)
    monkeypatch.setattr(qz7, "_MAX_BACKEND_OUT", 5000)
    assert qz7._backend_decompress(payload, backend) == data
    monkeypatch.setattr(qz7, "_MAX_BACKEND_OUT", 4999)
    with pytest.raises(qz7.QZ7Error, match=f"^{word} output exceeds decode ceiling$"):
        qz7._backend_decompress(payload, backend)


def test_zstd_ceiling_also_bounds_frames_without_a_declared_size(monkeypatch):
    data = b"u" * 100000
    theirs = subprocess.run(["zstd", "-c", "-q"], input=data, capture_output=True, check=True).stdout
    monkeypatch.setattr(qz7, "_MAX_BACKEND_OUT", 99999)
    with pytest.raises(qz7.QZ7Error, match="^zstd output exceeds decode ceiling$"):
        qz7._backend_decompress(theirs, qz7.B_ZSTD)


def test_xz_header_asking_for_a_huge_dictionary_is_refused():
    # An LZMA-alone header has no checksum: claim a 1.5 GiB dictionary.
    alone = bytearray(lzma.compress(b"tiny", format=lzma.FORMAT_ALONE))
    alone[1:5] = (3 << 29).to_bytes(4, "little")
    with pytest.raises(qz7.QZ7Error, match=r"^corrupt backend stream \(LZMAError\)$"):
        qz7._backend_decompress(bytes(alone), qz7.B_XZ)


def test_running_out_of_memory_is_reported_as_memory(tmp_path):
    # A 768 MiB dictionary is within the decoder's limit; an address-space cap makes
    # allocating it fail. That is MemoryError, not a corrupt file.
    script = """
import lzma, resource, qz7
alone = bytearray(lzma.compress(b"tiny", format=lzma.FORMAT_ALONE))
alone[1:5] = (768 << 20).to_bytes(4, "little")
vm = int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + (300 << 20), resource.RLIM_INFINITY))
try:
    qz7._backend_decompress(bytes(alone), qz7.B_XZ)
except MemoryError:
    print("MemoryError")
except Exception as e:
    print(type(e).__name__, e)
"""
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert r.stdout.strip() == "MemoryError", r.stderr


def test_compressor_errors_pass_through_unchanged():
    with pytest.raises(lzma.LZMAError, match="Invalid or unsupported options"):
        qz7._backend_compress(b"x", qz7.B_XZ, 10)
