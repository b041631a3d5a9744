"""Files made from a container: clips, redacted copies and animated GIFs."""
import numpy as np
import pytest
from PIL import Image

import media_layout as L
import qz7_media
from media_frames import textured


def parsed(path):
    return L.parse(path.read_bytes())


def payload_of(path, i):
    n, dim, fps, recs, gh, ps = parsed(path)
    return path.read_bytes()[ps + recs[i]["off"]:ps + recs[i]["off"] + recs[i]["ln"]]


def damage_payload(path, i, k=30):
    n, dim, fps, recs, gh, ps = parsed(path)
    data = bytearray(path.read_bytes())
    data[ps + recs[i]["off"] + k] ^= 0xFF
    path.write_bytes(bytes(data))


def names(folder):
    return sorted(p.name for p in folder.iterdir())


# ---- clip ----

def test_clip_layout(container, tmp_path):
    out = tmp_path / "clip2.qzm"
    r = qz7_media.clip(str(container), [2, 0, 2], str(out))
    assert r == {"path": str(out), "frames": 3, "bytes": out.stat().st_size}
    n, dim, fps, recs, gh, ps = parsed(out)
    src = parsed(container)[3]
    l2, l0 = src[2]["ln"], src[0]["ln"]
    assert [rec["off"] for rec in recs] == [0, l2, l2 + l0]
    assert [rec["t"] for rec in recs] == [np.float32(k / 30) for k in range(3)]
    assert recs[0]["sha"] == recs[2]["sha"] == src[2]["sha"] and recs[0]["feat"] == recs[2]["feat"] == src[2]["feat"]
    assert payload_of(out, 1) == payload_of(container, 0)
    assert out.stat().st_size == 49 + 3 * 181 + 2 * l2 + l0 + 40
    assert qz7_media.verify(out) == (True, None)


def test_clip_of_every_frame_reproduces_the_file(container, tmp_path):
    qz7_media.clip(container, range(4), tmp_path / "all.qzm")
    assert (tmp_path / "all.qzm").read_bytes() == container.read_bytes()


def test_clip_of_nothing(container, tmp_path):
    r = qz7_media.clip(container, [], tmp_path / "none.qzm")
    assert r["frames"] == 0 and r["bytes"] == 89
    assert (tmp_path / "none.qzm").read_bytes() == L.container([], checked=True)


def test_clip_last_frame_and_errors(container, tmp_path, frames):
    qz7_media.clip(container, [-1], tmp_path / "last.qzm")
    assert np.array_equal(qz7_media.get(tmp_path / "last.qzm", 0)[0], frames[-1])
    for indices, error in [([0, 4], IndexError), ([1.0], TypeError), (None, TypeError), ([0, "1"], TypeError)]:
        with pytest.raises(error):
            qz7_media.clip(container, indices, tmp_path / "bad.qzm")
    assert not (tmp_path / "bad.qzm").exists()


def test_clip_reads_only_the_chosen_payloads(container, tmp_path, frames):
    damage_payload(container, 0)
    damage_payload(container, 3)
    qz7_media.clip(container, [1, 2], tmp_path / "mid.qzm")
    assert np.array_equal(qz7_media.get(tmp_path / "mid.qzm", 1)[0], frames[2])


@pytest.mark.parametrize("index", [3, -1], ids=["index", "negative_index"])
@pytest.mark.parametrize("op,out_name", [("clip", "out.qzm"), ("export_gif", "out.gif")])
def test_clip_and_export_refuse_a_damaged_payload(container, tmp_path, index, op, out_name):
    damage_payload(container, 3)
    out = tmp_path / out_name
    out.write_bytes(b"before")
    with pytest.raises(ValueError, match=f"^frame {index} integrity check failed$"):
        getattr(qz7_media, op)(container, [0, index], out)
    assert out.read_bytes() == b"before"


def test_clip_of_carried_packets(tmp_path):
    src = tmp_path / "p.qzm"
    qz7_media.build_payloads([b"one", b"two", b"three"], src, fps=25)
    qz7_media.clip(src, [2, 0], tmp_path / "c.qzm")
    assert payload_of(tmp_path / "c.qzm", 0) == b"three" and parsed(tmp_path / "c.qzm")[2] == 25.0


