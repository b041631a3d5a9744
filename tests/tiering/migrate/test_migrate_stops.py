"""A migration stops when asked: Ctrl-C (SIGINT to the process group), SIGTERM and
SIGHUP end it within seconds in thread and process mode, whatever is being compressed
(a table in the middle of its encode at once). The files in flight are abandoned (no
partial archive in the destination or $TMPDIR, the originals untouched), what finished
before keeps its exact archive and its progress line, no worker prints a traceback, and
the next run completes the tree. Worker processes end with their run however it ends,
SIGKILL included, whatever start method made them."""
import hashlib
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

import qz7
from request_tables import write_requests_table

# The work done after the signal, in processor seconds of the whole run (its workers
# included): that of a stop, not of the rest of the compressions in flight, which is
# several times more on any machine.
STOP_CPU = 3.0


@pytest.fixture(scope="module")
def slow_log(tmp_path_factory):
    """A log of 2.5 MB with varied fields, whose compression takes many processor seconds."""
    rng = random.Random(7)
    words = [b"GET", b"POST", b"PUT", b"DELETE"]
    lines = [b"2024-05-%02d %02d:%02d:%02d.%06d host%03d %s /api/%x/%x?q=%x %d %dms\n" % (
        1 + i % 28, rng.randrange(24), rng.randrange(60), rng.randrange(60), rng.randrange(10**6),
        rng.randrange(1000), rng.choice(words), rng.getrandbits(32), rng.getrandbits(24), rng.getrandbits(40),
        rng.choice((200, 201, 404, 500)), rng.randrange(10**5)) for i in range(30_000)]
    path = tmp_path_factory.mktemp("slow") / "big.log"
    path.write_bytes(b"".join(lines))
    return path


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def make_tree(root, slow_log, large):
    """A small table, which is migrated at once, and `large` names of the slow log."""
    src = root / "src"
    (src / "logs").mkdir(parents=True)
    (src / "small.csv").write_bytes(b"id,name\n" + b"".join(b"%d,n%d\n" % (i, i % 7) for i in range(500)))
    for i in range(large):
        os.symlink(slow_log, src / "logs" / f"app{i}.log")
    return src


def descendants(pid):
    """The process ids of the live process pid's live descendants (a fork server's
    children included)."""
    found = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            children = [int(c) for c in open(f"/proc/{pid}/task/{tid}/children").read().split()]
        except OSError:
            continue  # a thread that ended meanwhile
        for child in children:
            found.append(child)
            try:
                found += descendants(child)
            except OSError:
                pass
    return found


def tree_cpu_seconds(pid):
    """Processor seconds taken so far by the live process pid and its live descendants."""
    total = 0.0
    for p in [pid] + descendants(pid):
        try:
            fields = open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()
        except OSError:
            continue  # ended meanwhile
        total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return total


def ended_children_cpu_seconds():
    import resource
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def command(modules, runner, src, dst):
    """Four workers: every file of the tree is in flight at once."""
    if runner == "qz7 migrate":
        return [sys.executable, str(modules / "qz7"), "migrate", str(src), str(dst), "--workers", "4"]
    mode = runner.split()[-1]
    return [sys.executable, str(modules / "qz7-tool"), "qz7_migrate", str(src), str(dst), "--mode", mode,
            "--workers", "4"]


def archives_are_exact(src, dst, tmp_path):
    """Every file under dst is the archive of its source and gives it back; returns the
    sources that have one."""
    done = []
    for path in sorted(dst.rglob("*")):
        if path.is_dir():
            continue
        rel = path.relative_to(dst)
        assert path.name.endswith(".qz7") and not path.name.startswith("."), rel
        source = src / str(rel)[:-len(".qz7")]
        qz7.decompress(str(path), str(tmp_path / "back"))
        assert (tmp_path / "back").read_bytes() == source.read_bytes(), rel
        done.append(str(rel)[:-len(".qz7")])
    return done


