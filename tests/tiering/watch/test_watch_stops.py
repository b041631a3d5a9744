"""A watcher stopped at any step of tiering a file: the next pass finishes what it
left (records the archive, removes the original that its archive holds) and no copy
of the file stays anywhere."""
import os
import random

import pytest

import qz7_watch
from privileges import require
from watch_helpers import ledger, put, restored, watcher_child

# A log of about 1 MiB, made once.
rng = random.Random(7)
BIG = b"".join(b"2024-02-%02d 11:%02d:%02d INFO req %d took %d ms from 10.0.%d.%d\n" % (
    rng.randint(1, 28), rng.randint(0, 59), rng.randint(0, 59), i, rng.randint(1, 900), rng.randint(0, 255),
    rng.randint(0, 255)) for i in range(16000))

# A watcher in delete mode over argv[1], killed at a step of tiering its one file: right
# before or after (argv[2]) its ledger entry argv[3], or after the re-check's decode.
STOPPED = """\
import os, signal, sys
import qz7, qz7_watch
root, when, step = sys.argv[1], sys.argv[2], sys.argv[3]
w = qz7_watch.Watcher(root, 3600, delete_original=True)
w.scan_once()
def stop():
    os.kill(os.getpid(), signal.SIGKILL)
if step == "re-check":
    real = qz7.decompress
    def decompress(*a, **kw):
        real(*a, **kw)
        stop()
    qz7.decompress = decompress
else:
    real_log = w._log
    def log(op, detail):
        if op == step and when == "before":
            stop()
        real_log(op, detail)
        if op == step:
            stop()
    w._log = log
w.scan_once()
"""

# The next run: two passes in delete mode over argv[1].
NEXT = """\
import sys, qz7_watch
sys.exit(qz7_watch.main([sys.argv[1], "--once", "--delete-original", "--older-than", "0"]))
"""

NOBODY = 65534


@pytest.mark.parametrize("lease", [True, False], ids=["lease", "no lease"])
@pytest.mark.parametrize("when, step, left", [
    ("before", "tier", "archive without its entry"),
    ("after", "tier", "original beside its archive"),
    ("after", "re-check", "original beside its archive"),
    ("after", "stage-original", "original beside its archive"),
    ("before", "delete-original", "original staged"),
    ("after", "delete-original", "original staged"),
])
def test_the_next_pass_finishes_what_a_stop_left(modules, tmp_path, lease, when, step, left):
    """Without the lease the file belongs to another user and the watcher lacks
    CAP_LEASE: the original waits under its staged name until the pass's end."""
    root = tmp_path / "w"
    src, archive, staged = root / "app.log", root / "app.log.qz7", root / ".app.log.qz7-removing"
    put(src, BIG)
    if not lease:
        require("chown")
        os.chown(src, NOBODY, NOBODY)
    drop = () if lease else ("lease",)
    watcher_child(modules, tmp_path, STOPPED, root, when, step, drop=drop, status=-9)
    assert restored(archive, tmp_path) == BIG
    assert (src.exists(), staged.exists()) == ((False, True) if left == "original staged" else (True, False))
    out = watcher_child(modules, tmp_path, NEXT, root, drop=drop)
    # One line: the archive recorded now with its original removed, or the original
    # removed as its archive holds it.
    size = archive.stat().st_size
    assert out.splitlines() == [{
        "archive without its entry": f"  tiered app.log: {len(BIG):,} -> {size:,} B "
                                     f"({len(BIG) / size:.1f}x, log, original deleted)",
        "original beside its archive": f"  removed {src}: its archive {archive} holds it",
        "original staged": f"  removed {staged}: an original left on its way out; its archive {archive} holds it",
    }[left]]
    # No original left beside its archive, no line lost, nothing else left behind, and
    # the ledger vouches for the folder.
    assert restored(archive, tmp_path) == BIG
    assert sorted(p.name for p in root.iterdir()) == sorted([qz7_watch.LEDGER, "app.log.qz7"])
    assert [op for op, _ in ledger(root)].count("delete-original") == 1
    assert qz7_watch.main([str(root), "--verify-ledger", "--deep"]) == 0


def test_a_watcher_killed_during_its_check_leaves_no_copy_behind(modules, tmp_path):
    """The re-check decodes the archive of a 1 MiB log; the watcher is killed once the
    whole of it was decoded. Its temporary folder is the test's own."""
    root, tmp = tmp_path / "w", tmp_path / "_tmp"
    put(root / "app.log", BIG)
    watcher_child(modules, tmp_path, STOPPED, root, "after", "re-check", status=-9)
    assert list(tmp.iterdir()) == []
    watcher_child(modules, tmp_path, NEXT, root)
    assert list(tmp.iterdir()) == []
    assert sorted(p.name for p in root.iterdir()) == sorted([qz7_watch.LEDGER, "app.log.qz7"])
