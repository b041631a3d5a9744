"""A stop ends an archive run that waits for a row lock another session holds: the run's
transaction is rolled back and its locks released at once, so the application's other
writes of the range go through; a later run archives the range, every row once."""
import signal
import subprocess
import sys
import time

import pytest

import sql_archiver as sa
from test_archiver_killed_deletes import ROWS, answered_ids, listed_rows, source, sql_archiver  # noqa: F401

STATUS = {signal.SIGTERM: 143, signal.SIGHUP: 129, signal.SIGINT: 130}
HELD, OTHER = 150, 10  # the row the other session holds, and another row of the range


def other_session(request, engine):
    """(a new connection of another session, the statement that counts sessions waiting
    for a row lock, the statement that bounds this session's own waits to 10 s)."""
    if engine == "mariadb":
        import pymysql

        host, port = request.getfixturevalue("mariadb")
        conn = pymysql.connect(host=host, port=port, user="root", password="", database="arch")
        return (conn, "SELECT count(*) FROM information_schema.INNODB_TRX WHERE trx_state = 'LOCK WAIT'",
                "SET SESSION innodb_lock_wait_timeout = 10")
    conn = sa.connect(request.getfixturevalue("postgres"))
    return (conn, "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'",
            "SET lock_timeout = '10s'")


def one_value(conn, sql):
    cur = conn.cursor()
    cur.execute(sql)
    row = cur.fetchone() if cur.description else None
    cur.close()
    return row[0] if row else None


CASES = [("mariadb", signal.SIGTERM), ("mariadb", signal.SIGHUP), ("mariadb", signal.SIGINT),
         ("postgresql", signal.SIGTERM)]


@pytest.mark.parametrize("engine,sig", CASES, ids=[f"{e}, {s.name}" for e, s in CASES])
def test_a_stop_ends_a_run_waiting_for_a_row_lock_and_releases_its_locks(modules, tmp_path, request, source,
                                                                         engine, sig):
    dsn, table, run = source(engine)
    out = tmp_path / "arch"
    args = ["archive", "--dsn", dsn, "--table", table, "--watermark", "id", "--before", 10**9, "--out", out,
            "--delete"]
    holder, waiting_sql, bound_sql = other_session(request, engine)
    watcher, _, _ = other_session(request, engine)
    writer, _, _ = other_session(request, engine)
    try:
        # Another session holds one row of the range (it would for 90 s).
        one_value(holder, f"SELECT v FROM {table} WHERE id = {HELD} FOR UPDATE")
        stopped = subprocess.Popen([sys.executable, str(modules / "sql-archiver"), *map(str, args)],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # The run comes to the held row in its delete step and waits there.
        deadline = time.monotonic() + 120
        while one_value(watcher, waiting_sql) == 0:
            watcher.commit()
            assert stopped.poll() is None and time.monotonic() < deadline
            time.sleep(0.1)
        time.sleep(1)
        stopped.send_signal(sig)
        try:
            _, err = stopped.communicate(timeout=5)
        finally:
            stopped.kill()
        assert stopped.returncode == STATUS[sig], err
        # Its locks went with it: another row of the range can be written now.
        one_value(writer, bound_sql)
        one_value(writer, f"UPDATE {table} SET v = 'written' WHERE id = {OTHER}")
        writer.commit()
        assert run(f"SELECT count(*) FROM {table}")[0][0] == ROWS
    finally:
        holder.rollback()
        for conn in (holder, watcher, writer):
            conn.close()
    code, _, err = sql_archiver(modules, *args)
    assert code == 0, err
    ids = answered_ids(modules, out, table)
    assert run(f"SELECT count(*) FROM {table}")[0][0] == 0
    assert sorted(ids) == list(range(ROWS)) and set(ids.values()) == {1}
    assert listed_rows(modules, out) == ROWS
