"""A file renamed away while a pass tiers it (a log rotation) is no failure: before its
archive is made it is named as gone and left for a later pass; after, the pass goes on
as for any original. Every line stays in an archive or in the rotated file, and the
ledger vouches for the folder."""
import os
import random
import subprocess
import sys
import threading
import time

import pytest

import qz7
import qz7_watch
from watch_helpers import ledger, put, restored, warnings

# A log of about 1.9 MB, made once.
rng = random.Random(11)
BIG = b"".join(b"2024-03-%02d 09:%02d:%02d INFO GET /api/v1/items/%d 200 %d ms from 10.1.%d.%d\n" % (
    rng.randint(1, 28), rng.randint(0, 59), rng.randint(0, 59), i, rng.randint(1, 900), rng.randint(0, 255),
    rng.randint(0, 255)) for i in range(26000))
SMALL = BIG[:200000]


def rotate(root):
    """Renames app.log away, as a rotation does (unless a delete-mode pass removed it)."""
    try:
        (root / "app.log").rename(root / "app.log.1")
    except FileNotFoundError:
        pass


def every_line_kept(root, data, tmp_path):
    """Every line of data is in an archive in root or in the rotated file."""
    held = b""
    for p in sorted(root.glob("*.qz7")):
        held += restored(p, tmp_path)
    if (root / "app.log.1").exists():
        held += (root / "app.log.1").read_bytes()
    kept = set(held.splitlines())
    return all(line in kept for line in data.splitlines())


def hooked_in(monkeypatch, moment, root):
    """Renames app.log away at one moment of its tiering step."""
    if moment == "codec choice":
        real = qz7.auto_select

        def auto_select(*a, **kw):
            rotate(root)
            return real(*a, **kw)
        monkeypatch.setattr(qz7, "auto_select", auto_select)
    elif moment in ("compression start", "compression end"):
        real = qz7.compress

        def compress(*a, **kw):
            if moment == "compression start":
                rotate(root)
            done = real(*a, **kw)
            if moment == "compression end":
                rotate(root)
            return done
        monkeypatch.setattr(qz7, "compress", compress)
    else:
        real = qz7_watch.Watcher._log

        def log(self, op, detail):
            real(self, op, detail)
            if op == "tier":
                rotate(root)
        monkeypatch.setattr(qz7_watch.Watcher, "_log", log)


GONE = "  gone meanwhile: {} (renamed or removed before its archive was made); left for a later pass"


@pytest.mark.parametrize("delete", [False, True], ids=["keep", "delete-original"])
@pytest.mark.parametrize("moment", ["codec choice", "compression start", "compression end", "tier entry"])
def test_a_file_renamed_away_at_any_step_is_no_failure(monkeypatch, capsys, tmp_path, moment, delete):
    root = tmp_path / "logs"
    src = put(root / "app.log", SMALL)
    hooked_in(monkeypatch, moment, root)
    capsys.readouterr()
    status = qz7_watch.main([str(root), "--once", "--older-than", "0m", *(["--delete-original"] if delete else [])])
    monkeypatch.undo()
    out, err = capsys.readouterr()
    assert (status, err) == (0, "")
    lines = out.splitlines()
    if moment != "tier entry":
        # Nothing was made: the file is named once as gone, and nothing is left behind.
        assert lines == [GONE.format(src)]
        assert sorted(p.name for p in root.iterdir()) == sorted(["app.log.1"] + ([qz7_watch.LEDGER] if
                                                                                ledger(root) else []))
        assert ledger(root) == []
    elif delete:
        # Its archive was made: the original went by another hand, so its archive goes
        # (after the lines of the re-check's decode).
        assert warnings(out) == [f"  !! {src} was removed while it was tiered; archive withdrawn"]
        assert sorted(p.name for p in root.iterdir()) == sorted(["app.log.1", qz7_watch.LEDGER])
    else:
        assert len(lines) == 1 and lines[0].startswith("  tiered app.log: ")
        assert sorted(p.name for p in root.iterdir()) == sorted(["app.log.1", "app.log.qz7", qz7_watch.LEDGER])
    assert every_line_kept(root, SMALL, tmp_path)
    assert qz7_watch.main([str(root), "--verify-ledger", "--deep"]) == 0
    # The rotated file is tiered by the passes that follow.
    capsys.readouterr()
    assert qz7_watch.main([str(root), "--once", "--older-than", "0m", *(["--delete-original"] if delete else [])]) == 0
    assert (root / "app.log.1.qz7").exists() and every_line_kept(root, SMALL, tmp_path)
    assert qz7_watch.main([str(root), "--verify-ledger"]) == 0


def test_a_file_removed_before_the_step_reads_it_is_named_as_gone(capsys, tmp_path):
    root = tmp_path / "logs"
    src = put(root / "app.log", SMALL)
    w = qz7_watch.Watcher(str(root), 0)
    src.unlink()
    assert w.tier(str(src)) is None
    assert capsys.readouterr().out.splitlines() == [GONE.format(src)]
    assert ledger(root) == []


@pytest.mark.parametrize("delete", [False, True], ids=["keep", "delete-original"])
def test_rotations_at_random_moments_of_a_pass(modules, tmp_path, delete):
    """The command line over a folder whose log is rotated by rename at a random moment
    of its run, a few times: exit 0, no error, every line kept, the ledger verified."""
    extra = ["--delete-original"] if delete else []
    tool = [sys.executable, str(modules / "qz7-tool"), "qz7_watch"]
    env = dict(os.environ, TMPDIR=str(tmp_path))

    def run(root):
        return subprocess.run([*tool, str(root), "--once", "--older-than", "0m", *extra], capture_output=True,
                              text=True, env=env, timeout=300)

    # How long a run over the one file takes here: the rotations fall within that time.
    timing = tmp_path / "timing"
    put(timing / "app.log", BIG)
    start = time.monotonic()
    assert run(timing).returncode == 0
    length = time.monotonic() - start
    rnd = random.Random(4242 + delete)
    for i in range(3):
        root = tmp_path / f"logs{i}"
        put(root / "app.log", BIG)
        timer = threading.Timer(rnd.uniform(0.0, 1.0) * length, rotate, (root,))
        timer.start()
        r = run(root)
        timer.join()
        assert (r.returncode, r.stderr) == (0, ""), r.stdout
        assert "error" not in r.stdout
        assert every_line_kept(root, BIG, tmp_path)
        # Nothing left behind: no scratch, no copy.
        assert {p.name for p in root.iterdir()} <= {"app.log", "app.log.1", "app.log.qz7", "app.log.1.qz7", qz7_watch.LEDGER}
        check = subprocess.run([*tool, str(root), "--verify-ledger"], capture_output=True, text=True, env=env,
                               timeout=300)
        assert (check.returncode, check.stdout) == (0, "ledger: VERIFIED (chain intact)\n"), check.stdout
