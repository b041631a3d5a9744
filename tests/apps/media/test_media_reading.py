"""Reading a container: one frame by its bytes alone, the summary, and verification."""
import hashlib
import struct

import numpy as np
import pytest

import media_layout as L
import qz7_media


def flip(path, pos, mask=0x01):
    data = bytearray(path.read_bytes())
    data[pos] ^= mask
    path.write_bytes(bytes(data))


def payload_pos(path, i):
    n, dim, fps, recs, gh, ps = L.parse(path.read_bytes())
    return ps + recs[i]["off"]


def test_get_returns_the_frame_and_its_digest(container, frames, no_fd_leak):
    for i in (0, 2, -1, -4):
        arr, sha = qz7_media.get(str(container), i)
        assert np.array_equal(arr, frames[i])
        n, dim, fps, recs, gh, ps = L.parse(container.read_bytes())
        assert sha == recs[i].get("sha").hex()


@pytest.mark.parametrize("i,error", [(4, IndexError), (-5, IndexError), (2**70, IndexError),
                                     (1.0, TypeError), ("1", TypeError)],
                         ids=["n", "minus_n_minus_1", "huge", "float", "text"])
def test_get_outside_the_list(container, tmp_path, i, error, no_fd_leak):
    with pytest.raises(error):
        qz7_media.get(container, i, tmp_path / "out.png")
    assert not (tmp_path / "out.png").exists()


def test_get_reads_only_its_own_bytes(container, frames):
    # Damage every payload but frame 1's: frame 1 still comes back intact.
    for i in (0, 2, 3):
        flip(container, payload_pos(container, i) + 40)
    assert np.array_equal(qz7_media.get(container, 1)[0], frames[1])


@pytest.mark.parametrize("i", [3, -1], ids=["index", "negative_index"])
def test_get_of_a_damaged_frame_names_the_index_as_passed(container, tmp_path, i, no_fd_leak):
    flip(container, payload_pos(container, 3) + 50)
    with pytest.raises(ValueError, match=f"^frame {i} integrity check failed$"):
        qz7_media.get(container, i, str(tmp_path / "out.png"))
    assert not (tmp_path / "out.png").exists()


def test_get_writes_the_packet_unchanged(container, tmp_path):
    out = tmp_path / "x.jpg"
    arr, sha = qz7_media.get(container, 2, str(out))
    assert hashlib.sha256(out.read_bytes()).hexdigest() == sha
    assert out.read_bytes().startswith(b"\x89PNG")
    for empty in ("", None):
        qz7_media.get(container, 2, empty)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["clip.qzm", "x.jpg"]


def test_get_refuses_to_write_over_its_container(container):
    before = container.read_bytes()
    with pytest.raises(ValueError):
        qz7_media.get(container, 0, str(container))
    assert container.read_bytes() == before


def test_get_of_a_carried_packet_writes_it_then_fails_to_decode(tmp_path):
    from PIL import UnidentifiedImageError

    src = tmp_path / "p.qzm"
    qz7_media.build_payloads([b"\x00\x00\x01\xb3 coded", b"more"], src)
    with pytest.raises(UnidentifiedImageError):
        qz7_media.get(src, 0, tmp_path / "pkt.bin")
    assert (tmp_path / "pkt.bin").read_bytes() == b"\x00\x00\x01\xb3 coded"


def test_info(tmp_path, container):
    assert qz7_media.info(str(container)) == {
        "frames": 4, "fps": 30.0, "duration_s": 0.1, "resolution": "32x24", "bytes": container.stat().st_size}
    cases = {
        "empty.qzm": (dict(payloads=[], fps=29.97),
                      dict(frames=0, fps=29.969999313354492, duration_s=0, resolution="-")),
        "one.qzm": (dict(payloads=[b"x"], shapes=[(480, 640, 3)]),
                    dict(frames=1, duration_s=0.0, resolution="640x480")),
        "long.qzm": (dict(payloads=[b"x"] * 120, shapes=[(7, 5, 1)] + [(9, 9, 1)] * 119),
                     dict(frames=120, duration_s=3.97, resolution="5x7")),
    }
    keys = ["frames", "fps", "duration_s", "resolution", "bytes"]
    for name, (layout, expect) in cases.items():
        for checked in (True, False):
            data = L.container(**layout, checked=checked)
            (tmp_path / name).write_bytes(data)
            got = qz7_media.info(tmp_path / name)
            # Written before containers carried the index checksum: info names what it
            # cannot vouch for.
            unchecked = {} if checked else {"unchecked": "the header and frame records"}
            assert list(got) == keys + list(unchecked)
            assert {k: got[k] for k in [*expect, *unchecked]} == dict(expect, **unchecked)
            assert got["bytes"] == len(data) and type(got["duration_s"]) is type(expect["duration_s"])


