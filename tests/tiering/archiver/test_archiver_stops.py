"""Stops of an archive run leave nothing: SIGTERM, SIGHUP and Ctrl-C remove the run's
files before the program ends (Ctrl-C with one line and no traceback); what a run killed
outright left, the next run removes, and only that: a live run's files and files of
other programs stay. Through it all, no row is lost or archived twice."""
import collections
import random
import signal
import sqlite3
import subprocess
import sys
import time

import sql_archiver as sa
from archiver_reference import archived_rows

LEDGER = ".sql_archiver_ledger.jsonl"
ROWS = 30000
STATUS = {signal.SIGKILL: -signal.SIGKILL, signal.SIGTERM: 143, signal.SIGHUP: 129, signal.SIGINT: 130}


def add_rows(db, first, n):
    conn = sqlite3.connect(db)
    conn.executemany("INSERT INTO ev VALUES (?, ?, ?)",
                     [(i, f"2024-05-{1 + i % 28:02d} {i % 86400:05d}", f"value {i * 7919 % 1000}")
                      for i in range(first, first + n)])
    conn.commit()
    conn.close()


def run_files(out):
    """What is in the archive folder beyond the ledger, the archives and their sidecars."""
    return sorted(p.name for p in out.iterdir()
                  if p.name != LEDGER and not p.name.endswith((".qz7", ".qz7.schema.json")))


def test_stops_at_any_moment_leave_nothing_and_every_row_once(modules, tmp_path):
    db = tmp_path / "src.db"
    sqlite3.connect(db).execute("CREATE TABLE ev (id INTEGER, ts TEXT, v TEXT)")
    add_rows(db, 0, ROWS)
    total = ROWS
    out = tmp_path / "arch"

    def archive(folder, *more):
        return subprocess.Popen([sys.executable, str(modules / "sql-archiver"), "archive", "--dsn", str(db),
                                 "--table", "ev", "--watermark", "id", "--before", "1000000000", "--out",
                                 str(folder), *more], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    # How long a run takes here (one without delete, into a folder of its own): the
    # stops fall anywhere in that time.
    start = time.monotonic()
    assert archive(tmp_path / "timing").wait(timeout=300) == 0
    length = time.monotonic() - start
    rnd = random.Random(109)
    for sig in [signal.SIGKILL, signal.SIGTERM, signal.SIGHUP, signal.SIGINT] * 2:
        run = archive(out, "--delete")
        time.sleep(rnd.uniform(0.05, 1.1) * length)
        run.send_signal(sig)
        _, err = run.communicate(timeout=300)
        if run.returncode == 0:  # done before the stop: more rows for the next run
            add_rows(db, total, ROWS)
            total += ROWS
            continue
        # A hang-up or SIGTERM that comes while the modules still load ends the process
        # as the signal does by default: nothing of the run has begun.
        assert run.returncode in (STATUS[sig], -sig), err
        if sig != signal.SIGKILL:
            assert run_files(out) == [] and "Traceback" not in err
        if sig == signal.SIGINT:
            assert [l for l in err.splitlines() if not l.startswith("note: ")] == ["error: interrupted"]
    assert archive(out, "--delete").wait(timeout=300) == 0
    assert run_files(out) == []

    assert sqlite3.connect(db).execute("SELECT count(*) FROM ev").fetchone() == (0,)
    ids = collections.Counter(int(r[0]) for p in sorted(out.glob("ev__*.qz7"))
                              for r in archived_rows(p, tmp_path / "back.csv"))
    assert sorted(ids) == list(range(total)) and set(ids.values()) == {1}


def test_the_next_run_removes_only_what_stopped_runs_left(lite, tmp_path, capfd):
    lite.execute("CREATE TABLE ev (id INTEGER, v TEXT)")
    lite.execute("INSERT INTO ev VALUES (1, 'x')")
    lite.commit()
    out = tmp_path / "arch"
    out.mkdir()
    # Run folders whose run lives (it holds the folder's lock) and whose run is gone.
    live, dead = out / ".qz7tmp.1.sql-archiver-Live01", out / ".qz7tmp.2.sql-archiver-Dead01"
    # Files that are not a run's: another tool's scratch folder, an export an earlier
    # version left (no lock tells whether its run lives), a user's temporary file.
    foreign = [out / ".qz7tmp.3.watch-Abc123", out / "ev__0123456789ab.Ab12Cd.csv", out / ".notes.ab12CD.tmp"]
    for folder in (live, dead, foreign[0]):
        folder.mkdir()
        (folder / "ev__0123456789ab.csv").write_text("1,x\n")
    for f in foreign[1:]:
        f.write_text("1,x\n")
    holder = subprocess.Popen(
        [sys.executable, "-c", "import fcntl, os, sys, time\n"
         "fcntl.flock(os.open(sys.argv[1], os.O_RDONLY), fcntl.LOCK_EX)\nprint(flush=True)\ntime.sleep(600)",
         str(live)], stdout=subprocess.PIPE)
    try:
        holder.stdout.readline()
        sa.archive(lite, "ev", "id", 9, str(out), delete=True, log=lambda l: None)
        assert capfd.readouterr().err == f"note: removed {dead}, left by an archive run that was stopped\n"
        assert live.is_dir() and all(f.exists() for f in foreign) and not dead.exists()
    finally:
        holder.kill()
        holder.wait()
    sa.archive(lite, "ev", "id", 9, str(out), delete=True, log=lambda l: None)
    assert not live.exists() and all(f.exists() for f in foreign)
