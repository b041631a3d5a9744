"""The two writers of new containers: frames made into PNG packets, and packets carried verbatim."""
import hashlib
import struct

import numpy as np
import pytest

import media_layout as L
import qz7_media
from media_frames import textured


def leftovers(folder, keep):
    return sorted(p.name for p in folder.iterdir() if p.name not in keep)


def test_frames_come_back_with_their_records(tmp_path, rng):
    frames = [textured(rng, 24, 32, 3), textured(rng, 10, 7), textured(rng, 5, 9, 4), textured(rng, 3, 3, 3)]
    out = tmp_path / "c.qzm"
    r = qz7_media.build(iter(frames), str(out), 25)
    assert r["frames"] == 4 and r["bytes"] == out.stat().st_size
    f, idx, gh, ps, fps = qz7_media._index(str(out))
    f.close()
    assert fps == 25.0
    for i, (fr, rec) in enumerate(zip(frames, idx)):
        assert (rec["H"], rec["W"], rec["C"]) == (fr.shape[0], fr.shape[1], fr.shape[2] if fr.ndim == 3 else 1)
        assert rec["t"] == np.float32(i / 25)
        assert np.array_equal(rec["feat"], qz7_media._feat(fr).astype(np.float32))
        back, sha = qz7_media.get(str(out), i)
        assert np.array_equal(back, fr) and sha == rec["sha"].hex()


def test_times_at_the_default_rate(tmp_path):
    out = tmp_path / "c.qzm"
    qz7_media.build([np.zeros((2, 2), np.uint8)] * 31, out)
    f, idx, gh, ps, fps = qz7_media._index(out)
    f.close()
    assert [idx[i]["t"] for i in (0, 1, 3, 30)] == [0.0, 0.03333333507180214, 0.10000000149011612, 1.0]


@pytest.mark.parametrize("fr,ok", [
    (np.array([[0, 255]], np.int64), True),
    (np.array([[1.0, 254.0]]), True),
    (np.array([[True, False]]), True),
    (np.array([[0, 256]], np.uint16), False),
    (np.array([[-1, 3]], np.int16), False),
    (np.array([[3.5, 2.0]]), False),
    (np.array([[np.nan, 1.0]]), False),
    (np.array([[1 + 0j, 2]]), False),
], ids=["ints_in_range", "integral_floats", "bools", "16_bit_value", "negative", "fraction", "nan", "complex"])
def test_a_frame_is_stored_only_when_8_bits_hold_it(tmp_path, fr, ok):
    out = tmp_path / "c.qzm"
    out.write_bytes(b"before")
    if ok:
        qz7_media.build([fr], out)
        assert np.array_equal(qz7_media.get(out, 0)[0], fr.astype(np.uint8))
        return
    with pytest.raises(ValueError, match="frame 0 has samples that are not 8-bit values"):
        qz7_media.build([np.zeros((1, 2), np.uint8)] * 0 + [fr], out)
    assert out.read_bytes() == b"before" and leftovers(tmp_path, {"c.qzm"}) == []


def test_a_frame_that_is_no_array(tmp_path):
    with pytest.raises(AttributeError):
        qz7_media.build([[[1, 2], [3, 4]]], tmp_path / "c.qzm")
    with pytest.raises(ValueError):
        qz7_media.build([np.zeros(5, np.uint8)], tmp_path / "c.qzm")
    assert leftovers(tmp_path, set()) == []


@pytest.mark.parametrize("frames,fps,error", [
    ([np.zeros((1, 70000), np.uint8)], 30, struct.error),
    ([np.zeros((2, 2), np.uint8)] * 2, 1e-39, OverflowError),
    ([], 1e39, OverflowError),
    ([np.zeros((2, 2), np.uint8)], 0, ZeroDivisionError),
    ([np.zeros((2, 2), np.uint8)], "30", TypeError),
], ids=["width_70000", "time_beyond_float32", "rate_beyond_float32", "rate_zero", "rate_text"])
def test_a_failing_build_leaves_the_destination_as_it_was(tmp_path, frames, fps, error):
    out = tmp_path / "c.qzm"
    out.write_bytes(b"before")
    with pytest.raises(error):
        qz7_media.build(frames, out, fps)
    assert out.read_bytes() == b"before" and leftovers(tmp_path, {"c.qzm"}) == []


def test_no_frames_at_rate_zero_divide_nothing(tmp_path):
    r = qz7_media.build([], tmp_path / "c.qzm", 0)
    assert r["bytes"] == 89 and (tmp_path / "c.qzm").read_bytes()[13:17] == b"\0\0\0\0"


def test_a_source_that_reuses_its_buffer_gets_every_frame(tmp_path, rng):
    pictures = [textured(rng, 64, 48, 3) for _ in range(12)]

    def reusing():
        buf = np.empty_like(pictures[0])
        for p in pictures:
            buf[...] = p
            yield buf

    qz7_media.build(reusing(), tmp_path / "c.qzm")
    for i, p in enumerate(pictures):
        assert np.array_equal(qz7_media.get(tmp_path / "c.qzm", i)[0], p)