def _verify_cases():
    """(change to a container of four frames, (ok, bad) of one written now, (ok, bad) of
    the same written before containers carried the index checksum)."""
    ps = 49 + 4 * 181

    def at(pos, mask=1):
        return lambda path: flip(path, pos, mask)

    def payload(i, k=3):
        return lambda path: flip(path, payload_pos(path, i) + k)

    def both(*changes):
        return lambda path: [c(path) for c in changes]

    def put(pos, fmt, value):
        def change(path):
            data = bytearray(path.read_bytes())
            struct.pack_into(fmt, data, pos, value)
            path.write_bytes(bytes(data))
        return change

    def append(path):
        path.write_bytes(path.read_bytes() + b"trailing")

    def cut_inside(i):
        return lambda path: path.write_bytes(path.read_bytes()[:payload_pos(path, i) + 5])

    def last_payload_byte(path):
        recs = L.parse(path.read_bytes())[3]
        flip(path, payload_pos(path, 3) + recs[3]["ln"] - 1)

    r = L.record_offset
    intact, index_damaged = (True, None), (False, None)
    return [
        ("intact", lambda path: None, intact, intact),
        ("payload_of_frame_1", payload(1), (False, 1), (False, 1)),
        ("frames_3_and_1", both(payload(3), payload(1)), (False, 1), (False, 1)),
        ("last_payload_last_byte", last_payload_byte, (False, 3), (False, 3)),
        ("sha_of_frame_0", at(r(0) + 21), (False, 0), (False, 0)),
        ("global_digest", at(ps - 32), index_damaged, index_damaged),
        ("off_of_frame_2", put(r(2), "<Q", 1), (False, 2), (False, 2)),
        ("ln_of_frame_2", put(r(2) + 8, "<I", 7), (False, 2), (False, 2)),
        # What the checksum covers and the payload digests do not.
        ("time", at(r(1) + 13), index_damaged, intact),
        ("shape", at(r(1) + 17), index_damaged, intact),
        ("channels", at(r(1) + 20), index_damaged, intact),
        ("feature", at(r(1) + 60), index_damaged, intact),
        ("rate", at(14), index_damaged, intact),
        # Bytes after the last payload are what remains of a damaged checksum, or hide one.
        ("appended_bytes", append, index_damaged, index_damaged),
        # The checksum's tag in one written now, the last payload in one written before.
        ("last_byte_of_the_file", lambda path: flip(path, path.stat().st_size - 1), index_damaged, (False, 3)),
        ("cut_inside_frame_2", cut_inside(2), (False, 2), (False, 2)),
    ]


@pytest.mark.parametrize("checked", [True, False], ids=["written_now", "written_before"])
@pytest.mark.parametrize("name,change,now,before", _verify_cases(), ids=[c[0] for c in _verify_cases()])
def test_verify_locates_the_first_damaged_frame(container, name, change, now, before, checked, no_fd_leak):
    if not checked:
        container.write_bytes(container.read_bytes()[:-40])
    change(container)
    assert qz7_media.verify(str(container)) == (now if checked else before)


def test_verify_of_an_empty_container(tmp_path):
    (tmp_path / "e.qzm").write_bytes(L.container([]))
    assert qz7_media.verify(tmp_path / "e.qzm") == (True, None)
    (tmp_path / "e.qzm").write_bytes(b"RIFF" + bytes(60))
    with pytest.raises(ValueError, match="^not a QZ-7 media container$"):
        qz7_media.verify(tmp_path / "e.qzm")
