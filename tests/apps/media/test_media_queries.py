"""Queries from the index alone: time ranges, scene cuts and motion, similar frames."""
import math

import numpy as np
import pytest

import media_layout as L
import qz7_media
from media_frames import textured


def featured(tmp_path, feats, name="q.qzm", fps=30.0, times=None):
    """A container of one-byte payloads whose records carry the given 64-value features."""
    path = tmp_path / name
    raw = [np.asarray(f, "<f2").tobytes() for f in feats]
    path.write_bytes(L.container([b"x"] * len(feats), fps=fps, feats=raw, times=times))
    return path


def picture(seed):
    return np.random.default_rng(seed).integers(-60, 60, 64)


@pytest.mark.parametrize("t0,t1,expect", [
    (0.0, 0.1, [0, 1, 2]),
    (0.0, 0.1000001, [0, 1, 2, 3]),
    (0.1, 0.0, []),
    (1, 1, [30]),
    (-math.inf, math.inf, list(range(31))),
    (math.nan, 1.0, []),
    (0.99, 2**60, [30]),
], ids=["float32_times_above_0.1", "just_above", "reversed", "int_bounds", "infinite", "nan", "huge_int"])
def test_query_time(tmp_path, t0, t1, expect):
    path = featured(tmp_path, [np.zeros(64)] * 31)
    assert qz7_media.query_time(str(path), t0, t1) == expect


def test_query_time_bounds_must_compare(tmp_path):
    empty = featured(tmp_path, [], name="e.qzm")
    assert qz7_media.query_time(empty, "a", None) == []
    one = featured(tmp_path, [np.zeros(64)], name="o.qzm")
    assert qz7_media.query_time(one, 0, 0) == [0]
    with pytest.raises(TypeError):
        qz7_media.query_time(one, "a", 1)
    # The upper bound is compared only when the lower one holds.
    assert qz7_media.query_time(one, 1, "b") == []


@pytest.mark.parametrize("n,j,cuts,motion", [
    (8, 4, [], [4]),
    (9, 3, [3], [3]),
    (3, 1, [], []),
    (4, 2, [], [2]),
], ids=["eight_frames", "nine_frames", "three_frames", "four_frames"])
def test_a_single_change(tmp_path, n, j, cuts, motion):
    a, b = picture(1), picture(2)
    path = featured(tmp_path, [a] * j + [b] * (n - j))
    assert qz7_media.scene_cuts(path) == cuts
    assert qz7_media.query_motion(path) == motion
    assert qz7_media.scene_cuts(path, 1.0) == qz7_media.query_motion(path)


def test_change_queries_on_few_or_uniform_frames(tmp_path):
    for feats in ([], [picture(1)]):
        path = featured(tmp_path, feats)
        assert qz7_media.scene_cuts(path) == qz7_media.query_motion(path, -100) == []
    two = featured(tmp_path, [picture(1), picture(2)], name="two.qzm")
    assert qz7_media.query_motion(two, 0) == [] and qz7_media.query_motion(two, -0.5) == [1]
    uniform = featured(tmp_path, [np.zeros(64)] * 5, name="u.qzm")
    assert qz7_media.query_motion(uniform, 0) == [] and qz7_media.query_motion(uniform, -1e-12) == [1, 2, 3, 4]
    with pytest.raises(TypeError):
        qz7_media.query_motion(two, "high")


def test_change_scores_match_a_numpy_computation(tmp_path):
    rng = np.random.default_rng(5)
    feats = [rng.normal(0, 30, 64) for _ in range(40)]
    path = featured(tmp_path, feats)
    f = np.array([np.asarray(x, "<f2") for x in feats], np.float32)
    d = np.array([float(np.linalg.norm(f[i] - f[i - 1])) for i in range(1, len(f))])
    score = (d - d.mean()) / (d.std() + 1e-9)
    for z in (-1.0, 0.0, 0.5, 1.5):
        assert qz7_media.query_motion(path, z) == [i + 1 for i in np.nonzero(score > z)[0]]