# runner, large files, signal, sent to the process group (as Ctrl-C) or to the run alone
STOPS = [
    ("qz7 migrate", 1, signal.SIGINT, True),            # thread mode, the default
    ("qz7 migrate", 3, signal.SIGTERM, False),
    ("qz7_migrate thread", 3, signal.SIGHUP, False),
    ("qz7_migrate process", 3, signal.SIGINT, True),    # every worker takes the Ctrl-C too
    ("qz7_migrate process", 1, signal.SIGTERM, False),  # the run ends its workers
    ("qz7_migrate process", 1, signal.SIGTERM, True),
]
STATUS = {signal.SIGINT: 130, signal.SIGTERM: 143, signal.SIGHUP: 129}


@pytest.mark.parametrize("runner, large, sig, group", STOPS,
                         ids=[f"{r}-{n}-{s.name}-{'group' if g else 'run'}" for r, n, s, g in STOPS])
def test_a_stopped_migration_ends_within_seconds_and_the_next_run_completes_it(modules, slow_log, tmp_path,
                                                                               runner, large, sig, group):
    src = make_tree(tmp_path, slow_log, large)
    dst, tmp = tmp_path / "dst", tmp_path / "tmp"
    tmp.mkdir()
    before = digest(slow_log), os.stat(slow_log).st_mtime_ns
    env = {**os.environ, "TMPDIR": str(tmp)}
    proc = subprocess.Popen(command(modules, runner, src, dst), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env, start_new_session=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    # The small table is migrated first; the slow log's compression is under way.
    deadline = time.monotonic() + 120
    while not (dst / "small.csv.qz7").exists():
        assert proc.poll() is None and time.monotonic() < deadline, proc.communicate()
        time.sleep(0.02)
    time.sleep(0.5)
    assert proc.poll() is None
    ended_before, at_signal = ended_children_cpu_seconds(), tree_cpu_seconds(proc.pid)
    sent = time.monotonic()
    (os.killpg if group else os.kill)(proc.pid, sig)
    out, err = proc.communicate(timeout=600)
    took = time.monotonic() - sent
    after_signal = ended_children_cpu_seconds() - ended_before - at_signal
    assert proc.returncode == STATUS[sig], (proc.returncode, err.decode())
    assert after_signal < STOP_CPU and took < 60, (after_signal, took, out.decode())
    assert b"Traceback" not in err and b"Exception ignored" not in err, err.decode()
    if sig == signal.SIGINT:
        assert err.decode().splitlines()[-1] == "error: interrupted"
    # What finished is reported and whole; nothing else is left anywhere.
    assert b"] small.csv " in out and b" ok  | " in out and b"summary" not in out
    assert archives_are_exact(src, dst, tmp_path) == ["small.csv"]
    assert os.listdir(tmp) == []
    assert (digest(slow_log), os.stat(slow_log).st_mtime_ns) == before
    # The next run takes the rest.
    again = subprocess.run(command(modules, runner, src, dst), capture_output=True, env=env, timeout=600)
    assert again.returncode == 0, again.stderr.decode()
    assert archives_are_exact(src, dst, tmp_path) == ["logs/" + f"app{i}.log" for i in range(large)] + ["small.csv"]
    assert os.listdir(tmp) == []


@pytest.fixture(scope="module")
def requests_csv(tmp_path_factory):
    """A 30 MB table whose queryable compression takes many processor seconds, most of
    them in the table's own encode."""
    path = tmp_path_factory.mktemp("table") / "requests.csv"
    write_requests_table(path, 30_000_000)
    return path


# runner, signal, seconds after the start, sent to the process group (as Ctrl-C) or the run;
# the table's blocks are compressed on every core (the worker processes of the tool's
# process mode keep their encodes to one thread each)
TABLE_STOPS = [
    ("qz7 migrate", signal.SIGTERM, 1, False),
    ("qz7 migrate", signal.SIGINT, 2, True),
    ("qz7 migrate", signal.SIGHUP, 4, False),
]


@pytest.mark.parametrize("runner, sig, after, group", TABLE_STOPS,
                         ids=[f"{r}-{s.name}-{t}s-{'group' if g else 'run'}" for r, s, t, g in TABLE_STOPS])
def test_a_table_in_flight_beside_logs_stops_at_once(modules, slow_log, requests_csv, tmp_path, runner, sig, after,
                                                     group):
    """The work done after the signal, the workers' included, is that of a stop (under a
    processor-second), whatever pass of the table's compression is in flight."""
    src = make_tree(tmp_path, slow_log, 1)
    os.symlink(requests_csv, src / "requests.csv")
    dst, tmp = tmp_path / "dst", tmp_path / "tmp"
    tmp.mkdir()
    # The encode's threads as a user's shell leaves them (no QZ7_ENCODE_WORKERS).
    env = {**{k: v for k, v in os.environ.items() if k != "QZ7_ENCODE_WORKERS"}, "TMPDIR": str(tmp)}
    proc = subprocess.Popen(command(modules, runner, src, dst), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env, start_new_session=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    time.sleep(after)
    assert proc.poll() is None, proc.communicate()
    ended_before, at_signal = ended_children_cpu_seconds(), tree_cpu_seconds(proc.pid)
    (os.killpg if group else os.kill)(proc.pid, sig)
    out, err = proc.communicate(timeout=600)
    after_signal = ended_children_cpu_seconds() - ended_before - at_signal
    assert proc.returncode == STATUS[sig], err.decode()
    assert after_signal < 1.0, (after_signal, out.decode())
    assert b"Traceback" not in err and b"Exception ignored" not in err, err.decode()
    # What finished is whole; nothing else is left anywhere.
    assert "requests.csv" not in archives_are_exact(src, dst, tmp_path)
    assert os.listdir(tmp) == []


def running(pid):
    """Whether the process pid is alive (not ended, nor a zombie that nobody reaps)."""
    try:
        state = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state not in ("Z", "X")


# A program that calls the migration in process mode after choosing how its processes
# start, as a user's program may (forkserver: Python's advice for programs with threads).
CALLER = """
import multiprocessing
import sys

import qz7_migrate

if __name__ == "__main__":
    multiprocessing.set_start_method(sys.argv[1])
    sys.exit(qz7_migrate.main([sys.argv[2], sys.argv[3], "--mode", "process", "--workers", "4"]))
"""


@pytest.fixture
def short_tmp():
    """A temporary folder of a short path: a fork server's socket inside it must fit the
    length a socket's path may have."""
    folder = Path(tempfile.mkdtemp(prefix="qz7-"))
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


@pytest.mark.parametrize("start_method", ["fork", "spawn", "forkserver"])
def test_workers_end_with_a_killed_run_and_the_next_run_completes_the_tree(slow_log, tmp_path, short_tmp,
                                                                           start_method):
    """Whatever process started the workers: the run killed (SIGKILL: it cleans up
    nothing) while its workers compress, they stop within seconds and let go of the
    caller's pipe; the next run migrates every file."""
    src = make_tree(tmp_path, slow_log, 3)
    dst, tmp = tmp_path / "dst", short_tmp
    caller = tmp_path / "caller.py"
    caller.write_text(CALLER)
    argv = [sys.executable, str(caller), start_method, str(src), str(dst)]
    env = {**os.environ, "TMPDIR": str(tmp)}
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, start_new_session=True)
    workers = []
    try:
        deadline = time.monotonic() + 120
        while not (dst / "small.csv.qz7").exists():
            assert proc.poll() is None and time.monotonic() < deadline, proc.communicate()
            time.sleep(0.02)
        time.sleep(0.5)
        workers = descendants(proc.pid)
        assert workers and proc.poll() is None
        proc.kill()
        killed = time.monotonic()
        proc.wait()
        # The caller reads the run's output to its end: the workers let go of it.
        proc.communicate(timeout=10)
        time.sleep(max(0.0, killed + 5 - time.monotonic()))
        assert [pid for pid in workers if running(pid)] == []
    finally:
        for pid in workers:
            if running(pid):
                os.kill(pid, signal.SIGKILL)
    again = subprocess.run(argv, capture_output=True, env=env, timeout=600)
    assert again.returncode == 0, again.stderr.decode()
    assert b"files ok           : 4 / 4" in again.stdout, again.stdout.decode()
    assert archives_are_exact(src, dst, tmp_path) == ["logs/" + f"app{i}.log" for i in range(3)] + ["small.csv"]
    # The killed caller's fork server leaves the interpreter's folder for its socket.
    assert [name for name in os.listdir(tmp) if not name.startswith("pymp-")] == []
