"""An archive run with --delete killed outright at any step, a writer changing the table
meanwhile, and then the usual runs: every row is answered once by the source and the
archives together (`query` and `status`), whatever the engine. A killed run's record
reaches the ledger only where its delete is known to have committed; where that cannot
be told, its archive stays out of the answers, said so."""
import collections
import csv
import io
import os
import re
import signal
import sqlite3
import subprocess
import sys

import pytest

from preload_shims import preloaded

LEDGER = ".sql_archiver_ledger.jsonl"
STATUS_ROWS = re.compile(r"\]\s+([\d,]+) rows  ")
ROWS, MORE = 300, 40

# The program kills itself (SIGKILL) right after a rename whose destination path starts
# with QZ7_TEST_KILL_AFTER_PREFIX and ends with QZ7_TEST_KILL_AFTER_SUFFIX (a file just
# put in place), or right before a rename or removal of a path that ends with
# QZ7_TEST_KILL_BEFORE_SUFFIX.
KILL_AT_RENAME = """\
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int ends(const char* path, const char* tail) {
  const size_t n = strlen(path), t = tail ? strlen(tail) : 0;
  return t && n >= t && strcmp(path + n - t, tail) == 0;
}

static void before(const char* path) {
  if (ends(path, getenv("QZ7_TEST_KILL_BEFORE_SUFFIX"))) kill(getpid(), SIGKILL);
}

static void after(int done, const char* to) {
  const char* prefix = getenv("QZ7_TEST_KILL_AFTER_PREFIX");
  if (done == 0 && prefix && strncmp(to, prefix, strlen(prefix)) == 0 &&
      ends(to, getenv("QZ7_TEST_KILL_AFTER_SUFFIX")))
    kill(getpid(), SIGKILL);
}

int rename(const char* from, const char* to) {
  before(from);
  const int done = ((int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename"))(from, to);
  after(done, to);
  return done;
}

int renameat2(int fromdir, const char* from, int todir, const char* to, unsigned flags) {
  before(from);
  const int done = ((int (*)(int, const char*, int, const char*, unsigned))dlsym(RTLD_NEXT, "renameat2"))(
      fromdir, from, todir, to, flags);
  after(done, to);
  return done;
}

int link(const char* from, const char* to) {
  const int done = ((int (*)(const char*, const char*))dlsym(RTLD_NEXT, "link"))(from, to);
  after(done, to);
  return done;
}

int unlink(const char* path) {
  before(path);
  return ((int (*)(const char*))dlsym(RTLD_NEXT, "unlink"))(path);
}
"""


def kill_points(out, table):
    """Where a run is killed: (environment, whether the source is still whole after)."""
    return {
        "its pending record written": ({"QZ7_TEST_KILL_AFTER_PREFIX": f"{out}/",
                                        "QZ7_TEST_KILL_AFTER_SUFFIX": ".unrecorded.pending"}, True),
        "its archive put in place": ({"QZ7_TEST_KILL_AFTER_PREFIX": f"{out}/{table}__",
                                      "QZ7_TEST_KILL_AFTER_SUFFIX": ".qz7"}, True),
        # SQLite: the database written, its rollback journal not yet removed (the delete
        # is undone when the database is next opened).
        "in its delete's commit": ({"QZ7_TEST_KILL_BEFORE_SUFFIX": "source.db-journal"}, True),
        "its delete committed": ({"QZ7_TEST_KILL_BEFORE_SUFFIX": ".unrecorded.pending"}, False),
        "its ledger line written": ({"QZ7_TEST_KILL_BEFORE_SUFFIX": ".unrecorded.json"}, False),
    }


CASES = [(engine, kill) for engine in ("sqlite", "postgresql", "mariadb")
         for kill in ("its pending record written", "its archive put in place", "in its delete's commit",
                      "its delete committed", "its ledger line written")
         if engine == "sqlite" or kill != "in its delete's commit"]


