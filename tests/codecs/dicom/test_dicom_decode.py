"""codec_dicom decode: the meta record as read back, the size checks made before any
pixel work, the image payloads, and crafted stream sets that must fail cleanly."""
import struct
import subprocess
import sys
import textwrap

import imagecodecs
import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from codec_dicom import DC_BYTELEVEL, DC_IMAGE, T_HDELTA, T_IMG_J2K, T_IMG_JLS, T_RAW, LosslessDICOM
from qz7_core import encode_varint

DECODE = LosslessDICOM().decode
IMAGE = (np.arange(12 * 10).reshape(12, 10) * 7 % 251).astype("u1")
REGION = IMAGE.tobytes()
J2K = imagecodecs.jpeg2k_encode(IMAGE, level=0, codecformat="J2K")
JP2 = imagecodecs.jpeg2k_encode(IMAGE, level=0)
JLS = imagecodecs.jpegls_encode(IMAGE, level=0)


def meta(tid=T_RAW, dc=DC_BYTELEVEL, rows=0, cols=0, samples=1, bits=8, pad=b"", padlen=None):
    return (bytes([1, tid, dc]) + b"".join(encode_varint(v) for v in (rows, cols, samples, bits))
            + encode_varint(len(pad) if padlen is None else padlen) + pad)


def split(pix, **values):
    return {"meta": meta(**values), "pre": b"<pre>", "suf": b"<suf>", "pix": pix}


def test_mode_0_returns_raw_whatever_else_is_there():
    assert DECODE({"meta": b"\x00", "raw": b"file", "pix": b"x", "pre": b"y"}) == b"file"


def test_rebuild_order_is_pre_region_pad_suf():
    assert DECODE(split(b"PIX", pad=b"PAD")) == b"<pre>PIXPAD<suf>"
    assert DECODE(split(b"PIX", pad=b"PA", padlen=9)) == b"<pre>PIXPA<suf>"


@pytest.mark.parametrize("streams, error, message", [
    ({"meta": b""}, ValueError, "dicom: bad meta mode"),
    ({"meta": b"\x02"}, ValueError, "dicom: bad meta mode"),
    ({"meta": b"\x01\x00"}, IndexError, ""),
    ({"meta": b"\x01\x00\x00\x05\x80"}, ValueError, "truncated varint"),
    ({"meta": b"\x01\x00\x00" + b"\x80" * 10}, ValueError, "varint too long"),
    ({}, KeyError, "meta"),
    ({"meta": b"\x00"}, KeyError, "raw"),
    ({"meta": meta()}, KeyError, "pix"),
    ({"meta": meta(), "pix": b"", "suf": b""}, KeyError, "pre"),
    ({"meta": meta(), "pix": b"", "pre": b""}, KeyError, "suf"),
    (split(bytes(6), tid=T_HDELTA, rows=0, cols=6), ValueError, "dicom: pixel size mismatch"),
    (split(bytes(11), tid=T_HDELTA, rows=2, cols=3, bits=16), ValueError, "dicom: pixel size mismatch"),
    (split(bytes(13), tid=2, rows=2, cols=3, bits=16), ValueError, "dicom: pixel size mismatch"),
    (split(bytes(6), tid=3, rows=2, cols=3, bits=32), ValueError, "dicom: pixel size mismatch"),
    (split(bytes(8), tid=1, rows=2**69, cols=2**69, samples=2**69), ValueError, "dicom: pixel size mismatch"),
], ids=["empty_meta", "mode_2", "meta_of_2_bytes", "truncated_varint", "varint_too_long", "no_meta", "no_raw",
        "no_pix", "no_pre", "no_suf", "rows_0", "16bit_short", "16bit_long", "32bit_takes_2_bytes",
        "product_beyond_2_128"])
def test_decode_errors(streams, error, message):
    with pytest.raises(error) as e:
        DECODE(streams)
    assert message in str(e.value)


@pytest.mark.parametrize("tid", [1, 2, 3, 99])
def test_16bit_image_needs_exactly_its_bytes(tid):
    region = bytes(range(12))
    payload = dict(LosslessDICOM()._candidates(np, region, 2, 3, 1, 16)).get(tid)
    if payload is None:  # an id of no transform of its own inverts a vertical delta
        payload = dict(LosslessDICOM()._candidates(np, region, 2, 3, 1, 16))[2]
    assert DECODE(split(payload, tid=tid, rows=2, cols=3, bits=16)) == b"<pre>" + region + b"<suf>"


def test_raw_payload_takes_no_size_check():
    assert DECODE(split(b"any length", rows=0, cols=0, samples=0, bits=0)) == b"<pre>any length<suf>"


@pytest.mark.parametrize("tid, blob", [(T_IMG_J2K, J2K), (T_IMG_J2K, JP2), (T_IMG_JLS, JLS), (99, JLS)],
                         ids=["j2k_codestream", "jp2_boxes", "jpegls", "other_id_reads_jpegls"])
