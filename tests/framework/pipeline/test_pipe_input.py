"""The library's writers read an input that can be read only once (a pipe named by
/dev/fd/N) once, from a copy of their own that they remove: the archive holds every byte
the pipe delivered, and nothing is left in the temporary folder."""
import os
import tempfile
import threading

import pytest

import qz7

LINES = b"".join(b"2024-05-01 10:%02d:%02d host%d app[%d]: request %d served in %d ms\n"
                 % (i % 60, (i * 7) % 60, i % 9, 100 + i % 50, i, i % 997) for i in range(30000))
TABLE = b"id,name,price\n" + b"".join(b"%d,name%d,%d.%02d\n" % (i, i % 300, i % 1000, i % 100) for i in range(30000))

# (writer, its domain, the input): each writer that takes an input path.
WRITERS = [
    ("compress", "log", LINES),
    ("compress", "columnar", TABLE),
    ("compress", "qcolumnar", TABLE),
    ("compress_stream", "log", LINES),
    ("compress_queryable_streaming", "qcolumnar", TABLE),
]


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


@pytest.mark.parametrize("writer,domain,data", WRITERS, ids=[f"{w}-{d}" for w, d, _ in WRITERS])
def test_a_pipe_is_archived_whole_and_its_copy_removed(tmp_path, monkeypatch, writer, domain, data):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    r, w = os.pipe()
    feeder = threading.Thread(target=write, args=(w, data))
    feeder.start()
    out, back = tmp_path / "o.qz7", tmp_path / "back"
    try:
        getattr(qz7, writer)(domain, f"/dev/fd/{r}", str(out), 0)
    finally:
        os.close(r)  # a writer the call stopped reading from fails instead of waiting
        feeder.join()
    qz7.decompress(str(out), str(back))
    assert back.read_bytes() == data
    assert list(scratch.iterdir()) == []

