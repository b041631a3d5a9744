"""Candidates of a pass, one pass, and the loop: which files are offered, in what
order, after how many passes; refused files waiting until they change."""
import os
import subprocess
import sys
import time

import pytest

import qz7_watch
from watch_helpers import DAY, LOG, ledger, put, settled


def two_passes(root, **options):
    w = qz7_watch.Watcher(str(root), 3600, **options)
    assert list(w.candidates()) == []
    return w, list(w.candidates())


def test_which_files_are_offered(tmp_path):
    keep = [put(tmp_path / n) for n in ("plain", ".hidden", "a.csv", "sub/deep/x.LOG", "b.qz7x", "c.tar.gzip")]
    for n in ("DATA.GZ", "data.gz", "report.tar.gz", "x.Qz7", "pic.JPEG", "doc.pdf", "sub/.qz7_watch_ledger.jsonl",
              "taken.log", "link-taken.log"):
        put(tmp_path / n)
    put(tmp_path / "taken.log.qz7")
    os.symlink("/nowhere", tmp_path / "link-taken.log.qz7")  # a dangling link takes the name too
    (tmp_path / "empty.log").write_bytes(b"")
    os.utime(tmp_path / "empty.log", (0, 0))
    put(tmp_path / "young.log", age=60)
    os.symlink(tmp_path / "plain", tmp_path / "link-to-file")
    os.symlink("/nowhere", tmp_path / "dangling")
    outside = put(tmp_path.parent / (tmp_path.name + "-outside") / "secret.log")
    os.symlink(outside.parent, tmp_path / "linked-dir")  # never entered
    os.mkfifo(tmp_path / "pipe")
    _, found = two_passes(tmp_path)
    assert sorted(found) == sorted(str(p) for p in keep)


def test_order_is_names_by_code_point_then_subdirectories(tmp_path):
    for n in ("b", "a", "B", "\u00e9", "sub/z", "sub/a", "sub/inner/m"):
        put(tmp_path / n)
    _, found = two_passes(tmp_path)
    rel = [os.path.relpath(p, tmp_path) for p in found]
    assert rel[:4] == ["B", "a", "b", "\u00e9"]
    assert rel[4:] == ["sub/a", "sub/z", "sub/inner/m"]


@pytest.mark.parametrize("include,offered", [
    (None, ["a.csv", "b.log", "c.txt", "d/e.csv"]),
    ("", ["a.csv", "b.log", "c.txt", "d/e.csv"]),
    ("*.csv, *.log", ["a.csv", "b.log", "d/e.csv"]),
    (" ,*.txt,,", ["c.txt"]),
    ("d/*.csv", []),  # patterns see names, never paths
    ("[!a]*", ["b.log", "c.txt", "d/e.csv"]),
    ("[^a]*", ["a.csv"]),  # "^" is no negation: the set is "^" and "a"
])
def test_include_patterns_match_names(tmp_path, include, offered):
    for n in ("a.csv", "b.log", "c.txt", "d/e.csv"):
        put(tmp_path / n)
    w, found = two_passes(tmp_path, include=include)
    assert sorted(os.path.relpath(p, tmp_path) for p in found) == offered


@pytest.mark.parametrize("age,offered", [(3600, True), (3599, False), (-100, False)])
def test_age_threshold_is_inclusive(tmp_path, monkeypatch, age, offered):
    now = 1_800_000_000
    f = tmp_path / "a.log"
    f.write_bytes(LOG)
    os.utime(f, ns=((now - age) * 10**9, (now - age) * 10**9))
    monkeypatch.setattr(time, "time", lambda: float(now))
    _, found = two_passes(tmp_path)
    assert found == ([str(f)] if offered else [])


def test_a_growing_file_waits_for_two_equal_sizes(tmp_path):
    f = put(tmp_path / "a.log")
    w = qz7_watch.Watcher(str(tmp_path), 3600)
    assert list(w.candidates()) == []
    with open(f, "ab") as out:
        out.write(b"more\n")
    os.utime(f, (time.time() - DAY,) * 2)
    assert list(w.candidates()) == []
    assert w.sizes == {str(f): len(LOG) + 5}
    assert list(w.candidates()) == [str(f)]


def test_missing_root_and_relative_root(tmp_path, monkeypatch):
    assert list(qz7_watch.Watcher(str(tmp_path / "nope"), 0).candidates()) == []
    monkeypatch.chdir(tmp_path)
    w = qz7_watch.Watcher("./x/../.", 5, "a,b", True, False)
    assert (w.root, w.older, w.include, w.delete, w.dry, w.sizes) == (str(tmp_path), 5, ["a", "b"], True, False, {})
    assert w.lpath == str(tmp_path / ".qz7_watch_ledger.jsonl")