def test_image_payloads(tid, blob):
    assert DECODE(split(blob, tid=tid, dc=DC_IMAGE, rows=12, cols=10)) == b"<pre>" + REGION + b"<suf>"
    assert LosslessDICOM._decode_image(tid, blob, 0, 0, 0, 0) == REGION


def with_size(blob, width, height):
    """A J2K codestream whose SIZ declares another image size."""
    return blob[:8] + struct.pack(">II", width, height) + blob[16:]


@pytest.mark.parametrize("blob, rows, cols, message", [
    (with_size(J2K, 60000, 60000), 12, 10, "dicom: pixel size mismatch"),
    (with_size(J2K, 60000, 60000), 60000, 60000, "dicom: pixel reconstruction too large"),
    (J2K, 10, 12 * 2, "dicom: pixel size mismatch"),
    (J2K[:30], 12, 10, "dicom: pixel size mismatch"),
    (JLS[:40], 12, 10, "dicom: pixel size mismatch"),
    (b"\x00" * 64, 12, 10, "dicom: pixel size mismatch"),
], ids=["declares_60000_squared", "60000_squared_both_sides", "other_geometry", "j2k_header_cut",
        "jpegls_header_cut", "no_image_codec_stream"])
def test_image_payload_size_is_checked_before_decoding(blob, rows, cols, message):
    with pytest.raises(ValueError, match=message):
        DECODE(split(blob, tid=T_IMG_J2K, dc=DC_IMAGE, rows=rows, cols=cols))


def test_payload_the_image_decoder_refuses_raises_its_error():
    with pytest.raises(imagecodecs.Jpeg2kError):
        DECODE(split(JLS, tid=T_IMG_J2K, dc=DC_IMAGE, rows=12, cols=10))


def test_running_out_of_memory_in_an_inverse(tmp_path):
    script = textwrap.dedent("""
        import resource
        from codec_dicom import LosslessDICOM
        from qz7_core import encode_varint
        n = 40 << 20
        meta = bytes([1, 1, 0]) + b"".join(encode_varint(v) for v in (1024, n // 1024, 1, 8, 0))
        streams = {"meta": meta, "pix": bytes(n), "pre": b"", "suf": b""}
        vm = int(next(l for l in open("/proc/self/status") if l.startswith("VmSize")).split()[1]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + (16 << 20), resource.RLIM_INFINITY))
        try:
            LosslessDICOM().decode(streams)
        except ValueError as e:
            print(e)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == "dicom: pixel reconstruction too large", out.stderr


@settings(max_examples=300, deadline=None)
@given(st.binary(max_size=24), st.binary(max_size=64))
def test_fuzzed_meta_records_fail_cleanly(meta_bytes, pix):
    streams = {"meta": b"\x01" + meta_bytes, "pix": pix, "pre": b"", "suf": b""}
    try:
        DECODE(streams)
    except (ValueError, IndexError, RuntimeError):
        pass


@pytest.fixture(scope="module")
def encoded(corpus_dicom):
    """Stream sets of real files: byte-level, image-coded and encapsulated."""
    out = []
    for name, image in (("CT_small.dcm", ""), ("CT_small.dcm", "1"), ("examples_jpeg2k.dcm", "")):
        with pytest.MonkeyPatch.context() as mp:
            mp.setenv("QZ7_DICOM_IMAGE_CODECS", image)
            out.append(LosslessDICOM().encode(corpus_dicom / name)[0])
    assert out[1]["meta"][2] == DC_IMAGE
    return out


def test_bit_flipped_stream_sets_fail_cleanly_or_decode(encoded):
    rng = np.random.default_rng(3)
    for streams in encoded:
        for name in ("meta", "pix"):
            data = streams[name]
            for _ in range(40):
                at = int(rng.integers(0, min(len(data), 400)))
                flipped = bytearray(data)
                flipped[at] ^= 1 << int(rng.integers(0, 8))
                try:
                    out = DECODE({**streams, name: bytes(flipped)})
                except (ValueError, IndexError, KeyError, RuntimeError):  # KeyError: mode 1 read as 0
                    continue
                assert isinstance(out, bytes)


@pytest.mark.parametrize("tid, blob", [(T_IMG_J2K, J2K), (T_IMG_J2K, JP2), (T_IMG_JLS, JLS)],
                         ids=["j2k", "jp2", "jpegls"])
def test_damaged_image_payloads_fail_cleanly_or_decode(tid, blob):
    rng = np.random.default_rng(tid)
    damaged = [blob[:n] for n in range(0, len(blob), 7)]
    for _ in range(60):
        flipped = bytearray(blob)
        flipped[int(rng.integers(0, min(len(blob), 120)))] ^= 1 << int(rng.integers(0, 8))
        damaged.append(bytes(flipped))
    for pix in damaged:
        try:
            out = DECODE(split(pix, tid=tid, dc=DC_IMAGE, rows=12, cols=10))
        except (ValueError, RuntimeError):
            continue
        assert len(out) == len(b"<pre><suf>") + len(REGION)
