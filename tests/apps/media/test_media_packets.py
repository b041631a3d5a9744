"""PNG packets and frame features: lossless packets, features equal to the imaging library's."""
import io
import struct
import zlib

import numpy as np
import pytest
from PIL import Image

import qz7_media
from media_frames import textured


def pillow_feature(fr):
    """The feature as the imaging library computes it: channel mean, cast, resize to 8 x 8."""
    grey = fr if fr.ndim == 2 else fr.mean(axis=2)
    thumb = np.asarray(Image.fromarray(grey.astype(np.uint8)).resize((8, 8)), dtype=np.float32).ravel()
    return (thumb - thumb.mean()).astype(np.float16)


# Shapes around every branch of the resize: no pass, one pass, rows first, columns first
# (the columns go first when H - 8 > 2 (W - 8)), enlarging, and camera and GIF sizes.
FEATURE_SHAPES = [
    (8, 8), (1, 1), (1000, 8), (8, 1000), (9, 8), (8, 9), (3, 5), (2, 300), (300, 2),
    (16, 9), (17, 9), (11, 9), (10, 9), (57, 32), (58, 32), (40, 100), (720, 1280, 3),
    (150, 200, 3), (33, 21, 3), (5, 7, 4), (19, 23, 2), (31, 17, 1), (1, 999, 3), (480, 640, 3),
]


@pytest.mark.parametrize("shape", FEATURE_SHAPES, ids=lambda s: "x".join(map(str, s)))
def test_feature_equals_the_imaging_library(rng, shape):
    for _ in range(3):
        fr = rng.integers(0, 256, shape, dtype=np.uint8)
        got = qz7_media._feat(fr)
        assert got.dtype == np.float16 and got.shape == (64,)
        assert got.tobytes() == pillow_feature(fr).tobytes()


def test_feature_of_structured_frames_equals_the_imaging_library(rng):
    for h, w in [(720, 1280), (97, 13), (13, 97), (255, 120)]:
        fr = textured(rng, h, w, 3)
        assert qz7_media._feat(fr).tobytes() == pillow_feature(fr).tobytes()


def test_feature_of_an_8x8_frame_is_its_samples_minus_their_mean(rng):
    fr = rng.integers(0, 256, (8, 8), dtype=np.uint8)
    expect = fr.astype(np.float32).ravel() - fr.astype(np.float32).mean()
    assert np.array_equal(qz7_media._feat(fr), expect.astype(np.float16))


@pytest.mark.parametrize("fr", [
    np.full((30, 40), 77, np.uint8),
    np.full((30, 40, 3), (255, 0, 0), np.uint8),   # grey 85
    np.full((3, 3, 3), (1, 1, 2), np.uint8),       # grey 1 (truncated)
    np.full((1, 1), 200, np.uint8),
    np.full((5, 6, 4), 9, np.uint8),
], ids=["grey", "red", "truncated_grey", "one_pixel", "four_channels"])
def test_uniform_frames_have_zero_features(fr):
    assert not qz7_media._feat(fr).any()


def test_feature_of_other_sample_types_averages_then_casts(rng):
    fr = rng.integers(0, 256, (20, 30, 3)).astype(np.float64) + 0.75
    assert qz7_media._feat(fr).tobytes() == pillow_feature(fr).tobytes()
    with pytest.raises(ValueError):
        qz7_media._feat(np.zeros(10, np.uint8))


@pytest.mark.parametrize("shape", [(24, 32), (24, 32, 3), (5, 7, 4), (6, 2, 2), (1, 1), (1, 500, 3)],
                         ids=["grey", "rgb", "rgba", "grey_alpha", "one_pixel", "one_row"])
def test_packets_decode_to_the_frame(rng, shape):
    fr = textured(rng, *shape)
    packet = qz7_media._png_encode(fr)
    assert packet.startswith(b"\x89PNG\r\n\x1a\n")
    back = qz7_media._png_decode(packet)
    assert back.dtype == np.uint8 and back.shape == fr.shape and np.array_equal(back, fr)


def test_packet_is_plain_png_of_the_right_kind(rng):
    for fr, mode in [(textured(rng, 9, 11), "L"), (textured(rng, 9, 11, 3), "RGB")]:
        im = Image.open(io.BytesIO(qz7_media._png_encode(fr)))
        assert (im.format, im.mode, im.size) == ("PNG", mode, (11, 9))
        assert not im.info.get("dpi") and not im.text


@pytest.mark.parametrize("fr", [np.zeros((4, 5, 1), np.uint8), np.zeros((0, 5), np.uint8),
                                np.zeros((4, 0, 3), np.uint8), np.zeros((4, 5, 6), np.uint8),
                                np.zeros((2, 2, 2, 2), np.uint8), np.zeros(5, np.uint8)],
                         ids=["one_channel_axis", "no_rows", "no_columns", "six_channels", "4d", "1d"])
def test_frames_png_cannot_hold_are_refused(fr):
    with pytest.raises(ValueError):
        qz7_media._png_encode(fr)


def png_header_only(width, height):
    """A PNG with a valid IHDR for the given size and an empty image stream."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(b"")) + chunk(b"IEND", b"")


@pytest.mark.filterwarnings("ignore::PIL.Image.DecompressionBombWarning")
@pytest.mark.parametrize("size", [(30000, 30000), (10000, 8948)], ids=["30000x30000", "just_over_the_limit"])
def test_decoding_refuses_huge_images_before_decoding(size):
    with pytest.raises(Image.DecompressionBombError):
        qz7_media._png_decode(png_header_only(*size))


def test_decoding_reads_png_only(rng):
    from PIL import UnidentifiedImageError

    gif = io.BytesIO()
    Image.fromarray(textured(rng, 4, 4, 3)).save(gif, format="GIF")
    for data in [gif.getvalue(), b"\x00\x00\x00\x18ftypavc1" + bytes(50), b"not an image"]:
        with pytest.raises(UnidentifiedImageError):
            qz7_media._png_decode(data)
