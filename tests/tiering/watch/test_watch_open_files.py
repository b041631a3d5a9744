"""Whether a file is open for writing costs one look a pass, and what makes the answer
true holds through the removal; a file of which neither the lease nor the process
listing can tell counts as in use; a file whose archive name is taken is named, never
skipped in silence."""
import os
import re
import subprocess
import sys

import pytest

import qz7_watch
from privileges import require
from watch_helpers import LOG, ledger, put, settled, warnings, watcher_child

NOBODY = 65534
SMALL = b"".join(b"2024-01-05 10:%02d:07 INFO job %d done\n" % (i % 60, i) for i in range(20))

# Three passes of a watcher in delete mode over argv[1] (the first only sees the files).
PASSES = """\
import sys, qz7_watch
w = qz7_watch.Watcher(sys.argv[1], 3600, delete_original=True)
for _ in range(3):
    w.scan_once()
"""

# A writer that opens the file argv[2] for appending right after the step's re-check (a
# decode of its archive), holds it through the rest of the pass and writes one line once
# the passes are over.
OPENED_DURING_THE_STEP = """\
import subprocess, qz7
held = []
real = qz7.decompress
def hooked(*a, **kw):
    r = real(*a, **kw)
    if not held:
        h = subprocess.Popen(["bash", "-c", 'exec 8>>"$1"; echo open; read go; echo "written later" >&8', "w",
                              sys.argv[2]], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        assert h.stdout.readline() == b"open\\n"
        held.append(h)
    return r
qz7.decompress = hooked
""" + PASSES + """
held[0].communicate(b"go\\n", timeout=30)
"""


@pytest.mark.parametrize("lease", [True, False])
def test_the_open_file_check_costs_one_look_a_pass(modules, tmp_path, lease):
    root = tmp_path / "w"
    files = [put(root / f"d{i % 4}" / f"f{i:03d}.log", SMALL) for i in range(200)]
    if not lease:
        # Files another user owns: without CAP_LEASE no lease can be taken on them.
        require("chown")
        for f in files:
            os.chown(f, NOBODY, NOBODY)
    log = tmp_path / "strace.log"
    out = watcher_child(modules, tmp_path, PASSES, root, strace=log)
    assert not any(f.exists() for f in files)
    assert out.count(", original deleted)") == 200
    assert [op for op, _ in ledger(root)].count("delete-original") == 200
    opens = log.read_text().splitlines()
    # A look opens /proc itself, then each process's fd folder.
    looks = [line for line in opens if re.search(r'openat\(AT_FDCWD, "/proc", .*O_DIRECTORY', line)]
    fd_folders = [line for line in opens if re.search(r'"/proc/\d+/fd"', line)]
    # With the lease, /proc is never looked at; without it, once for the candidates of
    # the tiering pass and once for the originals it staged: two looks, whatever the
    # number of files (today: one a file).
    assert len(looks) == (0 if lease else 2), len(looks)
    assert len(fd_folders) <= 2 * len(looks) * (len(os.listdir("/proc")) + 50)


def hold(path, user):
    """A process of user holding path open for appending (opened here, as a shell's
    `exec 8>>file` would) until it is told to write one line."""
    fd = os.open(path, os.O_WRONLY | os.O_APPEND)
    try:
        h = subprocess.Popen(["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", "bash", "-c",
                              f'echo open; read go; echo "written later" >&{fd}'], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, pass_fds=(fd,))
    finally:
        os.close(fd)
    assert h.stdout.readline() == b"open\n"
    return h


def test_a_writer_that_opens_the_file_during_the_step_keeps_its_data(modules, tmp_path):
    require("chown")
    src = put(tmp_path / "app.log")
    os.chown(src, NOBODY, NOBODY)
    out = watcher_child(modules, tmp_path, OPENED_DURING_THE_STEP, tmp_path, src)
    # Seen by the pass's look after the original lost its name: put back, its archive
    # withdrawn, then left while it stays open.
    assert warnings(out) == [f"  !! {src} in use (open for writing); original KEPT",
                             f"  !! {src} in use (open for writing); left for a later pass"]
    assert src.read_bytes() == LOG + b"written later\n"
    assert not (tmp_path / "app.log.qz7").exists()
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == [qz7_watch.LEDGER]
    assert qz7_watch.main([str(tmp_path), "--verify-ledger"]) == 0


def test_a_file_nothing_can_tell_about_counts_as_in_use(modules, tmp_path):
    """The watcher without CAP_LEASE and CAP_SYS_PTRACE, a file another user owns and
    holds open for writing: no lease, and that user's descriptors cannot be looked at."""
    require("chown")
    require("setuid")
    src = put(tmp_path / "app.log")
    os.chown(src, NOBODY, NOBODY)
    h = hold(src, user=NOBODY)
    try:
        out = watcher_child(modules, tmp_path, PASSES, tmp_path, drop=("lease", "sys_ptrace"))
        # Named once, kept, never tiered.
        assert warnings(out) == [f"  !! {src} may be in use: no lease on it (CAP_LEASE) and not every process's "
                                 f"open files readable (CAP_SYS_PTRACE); left for a later pass"]
        assert src.read_bytes() == LOG and not (tmp_path / "app.log.qz7").exists()
        h.communicate(b"go\n", timeout=30)
    finally:
        h.kill()
        h.wait()
    assert src.read_bytes() == LOG + b"written later\n"


@pytest.mark.parametrize("delete", [True, False])
def test_a_file_whose_archive_name_is_taken_is_named_in_each_pass(tmp_path, capsys, delete):
    """A numbered rotation: a new app.log.1 where app.log.1 was tiered before."""
    src = put(tmp_path / "app.log.1")
    w = settled(tmp_path, delete_original=delete)
    assert [r["file"] for r in w.scan_once()] == ["app.log.1"]
    archive = (tmp_path / "app.log.1.qz7").read_bytes()
    if not delete:
        # Its original, kept beside its archive, is passed over in silence, until its
        # owner removes it.
        capsys.readouterr()
        assert w.scan_once() == [] and warnings(capsys.readouterr().out) == []
        src.unlink()
    put(src, LOG + b"the next day\n")
    capsys.readouterr()
    w.scan_once()
    for _ in range(2):
        assert w.scan_once() == []
        assert warnings(capsys.readouterr().out) == [
            f"  !! {src}: its archive's name is taken by {src}.qz7, an archive of what the file held before; left as "
            "it is (move that archive away to tier it)"]
    assert (tmp_path / "app.log.1.qz7").read_bytes() == archive and src.read_bytes() == LOG + b"the next day\n"

