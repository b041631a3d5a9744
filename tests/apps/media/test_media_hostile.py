"""Hand-made, cut and bit-flipped containers: an exception or a result, never a crash,
never an allocation sized by a field, never a file left open."""
import struct
import tempfile
from pathlib import Path

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import media_layout as L
import qz7_media
from media_frames import open_fds

OPERATIONS = {
    "index": lambda p, out: qz7_media._index(p)[0].close(),
    "info": lambda p, out: qz7_media.info(p),
    "verify": lambda p, out: qz7_media.verify(p),
    "get_first": lambda p, out: qz7_media.get(p, 0, out / "frame.png"),
    "get_last": lambda p, out: qz7_media.get(p, -1),
    "query_time": lambda p, out: qz7_media.query_time(p, 0, 10),
    "scene_cuts": lambda p, out: qz7_media.scene_cuts(p),
    "query_motion": lambda p, out: qz7_media.query_motion(p, -1),
    "query_similar": lambda p, out: qz7_media.query_similar(p, -1, 3),
    "search_by_image": lambda p, out: qz7_media.search_by_image(p, np.zeros((3, 3), np.uint8)),
    "clip": lambda p, out: qz7_media.clip(p, [0, -1], out / "clip.qzm"),
    "redact": lambda p, out: qz7_media.redact(p, [0], out / "redacted.qzm"),
    "export_gif": lambda p, out: qz7_media.export_gif(p, [0, -1], out / "a.gif"),
}

# Errors a damaged container may end in; anything else (or a crash) is a fault.
EXPECTED = (ValueError, IndexError, struct.error, OSError)


def expected_errors():
    from PIL import Image, UnidentifiedImageError

    return EXPECTED + (UnidentifiedImageError, Image.DecompressionBombError, SyntaxError, EOFError)


def run_all(path):
    """Every operation on the container at path; outputs go beside it."""
    out = path.parent
    for name, operation in OPERATIONS.items():
        try:
            operation(str(path), out)
        except expected_errors():
            pass
    # Writers that failed leave no temporary file behind.
    assert not [p.name for p in out.iterdir() if p.name.startswith(".")]


def hand_made():
    rec = L.record
    head = L.MAGIC
    return {
        "n_2_32_minus_1_in_1kb": head + L.HEADER.pack(2**32 - 1, 64, 30.0) + bytes(1000),
        "ln_2_32_minus_1": head + L.HEADER.pack(1, 64, 30.0) + rec(0, 2**32 - 1, 0, 1, 1, 1) + bytes(32) + b"x" * 10,
        "off_near_2_64": head + L.HEADER.pack(1, 64, 30.0) + rec(2**64 - 3, 5, 0, 1, 1, 1) + bytes(32) + b"x" * 10,
        "dim_255": head + L.HEADER.pack(2, 255, 30.0) + L.REC.pack(0, 1, 0, 1, 1, 1) + bytes(32 + 510)
        + L.REC.pack(1, 1, 0, 1, 1, 1) + bytes(32 + 510) + bytes(32) + b"ab",
        "dim_0": L.container([b"ab", b"c"], dim=0),
        "nan_rate_and_times": L.container([b"a", b"b"], fps=float("nan"), times=[float("inf"), float("nan")]),
    }


@pytest.mark.parametrize("name", list(hand_made()))
def test_hand_made_containers(tmp_path, name):
    p = tmp_path / "h.qzm"
    p.write_bytes(hand_made()[name])
    before = open_fds()
    run_all(p)
    assert open_fds() == before


def test_hand_made_results(tmp_path):
    data = hand_made()
    p = tmp_path / "h.qzm"
    p.write_bytes(data["n_2_32_minus_1_in_1kb"])
    with pytest.raises(struct.error):
        qz7_media.info(p)
    p.write_bytes(data["ln_2_32_minus_1"])
    assert qz7_media.verify(p) == (False, 0)
    p.write_bytes(data["off_near_2_64"])
    assert qz7_media.verify(p) == (False, 0)
    p.write_bytes(data["dim_255"])
    f, idx, gh, ps, fps = qz7_media._index(p)
    f.close()
    assert [r["feat"].shape for r in idx] == [(255,), (255,)] and ps == 49 + 2 * 563
    p.write_bytes(data["nan_rate_and_times"])
    got = qz7_media.info(p)
    assert np.isnan(got["fps"]) and np.isnan(got["duration_s"])


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    rng = np.random.default_rng(3)
    path = tmp_path_factory.mktemp("fuzz") / "seed.qzm"
    qz7_media.build([rng.integers(0, 256, (6, 5, 3), np.uint8), rng.integers(0, 256, (4, 4), np.uint8)], path)
    return path.read_bytes()


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_fuzzed_containers(tmp_path, sample, data):
    raw = bytearray(sample)
    for _ in range(data.draw(st.integers(0, 4))):
        pos = data.draw(st.integers(0, len(raw) - 1))
        raw[pos] ^= data.draw(st.integers(1, 255))
    cut = data.draw(st.integers(0, len(raw)))
    folder = Path(tempfile.mkdtemp(dir=tmp_path))
    p = folder / "f.qzm"
    p.write_bytes(bytes(raw[:cut]))
    before = open_fds()
    run_all(p)
    assert open_fds() == before
