"""A run touches only the temporary files it can prove are its own. The clean-up of
what killed runs left takes only files named with the program's own mark whose lock it
can take: never a user's file or another program's, open, locked or named like one of
ours by an earlier version. A file system that refuses locks gets a run without them:
one temporary file per output, which no other run's clean-up takes, and nothing left."""
import fcntl
import os
import signal
import subprocess
import sys
import tempfile
import time

import pytest

import qz7
from test_stops import table

LOG = b"".join(b"2024-05-01 10:%02d:%02d host%d app[%d]: request %d done in %d ms\n"
               % (i // 60 % 60, i % 60, i % 7, 100 + i % 13, i, i % 997) for i in range(20_000))

# Files beside the output that are not this program's to remove.
FOREIGN = {
    # a user's file, named as some programs name their temporary files
    ".notes.ab12CD.tmp": b"my notes\n",
    # another program's temporary file, open for writing while the run goes on
    ".report.csv.Xy9z01.tmp": b"id,total\n",
    # another program's, held under a POSIX lock (fcntl.lockf)
    ".data.bin.Qw3rT5.tmp": b"locked\n",
    # named as earlier versions named the temporary file of this very output
    ".out.k3Jd8a.tmp": b"older\n",
}


def qz7_argv(modules, *argv):
    return [sys.executable, str(modules / "qz7"), *map(str, argv)]


def others(folder, known):
    return sorted(n for n in os.listdir(folder) if n not in known)


def leave_a_killed_run(modules, folder, env=None):
    """A streaming compression into folder killed outright once it has made its
    temporary output: the name it left. Its input, a log of many chunks compressed at
    the highest preset, holds it at work until then. (An input that can be read only
    once, such as a FIFO, is read whole before any output is made.)"""
    held = folder / "held.log"
    held.write_bytes(LOG * 16)
    known = set(os.listdir(folder))
    run = subprocess.Popen(qz7_argv(modules, "compress", "log", held, "killed.qz7", "--stream", "--chunk-lines",
                                    "5000", "--preset", "9"), cwd=folder,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env={**os.environ, **(env or {})})
    try:
        deadline, seen = time.monotonic() + 30, None
        while time.monotonic() < deadline and run.poll() is None and len(others(folder, known)) <= 1:
            if seen is None and others(folder, known):
                seen = time.monotonic()
                deadline = seen + 0.2  # a run that made one temporary makes no other meanwhile
            time.sleep(0.002)
    finally:
        run.kill()
        _, err = run.communicate()
        held.unlink()
    left = others(folder, known)
    assert len(left) == 1, (left[:5], len(left), err.decode())
    return left[0]


@pytest.mark.parametrize("command", ["compress", "decompress"])
def test_the_clean_up_takes_only_what_its_own_killed_run_left(modules, tmp_path, command):
    folder = tmp_path / "shared"
    folder.mkdir()
    (folder / "in.log").write_bytes(LOG)
    qz7.main(["compress", "log", str(folder / "in.log"), str(tmp_path / "in.qz7"), "--preset", "0"])
    left = leave_a_killed_run(modules, folder)
    for name, data in FOREIGN.items():
        (folder / name).write_bytes(data)
    source = folder / "in.log" if command == "compress" else tmp_path / "in.qz7"
    argv = ["compress", "auto", source, "out", "--preset", "0"] if command == "compress" else \
        ["decompress", source, "out"]
    with open(folder / ".report.csv.Xy9z01.tmp", "ab") as writer, \
            open(folder / ".data.bin.Qw3rT5.tmp", "r+b") as held:
        fcntl.lockf(held, fcntl.LOCK_EX)
        r = subprocess.run(qz7_argv(modules, *argv), cwd=folder, capture_output=True, text=True)
        writer.write(b"1,20\n")
    assert r.returncode == 0, r.stderr
    assert r.stderr == f"note: removed ./{left}, the temporary file of a run that was stopped\n"
    assert sorted(os.listdir(folder)) == sorted([*FOREIGN, "in.log", "out"])
    # What the other program wrote after the run is in its file, not in a removed one.
    assert {n: (folder / n).read_bytes() for n in FOREIGN} == {**FOREIGN, ".report.csv.Xy9z01.tmp": b"id,total\n1,20\n"}


def watch_a_run(argv, folder, known, env):
    """Runs argv; (completed run, the most temporary files seen beside the output at
    once). A run that makes more than one is stopped at once."""
    run = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={**os.environ, **env})
    most = 0
    deadline = time.monotonic() + 60
    while run.poll() is None and most <= 1 and time.monotonic() < deadline:
        most = max(most, len(others(folder, known)))
        time.sleep(0.001)
    if run.poll() is None:
        run.send_signal(signal.SIGKILL)
    out, err = run.communicate()
    return subprocess.CompletedProcess(argv, run.returncode, out.decode(), err.decode()), most


# command: (source, output, options)
WITHOUT_LOCKS = {
    "compress": ("in.log", "o.qz7", ["--preset", "0"]),
    "compress --stream": ("in.log", "o.qz7", ["--preset", "0", "--stream", "--chunk-lines", "2000"]),
    "decompress": ("in.qz7", "o.log", []),
}


@pytest.mark.parametrize("command", WITHOUT_LOCKS)
def test_without_locks_a_run_makes_one_temporary_and_leaves_nothing(modules, tmp_path, no_flock, command):
    source, made, options = WITHOUT_LOCKS[command]
    (tmp_path / "in.log").write_bytes(LOG)
    qz7.main(["compress", "log", str(tmp_path / "in.log"), str(tmp_path / "in.qz7"), "--preset", "0"])
    verb = command.split()[0]
    args = [verb, *(["log"] if verb == "compress" else []), tmp_path / source]
    # What a run with locks writes: the bytes do not depend on them.
    qz7.main([*map(str, args), str(tmp_path / made), *options])
    want = (tmp_path / made).read_bytes()
    out = tmp_path / "out"
    out.mkdir()
    r, most = watch_a_run(qz7_argv(modules, *args, out / made, *options), out, set(), no_flock)
    assert most <= 1, f"{len(os.listdir(out))} temporary files"
    assert r.returncode == 0 and r.stderr == "", r.stderr
    assert os.listdir(out) == [made]
    assert (out / made).read_bytes() == want


def test_a_run_without_locks_leaves_its_temporary_to_no_other_runs_clean_up(modules, tmp_path, no_flock):
    (tmp_path / "in.log").write_bytes(LOG)
    left = leave_a_killed_run(modules, tmp_path, no_flock)
    assert left.startswith(".qz7tmp-killed.qz7.") and left.endswith(".unlocked.tmp")
    # Nothing tells whether its writer lives: a run with locks leaves it where it is.
    r = subprocess.run(qz7_argv(modules, "compress", "log", "in.log", "out.qz7", "--preset", "0"), cwd=tmp_path,
                       capture_output=True, text=True)
    assert r.returncode == 0 and r.stderr == "", r.stderr
    assert sorted(os.listdir(tmp_path)) == sorted([left, "in.log", "out.qz7"])


def test_a_selection_killed_during_its_trial_leaves_nothing_the_next_run_keeps(modules, tmp_path, monkeypatch):
    """compress auto of a table killed outright while its trial runs: the trial's slice
    is the run's own (its name and its lock), so the next run removes it from TMPDIR,
    while a live process's slice and a file named as earlier versions named theirs stay."""
    from memory_inputs import write_short_text_table

    tmp = tmp_path / "tmp"
    tmp.mkdir()
    env = {**os.environ, "TMPDIR": str(tmp)}
    src = tmp_path / "in.csv"
    write_short_text_table(src, 2_000_000, 8)
    run = subprocess.Popen(qz7_argv(modules, "compress", "auto", src, tmp_path / "o.qz7", "--preset", "0"), env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and run.poll() is None and \
                not any(n.endswith(".qz7autosel") for n in os.listdir(tmp)):
            time.sleep(0.001)
    finally:
        run.kill()
        _, err = run.communicate()
    left = os.listdir(tmp)
    assert [n.endswith(".qz7autosel") for n in left] == [True], (left, err.decode())
    # A slice this process holds, and a file no run can prove its own.
    monkeypatch.setattr(tempfile, "tempdir", str(tmp))
    live = qz7._newline_slice_to_tmp(str(src), 1000)
    (tmp / "tmpq1w2e3.qz7autosel").write_bytes(b"older\n")
    (tmp / "qz7-q1w2e3.qz7autosel").write_bytes(b"unlocked\n")
    (tmp_path / "in.log").write_bytes(LOG)
    r = subprocess.run(qz7_argv(modules, "compress", "auto", tmp_path / "in.log", tmp_path / "log.qz7", "--preset", "0"),
                       env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert sorted(os.listdir(tmp)) == sorted([os.path.basename(live), "tmpq1w2e3.qz7autosel", "qz7-q1w2e3.qz7autosel"])
    os.unlink(live)


def test_a_selection_where_locks_are_refused_trials_an_unlocked_slice_and_leaves_nothing(modules, tmp_path, no_flock):
    """compress auto of a table with TMPDIR on a file system that refuses locks: the
    trial's slice is written without a lock (under a name no clean-up takes) and removed
    when the choice is made."""
    from memory_inputs import write_short_text_table

    tmp = tmp_path / "tmp"
    tmp.mkdir()
    src = tmp_path / "in.csv"
    write_short_text_table(src, 200_000, 8)
    r = subprocess.run(qz7_argv(modules, "compress", "auto", src, tmp_path / "o.qz7", "--preset", "0"),
                       env={**os.environ, **no_flock, "TMPDIR": str(tmp)}, capture_output=True, text=True)
    assert r.returncode == 0 and r.stderr == "", r.stderr
    assert os.listdir(tmp) == []
    qz7.main(["decompress", str(tmp_path / "o.qz7"), str(tmp_path / "back.csv")])
    assert (tmp_path / "back.csv").read_bytes() == src.read_bytes()


def holds_locked(pid, folder, before):
    """Whether process pid holds locked (flock) an entry of folder not among before: a
    run's scratch folder is made first and locked a moment later, and a clean-up in that
    moment may take it (its run then makes another)."""
    try:
        inodes = {os.stat(folder / n).st_ino for n in set(os.listdir(folder)) - before}
    except FileNotFoundError:
        return False
    with open("/proc/locks") as locks:
        for line in locks:
            f = line.split()  # "1: FLOCK  ADVISORY  WRITE pid major:minor:inode start end"
            if len(f) >= 6 and f[1] == "FLOCK" and f[4] == str(pid) and int(f[5].rsplit(":", 1)[1]) in inodes:
                return True
    return False


def test_what_a_killed_command_left_in_tmpdir_goes_with_the_next_run_of_any_command_but_a_live_ones_stays(
        modules, tmp_path):
    """sql --extract killed outright once it holds its staging file in $TMPDIR: the next
    run of another command removes it, while the staging file of an extract at work
    meanwhile stays (its lock decides, never its process id), and that extract ends
    well and leaves nothing."""
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    env = {**os.environ, "TMPDIR": str(tmp)}
    (tmp_path / "t.csv").write_bytes(table(50_000, seed=5))
    qz7.main(["compress", "qcolumnar", str(tmp_path / "t.csv"), str(tmp_path / "t.qz7"), "--preset", "0"])

    def extract(out):
        """An extract of every row, stopped (SIGSTOP) once it holds its staging file:
        the process and what it added to $TMPDIR."""
        before = set(os.listdir(tmp))
        run = subprocess.Popen(qz7_argv(modules, "sql", "t.qz7", "SELECT * WHERE id >= 0", "--extract", out),
                               cwd=tmp_path, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and run.poll() is None and not holds_locked(run.pid, tmp, before):
            time.sleep(0.001)
        run.send_signal(signal.SIGSTOP)
        assert run.poll() is None, run.communicate()[1].decode()
        return run, sorted(set(os.listdir(tmp)) - before)

    killed, _ = extract("killed.qz7")
    killed.kill()
    killed.communicate()
    live, held = extract("live.qz7")
    try:
        r = subprocess.run(qz7_argv(modules, "info", "t.qz7"), cwd=tmp_path, env=env, capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        assert sorted(os.listdir(tmp)) == held
    finally:
        live.send_signal(signal.SIGCONT)
        _, err = live.communicate(timeout=300)
    assert live.returncode == 0, err.decode()
    assert os.listdir(tmp) == []
    assert sorted(os.listdir(tmp_path)) == ["live.qz7", "t.csv", "t.qz7", "tmp"]


def test_an_extract_killed_outright_leaves_what_the_next_extract_into_its_folder_removes(modules, tmp_path):
    """qz7_bundle extract killed outright while it restores an entry: what it held in the
    output folder (and in $TMPDIR) goes with the next extract into that folder, which
    restores the entry: a log of one line over and over, 40 MB (quick to bundle, and
    its entry takes longer to restore than a log of lines that differ)."""
    tmp, restored = tmp_path / "tmp", tmp_path / "restored"
    tmp.mkdir()
    env = {**os.environ, "TMPDIR": str(tmp)}
    big = b"INFO the quick brown fox jumps over the lazy dog\n" * 800_000
    (tmp_path / "big.log").write_bytes(big)
    qz7.main(["bundle", str(tmp_path / "b.qz7"), str(tmp_path / "big.log")])
    argv = [sys.executable, str(modules / "qz7-tool"), "qz7_bundle", "extract", "b.qz7", "-C", "restored"]
    killed = subprocess.Popen(argv, cwd=tmp_path, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and killed.poll() is None and not (restored.exists() and os.listdir(restored)):
        time.sleep(0.001)
    killed.kill()
    killed.communicate()
    left = os.listdir(restored)
    assert left and all(n.startswith(".") for n in left), left  # the entry is not in place yet
    r = subprocess.run(argv, cwd=tmp_path, env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert os.listdir(restored) == ["big.log"] and os.listdir(tmp) == []
    assert (restored / "big.log").read_bytes() == big
