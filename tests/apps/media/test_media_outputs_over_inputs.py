"""No media operation writes over the file it reads: build, get and export refuse an
output that is their input, by any name or link, with one error line and a non-zero
status, and leave the input byte for byte. Clip and redact may replace their source
(test_media_copies_over_their_source), but never through standard output appending to
it, which could only put the copy after the source's bytes."""
import os
import subprocess
import sys

import pytest

import qz7_media
from test_media_frame_source import lumas, y4m

QUIET_NUMPY = dict(os.environ, OPENBLAS_NUM_THREADS="1")
OPERATIONS = {
    "build": ("v.y4m", ["build", "v.y4m", "{out}"]),
    "clip": ("c.qzv", ["clip", "c.qzv", "{out}", "0,1"]),
    "redact": ("c.qzv", ["redact", "c.qzv", "{out}", "1"]),
    "export": ("c.qzv", ["export", "c.qzv", "{out}", "0,1"]),
    "get": ("c.qzv", ["get", "c.qzv", "0", "{out}"]),
}
SPELLINGS = {
    "stdout": lambda d, src: "/dev/stdout",  # standard output appending to the input
    "same": lambda d, src: src,
    "dot": lambda d, src: f"./{src}",
    "parent": lambda d, src: f"../{d.name}/{src}",
    "symlink": lambda d, src: (os.symlink(src, d / "link"), "link")[1],
    "hardlink": lambda d, src: (os.link(d / src, d / "hard"), "hard")[1],
}


CASES = [(op, spelling) for op in ("build", "get", "export") for spelling in SPELLINGS]
CASES += [(op, "stdout") for op in ("clip", "redact")]


@pytest.mark.parametrize("operation,spelling", CASES)
def test_an_output_over_the_input_is_refused(modules, tmp_path, operation, spelling):
    d = tmp_path / "d"
    d.mkdir()
    (d / "v.y4m").write_bytes(y4m(8, 6, lumas(3, 8, 6)))
    qz7_media.build(qz7_media.frames_from_video(str(d / "v.y4m")), str(d / "c.qzv"))
    src, words = OPERATIONS[operation]
    out = SPELLINGS[spelling](d, src)
    before, names = (d / src).read_bytes(), sorted(os.listdir(d))
    with open(d / src, "ab") as appended:
        r = subprocess.run([sys.executable, str(modules / "qz7"), "media", *[w.format(out=out) for w in words]],
                           cwd=d, stdout=appended if spelling == "stdout" else subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, env=QUIET_NUMPY)
    assert r.returncode != 0, r.stdout
    assert r.stderr.splitlines()[-1] == f"error: refusing to write the output over its own input: {out}"
    assert (d / src).read_bytes() == before
    assert sorted(os.listdir(d)) == names
