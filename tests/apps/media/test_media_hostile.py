"""Hand-made, cut and bit-flipped containers: an exception or a result, never a crash,
never an allocation sized by a field, never a file left open."""
import struct

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import media_layout as L
import qz7_media
from conftest import open_fds

READERS = {
    "index": lambda p: qz7_media._index(p)[0].close(),
    "info": qz7_media.info,
    "verify": qz7_media.verify,
    "get_first": lambda p: qz7_media.get(p, 0),
    "get_last": lambda p: qz7_media.get(p, -1),
}

# Errors a damaged container may end in; anything else (or a crash) is a fault.
EXPECTED = (ValueError, IndexError, struct.error, OSError)


def expected_errors():
    from PIL import Image, UnidentifiedImageError

    return EXPECTED + (UnidentifiedImageError, Image.DecompressionBombError, SyntaxError, EOFError)


def run_all(path):
    for name, read in READERS.items():
        try:
            read(path)
        except expected_errors():
            pass


def hand_made():
    rec = L.record
    head = L.MAGIC
    return {
        "n_2_32_minus_1_in_1kb": head + L.HEADER.pack(2**32 - 1, 64, 30.0) + bytes(1000),
        "ln_2_32_minus_1": head + L.HEADER.pack(1, 64, 30.0) + rec(0, 2**32 - 1, 0, 1, 1, 1) + bytes(32) + b"x" * 10,
        "off_near_2_64": head + L.HEADER.pack(1, 64, 30.0) + rec(2**64 - 3, 5, 0, 1, 1, 1) + bytes(32) + b"x" * 10,
        "dim_255": head + L.HEADER.pack(2, 255, 30.0) + (L.REC.pack(0, 1, 0, 1, 1, 1) + bytes(32 + 510)) * 2
        + bytes(32) + b"ab",
        "dim_0": L.container([b"ab", b"c"], dim=0),
        "nan_rate_and_times": L.container([b"a", b"b"], fps=float("nan"), times=[float("inf"), float("nan")]),
    }


@pytest.mark.parametrize("name", list(hand_made()))
def test_hand_made_containers(tmp_path, name):
    p = tmp_path / "h.qzm"
    p.write_bytes(hand_made()[name])
    before = open_fds()
    run_all(str(p))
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
    p = tmp_path / "f.qzm"
    p.write_bytes(bytes(raw[:cut]))
    before = open_fds()
    run_all(str(p))
    assert open_fds() == before