@pytest.mark.parametrize("data", [
    L.container([b"ab", b"cd"], dim=3),
    L.container([b"ab", b"cd"])[:L.record_offset(1) + 53 + 100],
], ids=["feature_length_3", "feature_cut_short"])
@pytest.mark.parametrize("op", ["clip", "redact"])
def test_sources_without_64_feature_values_are_refused(tmp_path, data, op):
    src = tmp_path / "s.qzm"
    src.write_bytes(data)
    with pytest.raises(ValueError, match="feature"):
        getattr(qz7_media, op)(src, [0], tmp_path / "out.qzm")
    assert names(tmp_path) == ["s.qzm"]


def test_clip_of_a_source_at_rate_zero(tmp_path):
    src = tmp_path / "z.qzm"
    src.write_bytes(L.container([b"a"], fps=0.0, times=[0.0]))
    assert qz7_media.clip(src, [], tmp_path / "e.qzm")["frames"] == 0
    with pytest.raises(ZeroDivisionError):
        qz7_media.clip(src, [0], tmp_path / "one.qzm")
    assert not (tmp_path / "one.qzm").exists()


# ---- redact ----

def test_redact_nothing_reproduces_the_source(container, tmp_path):
    r = qz7_media.redact(container, [], tmp_path / "same.qzm")
    assert r == {"path": tmp_path / "same.qzm", "frames": 4, "redacted": 0}
    assert (tmp_path / "same.qzm").read_bytes() == container.read_bytes()


def test_redacted_frames_are_black_and_unsearchable(tmp_path, rng):
    frames = [textured(rng, 12, 16, 3), textured(rng, 9, 7), textured(rng, 12, 16, 3), textured(rng, 9, 7)]
    src, out = tmp_path / "s.qzm", tmp_path / "r.qzm"
    qz7_media.build(frames, src, 24)
    r = qz7_media.redact(src, [1, -1, 1, 2], out)
    assert r["redacted"] == 3 and r["frames"] == 4
    assert qz7_media.verify(out) == (True, None)
    old, new = parsed(src)[3], parsed(out)[3]
    for i in range(4):
        assert (new[i]["t"], new[i]["H"], new[i]["W"], new[i]["C"]) == (old[i]["t"], old[i]["H"], old[i]["W"], old[i]["C"])
        arr = qz7_media.get(out, i)[0]
        if i == 0:
            assert np.array_equal(arr, frames[0]) and new[i]["feat"] == old[i]["feat"]
            continue
        assert arr.shape == frames[i].shape and not arr.any()
        assert new[i]["feat"] == bytes(128)
        assert payload_of(src, i) not in out.read_bytes()
    assert new[1]["sha"] == new[3]["sha"]
    assert parsed(out)[2] == 24.0


@pytest.mark.parametrize("indices,error", [([4], IndexError), ([-5], IndexError), ([1.5], TypeError),
                                           ([0, "2"], TypeError), (5, TypeError)],
                         ids=["n", "minus_n_minus_1", "float", "text", "not_a_collection"])
def test_redact_refuses_what_names_no_frame(container, tmp_path, indices, error):
    with pytest.raises(error):
        qz7_media.redact(container, indices, tmp_path / "r.qzm")
    assert names(tmp_path) == ["clip.qzm"]


def test_redact_refuses_a_damaged_kept_frame(container, tmp_path):
    damage_payload(container, 2)
    with pytest.raises(ValueError, match="^frame 2 integrity check failed$"):
        qz7_media.redact(container, [0], tmp_path / "r.qzm")
    # A damaged frame that is blanked is never read.
    assert qz7_media.redact(container, [2], tmp_path / "r.qzm")["redacted"] == 1
    assert qz7_media.verify(tmp_path / "r.qzm") == (True, None)


def test_redact_of_nothing(tmp_path):
    empty = tmp_path / "e.qzm"
    empty.write_bytes(L.container([]))
    assert qz7_media.redact(empty, [], tmp_path / "r.qzm")["frames"] == 0
    assert (tmp_path / "r.qzm").read_bytes() == L.container([], checked=True)