def test_query_similar(tmp_path):
    a, b, c = picture(1), picture(2), picture(3)
    path = featured(tmp_path, [a, b, a, c, a])
    got = qz7_media.query_similar(str(path), 0, 10)
    assert [i for i, _ in got[:2]] == [2, 4] and got[0][1] == got[1][1] == 0.0
    assert len(got) == 4 and all(type(i) is int and type(d) is float for i, d in got)
    expect_b = float(np.linalg.norm(np.asarray(b, "<f2").astype(np.float32) - np.asarray(a, "<f2").astype(np.float32)))
    assert dict(got)[1] == pytest.approx(expect_b, rel=1e-6)
    # A negative reference is the frame it names, and that frame is left out.
    assert [i for i, _ in qz7_media.query_similar(path, -1, 2)] == [0, 2]
    assert len(qz7_media.query_similar(path, 0)) == 4
    assert qz7_media.query_similar(path, 0, 0) == []
    assert qz7_media.query_similar(path, 0, -1) == got[:-1]
    assert qz7_media.query_similar(path, 0, -4) == []
    assert len(qz7_media.query_similar(path, 0, None)) == 4


def test_query_similar_with_equal_features_keeps_frame_order(tmp_path):
    path = featured(tmp_path, [np.zeros(64)] * 8)
    assert qz7_media.query_similar(path, 3, 5) == [(0, 0.0), (1, 0.0), (2, 0.0), (4, 0.0), (5, 0.0)]
    one = featured(tmp_path, [np.zeros(64)], name="one.qzm")
    assert qz7_media.query_similar(one, 0) == []


@pytest.mark.parametrize("ref,k,error", [(5, 5, IndexError), (-6, 5, IndexError), (1.0, 5, TypeError),
                                         (0, 1.5, TypeError)], ids=["n", "below", "float_ref", "float_k"])
def test_query_similar_errors(tmp_path, ref, k, error):
    path = featured(tmp_path, [picture(i) for i in range(5)])
    with pytest.raises(error):
        qz7_media.query_similar(path, ref, k)


def test_nan_distances_sort_last(tmp_path):
    nan = np.zeros(64)
    nan[3] = np.nan
    path = featured(tmp_path, [np.zeros(64), nan, picture(1), np.zeros(64)])
    got = qz7_media.query_similar(path, 0, 5)
    assert [i for i, _ in got] == [3, 2, 1] and math.isnan(got[-1][1])


def test_search_by_image(tmp_path, rng):
    frames = [textured(rng, 30, 40, 3), textured(rng, 30, 40, 3)[::-1].copy(), textured(rng, 30, 40)]
    path = tmp_path / "c.qzm"
    qz7_media.build(frames, path)
    assert qz7_media.search_by_image(str(path), frames[1], 1) == [(1, 0.0)]
    # Three channels equal to a grey frame feature like that grey frame.
    assert qz7_media.search_by_image(path, np.dstack([frames[2]] * 3))[0] == (2, 0.0)
    # Another size and sample type are accepted; every frame takes part.
    assert len(qz7_media.search_by_image(path, frames[0][::2, ::3].astype(np.int32) + 256, 10)) == 3
    assert qz7_media.search_by_image(path, frames[0].astype(np.float64), 1) == [(0, 0.0)]


def test_search_by_image_features_the_image_first(tmp_path):
    missing = tmp_path / "missing.qzm"
    with pytest.raises(AttributeError):
        qz7_media.search_by_image(missing, [[1, 2], [3, 4]])
    with pytest.raises(ValueError):
        qz7_media.search_by_image(missing, np.zeros(5, np.uint8))
    with pytest.raises(FileNotFoundError):
        qz7_media.search_by_image(missing, np.zeros((4, 4), np.uint8))
    empty = featured(tmp_path, [], name="e.qzm")
    assert qz7_media.search_by_image(empty, np.zeros((4, 4), np.uint8)) == []


def test_queries_read_no_payload(tmp_path, rng):
    frames = [textured(rng, 20, 20, 3) for _ in range(6)]
    path = tmp_path / "c.qzm"
    qz7_media.build(frames, path)
    before = (qz7_media.scene_cuts(path), qz7_media.query_similar(path, 2), qz7_media.query_time(path, 0, 1))
    n, dim, fps, recs, gh, ps = L.parse(path.read_bytes())
    path.write_bytes(path.read_bytes()[:ps])  # the payload area is gone
    assert (qz7_media.scene_cuts(path), qz7_media.query_similar(path, 2), qz7_media.query_time(path, 0, 1)) == before
