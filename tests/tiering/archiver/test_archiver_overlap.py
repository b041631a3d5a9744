"""Archive runs into one folder record each archive once: a run that finds another at
work in the folder waits for it, and a run that archived and deleted rows but could not
write its ledger line says what it did and leaves its record for the next run."""
import collections
import json
import os
import re
import signal
import sqlite3
import subprocess
import sys

import pytest

from archiver_reference import archived_rows
from preload_shims import KILL_BEFORE_RENAME_OR_REMOVAL, NO_ROOM_ONCE, preloaded

LEDGER = ".sql_archiver_ledger.jsonl"
STATUS_ROWS = re.compile(r"\]\s+([\d,]+) rows  ")


def launch(modules, *args, env=None, **kw):
    return subprocess.Popen([sys.executable, str(modules / "sql-archiver"), *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env, **kw)


def listed_rows(modules, out):
    """The rows that `status` lists for the folder, in all."""
    r = launch(modules, "status", "--out", out)
    stdout, stderr = r.communicate(timeout=120)
    assert r.returncode == 0, stderr
    return sum(int(STATUS_ROWS.search(line)[1].replace(",", "")) for line in stdout.splitlines()
               if STATUS_ROWS.search(line))


@pytest.fixture
def source(request, tmp_path, table_name):
    """(dsn, table, count of rows left) of a table of n rows (id, v) on an engine."""
    def make(engine, n):
        if engine == "sqlite":
            db = tmp_path / "source.db"
            conn = sqlite3.connect(db)
            conn.execute("CREATE TABLE ev (id INTEGER, v TEXT)")
            conn.executemany("INSERT INTO ev VALUES (?, ?)", [(i, f"value {i * 7919 % 1000}") for i in range(n)])
            conn.commit()
            conn.close()

            def left():
                with sqlite3.connect(db) as c:
                    return c.execute("SELECT count(*) FROM ev").fetchone()[0]
            return str(db), "ev", left
        if engine == "mariadb":
            import pymysql

            host, port = request.getfixturevalue("mariadb")
            name = table_name("ov")
            conn = pymysql.connect(host=host, port=port, user="root", password="", database="arch", autocommit=True)
            request.addfinalizer(conn.close)
            with conn.cursor() as cur:
                cur.execute(f"CREATE TABLE {name} (id INTEGER, v TEXT)")
                cur.executemany(f"INSERT INTO {name} VALUES (%s, %s)",
                                [(i, f"value {i * 7919 % 1000}") for i in range(n)])

            def left():
                with conn.cursor() as cur:
                    cur.execute(f"SELECT count(*) FROM {name}")
                    return cur.fetchone()[0]
            return f"mysql://root@{host}:{port}/arch", name, left
        dsn = request.getfixturevalue("postgres")
        pg = request.getfixturevalue("pg")
        name = table_name("ov")
        with pg.cursor() as cur:
            cur.execute(f"CREATE TABLE {name} (id INTEGER, v TEXT)")
            cur.execute(f"INSERT INTO {name} SELECT g, 'value ' || (g * 7919 % 1000) FROM generate_series(0, {n - 1}) g")
        pg.commit()

        def left():
            with pg.cursor() as cur:
                cur.execute(f"SELECT count(*) FROM {name}")
                got = cur.fetchone()[0]
            pg.commit()
            return got
        return dsn, name, left
    return make


@pytest.mark.parametrize("engine", ["sqlite", "postgresql"])
def test_two_runs_at_once_into_one_folder_record_every_row_once(modules, tmp_path, source, engine):
    rows = 40000
    dsn, table, left = source(engine, rows)
    out = tmp_path / "arch"
    args = ["archive", "--dsn", dsn, "--table", table, "--watermark", "id", "--before", "1000000000", "--out", out,
            "--delete"]
    runs = [launch(modules, *args) for _ in range(2)]
    done = [r.communicate(timeout=300) for r in runs]
    assert [r.returncode for r in runs] == [0, 0], done
    for _, err in done:
        assert all(line.startswith("note: waiting for the archive run under way in ") for line in err.splitlines())
    assert listed_rows(modules, out) == rows and left() == 0
    ids = collections.Counter(int(r[0]) for p in sorted(out.glob(f"{table}__*.qz7"))
                              for r in archived_rows(p, tmp_path / "back.csv"))
    assert sorted(ids) == list(range(rows)) and set(ids.values()) == {1}


def test_a_run_whose_ledger_line_finds_no_room_is_recorded_by_the_next_run(modules, tmp_path, tmp_path_factory,
                                                                            source):
    rows = 2500
    dsn, table, left = source("sqlite", rows)
    out = tmp_path / "arch"
    args = ["archive", "--dsn", dsn, "--table", table, "--watermark", "id", "--before", "1000000000", "--out", out,
            "--delete"]
    full = dict(os.environ, QZ7_TEST_NO_ROOM_ONCE=LEDGER,
                **preloaded(tmp_path_factory.mktemp("shim"), "no_room_once", NO_ROOM_ONCE))
    run = launch(modules, *args, env=full)
    _, err = run.communicate(timeout=300)
    assert run.returncode == 1
    archive = [p.name for p in out.glob(f"{table}__*.qz7")]
    assert len(archive) == 1 and left() == 0
    # One line that says what was done, and that the next run records it.
    assert err.splitlines() == [
        f"error: archived 2,500 rows of {table} into {archive[0]} and deleted 2,500 from the source, but the ledger "
        f"could not record it (No space left on device: {out / LEDGER}); the next archive run into this folder "
        f"records it"]
    assert listed_rows(modules, out) == 0
    # The next run, with room, records it, once, and then archives nothing more.
    for _ in range(2):
        again = launch(modules, *args)
        _, err = again.communicate(timeout=300)
        assert again.returncode == 0, err
        assert listed_rows(modules, out) == rows
    assert sorted(p.name for p in out.iterdir()) == sorted([LEDGER, archive[0], archive[0] + ".schema.json"])
    assert [int(r[0]) for r in archived_rows(out / archive[0], tmp_path / "back.csv")] == list(range(rows))


# Where a run with --delete is killed (SIGKILL: the out-of-memory killer, a power loss):
# after its delete committed, about to name its pending record; or in its commit, SQLite
# having written the database but not yet removed its rollback journal (the delete is
# undone when the database is next opened).
KILLS = {"after the commit": ".unrecorded.pending", "in the commit": "source.db-journal"}


@pytest.mark.parametrize("engine,kill", [("sqlite", "after the commit"), ("postgresql", "after the commit"),
                                         ("mariadb", "after the commit"), ("sqlite", "in the commit")])
def test_a_run_killed_at_its_commit_is_recorded_by_the_next_run_once(modules, tmp_path, tmp_path_factory, source,
                                                                     engine, kill):
    """The next run decides by the source: a committed delete's record is written (the
    archive holds the only copy of the rows), an undone one's is dropped and the rows,
    still in the source, are archived again. Either way `status` lists them once."""
    rows = 2500
    dsn, table, left = source(engine, rows)
    out = tmp_path / "arch"
    args = ["archive", "--dsn", dsn, "--table", table, "--watermark", "id", "--before", "1000000000", "--out", out,
            "--delete"]
    killed = dict(os.environ, QZ7_TEST_KILL_BEFORE=KILLS[kill],
                  **preloaded(tmp_path_factory.mktemp("shim"), "kill_before", KILL_BEFORE_RENAME_OR_REMOVAL))
    run = launch(modules, *args, env=killed)
    _, err = run.communicate(timeout=300)
    assert run.returncode == -signal.SIGKILL, err
    assert left() == (0 if kill == "after the commit" else rows) and listed_rows(modules, out) == 0
    assert [p.name for p in out.glob("*.unrecorded.pending")] != []
    for _ in range(2):
        again = launch(modules, *args)
        _, err = again.communicate(timeout=300)
        assert again.returncode == 0, err
        assert listed_rows(modules, out) == rows and left() == 0
    [archive] = [p.name for p in out.glob(f"{table}__*.qz7")]
    assert sorted(p.name for p in out.iterdir()) == sorted([LEDGER, archive, archive + ".schema.json"])
    assert [int(r[0]) for r in archived_rows(out / archive, tmp_path / "back.csv")] == list(range(rows))


def late_row(db, out, rows):
    """A writer puts a row into the range of the killed run's archive (a late event)."""
    with sqlite3.connect(db) as c:
        c.execute("INSERT INTO ev VALUES (5, 'late')")


def rows_kept_above(db, out, rows):
    """The killed run, undone, had kept as many rows as its range holds: rows that came,
    above its range, between its export and its delete (its record says so)."""
    [pending] = out.glob("*.unrecorded.pending")
    rec = json.loads(pending.read_text())
    pending.write_text(json.dumps(dict(rec, kept_in_source=rows)))
    with sqlite3.connect(db) as c:
        c.executemany("INSERT INTO ev VALUES (?, 'above')", [(rows + i,) for i in range(rows)])


def one_row_deleted(db, out, rows):
    """A writer deletes one of the rows of the killed run's range."""
    with sqlite3.connect(db) as c:
        c.execute("DELETE FROM ev WHERE id = 7")


ROWS = 300
# (where the run is killed, what writers do before the next run, rows the ledger then
# lists, rows left in the source, whether the killed run's record stays undecided).
WRITERS_SINCE = {
    "a committed delete, a row written into its range since": ("after the commit", late_row, ROWS, 1, False),
    "an undone delete whose run kept rows above its range": ("in the commit", rows_kept_above, 2 * ROWS, 0, False),
    "an undone delete, one of its rows deleted since": ("in the commit", one_row_deleted, ROWS - 1, 0, True),
}


@pytest.mark.parametrize("kill,write,listed,left_rows,undecided", WRITERS_SINCE.values(), ids=WRITERS_SINCE.keys())
def test_what_writers_do_after_a_killed_run_does_not_change_whether_its_delete_committed(
        modules, tmp_path, tmp_path_factory, source, kill, write, listed, left_rows, undecided):
    """The next run decides by the rows the archive holds, not by how many rows the
    range holds: a committed delete is recorded (listed once), an undone one dropped
    (its rows, still in the source, archived once); one that cannot be told stays,
    named."""
    rows = ROWS
    db, table, left = source("sqlite", rows)
    out = tmp_path / "arch"
    args = ["archive", "--dsn", db, "--table", table, "--watermark", "id", "--before", "1000000000", "--out", out,
            "--delete"]
    killed = dict(os.environ, QZ7_TEST_KILL_BEFORE=KILLS[kill],
                  **preloaded(tmp_path_factory.mktemp("shim"), "kill_before", KILL_BEFORE_RENAME_OR_REMOVAL))
    assert launch(modules, *args, env=killed).wait(timeout=300) == -signal.SIGKILL
    write(db, out, rows)
    again = launch(modules, *args)
    _, err = again.communicate(timeout=300)
    assert again.returncode == 0, err
    assert (listed_rows(modules, out), left()) == (listed, left_rows)
    assert (list(out.glob("*.unrecorded.pending")) != []) == undecided == ("stays: the source holds some" in err)


def test_a_run_waits_for_the_one_under_way_and_ctrl_c_ends_the_wait_with_nothing_deleted(modules, tmp_path,
                                                                                          source):
    """A run under way holds its archive folder (a lock on the folder itself, as this
    test takes it): the second says so once and waits; Ctrl-C ends the wait, and the
    source stays whole. Once the folder is free, a run archives."""
    import fcntl
    import signal
    import time

    dsn, table, left = source("sqlite", 100)
    out = tmp_path / "arch"
    out.mkdir()
    args = ["archive", "--dsn", dsn, "--table", table, "--watermark", "id", "--before", "1000000000", "--out", out,
            "--delete"]
    held = os.open(out, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(held, fcntl.LOCK_EX)
        waiting = launch(modules, *args)
        line = waiting.stderr.readline()
        assert line == f"note: waiting for the archive run under way in {out}\n"
        time.sleep(0.5)
        waiting.send_signal(signal.SIGINT)
        _, err = waiting.communicate(timeout=120)
        assert (waiting.returncode, err) == (130, "error: interrupted\n")
        assert left() == 100 and sorted(p.name for p in out.iterdir()) == []
    finally:
        os.close(held)
    run = launch(modules, *args)
    _, err = run.communicate(timeout=300)
    assert (run.returncode, err) == (0, "")
    assert left() == 0 and listed_rows(modules, out) == 100
