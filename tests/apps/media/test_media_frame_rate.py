"""`qz7 media build` records the frame rate its source gives, so that a time query
finds the frames of those seconds; 30 frames a second only when the source tells none."""
import os
import struct
import subprocess
import sys

import numpy as np
import pytest

import qz7_media
from test_media_frame_source import lumas, y4m


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def moving(n, h=32, w=48):
    """n RGB frames of a bar moving one column a frame."""
    out = []
    for i in range(n):
        f = np.full((h, w, 3), 40, np.uint8)
        f[:, i % w] = 250
        out.append(f)
    return out


def mp4(path, fps):
    import imageio.v3 as iio

    iio.imwrite(path, moving(60), fps=fps)


def gif(path, ms):
    from PIL import Image

    pics = [Image.fromarray(f) for f in moving(8)]
    pics[0].save(path, save_all=True, append_images=pics[1:], duration=ms, loop=0)


def raw(header):
    def write(path):
        path.write_bytes(y4m(6, 4, lumas(60, 6, 4), header=header))
    return write


CASES = [
    # (source name, writer, words after the two paths, recorded rate)
    ("v.mp4", lambda p: mp4(p, 25), [], 25.0),
    ("v.mp4", lambda p: mp4(p, 25), ["2"], 12.5),
    ("v.mp4", lambda p: mp4(p, 24), [], 24.0),
    ("v.y4m", raw(b"YUV4MPEG2 W6 H4 F25:1 Ip A1:1 C420jpeg\n"), [], 25.0),
    ("v.y4m", raw(b"YUV4MPEG2 W6 H4 F30000:1001 C420jpeg\n"), ["3"], 30000 / 1001),
    ("v.y4m", raw(b"YUV4MPEG2 W6 H4 C420jpeg\n"), [], 30.0),
    ("v.y4m", raw(b"YUV4MPEG2 W6 H4 F0:0 C420jpeg\n"), [], 30.0),
    ("a.gif", lambda p: gif(p, 40), [], 25.0),
]


def qz7_media_command(modules, folder, *words):
    r = subprocess.run([sys.executable, str(modules / "qz7"), "media", *words], cwd=folder, capture_output=True,
                       text=True, env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    return r.stdout


@pytest.mark.parametrize("name, write, words, rate", CASES, ids=[
    "mp4_25", "mp4_25_every_2", "mp4_24", "y4m_25", "y4m_ntsc", "y4m_without_rate", "y4m_zero_rate", "gif_40ms"])
def test_the_source_rate_is_recorded(modules, tmp_path, name, write, words, rate):
    write(tmp_path / name)
    qz7_media_command(modules, tmp_path, "build", name, "c.qzv", *words)
    info = qz7_media.info(tmp_path / "c.qzv")
    assert info["fps"] == f32(rate)
    times = [r["t"] for r in qz7_media._index(tmp_path / "c.qzv")[1]]
    assert times == [f32(k / rate) for k in range(len(times))]


def test_a_time_query_finds_the_frames_of_those_seconds(modules, tmp_path):
    mp4(tmp_path / "bikes.mp4", 25)
    qz7_media_command(modules, tmp_path, "build", "bikes.mp4", "c.qzv")
    assert qz7_media_command(modules, tmp_path, "query", "c.qzv", "time", "1", "2") == repr(list(range(25, 51))) + "\n"
