"""The video frame source: the module's own YUV4MPEG2 reader, and imageio for the rest."""
import sys
import types

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import qz7_media
from media_frames import open_fds

CHROMA = {"420jpeg": lambda w, h: 2 * (-(-w // 2)) * (-(-h // 2)), "420": lambda w, h: 2 * (-(-w // 2)) * (-(-h // 2)),
          "420paldv": lambda w, h: 2 * (-(-w // 2)) * (-(-h // 2)), "411": lambda w, h: 2 * (-(-w // 4)) * h,
          "422": lambda w, h: 2 * (-(-w // 2)) * h, "444": lambda w, h: 2 * w * h, "444alpha": lambda w, h: 3 * w * h,
          "mono": lambda w, h: 0}


def y4m(w, h, lumas, colour="420jpeg", header=None, frame_line=b"FRAME\n", chroma=None):
    head = header if header is not None else f"YUV4MPEG2 W{w} H{h} F25:1 Ip A1:1 C{colour}\n".encode()
    n = CHROMA[colour](w, h) if chroma is None else chroma
    return head + b"".join(frame_line + bytes(l) + bytes([128]) * n for l in lumas)


def lumas(count, w, h, seed=0):
    rng = np.random.default_rng(seed)
    return [rng.integers(0, 256, w * h, dtype=np.uint8).tobytes() for _ in range(count)]


def test_two_frames_of_the_described_stream(tmp_path):
    p = tmp_path / "clip.y4m"
    p.write_bytes(b"YUV4MPEG2 W4 H2 F25:1 C420jpeg\n" + b"FRAME\n" + bytes(range(8)) + b"\x80" * 4
                  + b"FRAME\n" + bytes(range(8, 16)) + b"\x80" * 4)
    frames = qz7_media.frames_from_video(str(p))
    assert [f.tolist() for f in frames] == [[[0, 1, 2, 3], [4, 5, 6, 7]], [[8, 9, 10, 11], [12, 13, 14, 15]]]
    assert all(f.dtype == np.uint8 for f in frames)


@pytest.mark.parametrize("colour", list(CHROMA))
@pytest.mark.parametrize("w,h", [(5, 3), (4, 2), (7, 7)], ids=["5x3", "4x2", "7x7"])
def test_chroma_follows_the_colour_space(tmp_path, colour, w, h):
    data = lumas(3, w, h)
    p = tmp_path / "c.y4m"
    p.write_bytes(y4m(w, h, data, colour))
    frames = qz7_media.frames_from_video(p)
    assert [f.tobytes() for f in frames] == data and frames[0].shape == (h, w)


def test_odd_420_sizes_skip_whole_chroma_planes(tmp_path):
    # W5 H3: two 3 x 2 chroma planes, 12 bytes (not 15 // 2 = 7).
    assert CHROMA["420jpeg"](5, 3) == 12
    p = tmp_path / "odd.y4m"
    p.write_bytes(y4m(5, 3, lumas(2, 5, 3)))
    assert len(qz7_media.frames_from_video(p)) == 2


def test_missing_colour_tag_means_420(tmp_path):
    p = tmp_path / "c.y4m"
    p.write_bytes(y4m(6, 4, lumas(2, 6, 4), header=b"YUV4MPEG2 W6 H4\n"))
    assert len(qz7_media.frames_from_video(p)) == 2


def test_width_and_height_are_whole_tokens(tmp_path):
    p = tmp_path / "c.y4m"
    p.write_bytes(y4m(4, 2, lumas(1, 4, 2), header=b"YUV4MPEG2 XSOURCE=H264 W4 XHW=W99 H2 C420jpeg\n"))
    assert qz7_media.frames_from_video(p)[0].shape == (2, 4)


def test_frame_headers_with_parameters(tmp_path):
    p = tmp_path / "c.y4m"
    p.write_bytes(y4m(4, 2, lumas(2, 4, 2), frame_line=b"FRAME Ixyz XNOTE=1\n"))
    assert len(qz7_media.frames_from_video(p)) == 2


@pytest.mark.parametrize("name", ["a.Y4M", "b.y4m", "c.Y4m"])
def test_raw_path_by_name_in_any_case(tmp_path, name):
    p = tmp_path / name
    p.write_bytes(y4m(4, 2, lumas(2, 4, 2)))
    assert len(qz7_media.frames_from_video(str(p), every=2)) == 2


@pytest.mark.parametrize("max_frames,expect", [(None, 120), (500, 200), (7, 7), (0, 0), (-3, 0)])
def test_raw_path_stops_at_max_frames(tmp_path, max_frames, expect):
    p = tmp_path / "long.y4m"
    p.write_bytes(y4m(2, 2, lumas(200, 2, 2)))
    args = () if max_frames is None else (max_frames,)
    assert len(qz7_media.frames_from_video(p, *args)) == expect


@pytest.mark.parametrize("data,message", [
    (b"", "without a W"),
    (b"YUV4MPEG2 H2 C420\n", "without a W"),
    (b"YUV4MPEG2 W4 C420\n", "without an H"),
    (b"YUV4MPEG2 W4 H2 C420p10\nFRAME\n" + bytes(24), "colour space"),
    (b"YUV4MPEG2 W4 H2 C420\nFRAME\n" + bytes(12) + b"FRAMX\n" + bytes(12), "no frame header"),
    (b"YUV4MPEG2 W4 H2 C420\nFRAME\n" + bytes(5), "cut short"),
    (b"YUV4MPEG2 W0 H2 C420\nFRAME\n", "no samples"),
    (b"YUV4MPEG2 W99999999 H2 C420\nFRAME\n" + bytes(100), "cut short"),
    (b"YUV4MPEG2 W" + b"9" * 400 + b" H2 C420\nFRAME\n", "samples"),
    (b"YUV4MPEG2 W4294967296 H4294967296 C420\nFRAME\n", "samples"),
    (b"YUV4MPEG2 W2 H2 C420\n" + b"F" * 1_100_000, "longer than"),
], ids=["empty", "no_w", "no_h", "deep_samples", "not_a_frame_header", "luma_cut_short", "zero_width",
        "width_beyond_file", "width_of_400_digits", "product_overflows", "endless_line"])
def test_bad_raw_streams(tmp_path, data, message):
    p = tmp_path / "bad.y4m"
    p.write_bytes(data)
    before = open_fds()
    with pytest.raises(ValueError, match=message):
        qz7_media.frames_from_video(p)
    assert open_fds() == before


def test_chroma_cut_short_keeps_the_frame(tmp_path):
    p = tmp_path / "c.y4m"
    p.write_bytes(y4m(4, 2, lumas(2, 4, 2))[:-3])
    assert len(qz7_media.frames_from_video(p)) == 2


def test_a_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        qz7_media.frames_from_video(tmp_path / "none.y4m")


@settings(max_examples=80, deadline=None)
@given(st.binary(max_size=200), st.sampled_from([b"YUV4MPEG2 W3 H2 C420\n", b"YUV4MPEG2 W2 H2 Cmono\n", b""]))
def test_fuzzed_raw_streams(tmp_path_factory, body, head):
    p = tmp_path_factory.mktemp("y4m") / "f.y4m"
    p.write_bytes(head + body)
    try:
        frames = qz7_media.frames_from_video(p)
    except ValueError:
        return
    assert all(f.dtype == np.uint8 and f.ndim == 2 for f in frames)


class StandIn:
    """A stand-in imageio.v3 whose imiter yields given frames and records what happened."""

    def __init__(self, frames):
        self.frames, self.calls, self.decoded, self.closed = frames, [], 0, False

    def imiter(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        try:
            for f in self.frames:
                self.decoded += 1
                yield f
        finally:
            self.closed = True


def install_imiter(monkeypatch, imiter):
    """imageio and imageio.v3 as stand-ins whose v3.imiter is the one given."""
    package, v3 = types.ModuleType("imageio"), types.ModuleType("imageio.v3")
    v3.imiter, package.v3 = imiter, v3
    monkeypatch.setitem(sys.modules, "imageio", package)
    monkeypatch.setitem(sys.modules, "imageio.v3", v3)


@pytest.fixture
def decoder(monkeypatch):
    def install(frames):
        fake = StandIn(frames)
        install_imiter(monkeypatch, fake.imiter)
        return fake
    return install


def numbered(n, shape=(2, 3, 3), dtype=np.uint8):
    return [np.full(shape, i, dtype) for i in range(n)]


@pytest.mark.parametrize("max_frames,every,taken,decoded", [
    (120, 1, list(range(10)), 10),
    (2, 4, [0, 4], 5),
    (3, 3, [0, 3, 6], 7),
    (0, 1, [0], 1),
    (-5, 2, [0], 1),
    (100, -3, [0, 3, 6, 9], 10),
])
def test_decoder_path_takes_every_nth_frame(decoder, max_frames, every, taken, decoded):
    fake = decoder(numbered(10))
    frames = qz7_media.frames_from_video("movie.mp4", max_frames, every)
    assert [int(f[0, 0, 0]) for f in frames] == taken
    assert fake.decoded == decoded and fake.closed
    assert fake.calls == [(("movie.mp4",), {})]


def test_decoder_path_shapes_and_types(decoder):
    rgba = np.arange(2 * 3 * 4, dtype=np.uint16).reshape(2, 3, 4)
    grey = np.ones((2, 3), np.float32)
    decoder([rgba, grey, np.zeros((2, 3, 2), np.uint8)])
    a, b, c = qz7_media.frames_from_video("a.y4m.mp4")
    assert a.shape == (2, 3, 3) and a.dtype == np.uint16 and np.array_equal(a, rgba[:, :, :3])
    assert b.shape == (2, 3) and b.dtype == np.float32
    assert c.shape == (2, 3, 2)


def test_decoder_path_every_zero_fails_at_the_first_frame(decoder):
    fake = decoder(numbered(3))
    with pytest.raises(ZeroDivisionError):
        qz7_media.frames_from_video("m.avi", every=0)
    assert fake.decoded == 1 and fake.closed


def test_decoder_path_passes_the_decoders_error(decoder, monkeypatch):
    def broken(path):
        raise OSError("cannot read m.avi")
        yield

    install_imiter(monkeypatch, broken)
    with pytest.raises(OSError, match="cannot read"):
        qz7_media.frames_from_video("m.avi")


def test_real_gif_every_second_frame(corpus):
    import imageio.v3 as iio

    path = corpus / "media" / "newtonscradle.gif"
    frames = qz7_media.frames_from_video(str(path), every=2)
    reference = [np.asarray(f) for f in iio.imiter(path)][::2]
    assert len(frames) == 18
    assert all(np.array_equal(a, b) for a, b in zip(frames, reference))
