"""Rows that change while an archive run deletes (SQLite, PostgreSQL, MariaDB): the
delete removes exactly the rows the archive holds as they were exported; a row changed
or added meanwhile stays in the source and a later run archives it, so that no value a
writer committed last is lost and none is archived twice."""
import random
import sqlite3
import threading
import time

import pytest

import sql_archiver as sa
from archiver_reference import archived_rows

KEPT_LINE = "  kept {} rows in the source that changed or arrived since the export; a later run archives them"


class Source:
    """A table ev(id, ts, v) in one database: the archiver's connection, and new
    connections in autocommit for the writers."""

    def __init__(self, conn, connect, ph, table):
        self.conn, self.connect, self.ph, self.table = conn, connect, ph, table
        self.conn.cursor().execute(f"CREATE TABLE {table} (id BIGINT PRIMARY KEY, ts BIGINT, v VARCHAR(40))")
        self.conn.commit()

    def write(self, conn, sql, params=()):
        """Runs sql (with "?" placeholders) on conn; the affected-row count."""
        cur = conn.cursor()
        cur.execute(sql.replace("?", self.ph).replace("ev", self.table), params)
        return cur.rowcount

    def load(self, rows):
        self.conn.cursor().executemany(f"INSERT INTO {self.table} VALUES ({', '.join([self.ph] * 3)})", rows)
        self.conn.commit()

    def rows(self):
        cur = self.conn.cursor()
        cur.execute(f"SELECT id, ts, v FROM {self.table} ORDER BY id")
        found = [tuple(r) for r in cur.fetchall()]
        self.conn.commit()
        return found


@pytest.fixture(params=["sqlite", "postgresql", "mariadb"])
def source(request, tmp_path, table_name):
    name = table_name("chg")
    if request.param == "sqlite":
        path = tmp_path / "source.db"
        conn = sqlite3.connect(path)
        made = Source(conn, lambda: sqlite3.connect(path, timeout=60, isolation_level=None), "?", name)
    elif request.param == "postgresql":
        import psycopg

        dsn = request.getfixturevalue("postgres")
        conn = sa.connect(dsn)
        made = Source(conn, lambda: psycopg.connect(dsn, autocommit=True), "%s", name)
    else:
        import pymysql

        host, port = request.getfixturevalue("mariadb")
        address = dict(host=host, port=port, user="root", password="", database="arch")
        conn = pymysql.connect(**address)
        made = Source(conn, lambda: pymysql.connect(**address, autocommit=True), "%s", name)
    yield made
    conn.close()


def archived(out, recs, tmp_path):
    """(id, ts, v) of every row the archives of the runs recs hold, in order."""
    return [tuple(r) for rec in recs for r in archived_rows(out / rec["qz7"], tmp_path / "back.csv")]


def test_rows_changed_or_added_during_the_delete_stay_in_the_source(source, tmp_path, monkeypatch):
    source.load([(i, i, f"v{i}") for i in range(1, 7)])
    other = source.connect()
    real = sa.compress

    def compress_while_rows_change(*args, **kw):
        source.write(other, "UPDATE ev SET v = ? WHERE id = ?", ("changed", 1))
        source.write(other, "UPDATE ev SET v = ? WHERE id = ?", ("changed", 6))
        source.write(other, "INSERT INTO ev VALUES (?, ?, ?)", (7, 3, "late"))
        source.write(other, "DELETE FROM ev WHERE id = ?", (4,))
        return real(*args, **kw)

    monkeypatch.setattr(sa, "compress", compress_while_rows_change)
    out = tmp_path / "arch"
    lines = []
    first = sa.archive(source.conn, source.table, "ts", 10, str(out), delete=True, log=lines.append)
    monkeypatch.undo()
    other.close()
    # The archive holds the rows as exported; only the unchanged ones left the source.
    assert (first["rows"], first["deleted_from_source"], first["kept_in_source"]) == (6, 3, 3)
    assert lines[0].endswith("  [deleted 3 from source]") and lines[1:] == [KEPT_LINE.format(3)]
    assert source.rows() == [(1, 1, "changed"), (6, 6, "changed"), (7, 3, "late")]
    # The cursor stays where the run began: the next run reads the range again.
    assert sa.last_watermark(str(out), source.table, "ts") is None

    second = sa.archive(source.conn, source.table, "ts", 10, str(out), delete=True, log=lines.append)
    assert (second["rows"], second["deleted_from_source"], second["kept_in_source"]) == (3, 3, 0)
    # Its range [1..6] is the first run's: it takes a name of its own, never the other's.
    assert second["qz7"] != first["qz7"]
    assert archived(out, [first, second], tmp_path) == [
        *[(str(i), str(i), f"v{i}") for i in range(1, 7)],
        ("1", "1", "changed"), ("7", "3", "late"), ("6", "6", "changed")]
    assert source.rows() == []
    assert sa.last_watermark(str(out), source.table, "ts") == 6
    assert sa.archive(source.conn, source.table, "ts", 10, str(out), delete=True, log=lines.append)["action"] == "noop"


