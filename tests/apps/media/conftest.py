"""Fixtures of the media container suites: small frames, containers, a hand packer.

This folder is on sys.path while the suites run, so media_layout (the container
layout written out with struct, for hand-made and damaged containers) is importable.
"""

import numpy as np
import pytest
from media_frames import textured, open_fds


@pytest.fixture
def rng():
    return np.random.default_rng(7)


@pytest.fixture
def frames(rng):
    """Four 24 x 32 RGB frames: two pictures, two frames each."""
    a, b = textured(rng, 24, 32, 3), textured(rng, 24, 32, 3)[::-1].copy()
    return [a, a.copy(), b, b.copy()]


@pytest.fixture
def container(tmp_path, frames):
    import qz7_media

    path = tmp_path / "clip.qzm"
    qz7_media.build(frames, str(path))
    return path


@pytest.fixture
def no_fd_leak():
    """Fails the test if it leaves a file descriptor open."""
    before = open_fds()
    yield
    assert open_fds() == before
