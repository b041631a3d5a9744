"""codec_dicom image candidates: the exact-bytes admission test, the choice between
JPEG 2000 and JPEG-LS, and between an image payload and the byte-level one."""
import lzma
import sys
import types

import numpy as np
import pydicom
import pytest

from codec_dicom import DC_BYTELEVEL, DC_IMAGE, T_IMG_J2K, T_IMG_JLS, LosslessDICOM
from dicom_files import dicom_file
from fitted_xz import xz_compress

CODEC = LosslessDICOM()
RNG = np.random.default_rng(9)


def fake_codecs(monkeypatch, j2k_len, jls_len, exact=True, fail=()):
    """An imagecodecs stand-in whose encoders give blobs of the given lengths; the
    decoders give the array back (or a changed one), and codecs named in fail raise."""
    module = types.ModuleType("imagecodecs")
    arrays = {}

    def encoder(name, length):
        def encode(array, level):
            assert level == 0
            if name in fail:
                raise RuntimeError(f"{name} refuses")
            blob = bytes([len(arrays)]) * length
            arrays[blob] = array.copy() if exact else array + 1
            return blob
        return encode

    for name, length in (("jpeg2k", j2k_len), ("jpegls", jls_len)):
        setattr(module, f"{name}_encode", encoder(name, length))
        setattr(module, f"{name}_decode", lambda blob: arrays[blob])
    monkeypatch.setitem(sys.modules, "imagecodecs", module)


def test_real_codecs_on_a_ct_slice(corpus_dicom):
    region = pydicom.dcmread(corpus_dicom / "CT_small.dcm").PixelData
    tid, blob, length = CODEC._image_candidate(np, None, region, 128, 128, 1, 16)
    assert tid in (T_IMG_J2K, T_IMG_JLS) and length == len(blob) < len(region)
    assert LosslessDICOM._decode_image(tid, blob, 0, 0, 0, 0) == region


@pytest.mark.parametrize("region, rows, cols, samples, bits", [
    (bytes(2 * 4 * 5 * 3), 4, 5, 3, 8),
    (bytes(20), 4, 0, 1, 8),
    (bytes(21), 3, 7, 1, 16),
], ids=["two_frames_of_colour", "cols_0", "odd_16bit"])
def test_regions_that_make_no_image_give_no_candidate(region, rows, cols, samples, bits):
    assert CODEC._image_candidate(np, None, region, rows, cols, samples, bits) is None


REGION = RNG.integers(0, 256, size=48, dtype=np.uint8).tobytes()


@pytest.mark.parametrize("j2k_len, jls_len, exact, fail, expected", [
    (30, 30, True, (), (T_IMG_J2K, 30)),
    (31, 30, True, (), (T_IMG_JLS, 30)),
    (30, 31, True, (), (T_IMG_J2K, 30)),
    (30, 31, False, (), None),
    (30, 40, True, ("jpeg2k",), (T_IMG_JLS, 40)),
], ids=["tie_keeps_jpeg2000", "jpegls_strictly_smaller", "jpeg2000_smaller", "not_exact_is_refused",
        "a_failing_codec_is_skipped"])
def test_choice_between_the_image_codecs(monkeypatch, j2k_len, jls_len, exact, fail, expected):
    fake_codecs(monkeypatch, j2k_len, jls_len, exact, fail)
    got = CODEC._image_candidate(np, None, REGION, 4, 4, 3, 8)
    assert (got and (got[0], got[2])) == (expected or None)


def test_missing_imagecodecs_gives_no_candidate(monkeypatch):
    monkeypatch.setitem(sys.modules, "imagecodecs", None)
    assert CODEC._image_candidate(np, None, REGION, 4, 4, 3, 8) is None


@pytest.mark.parametrize("shorter_by, dc", [(0, DC_BYTELEVEL), (1, DC_IMAGE)],
                         ids=["equal_to_xz_size_loses", "strictly_smaller_wins"])
def test_image_payload_against_the_byte_level_size(monkeypatch, shorter_by, dc):
    pixels = RNG.integers(0, 40, size=(16, 16), dtype=np.uint8).tobytes()
    best = min(len(xz_compress(p, preset=6)) for _, p in CODEC._candidates(np, pixels, 16, 16, 1, 8))
    fake_codecs(monkeypatch, best - shorter_by, best + 5)
    monkeypatch.setenv("QZ7_DICOM_IMAGE_CODECS", "1")
    codec = LosslessDICOM()
    streams, stats = codec._encode_bytes(dicom_file(16, 16, 1, 8, pixels))
    assert stats["decode_class"] == dc
    assert codec.stored_streams == (("pix",) if dc == DC_IMAGE else ())
    if dc == DC_IMAGE:
        assert stats["transform"] == T_IMG_J2K and len(streams["pix"]) == best - 1
