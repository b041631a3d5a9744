"""A clip or a redacted copy may replace its source: the output naming the source (the
same name, ./, ../folder/, a symbolic link, and for a clip a hard link), from the library
and from `qz7 media`, gets the new container, written beside it and renamed over it. A
symbolic link stays a link to the new file, and a hard link and the source stay one file;
a copy that fails leaves the source's bytes and its folder as they were. (A redaction in
place of a file with two names is refused: test_media_other_links_and_stopped_copies.)"""
import os
import subprocess
import sys

import numpy as np
import pytest

import media_layout as L
import qz7_media

QUIET_NUMPY = dict(os.environ, OPENBLAS_NUM_THREADS="1")
SOURCE = "c.qzm"
# How the output names the source: (the output's path as written, made by).
SPELLINGS = {
    "same": lambda d: SOURCE,
    "dot": lambda d: f"./{SOURCE}",
    "parent": lambda d: f"../{d.name}/{SOURCE}",
    "symlink": lambda d: (os.symlink(SOURCE, d / "link.qzm"), "link.qzm")[1],
    "hardlink": lambda d: (os.link(d / SOURCE, d / "hard.qzm"), "hard.qzm")[1],
}
# The indices each copy takes, and the frames it then holds (of the source's four).
COPIES = {
    "clip": ([2, 0], lambda frames: [frames[2], frames[0]]),
    "redact": ([1], lambda frames: [frames[0], np.zeros_like(frames[1]), frames[2], frames[3]]),
}


@pytest.fixture
def folder(tmp_path, frames):
    """A folder holding the container c.qzm of the four frames."""
    d = tmp_path / "d"
    d.mkdir()
    qz7_media.build(frames, d / SOURCE)
    return d


def listing(d):
    """Every name of the folder, whether it is a symbolic link, and which file it is."""
    inodes = {}
    return sorted((p.name, p.is_symlink(), inodes.setdefault(p.lstat().st_ino, len(inodes))) for p in
                  sorted(d.iterdir()))


def copy(via, modules, op, d, out, indices, src=SOURCE):
    """Runs op of src in folder d from the library or the command line: (status, what it
    said). The library says its result, or the message of its error with status 1; the
    command line its standard output, or the last line of its standard error."""
    if via == "library":
        cwd = os.getcwd()
        os.chdir(d)
        try:
            return 0, getattr(qz7_media, op)(src, indices, out)
        except ValueError as e:
            return 1, str(e)
        finally:
            os.chdir(cwd)
    words = ["media", op, src, out, ",".join(map(str, indices))]
    r = subprocess.run([sys.executable, str(modules / "qz7"), *words], cwd=d, capture_output=True, text=True,
                       env=QUIET_NUMPY)
    return r.returncode, (r.stdout if r.returncode == 0 else r.stderr.splitlines()[-1])


# (the copy, how its output names the source): every pair but a redaction through a
# hard link, which gives the file a second name.
IN_PLACE = [(op, spelling) for op in COPIES for spelling in SPELLINGS if (op, spelling) != ("redact", "hardlink")]


@pytest.mark.parametrize("op,spelling", IN_PLACE)
@pytest.mark.parametrize("via", ["library", "command_line"])
def test_a_copy_replaces_its_source(folder, modules, frames, via, op, spelling):
    out = SPELLINGS[spelling](folder)
    names = listing(folder)
    indices, expected = COPIES[op]
    status, said = copy(via, modules, op, folder, out, indices)
    assert status == 0, said
    if via == "library":
        assert said["path"] == out and said["frames"] == len(expected(frames))
    else:
        assert said.startswith(f"clip 2 frames -> {out} (" if op == "clip" else f"redacted 1 frames -> {out}\n")
    src = folder / SOURCE
    assert qz7_media.verify(src) == (True, None)
    assert qz7_media.info(src)["frames"] == len(expected(frames))
    for i, frame in enumerate(expected(frames)):
        assert np.array_equal(qz7_media.get(src, i)[0], frame)
    # The same names, a link still a link and a hard link still the source's file: no
    # temporary file stays beside them.
    assert listing(folder) == names


@pytest.mark.parametrize("op,indices,spelling", [
    ("clip", [0, 2], "same"), ("clip", [0, 2], "symlink"), ("clip", [0, 2], "hardlink"),
    ("redact", [0], "same"), ("redact", [0], "symlink"),
])
@pytest.mark.parametrize("via", ["library", "command_line"])
def test_a_copy_that_fails_leaves_its_source_whole(folder, modules, via, op, indices, spelling):
    """Frame 2 is damaged: a clip reads it as a chosen frame, a redaction as a kept one."""
    src = folder / SOURCE
    n, dim, fps, recs, gh, ps = L.parse(src.read_bytes())
    data = bytearray(src.read_bytes())
    data[ps + recs[2]["off"] + 30] ^= 0xFF
    src.write_bytes(bytes(data))
    out = SPELLINGS[spelling](folder)
    names = listing(folder)
    status, said = copy(via, modules, op, folder, out, indices)
    assert status != 0
    assert said == ("error: " if via != "library" else "") + "frame 2 integrity check failed"
    assert src.read_bytes() == bytes(data)
    assert listing(folder) == names
