"""codec_dicom encode: the split, the meta record, the reasons for storing a file
whole, and the choice of the pixel payload."""
import lzma

import numpy as np
import pytest
from pydicom.dataelem import DataElement

from codec_dicom import DC_BYTELEVEL, DC_IMAGE, T_HDELTA, T_RAW, LosslessDICOM
from codec_ssh import decode_varint
from dicom_files import dicom_file, without_transfer_syntax
from fitted_xz import xz_compress

RNG = np.random.default_rng(5)


def read_meta(meta):
    """(mode, tid, dc, rows, cols, samples, bits, pad) of a mode-1 record."""
    values, pos = [], 3
    for _ in range(5):
        v, pos = decode_varint(meta, pos)
        values.append(v)
    return (meta[0], meta[1], meta[2], *values[:4], meta[pos:pos + values[4]])


def encode(data):
    codec = LosslessDICOM()
    streams, stats = codec._encode_bytes(data)
    assert LosslessDICOM().decode(streams) == data
    return streams, stats, codec.stored_streams


def smooth_image(rows, cols, bits=16):
    """A smooth gradient with a little noise: deltas win over raw."""
    y, x = np.mgrid[0:rows, 0:cols]
    values = (x * 7 + y * 3 + RNG.integers(0, 3, size=(rows, cols))) % (1 << bits)
    return values.astype("<u2" if bits == 16 else "u1").tobytes()


def test_meta_record_of_the_written_examples():
    codec = LosslessDICOM()
    streams, _ = codec._split_streams(b"P", b"S", T_HDELTA, DC_BYTELEVEL, 512, 512, 1, 16, pad=b"", pix=b"X",
                                      store_pix=False, stats={})
    assert streams["meta"] == bytes.fromhex("01010080048004011000")
    assert list(streams) == ["meta", "pre", "suf", "pix"]
    # 15 pixel bytes are written with one zero byte to keep the value even.
    streams, stats, _ = encode(dicom_file(3, 5, 1, 8, bytes(range(1, 16))))
    assert streams["meta"] == bytes.fromhex("010000030501080100")
    assert stats == {"mode": "native", "transform": T_RAW, "decode_class": DC_BYTELEVEL, "pad": 1}


@pytest.mark.parametrize("tid, dc", [(256, 0), (0, -1)])
def test_split_streams_refuses_ids_beyond_a_byte(tid, dc):
    with pytest.raises(ValueError, match=r"byte must be in range\(0, 256\)"):
        LosslessDICOM()._split_streams(b"", b"", tid, dc, 1, 1, 1, 8, pad=b"", pix=b"", store_pix=False, stats={})


ZEROS = bytes(128)  # the preamble holds 128 zero bytes
TRAILER = DataElement(0xFFFCFFFC, "OB", b"\x00\x00")  # its tag starts with FC FF


@pytest.mark.parametrize("data, reason", [
    (b"plain text, no DICOM here\n", "not-dicom-or-no-pixeldata:InvalidDicomError"),
    (dicom_file(pixels=None), "not-dicom-or-no-pixeldata:AttributeError"),
    (dicom_file(pixels=b""), "empty-pixeldata"),
    (dicom_file(rows=1, cols=16, pixels=bytes(16)), "pixeldata-not-uniquely-locatable"),
    (dicom_file(elements=[DataElement(0x00280010, "FD", 1e30)]), "image-values-out-of-range"),
    (dicom_file(elements=[DataElement(0x00280010, "SS", -3)]), "image-values-out-of-range"),
    (dicom_file(elements=[DataElement(0x00280010, "US", [3, 5])]), "image-values-unreadable:TypeError"),
    (dicom_file(elements=[DataElement(0x00280011, "UT", "five")]), "image-values-unreadable:ValueError"),
], ids=["not_dicom", "no_pixel_data", "empty_pixel_data", "zeros_also_in_preamble", "rows_beyond_2_70",
        "negative_rows", "two_values_of_rows", "columns_as_text"])
def test_files_stored_whole(data, reason):
    streams, stats, stored = encode(data)
    assert streams == {"meta": b"\x00", "raw": data}
    assert stats == {"mode": "verbatim", "reason": reason}
    assert stored == ()


def test_matches_are_counted_without_overlap():
    # The value FC FC stands before FC FF: one run of three FC bytes, one match.
    data = dicom_file(rows=1, cols=2, pixels=b"\xfc\xfc", trailing=[TRAILER])
    streams, stats, _ = encode(data)
    assert stats["mode"] == "native"
    assert streams["pix"] == b"\xfc\xfc" and streams["suf"].startswith(b"\xfc\xff")