@pytest.fixture
def source(request, tmp_path, table_name):
    """(dsn, table, run) of a table (id, v) of ROWS rows on an engine; run(sql) runs a
    statement there and returns its rows."""
    def make(engine):
        if engine == "sqlite":
            db = tmp_path / "source.db"

            def run(sql):
                with sqlite3.connect(db) as c:
                    return c.execute(sql).fetchall()
            dsn, name = str(db), "ev"
        elif engine == "mariadb":
            import pymysql

            host, port = request.getfixturevalue("mariadb")
            conn = pymysql.connect(host=host, port=port, user="root", password="", database="arch", autocommit=True)
            request.addfinalizer(conn.close)

            def run(sql):
                with conn.cursor() as cur:
                    cur.execute(sql)
                    return list(cur.fetchall())
            dsn, name = f"mysql://root@{host}:{port}/arch", table_name("kd")
        else:
            pg = request.getfixturevalue("pg")
            pg.autocommit = True

            def run(sql):
                with pg.cursor() as cur:
                    cur.execute(sql)
                    return cur.fetchall() if cur.description else []
            dsn, name = request.getfixturevalue("postgres"), table_name("kd")
        run(f"CREATE TABLE {name} (id INTEGER PRIMARY KEY, v TEXT)")
        add_rows(run, name, 0, ROWS)
        return dsn, name, run
    return make


def add_rows(run, table, first, n):
    run(f"INSERT INTO {table} VALUES " + ", ".join(f"({i}, 'value {i * 7919 % 1000}')" for i in range(first, first + n)))


def sql_archiver(modules, *args, env=None):
    r = subprocess.run([sys.executable, str(modules / "sql-archiver"), *map(str, args)], capture_output=True,
                       text=True, env=env, timeout=300)
    return r.returncode, r.stdout, r.stderr


def answered_ids(modules, out, table):
    """The ids `query` answers from the archives, counted."""
    code, stdout, stderr = sql_archiver(modules, "query", "--out", out, "--table", table, "--select", "id",
                                        "--limit", 10**6)
    assert code == 0, stderr
    return collections.Counter(int(r[0]) for r in list(csv.reader(io.StringIO(stdout)))[1:])


def listed_rows(modules, out):
    code, stdout, stderr = sql_archiver(modules, "status", "--out", out)
    assert code == 0, stderr
    return sum(int(m[1].replace(",", "")) for m in map(STATUS_ROWS.search, stdout.splitlines()) if m)


@pytest.mark.parametrize("engine,kill", CASES, ids=[f"{e}, killed {k}" for e, k in CASES])
def test_a_killed_delete_and_a_writer_leave_every_row_answered_once(modules, tmp_path, tmp_path_factory, source,
                                                                    engine, kill):
    dsn, table, run = source(engine)
    out = tmp_path / "arch"
    args = ["archive", "--dsn", dsn, "--table", table, "--watermark", "id", "--before", 10**9, "--out", out,
            "--delete"]
    env, whole = kill_points(out, table)[kill]
    killed = dict(os.environ, **env, **preloaded(tmp_path_factory.mktemp("shim"), "kill_at", KILL_AT_RENAME))
    code, _, err = sql_archiver(modules, *args, env=killed)
    assert code == -signal.SIGKILL, err
    # The application changes a row of the range (a row that is still there when the
    # delete did not commit).
    run(f"UPDATE {table} SET v = 'changed' WHERE id = 7")
    assert run(f"SELECT count(*) FROM {table}")[0][0] == (ROWS if whole else 0)

    code, _, judged = sql_archiver(modules, *args)
    assert code == 0, judged
    add_rows(run, table, ROWS, MORE)
    code, _, err = sql_archiver(modules, *args)
    assert code == 0, err

    ids = answered_ids(modules, out, table)
    assert run(f"SELECT count(*) FROM {table}")[0][0] == 0
    assert sorted(ids) == list(range(ROWS + MORE)) and set(ids.values()) == {1}
    assert listed_rows(modules, out) == ROWS + MORE
    # An archive whose delete may or may not have committed, the source changed since,
    # is kept out of the answers, and the run that found it says so; PostgreSQL tells
    # whether the delete's transaction committed.
    undecided = whole and kill != "its pending record written" and engine != "postgresql"
    assert ("is kept out of the answers" in judged) == undecided, judged
