"""A migration keeps its memory budget however many files it runs side by side: each
file starts only once what its compression holds on the path it takes fits beside the
files in flight, so that the run (thread mode) holds no more than the budget and the
program, and the worker processes (process mode) no more than the budget and a program
each, while files whose needs fit together run together; every archive is the file's,
byte for byte, whatever the mode."""
import hashlib
import json
import os
import subprocess
import sys
import time

import pytest

import qz7
from generated_corpus import apache_error_log
from memory_inputs import PEAK, write_generated, write_random_table

MiB = 1 << 20
# What the program itself holds beside the work (the budget counts it once per process).
PROGRAM = 32 * MiB

# A dozen files of each kind: the large tables first, so that on four workers they are
# compressed at once, each taking what it would take alone.
DOZEN = [("csv", 7), ("csv", 6.5), ("csv", 6), ("csv", 5.5), ("log", 5), ("log", 4), ("log", 3), ("log", 2),
         ("ndjson", 2.5), ("ndjson", 2), ("ndjson", 2), ("ndjson", 2)]


def cut_at_line(path, size):
    """Ends the file at the first line end at or after size bytes."""
    with open(path, "r+b") as f:
        f.seek(size)
        tail = f.read(1 << 16)
        if tail:
            f.truncate(size + tail.index(b"\n") + 1)