def test_pass_tiers_only_settled_files_and_archives_are_left_alone(tmp_path, capsys):
    put(tmp_path / "a.log")
    w = settled(tmp_path)
    put(tmp_path / "new.log")
    done = w.scan_once()
    assert [r["file"] for r in done] == ["a.log"]  # new.log was seen for the first time
    assert [r["file"] for r in w.scan_once()] == ["new.log"]
    assert w.scan_once() == []  # both archives are there now


@pytest.mark.parametrize("dry", [False, True])
def test_scratch_files_are_never_offered_and_a_dead_watchers_are_removed(tmp_path, dry):
    gone = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    dead, alive = int(gone.stdout), os.getpid()
    # What a watcher killed while it tiered leaves: its scratch archive, and the file
    # the encoder was writing beside it.
    left = [put(tmp_path / f".qz7tmp.{dead}.k3xq9a.a.log.qz7"), put(tmp_path / f"..qz7tmp.{dead}.k3xq9a.a.log.qz7.p0v7zb.tmp"),
            put(tmp_path / "sub" / f".qz7tmp.{dead}.m2n4b6.b.csv.qz7")]
    running = [put(tmp_path / f"..qz7tmp.{alive}.r5t6y7.c.log.qz7.w8e9q1.tmp")]
    put(tmp_path / "a.log")
    _, found = two_passes(tmp_path, dry_run=dry)
    assert found == [str(tmp_path / "a.log")]
    assert all(p.exists() for p in running) and all(p.exists() == dry for p in left)


def test_gate_refusal_is_logged_once_until_the_file_changes(tmp_path, refusing_gate, capsys):
    f = put(tmp_path / "a.log")
    w = settled(tmp_path)
    for _ in range(3):
        assert w.scan_once() == []
    assert ledger(tmp_path) == [("refused", f"{f}:gate")]
    assert capsys.readouterr().out.count(f"  !! gate refused {f} (left untouched)\n") == 1
    os.utime(f, (time.time() - DAY,) * 2)  # changed: offered (and refused) again
    w.scan_once()
    assert ledger(tmp_path) == [("refused", f"{f}:gate")] * 2


def test_a_failing_file_does_not_end_the_pass(tmp_path, capsys):
    gone = put(tmp_path / "a.log")
    put(tmp_path / "b.log")
    w = settled(tmp_path)
    tier = w.tier

    def vanish_first(p):  # the file is removed between the walk and its tiering
        if p == str(gone):
            gone.unlink()
        return tier(p)

    w.tier = vanish_first
    done = w.scan_once()
    out = capsys.readouterr().out
    assert [r["file"] for r in done] == ["b.log"]
    assert out.startswith(f"  !! error tiering {gone}: FileNotFoundError: [Errno 2] No such file or directory: "
                          f"'{gone}'\n")
    assert [op for op, _ in ledger(tmp_path)] == ["tier"]


def test_run_prints_banner_and_pass_summary(tmp_path, monkeypatch, capsys):
    put(tmp_path / "a.log")
    put(tmp_path / "b.log", LOG[:1000])
    w = qz7_watch.Watcher(str(tmp_path), 7 * DAY + 0.5, delete_original=True)
    pauses = []

    def sleep(s):
        pauses.append(s)
        if len(pauses) == 3:
            raise KeyboardInterrupt

    monkeypatch.setattr(time, "sleep", sleep)
    with pytest.raises(KeyboardInterrupt):
        w.run(60)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == f"qz7_watch: {tmp_path} (older than 604800s, every 60s, delete-original)"
    summary = [l for l in out if l.startswith("  scan:")]
    a, b = (tmp_path / "a.log.qz7").stat().st_size, (tmp_path / "b.log.qz7").stat().st_size
    assert summary == [f"  scan: tiered 2 file(s), {len(LOG) + 1000:,} -> {a + b:,} B"]
    assert pauses == [60, 60, 60]


@pytest.mark.parametrize("dry,delete,mode", [(True, True, "DRY RUN"), (False, False, "keep originals")])
def test_run_banner_modes(tmp_path, monkeypatch, capsys, dry, delete, mode):
    monkeypatch.setattr(time, "sleep", lambda s: (_ for _ in ()).throw(KeyboardInterrupt))
    with pytest.raises(KeyboardInterrupt):
        qz7_watch.Watcher(str(tmp_path / "missing"), 2.5, None, delete, dry).run(7)
    assert capsys.readouterr().out == f"qz7_watch: {tmp_path / 'missing'} (older than 2s, every 7s, {mode})\n"
