"""qz7 media build of a video read once: a pipe on /dev/stdin, a shell's <(...), a named
pipe (named as the file, or with no suffix at all). The kind of video is found from its
first bytes, or kept from the name given: the container is the one the same file
builds, byte for byte, and it verifies."""
import os
import subprocess
import sys

import numpy as np
import pytest

from media_frames import textured
from test_media_frame_source import lumas, y4m

TIMEOUT = 60  # seconds: a build that waits for a second writer of a named pipe fails instead


def write_y4m(path):
    path.write_bytes(y4m(12, 8, lumas(5, 12, 8)))


def write_gif(path):
    from PIL import Image

    rng = np.random.default_rng(5)
    pics = [Image.fromarray(textured(rng, 16, 20, 3)) for _ in range(4)]
    pics[0].save(path, save_all=True, append_images=pics[1:], duration=100, loop=0)


SOURCES = {"y4m": write_y4m, "gif": write_gif}


def build(modules, cwd, how, src, out):
    """qz7 media build of src's bytes given as `how` says, in cwd."""
    argv = [sys.executable, str(modules / "qz7"), "media", "build"]
    common = dict(cwd=cwd, capture_output=True, timeout=TIMEOUT, env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    if how == "file":
        return subprocess.run([*argv, src.name, out], stdin=subprocess.DEVNULL, **common)
    if how == "pipe":
        return subprocess.run([*argv, "/dev/stdin", out], input=src.read_bytes(), **common)
    if how == "<(...)":
        line = 'src=$1; shift; "$@" <(cat -- "$src") ' + out
        return subprocess.run(["bash", "-c", line, "bash", str(src), *argv], stdin=subprocess.DEVNULL, **common)
    fifo = cwd / ("video" if how == "fifo without suffix" else src.name)
    os.mkfifo(fifo)
    writer = subprocess.Popen(["sh", "-c", 'exec cat "$1" > "$2"', "sh", str(src), str(fifo)])
    try:
        return subprocess.run([*argv, fifo.name, out], stdin=subprocess.DEVNULL, **common)
    finally:
        writer.kill()
        writer.wait()


@pytest.mark.parametrize("how", ["pipe", "<(...)", "fifo", "fifo without suffix"])
@pytest.mark.parametrize("kind", list(SOURCES))
def test_a_video_read_once_builds_the_container_its_file_builds(modules, tmp_path, kind, how):
    source = tmp_path / "source" / f"v.{kind}"
    source.parent.mkdir()
    SOURCES[kind](source)
    control = build(modules, source.parent, "file", source, "c.qzv")
    assert control.returncode == 0, control.stderr
    cwd = tmp_path / "run"
    cwd.mkdir()
    r = build(modules, cwd, how, source, "c.qzv")
    assert (r.returncode, r.stderr) == (0, b""), r.stderr
    assert (cwd / "c.qzv").read_bytes() == (source.parent / "c.qzv").read_bytes()
    verified = subprocess.run([sys.executable, str(modules / "qz7"), "media", "verify", "c.qzv"], cwd=cwd,
                              capture_output=True, timeout=TIMEOUT)
    assert (verified.returncode, verified.stdout) == (0, b"verify: ok=True\n")