def estate(src, files):
    """The folder src holding files ((kind, MiB) each, named in their order), and the
    SHA-256 of each file by its name."""
    for i, (kind, mb) in enumerate(files):
        path, size = src / f"f{i:02d}.{kind}", int(mb * MiB)
        if kind == "log":
            path.write_bytes(apache_error_log(lines=size // 80, seed=i))
        elif kind == "csv":
            write_generated(path, "csv", size)
        else:
            write_random_table(path, size, records=True)
        cut_at_line(path, size)
    return src, {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in src.iterdir()}


@pytest.fixture(scope="module")
def dozen(tmp_path_factory):
    return estate(tmp_path_factory.mktemp("estate"), DOZEN)


def children(pid):
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            found += [int(c) for c in open(f"/proc/{pid}/task/{task}/children").read().split()]
    except OSError:
        pass
    return found


def peak_since_last_read(pid):
    """The most the process held since the last call (its peak resident set, then set
    back to what it holds now); 0 once it has ended."""
    try:
        with open(f"/proc/{pid}/status") as f:
            peak = next(int(line.split()[1]) << 10 for line in f if line.startswith("VmHWM:"))
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return peak
    except (OSError, StopIteration):
        return 0


def run_measured(argv):
    """(completed run, its own peak resident set, the most its child processes held
    together): the children's peaks are read and set back every 20 ms, and each
    interval's sum counts, so that no moment in which they held more together is
    missed."""
    watcher = subprocess.Popen([sys.executable, "-c", PEAK, *map(str, argv)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    together = 0
    while watcher.poll() is None:
        for run in children(watcher.pid):
            together = max(together, sum(peak_since_last_read(worker) for worker in children(run)))
        time.sleep(0.02)
    out, err = watcher.communicate()
    err, _, peak = err.rstrip("\n").rpartition("\n")
    return subprocess.CompletedProcess(argv, watcher.returncode, out, err), int(peak), together


def share_with_two_in_flight(manifest):
    """The share of a run's wall time in which it had at least two files in flight, from
    its manifest: each file from when it was handed to the pool for as long as it took."""
    m = json.loads(manifest.read_text())
    edges = sorted([(r["start"], 1) for r in m["results"]] + [(r["start"] + r["sec"], -1) for r in m["results"]])
    together, in_flight, since = 0.0, 0, 0.0
    for at, step in edges:
        if in_flight >= 2:
            together += at - since
        in_flight, since = in_flight + step, at
    return together / m["wall"]


def archives_are_exact(dst, digests, tmp_path):
    for name, digest in digests.items():
        qz7.decompress(str(dst / f"{name}.qz7"), str(tmp_path / "back"))
        assert hashlib.sha256((tmp_path / "back").read_bytes()).hexdigest() == digest, name


# program, budget in MiB, workers (None: the default, one per core), mode
RUNS = [
    ("qz7 migrate", 128, 4, "thread"),
    ("qz7 migrate", 256, 4, "thread"),
    ("qz7 migrate", 256, None, "thread"),
    ("qz7_migrate", 128, 4, "thread"),
    ("qz7_migrate", 128, 4, "process"),
]


@pytest.mark.parametrize("program, budget, workers, mode", RUNS,
                         ids=[f"{p}-{b}M-{w or 'default'}-{m}" for p, b, w, m in RUNS])
def test_files_side_by_side_hold_no_more_than_the_budget(modules, dozen, tmp_path, program, budget, workers, mode):
    src, digests = dozen
    dst = tmp_path / "dst"
    if program == "qz7 migrate":
        argv = [sys.executable, modules / "qz7", "migrate", src, dst]
    else:
        argv = [sys.executable, modules / "qz7-tool", "qz7_migrate", src, dst, "--mode", mode,
                "--manifest", tmp_path / "manifest.json"]
    argv += ["--memory-budget", f"{budget}M"] + (["--workers", workers] if workers else [])
    r, run_peak, workers_peak = run_measured(argv)
    assert r.returncode == 0, r.stderr
    assert "files ok           : 12 / 12" in r.stdout
    if mode == "thread":
        assert run_peak <= budget * MiB + PROGRAM, f"the run held {run_peak / MiB:.0f} MiB"
    else:
        assert 0 < workers_peak <= budget * MiB + PROGRAM * workers, f"the workers held {workers_peak / MiB:.0f} MiB"
    if program == "qz7_migrate":
        # Each of these files takes a part of the room on its path (a table or NDJSON
        # over the in-memory estimate a row group's worth, a log a chunk's): they go
        # at least two at a time for much of the run (between a half and two thirds of
        # it as measured; one at a time throughout before).
        assert share_with_two_in_flight(tmp_path / "manifest.json") >= 0.4, r.stdout
    archives_are_exact(dst, digests, tmp_path)


# Twenty files of 2 to 8 MiB: tables, logs and NDJSON in turn.
TWENTY = [(("csv", "log", "ndjson")[i % 3], 2 + (i * 5 % 13) / 2) for i in range(20)]


@pytest.fixture(scope="module")
def twenty(tmp_path_factory, modules):
    """The twenty files' folder, and the archives a run in process mode made of them
    (each checked against its file), by name."""
    src, digests = estate(tmp_path_factory.mktemp("twenty"), TWENTY)
    dst, back = tmp_path_factory.mktemp("twenty-process") / "dst", tmp_path_factory.mktemp("twenty-back")
    r = subprocess.run([sys.executable, modules / "qz7-tool", "qz7_migrate", src, dst, "--mode", "process",
                        "--memory-budget", "128M"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    archives_are_exact(dst, digests, back)
    return src, {p.name: p.read_bytes() for p in dst.iterdir()}


@pytest.mark.parametrize("workers", [None, 1], ids=["default-workers", "one-worker"])
def test_thread_mode_keeps_its_budget_over_many_files(modules, twenty, tmp_path, workers):
    # What a file freed goes back to the system however many threads freed memory
    # before: the run holds no more after twenty files than the budget and the program.
    src, by_process = twenty
    dst = tmp_path / "dst"
    argv = [sys.executable, modules / "qz7-tool", "qz7_migrate", src, dst, "--mode", "thread",
            "--memory-budget", "128M"] + (["--workers", workers] if workers else [])
    r, run_peak, _ = run_measured(argv)
    assert r.returncode == 0, r.stderr
    assert run_peak <= 128 * MiB + PROGRAM, f"the run held {run_peak / MiB:.0f} MiB"
    assert {p.name: p.read_bytes() for p in dst.iterdir()} == by_process


def test_files_that_fit_go_ahead_of_one_that_waits_for_room_a_few_at_most(modules, tmp_path):
    # A 4 MiB log compressed in memory needs about the whole room of 128M: it waits while
    # the NDJSON file before it runs, and small logs after it go in the meantime, at most
    # twice the workers of them; then it goes.
    (tmp_path / "src").mkdir()
    src, _ = estate(tmp_path / "src", [("ndjson", 2), ("log", 4)] + [("log", 0.1)] * 10)
    manifest = tmp_path / "manifest.json"
    r = subprocess.run([sys.executable, modules / "qz7-tool", "qz7_migrate", src, tmp_path / "dst", "--workers", "2",
                        "--memory-budget", "128M", "--manifest", manifest], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    start = {os.path.basename(rec["src"]): rec["start"] for rec in json.loads(manifest.read_text())["results"]}
    ahead = [name for name in sorted(start) if name > "f01.log" and start[name] < start["f01.log"]]
    assert 1 <= len(ahead) <= 4, (ahead, start)
