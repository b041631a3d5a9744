"""`qz7 media` on the corpus videos: every line against the library's own values."""
import os
import subprocess
import sys

import numpy as np
import pytest

import qz7_media


def qz7_media_command(modules, folder, *words, script="qz7", first="media"):
    r = subprocess.run([sys.executable, str(modules / script), first, *map(str, words)], cwd=folder,
                       capture_output=True, text=True, env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    return r.stdout


@pytest.fixture(scope="module")
def cockatoo(modules, corpus, tmp_path_factory):
    """(folder, container, the build line) of the cockatoo clip built through qz7 media."""
    folder = tmp_path_factory.mktemp("cockatoo")
    out = qz7_media_command(modules, folder, "build", corpus / "media" / "cockatoo.mp4", "c.qzv")
    return folder, folder / "c.qzv", out


# The clip holds 280 frames (14 s at 20 frames a second), as the corpus lists it.
LEFT_OUT = "the other 160 were left out"


def test_build_of_the_camera_clip(cockatoo):
    folder, c, out = cockatoo
    assert out == (f"built 120 frames -> c.qzv ({c.stat().st_size / 1000:.0f} KB)\n"
                   f"  note: kept 120 of the 280 frames of the source; {LEFT_OUT} (at most 120 frames are kept)\n")
    info = qz7_media.info(c)
    assert (info["frames"], info["fps"], info["duration_s"], info["resolution"]) == (120, 20.0, 5.95, "1280x720")
    assert info["source_frames"] == 280


@pytest.mark.parametrize("words,expect", [
    (["info", "c.qzv"], lambda c, d: repr(qz7_media.info(c)) + "\n  note: the container holds 120 of the 280 frames "
                                      f"of its source; {LEFT_OUT} when it was built"),
    (["verify", "c.qzv"], lambda c, d: "verify: ok=True"),
    (["query", "c.qzv", "cuts"], lambda c, d: repr(qz7_media.scene_cuts(c))),
    (["query", "c.qzv", "motion"], lambda c, d: repr(qz7_media.query_motion(c, 1.0))),
    (["query", "c.qzv", "similar", "60"], lambda c, d: repr([i for i, _ in qz7_media.query_similar(c, 60)])),
    (["query", "c.qzv", "time", "1", "1.1"], lambda c, d: repr(qz7_media.query_time(c, 1.0, 1.1))),
    (["get", "c.qzv", "119", "last.png"],
     lambda c, d: f"frame 119 -> last.png  sha256={qz7_media.get(c, 119)[1][:16]}\u2026"),
    (["clip", "c.qzv", "clip.qzv", "0,60,119"],
     lambda c, d: f"clip 3 frames -> clip.qzv ({(d / 'clip.qzv').stat().st_size / 1000:.0f} KB, verified)"),
    (["export", "c.qzv", "e.gif", "0,1,2"], lambda c, d: "exported -> e.gif"),
    (["redact", "c.qzv", "r.qzv", "5,-1"], lambda c, d: "redacted 2 frames -> r.qzv"),
], ids=lambda v: v[0] if isinstance(v, list) else "")
def test_operations_on_the_camera_clip(modules, cockatoo, words, expect):
    folder, c, _ = cockatoo
    assert qz7_media_command(modules, folder, *words) == expect(c, folder) + "\n"


def test_what_the_camera_clip_operations_wrote(cockatoo):
    folder, c, _ = cockatoo
    assert (folder / "last.png").stat().st_size == qz7_media._index(c)[1][119]["ln"]
    assert qz7_media.verify(folder / "clip.qzv") == (True, None)
    clip = [qz7_media.get(folder / "clip.qzv", i)[1] for i in range(3)]
    assert clip == [qz7_media.get(c, i)[1] for i in (0, 60, 119)]
    assert qz7_media.verify(folder / "r.qzv") == (True, None)
    assert not qz7_media.get(folder / "r.qzv", 119)[0].any()


def test_build_of_the_animation_every_second_frame(modules, corpus, tmp_path):
    src = corpus / "media" / "newtonscradle.gif"
    out = qz7_media_command(modules, tmp_path, "build", src, "g.qzv", "2", script="qz7-tool", first="qz7_media")
    # 36 frames in all, as the corpus lists them
    assert out == (f"built 18 frames -> g.qzv ({(tmp_path / 'g.qzv').stat().st_size / 1000:.0f} KB)\n"
                   "  note: kept 18 of the 36 frames of the source; the other 18 were left out (one frame in every 2 "
                   "is kept)\n")
    expect = qz7_media.frames_from_video(src, every=2)
    assert all(np.array_equal(qz7_media.get(tmp_path / "g.qzv", i)[0], fr) for i, fr in enumerate(expect))