def test_a_writer_during_the_delete_loses_no_value(source, tmp_path, monkeypatch):
    n = 2000
    source.load([(i, i, f"v{i}") for i in range(n)])
    last = {i: f"v{i}" for i in range(n)}  # the value committed last, by id
    writes = [0]
    stop = threading.Event()

    def write():
        conn = source.connect()
        rnd = random.Random(7)
        while not stop.is_set():
            k = writes[0]
            if k % 4 == 3:  # a row that arrives late, below the bound
                source.write(conn, "INSERT INTO ev VALUES (?, ?, ?)", (n + k, rnd.randrange(n), f"new{k}"))
                last[n + k] = f"new{k}"
            else:
                row = rnd.randrange(n)
                if source.write(conn, "UPDATE ev SET v = ? WHERE id = ?", (f"upd{k}", row)) == 1:
                    last[row] = f"upd{k}"
            writes[0] = k + 1
            time.sleep(0.002)
        conn.close()

    real = sa.compress

    def compress_after_some_writes(*args, **kw):
        # The writer commits more between the export and the delete.
        seen, deadline = writes[0], time.monotonic() + 60
        while writes[0] < seen + 20 and time.monotonic() < deadline:
            time.sleep(0.001)
        return real(*args, **kw)

    monkeypatch.setattr(sa, "compress", compress_after_some_writes)
    writer = threading.Thread(target=write)
    writer.start()
    out = tmp_path / "arch"
    try:
        first = sa.archive(source.conn, source.table, "ts", n, str(out), delete=True, log=lambda l: None)
    finally:
        stop.set()
        writer.join()
    monkeypatch.undo()
    # Five of the twenty writes before the delete added rows to the range, which stay.
    assert first["kept_in_source"] >= 5
    second = sa.archive(source.conn, source.table, "ts", n, str(out), delete=True, log=lambda l: None)
    assert source.rows() == []
    rows = archived(out, [first, second], tmp_path)
    assert len(rows) == len(set(rows)), "a value archived twice"
    values = {(int(i), v) for i, _, v in rows}
    assert [(i, v) for i, v in sorted(last.items()) if (i, v) not in values] == []


@pytest.mark.parametrize("kind", ["sqlite-without-rowid", "mariadb-without-key"])
def test_without_row_ids_a_range_that_changed_stays_whole(kind, request, tmp_path, monkeypatch, table_name):
    # Rows without ids to find them again by: only a range that holds exactly what the
    # archive holds is deleted.
    name = table_name("noid")
    if kind.startswith("sqlite"):
        conn = sqlite3.connect(tmp_path / "source.db")
        conn.execute(f"CREATE TABLE {name} (id INTEGER PRIMARY KEY, v TEXT) WITHOUT ROWID")
        other = sqlite3.connect(tmp_path / "source.db", isolation_level=None)
        ph = "?"
    else:
        import pymysql

        host, port = request.getfixturevalue("mariadb")
        address = dict(host=host, port=port, user="root", password="", database="arch")
        conn = pymysql.connect(**address)
        conn.cursor().execute(f"CREATE TABLE {name} (id INT, v TEXT)")
        other = pymysql.connect(**address, autocommit=True)
        ph = "%s"
    conn.cursor().executemany(f"INSERT INTO {name} VALUES ({ph}, {ph})", [(i, "x") for i in range(1, 5)])
    conn.commit()
    real = sa.compress

    def compress_while_a_row_changes(*args, **kw):
        other.cursor().execute(f"UPDATE {name} SET v = 'changed' WHERE id = 2")
        return real(*args, **kw)

    monkeypatch.setattr(sa, "compress", compress_while_a_row_changes)
    out = tmp_path / "arch"
    with pytest.raises(RuntimeError, match="^source changed during the archive run; nothing deleted$"):
        sa.archive(conn, name, "id", 9, str(out), delete=True, log=lambda l: None)
    monkeypatch.undo()
    cur = conn.cursor()
    cur.execute(f"SELECT id, v FROM {name} ORDER BY id")
    assert [tuple(r) for r in cur.fetchall()] == [(1, "x"), (2, "changed"), (3, "x"), (4, "x")]
    conn.commit()
    assert list(out.iterdir()) == []  # nothing of the run stays
    rec = sa.archive(conn, name, "id", 9, str(out), delete=True, log=lambda l: None)
    assert rec["deleted_from_source"] == 4 and rec["kept_in_source"] == 0
    other.close()
    conn.close()
