"""The index checksum that ends every container written now: any one bit flipped outside
the payloads is an error naming the damage, or leaves every answer as it was."""
import os
import re
import struct

import numpy as np
import pytest

import media_layout as L
import qz7_media

ANSWERS = {
    "index": lambda p, out: (lambda f, idx, *rest: (f.close(), [{k: np.asarray(v).tolist() for k, v in r.items()}
                                                                 for r in idx], rest))(*qz7_media._index(p)),
    "info": lambda p, out: qz7_media.info(p),
    "query_time": lambda p, out: qz7_media.query_time(p, 0.01, 1),
    "scene_cuts": lambda p, out: qz7_media.scene_cuts(p, 0.5),
    "query_motion": lambda p, out: qz7_media.query_motion(p, -1),
    "query_similar": lambda p, out: qz7_media.query_similar(p, 0),
    "get": lambda p, out: (lambda frame, sha: (frame.tolist(), sha))(*qz7_media.get(p, 2)),
    "clip": lambda p, out: (qz7_media.clip(p, [2, 0], out / "c.qzv"), (out / "c.qzv").read_bytes()),
    "export_gif": lambda p, out: (qz7_media.export_gif(p, [1, 2], out / "e.gif"), (out / "e.gif").read_bytes()),
    "redact": lambda p, out: (qz7_media.redact(p, [1], out / "r.qzv"), (out / "r.qzv").read_bytes()),
}
DAMAGE = re.compile(r"^(damaged media container: .+|not a QZ-7 media container)$")


@pytest.fixture(scope="module")
def written_now(tmp_path_factory):
    """A container of three 2 x 3 grey frames, built now, and its bytes."""
    path = tmp_path_factory.mktemp("now") / "c.qzv"
    frames = [np.array([[0, 90, 180], [30, 60, 255]], np.uint8), np.full((2, 3), 40, np.uint8),
              np.array([[255, 0, 255], [0, 255, 0]], np.uint8)]
    qz7_media.build(frames, path)
    return path.read_bytes()


def answers(path):
    """Each answer, or the error's type and message."""
    got = {}
    for name, answer in ANSWERS.items():
        try:
            got[name] = answer(str(path), path.parent)
        except Exception as e:
            got[name] = (type(e), str(e))
    return got


def test_every_bit_outside_the_payloads(tmp_path, written_now):
    data = written_now
    ps = L.parse(data)[5]
    path = tmp_path / "d.qzv"
    path.write_bytes(data)
    right = answers(path)
    assert not [v for v in right.values() if isinstance(v, tuple) and isinstance(v[0], type)]
    wrong = []
    fd = os.open(path, os.O_WRONLY)
    try:
        for pos in [*range(ps), *range(len(data) - 40, len(data))]:
            for bit in range(8):
                os.pwrite(fd, bytes([data[pos] ^ 1 << bit]), pos)
                for name, got in answers(path).items():
                    if got != right[name] and not (isinstance(got, tuple) and got[0] in (ValueError, struct.error)
                                                   and DAMAGE.match(got[1])):
                        wrong.append((pos, bit, name, got))
            os.pwrite(fd, data[pos:pos + 1], pos)
    finally:
        os.close(fd)
    assert wrong == []


def test_a_container_written_before_answers_alike_and_info_says_it_is_unchecked(tmp_path, written_now):
    now, before = tmp_path / "now.qzv", tmp_path / "before.qzv"
    now.write_bytes(written_now)
    before.write_bytes(written_now[:-40])  # as written before containers carried the checksum
    got_now, got_before = answers(now), answers(before)
    assert got_before.pop("info") == dict(got_now.pop("info"), bytes=len(written_now) - 40,
                                          unchecked="the header and frame records")
    assert got_before == got_now