def test_an_error_of_the_source_reaches_the_caller(tmp_path, rng):
    def failing():
        yield textured(rng, 200, 300, 3)
        yield textured(rng, 200, 300, 3)
        raise RuntimeError("camera unplugged")

    with pytest.raises(RuntimeError, match="camera unplugged"):
        qz7_media.build(failing(), tmp_path / "c.qzm")
    assert leftovers(tmp_path, set()) == []


def test_carried_packets_layout(tmp_path):
    out = tmp_path / "p.qzm"
    r = qz7_media.build_payloads([b"A" * 10, bytearray(b"B" * 5)], str(out))
    assert r == {"path": str(out), "frames": 2, "bytes": 466, "payload_start": 411}
    assert out.read_bytes() == L.container([b"A" * 10, b"B" * 5], checked=True)


def test_empty_packet_list_reads_nothing_else(tmp_path):
    r = qz7_media.build_payloads([], tmp_path / "p.qzm", feats=[], shapes=[])
    assert (r["frames"], r["bytes"], r["payload_start"]) == (0, 89, 49)


@pytest.mark.filterwarnings("ignore:overflow encountered in cast:RuntimeWarning")
@pytest.mark.parametrize("feat,stored", [
    (list(range(10)), list(range(10)) + [0] * 54),
    (np.arange(100) / 4, list(np.arange(64) / 4)),
    (np.arange(64).reshape(8, 8), list(range(64))),
    ([], [0] * 64),
    ([0.1, 65519, 70000, -1e-8], [np.float16(0.1), 65504, np.inf, -0.0] + [0] * 60),
], ids=["short", "long", "eight_by_eight", "empty", "rounded"])
def test_carried_features_are_fitted_to_64_half_floats(tmp_path, feat, stored):
    out = tmp_path / "p.qzm"
    qz7_media.build_payloads([b"x"], out, feats=[feat])
    raw = L.parse(out.read_bytes())[3][0]["feat"]
    assert raw == np.array(stored, "<f2").tobytes()


@pytest.mark.parametrize("shapes,expect", [
    ([(480, 640, 3)], (480, 640, 3)),
    ([(480.9, 640.2, 3.0)], (480, 640, 3)),
    ([], (0, 0, 1)),
    (None, (0, 0, 1)),
    (np.array([[7, 9, 1]]), (7, 9, 1)),
], ids=["ints", "floats_truncated", "empty_is_missing", "none", "array"])
def test_carried_shapes(tmp_path, shapes, expect):
    out = tmp_path / "p.qzm"
    qz7_media.build_payloads([b"x"], out, shapes=shapes)
    rec = L.parse(out.read_bytes())[3][0]
    assert (rec["H"], rec["W"], rec["C"]) == expect


@pytest.mark.parametrize("kwargs,error", [
    (dict(feats=[]), IndexError),
    (dict(shapes=[(1, 2, 3)]), IndexError),
    (dict(shapes=[(1, 2), (1, 2)]), ValueError),
    (dict(shapes=[(1, 2, 3, 4)] * 2), ValueError),
    (dict(shapes=[(1, 70000, 3)] * 2), struct.error),
    (dict(shapes=[(1, 2, 256)] * 2), struct.error),
    (dict(shapes=[(-1, 2, 3)] * 2), struct.error),
    (dict(feats=[["a"], ["b"]]), ValueError),
    (dict(fps=0), ZeroDivisionError),
], ids=["empty_feats", "short_shapes", "two_values", "four_values", "width_70000", "channels_256",
        "negative_height", "text_feature", "rate_zero"])
def test_bad_packet_details_fail_before_anything_is_written(tmp_path, kwargs, error):
    out = tmp_path / "p.qzm"
    out.write_bytes(b"before")
    with pytest.raises(error):
        qz7_media.build_payloads([b"x", b"y"], out, **kwargs)
    assert out.read_bytes() == b"before" and leftovers(tmp_path, {"p.qzm"}) == []


def test_packets_must_be_bytes(tmp_path):
    with pytest.raises(TypeError):
        qz7_media.build_payloads(["text"], tmp_path / "p.qzm")


def test_integer_and_float_rates_agree(tmp_path):
    qz7_media.build_payloads([b"a", b"b", b"c"], tmp_path / "a.qzm", fps=25)
    qz7_media.build_payloads([b"a", b"b", b"c"], tmp_path / "b.qzm", fps=25.0)
    assert (tmp_path / "a.qzm").read_bytes() == (tmp_path / "b.qzm").read_bytes()


def test_global_digest_covers_the_payloads_in_order(tmp_path):
    packets = [bytes([i]) * (i + 1) for i in range(5)]
    qz7_media.build_payloads(packets, tmp_path / "p.qzm")
    n, dim, fps, recs, gh, ps = L.parse((tmp_path / "p.qzm").read_bytes())
    assert gh == hashlib.sha256(b"".join(packets)).digest()
    assert all(recs[i + 1]["off"] == recs[i]["off"] + recs[i]["ln"] for i in range(4))