@pytest.mark.parametrize("data", [
    dicom_file(ts="1.2.3.4.5.6.7", pixels=bytes(range(1, 17))),
    without_transfer_syntax(dicom_file(pixels=bytes(range(1, 17)))),
], ids=["private_transfer_syntax", "no_transfer_syntax"])
def test_unclassifiable_transfer_syntax_is_encapsulated(data):
    streams, stats, stored = encode(data)
    assert stats == {"mode": "encapsulated-verbatim"} and stored == ("pix",)
    assert streams["pix"] == bytes(range(1, 17))
    assert read_meta(streams["meta"]) == (1, T_RAW, DC_BYTELEVEL, 3, 5, 1, 8, b"")


def test_encapsulated_corpus_file(corpus_dicom):
    data = (corpus_dicom / "examples_jpeg2k.dcm").read_bytes()
    streams, stats, stored = encode(data)
    assert stats == {"mode": "encapsulated-verbatim"} and stored == ("pix",)
    assert read_meta(streams["meta"]) == (1, 0, 0, 480, 640, 3, 8, b"")


@pytest.mark.parametrize("rows, cols, bits, pixels, region_len, pad", [
    (4, 4, 8, bytes(range(1, 33)), 16, bytes(range(17, 33))),
    (8, 8, 8, bytes(range(1, 33)), 32, b""),
    (None, 4, 8, bytes(range(1, 33)), 32, b""),
    (2, 40, 1, bytes(range(1, 33)), 32, b""),
], ids=["twice_expected_keeps_half_as_pad", "shorter_than_expected", "rows_missing", "one_bit"])
def test_region_and_pad(rows, cols, bits, pixels, region_len, pad):
    streams, stats, _ = encode(dicom_file(rows=rows, cols=cols, bits=bits, pixels=pixels))
    assert stats["transform"] == T_RAW and stats["pad"] == len(pad)
    assert streams["pix"] == pixels[:region_len]
    assert read_meta(streams["meta"])[3:] == (rows or 0, cols, 1, bits, pad)


@pytest.mark.parametrize("bits", [8, 16])
def test_smooth_image_takes_a_delta_and_strictly_smaller_wins(bits):
    pixels = smooth_image(64, 64, bits)
    streams, stats, stored = encode(dicom_file(64, 64, 1, bits, pixels))
    sizes = {tid: len(xz_compress(p, preset=6))
             for tid, p in LosslessDICOM()._candidates(np, pixels, 64, 64, 1, bits)}
    best = min(sizes.values())
    assert stats["transform"] == min(t for t, s in sizes.items() if s == best) and stats["transform"] != T_RAW
    assert stored == () and len(streams["pix"]) == len(pixels)


@pytest.mark.parametrize("bits, rows, cols, samples", [(32, 8, 8, 1), (12, 8, 8, 1), (8, 0, 8, 1)],
                         ids=["32bit", "12bit", "rows_0"])
def test_only_8_and_16_bit_images_with_whole_geometry_take_a_transform(bits, rows, cols, samples):
    width = max(1, bits // 8)
    pixels = smooth_image(8, 8 * width, 8)
    streams, stats, _ = encode(dicom_file(rows, cols, samples, bits, pixels))
    assert stats["transform"] == T_RAW and streams["pix"] == pixels


@pytest.mark.parametrize("value, on", [("0", True), ("yes", True), ("", False), (None, False)])
def test_image_switch_is_read_at_each_construction(monkeypatch, value, on):
    if value is None:
        monkeypatch.delenv("QZ7_DICOM_IMAGE_CODECS", raising=False)
    else:
        monkeypatch.setenv("QZ7_DICOM_IMAGE_CODECS", value)
    codec = LosslessDICOM()
    monkeypatch.setenv("QZ7_DICOM_IMAGE_CODECS", "" if on else "1")
    assert codec.image_codecs is on and LosslessDICOM().image_codecs is not on


def test_stored_streams_belong_to_the_last_encode(monkeypatch, tmp_path, corpus_dicom):
    monkeypatch.setenv("QZ7_DICOM_IMAGE_CODECS", "1")
    codec = LosslessDICOM()
    assert codec.stored_streams == ()
    _, stats, _ = codec.encode(corpus_dicom / "CT_small.dcm")
    assert stats["decode_class"] == DC_IMAGE and codec.stored_streams == ("pix",)
    text = tmp_path / "note.txt"
    text.write_bytes(b"not an image")
    codec.encode(str(text), max_lines=1)
    assert codec.stored_streams == ()
