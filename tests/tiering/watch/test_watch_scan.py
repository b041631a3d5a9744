"""Candidates of a pass, one pass, and the loop: which files are offered, in what
order, after how many passes; refused files waiting until they change; scratch work
removed only when no watcher holds it."""
import fcntl
import os
import subprocess
import sys
import time

import pytest

import qz7
import qz7_watch
from privileges import require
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
def test_scratch_work_is_never_offered_and_what_no_watcher_holds_is_removed(tmp_path, dry):
    # What watchers killed while they tiered leave (a scratch folder with its archive,
    # and the scratch files of earlier versions), whatever process id the names show,
    # and the scratch work of watchers that run, which they hold locked.
    left = [put(tmp_path / f".qz7tmp.{os.getpid()}.k3xq9a.a.log.qz7"), put(tmp_path / "..qz7tmp.1.k3xq9a.a.log.qz7.p0v7zb.tmp"),
            put(tmp_path / "sub" / ".qz7tmp.77.m2n4b6" / "b.csv.qz7")]
    running = [put(tmp_path / ".qz7tmp.1.r5t6y7.ledger.qz7"), put(tmp_path / "sub" / ".qz7tmp.1.w8e9q1" / "c.log.qz7")]
    put(tmp_path / "a.log")
    held = [os.open(p, os.O_RDONLY) for p in (running[0], running[1].parent)]
    try:
        for fd in held:
            fcntl.flock(fd, fcntl.LOCK_EX)
        _, found = two_passes(tmp_path, dry_run=dry)
    finally:
        for fd in held:
            os.close(fd)
    assert found == [str(tmp_path / "a.log")]
    assert all(p.exists() for p in running) and all(p.exists() == dry for p in left)
    assert left[2].parent.exists() == dry


# Whose scratch work is whose is decided by the lock a watcher holds while it lives,
# whatever process id the names show: the watchers below run plainly, or in a PID
# namespace of their own (where the watcher is process 1, as a container's entrypoint).
NAMESPACES = {"plain": [], "own-pid-namespace": ["unshare", "--pid", "--fork"]}

# A watcher that tiers the file below argv[1] (exit 0 when it did); once its encoder has
# written the archive it creates the file argv[2] and waits for the file argv[3], or
# without argv[3] dies.
STOPS_IN_ITS_STEP = """\
import os, sys, time, qz7, qz7_watch
real = qz7.compress
def compress(*a, **kw):
    real(*a, **kw)
    if len(sys.argv) < 4:
        os._exit(9)
    open(sys.argv[2], "w").close()
    while not os.path.exists(sys.argv[3]):
        time.sleep(0.005)
qz7.compress = compress
w = qz7_watch.Watcher(sys.argv[1], 3600)
w.scan_once()
sys.exit(0 if len(w.scan_once()) == 1 else 3)
"""


def scratch_work(tree):
    return sorted(str(p.relative_to(tree)) for p in tree.rglob("*") if ".qz7tmp." in str(p.relative_to(tree)))


@pytest.fixture
def watchers(modules, private_tmp):
    """(script, watch): a watcher script and a pass of the command line, each started
    plainly or in a PID namespace of its own."""
    env = dict(os.environ, TMPDIR=str(private_tmp))
    prelude = f"import sys; sys.path.insert(0, {str(modules)!r})\n"

    def script(namespace, *args):
        return subprocess.Popen([*NAMESPACES[namespace], sys.executable, "-c", prelude + STOPS_IN_ITS_STEP, *args],
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def watch(namespace, tree):  # a pass that tiers nothing itself
        return subprocess.run([*NAMESPACES[namespace], sys.executable, str(modules / "qz7-tool"), "qz7_watch",
                               str(tree), "--once", "--include", "*.csv"], env=env, capture_output=True, text=True,
                              timeout=60)

    return script, watch


@pytest.mark.parametrize("namespace", NAMESPACES)
def test_a_dead_watchers_scratch_work_is_removed(watchers, tmp_path, namespace):
    if namespace != "plain":
        require("pid namespace")
    script, watch = watchers
    tree = tmp_path / "tree"
    put(tree / "a.log")
    dead = script(namespace, str(tree))
    dead.communicate(timeout=60)
    assert dead.returncode == 9 and scratch_work(tree) != []
    r = watch("plain", tree)
    assert r.returncode == 0, r.stderr
    assert scratch_work(tree) == [] and sorted(p.name for p in tree.iterdir()) == ["a.log"]


@pytest.mark.parametrize("namespace", NAMESPACES)
def test_a_running_watchers_scratch_work_is_never_removed(watchers, tmp_path, namespace):
    if namespace != "plain":
        require("pid namespace")
    script, watch = watchers
    tree = tmp_path / "tree"
    put(tree / "a.log")
    written, release = tmp_path / "written", tmp_path / "release"
    running = script("plain", str(tree), str(written), str(release))
    end = time.monotonic() + 60
    while not written.exists():
        assert time.monotonic() < end and running.poll() is None, running.stderr.read()
        time.sleep(0.005)
    work = scratch_work(tree)
    r = watch(namespace, tree)  # another watcher's pass meanwhile
    assert r.returncode == 0, r.stderr
    assert scratch_work(tree) == work != []
    release.touch()
    _, err = running.communicate(timeout=60)
    assert running.returncode == 0, err
    assert scratch_work(tree) == [] and sorted(p.name for p in tree.iterdir()) == [qz7_watch.LEDGER, "a.log", "a.log.qz7"]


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

    def replace_first(p):  # a folder takes the file's name between the walk and its tiering
        if p == str(gone):
            gone.unlink()
            gone.mkdir()
        return tier(p)

    w.tier = replace_first
    done = w.scan_once()
    out = capsys.readouterr().out
    assert [r["file"] for r in done] == ["b.log"]
    assert out.startswith(f"  !! error tiering {gone}: not a regular file: {gone}\n")
    assert w._failed == [str(gone)]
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


@pytest.mark.parametrize("raised", [MemoryError(), qz7.QZ7Error(
    "not enough memory to compress a.log (1.0 kB) within the 1 MiB budget: even a piece at a time it needs about "
    "58.0 MiB")], ids=["memory_error", "refused"])
def test_memory_running_out_is_said_in_the_users_words(tmp_path, capsys, raised):
    put(tmp_path / "a.log")
    w = settled(tmp_path)

    def out_of_memory(p):
        raise raised

    w.tier = out_of_memory
    assert w.scan_once() == []
    out = capsys.readouterr().out
    assert out.startswith(f"  !! error tiering {tmp_path / 'a.log'}: not enough memory to compress a.log ") or \
        out.startswith(f"  !! error tiering {tmp_path / 'a.log'}: not enough memory to tier a.log "), out
    assert "Error" not in out