@pytest.mark.parametrize("shape", [(0, 5, 1), (5, 0, 3), (4, 4, 7), (65535, 65535, 1)],
                         ids=["no_rows", "no_columns", "seven_channels", "over_the_pixel_limit"])
def test_blanking_a_frame_png_cannot_hold(tmp_path, shape):
    src = tmp_path / "s.qzm"
    src.write_bytes(L.container([b"a", b"b"], shapes=[shape, (2, 2, 1)]))
    with pytest.raises(ValueError):
        qz7_media.redact(src, [0], tmp_path / "r.qzm")
    assert names(tmp_path) == ["s.qzm"]


def test_redacting_carried_packets_puts_png_in_their_place(tmp_path):
    src = tmp_path / "p.qzm"
    qz7_media.build_payloads([b"coded-1", b"coded-2"], src, shapes=[(3, 4, 3), (3, 4, 3)])
    qz7_media.redact(src, [1], tmp_path / "r.qzm")
    assert payload_of(tmp_path / "r.qzm", 0) == b"coded-1"
    assert np.array_equal(qz7_media.get(tmp_path / "r.qzm", 1)[0], np.zeros((3, 4, 3), np.uint8))


# ---- export_gif ----

@pytest.fixture
def saved(monkeypatch):
    """The arguments of every image save."""
    calls = []
    real = Image.Image.save

    def spy(self, fp, format=None, **params):
        calls.append(dict(first=np.asarray(self), rest=[np.asarray(i) for i in params.get("append_images", [])],
                          format=format, **{k: v for k, v in params.items() if k != "append_images"}))
        return real(self, fp, format, **params)

    monkeypatch.setattr(Image.Image, "save", spy)
    return calls


@pytest.mark.parametrize("fps,duration", [(None, 100), (15, 66), (30, 33), (24, 41), (7, 142), (2.5, 400)])
def test_gif_frame_duration(container, tmp_path, saved, fps, duration):
    args = () if fps is None else (fps,)
    assert qz7_media.export_gif(container, [0], str(tmp_path / "a.gif"), *args) == str(tmp_path / "a.gif")
    assert saved[0]["duration"] == duration and saved[0]["loop"] == 0 and saved[0]["save_all"] is True


def test_gif_frames_in_the_order_asked(tmp_path, saved, rng):
    frames = [textured(rng, 10, 12, 3) for _ in range(4)]
    src, out = tmp_path / "s.qzm", tmp_path / "a.gif"
    qz7_media.build(frames, src)
    qz7_media.export_gif(src, [0, 0, 2, -1], out)
    call = saved[0]
    shown = [call["first"]] + call["rest"]
    assert [next(i for i, f in enumerate(frames) if np.array_equal(s, f)) for s in shown] == [0, 0, 2, 3]
    assert call["format"] == "GIF"
    with Image.open(out) as im:
        assert im.format == "GIF" and im.is_animated


def test_gif_of_nothing_writes_nothing(container, tmp_path):
    assert qz7_media.export_gif(container, [], tmp_path / "a.gif", 0) == tmp_path / "a.gif"
    assert not (tmp_path / "a.gif").exists()


@pytest.mark.parametrize("indices,out_name,fps,error", [
    ([0], "a.gif", 0, ZeroDivisionError),
    ([0], "a.gif", "fast", TypeError),
    ([4], "a.gif", 10, IndexError),
    ([0], "a.unknownext", 10, ValueError),
    ([0], "clip.qzm", 10, ValueError),
], ids=["rate_zero", "rate_text", "outside", "unknown_extension", "over_its_container"])
def test_gif_failures_write_nothing(container, tmp_path, indices, out_name, fps, error):
    before = container.read_bytes()
    with pytest.raises(error):
        qz7_media.export_gif(container, indices, tmp_path / out_name, fps)
    assert names(tmp_path) == ["clip.qzm"] and container.read_bytes() == before


def test_gif_of_carried_packets_fails_in_the_decoder(tmp_path):
    from PIL import UnidentifiedImageError

    src = tmp_path / "p.qzm"
    qz7_media.build_payloads([b"coded"], src)
    with pytest.raises(UnidentifiedImageError):
        qz7_media.export_gif(src, [0], tmp_path / "a.gif")
    assert not (tmp_path / "a.gif").exists()
