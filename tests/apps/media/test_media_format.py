"""The container layout and the index reader: bytes as written, records as read back."""
import hashlib
import struct

import numpy as np
import pytest

import media_layout as L
import qz7_media


def test_module_constants():
    assert qz7_media.MAGIC == b"QZ7VID01"
    assert qz7_media._REC == "<QIfHHB"
    assert qz7_media._RSZ == struct.calcsize(qz7_media._REC) == 21
    assert qz7_media._FDIM == 64


def test_empty_container_is_magic_header_digest_of_nothing_and_index_checksum(tmp_path):
    out = tmp_path / "empty.qzm"
    r = qz7_media.build([], str(out), 25)
    front = b"QZ7VID01" + struct.pack("<IBf", 0, 64, 25.0) + hashlib.sha256(b"").digest()
    assert r == {"path": str(out), "frames": 0, "bytes": 89, "payload_start": 49}
    assert out.read_bytes() == front + hashlib.sha256(front).digest() + b"QZ7VSUM1"
    f, idx, gh, ps, fps = qz7_media._index(str(out))
    f.close()
    assert (idx, gh, ps, fps) == ([], hashlib.sha256(b"").digest(), 49, 25.0)


def test_written_layout_matches_the_format(tmp_path, frames):
    out = tmp_path / "c.qzm"
    r = qz7_media.build(frames[:3], out)
    data = out.read_bytes()
    n, dim, fps, recs, gh, ps = L.parse(data)
    assert (n, dim, fps, ps) == (3, 64, 30.0, 592) and r["payload_start"] == 592
    assert r["path"] == out and r["bytes"] == len(data)
    assert [L.record_offset(i) for i in range(3)] == [17, 198, 379]
    # The payloads, then the checksum of everything before them.
    area, tail = data[ps:-40], data[-40:]
    assert tail == hashlib.sha256(data[:ps]).digest() + b"QZ7VSUM1"
    assert gh == hashlib.sha256(area).digest()
    off = 0
    for i, rec in enumerate(recs):
        payload = area[rec["off"]:rec["off"] + rec["ln"]]
        assert rec["off"] == off and rec["sha"] == hashlib.sha256(payload).digest()
        assert payload[:8] == b"\x89PNG\r\n\x1a\n"
        assert (rec["H"], rec["W"], rec["C"]) == (24, 32, 3)
        assert rec["t"] == np.float32(i / 30.0)
        off += rec["ln"]
    assert off == len(area)


def test_index_reads_records_as_stored(container):
    data = container.read_bytes()
    _, _, _, recs, gh, ps = L.parse(data)
    f, idx, gh2, ps2, fps = qz7_media._index(str(container))
    try:
        assert f.tell() == ps == ps2 and gh2 == gh and fps == 30.0
        assert [list(r) for r in idx] == [["off", "ln", "t", "H", "W", "C", "sha", "feat"]] * len(recs)
        for r, raw in zip(idx, recs):
            assert {k: r[k] for k in ("off", "ln", "H", "W", "C", "sha")} == {
                k: raw[k] for k in ("off", "ln", "H", "W", "C", "sha")}
            assert r["feat"].dtype == np.float32 and r["feat"].shape == (64,)
            assert np.array_equal(r["feat"], np.frombuffer(raw["feat"], "<f2").astype(np.float32))
        # Times are widened, not rounded: 1/30 s reads back as the float32 value.
        assert idx[1]["t"] == 0.03333333507180214
        # The first payload is read at ps, not at offset off.
        assert qz7_media._payload(f, ps, idx[0]) == data[ps:ps + idx[0]["ln"]]
        assert f.tell() == ps + idx[0]["ln"]
        # The file reads like any file opened for reading bytes.
        assert f.seek(0) == 0 and f.read(8) == b"QZ7VID01"
        assert f.seek(-5, 2) == len(data) - 5 and f.read() == data[-5:] and f.read() == b""
        with pytest.raises(ValueError):
            f.seek(-1)
    finally:
        f.close()
    assert f.closed
    with pytest.raises(ValueError):
        qz7_media._payload(f, ps, idx[0])


@pytest.mark.parametrize("data", [b"", b"QZ7VID0", b"QZ7VID02" + bytes(100), b"\x89PNG\r\n\x1a\n" + bytes(60)],
                         ids=["empty", "seven_bytes", "other_magic", "png"])
def test_a_file_without_the_magic_is_refused(tmp_path, data, no_fd_leak):
    p = tmp_path / "x"
    p.write_bytes(data)
    with pytest.raises(ValueError, match="^not a QZ-7 media container$"):
        qz7_media._index(str(p))


def _cut_table():
    full = L.container([b"a" * 10, b"b" * 5])
    r1 = L.record_offset(1)
    return [
        ("header", full[:12], struct.error, None),
        ("record_fixed_part", full[:r1 + 20], struct.error, None),
        ("first_record_fixed_part", full[:17 + 3], struct.error, None),
        ("sha", full[:r1 + 21 + 7], None, dict(sha_len=7, feat_len=0, gh_len=0)),
        ("feature_even", full[:r1 + 53 + 10], None, dict(sha_len=32, feat_len=5, gh_len=0)),
        ("feature_odd", full[:r1 + 53 + 11], struct.error, None),
        ("digest", full[:r1 + 181 + 9], None, dict(sha_len=32, feat_len=64, gh_len=9)),
    ]


@pytest.mark.parametrize("name,data,error,shape", _cut_table(), ids=[c[0] for c in _cut_table()])
def test_index_of_a_container_cut_short(tmp_path, name, data, error, shape, no_fd_leak):
    p = tmp_path / "cut.qzm"
    p.write_bytes(data)
    if error:
        with pytest.raises(error):
            qz7_media._index(str(p))
        return
    f, idx, gh, ps, fps = qz7_media._index(str(p))
    f.close()
    last = idx[-1]
    assert (len(last["sha"]), len(last["feat"]), len(gh)) == (shape["sha_len"], shape["feat_len"], shape["gh_len"])
    assert ps == len(data)


def test_payload_reads_are_clamped_to_the_file(tmp_path):
    p = tmp_path / "c.qzm"
    p.write_bytes(L.container([b"0123456789"]))
    f, idx, gh, ps, fps = qz7_media._index(str(p))
    with f:
        r = dict(idx[0])
        assert qz7_media._payload(f, ps, dict(r, ln=0)) == b""
        assert qz7_media._payload(f, ps, dict(r, off=4, ln=2**32 - 1)) == b"456789"
        assert qz7_media._payload(f, ps, dict(r, off=2**64 - 5)) == b""
        assert qz7_media._payload(f, ps, dict(r, off=2**70)) == b""
        with pytest.raises(ValueError):
            qz7_media._payload(f, ps, dict(r, off=-1))
    assert f.closed


def test_feature_length_follows_dim(tmp_path):
    p = tmp_path / "dim3.qzm"
    feat = np.array([0.5, -2, 1000], "<f2").tobytes()
    p.write_bytes(L.container([b"xy"], dim=3, feats=[feat]))
    f, idx, gh, ps, fps = qz7_media._index(str(p))
    f.close()
    assert ps == 49 + 53 + 6
    assert idx[0]["feat"].tolist() == [0.5, -2.0, 1000.0]
