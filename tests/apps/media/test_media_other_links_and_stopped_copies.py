"""A copy that replaces its source, where the source has another hard link (a backup
folder made with `cp -al`, say). A redaction in place is refused while the file has
another name, whichever of its names are given, and nothing changes: a rename reaches
only the names given, and any other would keep the frames the redaction removes. A clip
in place gives the new container to the names it is given; any other name keeps the old
container. A copy killed while it writes leaves its temporary file beside the source, and
the next media run that writes in that folder removes it, never one a live run holds."""
import os
import signal
import subprocess
import sys

import numpy as np
import pytest

import qz7_media
from preload_shims import SIGNAL_AT_FIRST_WRITE, preloaded
from test_media_copies_over_their_source import QUIET_NUMPY, SOURCE, copy

OTHER = "h.qzm"
# (the source as given, the output as given): either name for either.
NAMES = [(SOURCE, SOURCE), (SOURCE, OTHER), (OTHER, OTHER), (OTHER, SOURCE)]
TEMP_MARK = ".qz7tmp-"


@pytest.fixture
def linked(tmp_path, frames):
    """A folder holding the container c.qzm of the four frames and h.qzm, its other name."""
    d = tmp_path / "d"
    d.mkdir()
    qz7_media.build(frames, d / SOURCE)
    os.link(d / SOURCE, d / OTHER)
    return d


def pictures(path):
    return [qz7_media.get(path, i)[0] for i in range(qz7_media.info(path)["frames"])]


def same(got, expected):
    return len(got) == len(expected) and all(np.array_equal(a, b) for a, b in zip(got, expected))


@pytest.mark.parametrize("src,out", NAMES)
@pytest.mark.parametrize("via", ["library", "command_line"])
def test_a_redaction_in_place_of_a_file_with_another_name_is_refused(linked, modules, via, src, out):
    before = (linked / SOURCE).read_bytes()
    status, said = copy(via, modules, "redact", linked, out, [1], src)
    reason = (f"refusing to redact {out} in place: its file has 1 other hard link, which would keep the "
              "unredacted frames; nothing was changed")
    assert (status, said) == ((1, reason) if via == "library" else (2, "error: " + reason))
    # Both names hold the container as it was, still one file, and nothing is beside them.
    assert (linked / SOURCE).read_bytes() == (linked / OTHER).read_bytes() == before
    assert os.path.samefile(linked / SOURCE, linked / OTHER)
    assert sorted(os.listdir(linked)) == sorted([SOURCE, OTHER])


def test_a_redaction_of_a_file_with_another_name_into_a_new_file_is_made(linked, frames):
    before = (linked / SOURCE).read_bytes()
    qz7_media.redact(linked / OTHER, [1], linked / "r.qzm")
    assert same(pictures(linked / "r.qzm"), [frames[0], np.zeros_like(frames[1]), frames[2], frames[3]])
    assert (linked / SOURCE).read_bytes() == (linked / OTHER).read_bytes() == before


@pytest.mark.parametrize("src,out", NAMES)
@pytest.mark.parametrize("via", ["library", "command_line"])
def test_a_clip_in_place_gives_the_new_container_to_the_names_given(linked, modules, frames, via, src, out):
    before = (linked / SOURCE).read_bytes()
    status, said = copy(via, modules, "clip", linked, out, [2, 0], src)
    assert status == 0, said
    given = {src, out}
    for name in (SOURCE, OTHER):
        if name in given:
            assert qz7_media.verify(linked / name) == (True, None)
            assert same(pictures(linked / name), [frames[2], frames[0]])
        else:
            assert (linked / name).read_bytes() == before
    # Two names given stay one file; a name not given is a file of its own from now on.
    assert os.path.samefile(linked / SOURCE, linked / OTHER) == (len(given) == 2)
    assert sorted(os.listdir(linked)) == sorted([SOURCE, OTHER])


def temporaries(d):
    return sorted(name for name in os.listdir(d) if name.startswith(TEMP_MARK))


# The copy killed while it writes over its source, then the media run that writes next
# in its folder.
KILLED_THEN = [
    ("redact", "redact"),
    ("redact", "clip"),
    ("clip", "build"),
    ("clip", "get"),
    ("redact", "export"),
]


def next_run(op, d, frames):
    if op in ("clip", "redact"):
        getattr(qz7_media, op)(d / SOURCE, [0], d / "new.qzm")
    elif op == "build":
        qz7_media.build(frames, d / "new.qzm")
    elif op == "get":
        qz7_media.get(d / SOURCE, 0, d / "frame0.png")
    else:
        qz7_media.export_gif(d / SOURCE, [0, 1], d / "new.gif")


@pytest.mark.parametrize("killed,then", KILLED_THEN)
def test_the_temporary_file_of_a_killed_copy_goes_with_the_next_media_run_in_its_folder(tmp_path, frames, killed,
                                                                                        then):
    d = tmp_path / "d"
    d.mkdir()
    qz7_media.build(frames, d / SOURCE)
    before = (d / SOURCE).read_bytes()
    # Killed (SIGKILL) right after the first bytes go into its temporary file.
    env = dict(QUIET_NUMPY, **preloaded(tmp_path / "shim", "kill", SIGNAL_AT_FIRST_WRITE),
               QZ7_TEST_SIGNAL=str(int(signal.SIGKILL)), QZ7_TEST_SIGNAL_FILE=".tmp")
    code = f"import qz7_media; qz7_media.{killed}({SOURCE!r}, [1], {SOURCE!r})"
    r = subprocess.run([sys.executable, "-c", code], cwd=d, env=env, capture_output=True, text=True)
    assert r.returncode == -signal.SIGKILL, r.stderr
    left = temporaries(d)
    assert len(left) == 1 and (d / SOURCE).read_bytes() == before
    # A live run's temporary file beside it: held under its lock by a process that lives on.
    live = f"{TEMP_MARK}{SOURCE}.Live01.tmp"
    holder = subprocess.Popen(
        [sys.executable, "-c", "import fcntl, sys; f = open(sys.argv[1], 'wb'); fcntl.flock(f, fcntl.LOCK_EX); "
                               "print('held', flush=True); sys.stdin.read()", str(d / live)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        next_run(then, d, frames)
        assert temporaries(d) == [live]
    finally:
        holder.communicate("")
    assert (d / SOURCE).read_bytes() == before
