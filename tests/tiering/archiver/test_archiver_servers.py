"""Archive runs against real PostgreSQL and MariaDB servers (both MySQL drivers): driver
values of many types, each archived as the database's own text, byte-exact archives,
queries over several archives, the cursor across runs, deletes that match the archive
exactly."""
import csv
import datetime as dt
import io
import json
import os
from decimal import Decimal

import pytest

import qz7
import sql_archiver as sa
from archiver_reference import archived_rows, cells, export_texts, stamp

LEDGER = ".sql_archiver_ledger.jsonl"
BASE = dt.datetime(2024, 3, 1, 8, 0, 0)
NOTES = ["plain", "Grüße, Zoë", 'say "hi"', "", None, "✓ 𝄞 ünïcödé", "tab\there"]


def sample(i):
    """One row: id, a jittered time stamp, an amount, a binary value, a flag, a text."""
    ts = BASE + dt.timedelta(minutes=7 * i, microseconds=(i * 7919) % 1000000 if i % 3 else 0)
    amount = Decimal(i * 1234 % 100000) / 100
    payload = bytes([i % 256, 0, 255]) if i % 4 else None
    return i, ts, amount, payload, i % 2 == 0, NOTES[i % len(NOTES)]


def read_all(conn, table):
    cur = conn.cursor()
    cur.execute(f"SELECT * FROM {table} ORDER BY ts")
    return list(map(tuple, cur.fetchall()))


def decompressed(path, tmp_path):
    qz7.decompress(str(path), str(tmp_path / "back"))
    return (tmp_path / "back").read_bytes()


def check_two_runs(conn, table, tmp_path, before1, before2, texts):
    """Archives table in two runs with delete and small batches; checks each archive
    against the rows the source held (texts: their cells' texts, in the same order), the
    queries against both, the ledger and the source."""
    rows = read_all(conn, table)
    conn.commit()
    text_of = {r[0]: t for r, t in zip(rows, texts)}
    out = tmp_path / "arch"
    log = []
    first = sa.archive(conn, table, "ts", before1, str(out), delete=True, batch=7, log=log.append)
    second = sa.archive(conn, table, "ts", before2, str(out), delete=True, batch=7, log=log.append)
    part1 = [r for r in rows if r[1] < before1]
    part2 = [r for r in rows if before1 <= r[1] < before2]
    assert part1 and part2
    for rec, part in ((first, part1), (second, part2)):
        assert rec["rows"] == rec["deleted_from_source"] == len(part)
        assert rec["qz7"] == f"{table}__{stamp(table, part[0][1], part[-1][1])}.qz7"
        assert decompressed(out / rec["qz7"], tmp_path) == export_texts(text_of[r[0]] for r in part)
        # Values without a JSON form are kept as their text forms.
        assert (rec["wm_low"], rec["wm_high"], rec["before"]) == (str(part[0][1]), str(part[-1][1]),
                                                                    str(rec["before"]))
    assert read_all(conn, table) == [r for r in rows if r[1] >= before2]
    conn.commit()
    got, columns, per_file = sa.query(str(out), table, limit=10**6)
    assert columns == ["id", "ts", "amount", "payload", "ok", "note"] and len(per_file) == 2
    assert sorted(got) == sorted(text_of[r[0]] for r in part1 + part2)
    # An integer range on the id column, and an equality on a UTF-8 text.
    got, _, _ = sa.query(str(out), table, {"id": (3, 9)}, ["id"])
    assert sorted(int(r[0]) for r in got) == [r[0] for r in part1 + part2 if 3 <= r[0] <= 9]
    got, _, _ = sa.query(str(out), table, {"note": ("=", "✓ 𝄞 ünïcödé")}, ["note"])
    assert got == [["✓ 𝄞 ünïcödé"]] * sum(r[5] == "✓ 𝄞 ünïcödé" for r in part1 + part2)
    ledger = [json.loads(l) for l in (out / LEDGER).read_text().splitlines()]
    assert [r["rows"] for r in ledger] == [len(part1), len(part2)]
    return out


# ---- PostgreSQL --------------------------------------------------------------------------


def copy_texts(conn, query):
    """The rows of query as COPY ... TO STDOUT WITH CSV writes them, each the list of its
    cells' texts (NULL an empty cell, as in the archive)."""
    data = bytearray()
    with conn.cursor().copy(f"COPY ({query}) TO STDOUT WITH CSV") as copy:
        for chunk in copy:
            data += chunk
    return list(csv.reader(io.StringIO(data.decode(), newline="")))


def pg_table(conn, name, n):
    cur = conn.cursor()
    cur.execute(f'CREATE TABLE {name} (id bigint, ts timestamptz, amount numeric(12,2), payload bytea, '
                f'ok boolean, note text)')
    cur.executemany(f"INSERT INTO {name} VALUES (%s, %s, %s, %s, %s, %s)",
                    [(i, ts.replace(tzinfo=dt.timezone.utc), *rest) for i, ts, *rest in map(sample, range(1, n + 1))])
    conn.commit()


def test_postgresql_two_runs(pg, tmp_path, table_name):
    name = table_name("pg")
    pg_table(pg, name, 60)
    utc = dt.timezone.utc
    texts = copy_texts(pg, f"SELECT * FROM {name} ORDER BY ts")
    pg.commit()
    out = check_two_runs(pg, name, tmp_path, BASE.replace(tzinfo=utc) + dt.timedelta(hours=2),
                         BASE.replace(tzinfo=utc) + dt.timedelta(hours=5), texts)
    # The next run starts above the cursor kept as text: nothing is left below the bound.
    assert sa.archive(pg, name, "ts", "2024-03-01 13:00:00+00", str(out), log=lambda l: None)["action"] == "noop"


def test_postgresql_decimal_watermark(pg, tmp_path, table_name):
    name = table_name("pgdec")
    pg_table(pg, name, 30)
    out = tmp_path / "arch"
    first = sa.archive(pg, name, "amount", Decimal("100.00"), str(out), log=lambda l: None)
    # Decimals as JSON numbers: whole ones as integers, others as floats.
    assert (first["wm_low"], first["before"]) == (12.34, 100) and type(first["before"]) is int
    assert json.loads(json.dumps(first)) == first
    second = sa.archive(pg, name, "amount", Decimal("10000"), str(out), log=lambda l: None)
    cur = pg.cursor()
    cur.execute(f"SELECT count(*) FROM {name}")
    assert first["rows"] + second["rows"] == cur.fetchone()[0] == 30
    assert second["wm_low"] > first["wm_high"]


# Values whose text tells them apart: JSON null, a JSON string, a JSON number and SQL
# NULL; objects and arrays with delimiters and quotes; arrays with NULL elements.
PG_VALUES = [
    ('{"a": [1, "x,y"], "q": "say \\"hi\\""}', '[1, 2.50, "s", null]', "{1,2,NULL}", '{"a,b",NULL,"c\\"d",""}', True),
    ("null", "null", "{}", "{}", False),
    ('"s"', '"s"', "{NULL}", "{NULL}", None),
    ("5", " 5 ", None, None, None),
    (None, None, "{{1,2},{3,4}}", '{"line\nbreak"}', True),
]


def test_postgresql_values_keep_their_text(pg, tmp_path, table_name):
    name = table_name("pgtext")
    cur = pg.cursor()
    cur.execute(f"CREATE TABLE {name} (id int, jb jsonb, js json, ia int[], ta text[], ok boolean)")
    cur.executemany(f"INSERT INTO {name} VALUES (%s, %s, %s, %s, %s, %s)",
                    [(i, *v) for i, v in enumerate(PG_VALUES)])
    pg.commit()
    want = copy_texts(pg, f"SELECT * FROM {name} ORDER BY id")
    typed = cur.execute(f"SELECT jb, js FROM {name} ORDER BY id").fetchall()
    pg.commit()
    rec = sa.archive(pg, name, "id", 99, str(tmp_path), delete=True, log=lambda l: None)
    assert rec["deleted_from_source"] == len(PG_VALUES)
    got = archived_rows(tmp_path / rec["qz7"], tmp_path / "back.csv")
    assert got == want
    # JSON null, a JSON string, a number and SQL NULL stay apart, and read back.
    assert [r[1] for r in got] == ['{"a": [1, "x,y"], "q": "say \\"hi\\""}', "null", '"s"', "5", ""]
    assert [r[2] for r in got[1:4]] == ["null", '"s"', " 5 "]
    assert [[json.loads(c) if c else None for c in r[1:3]] for r in got] == [list(t) for t in typed]
    assert [r[5] for r in got] == ["t", "f", "", "", "t"]
    assert got[0][3:5] == ["{1,2,NULL}", '{"a,b",NULL,"c\\"d",""}']


def test_postgresql_names_with_quotes_and_percent(pg, tmp_path):
    cur = pg.cursor()
    cur.execute('CREATE TABLE "we%sird`x" ("w%d" int, "se""lect" text)')
    cur.execute('INSERT INTO "we%%sird`x" VALUES (1, %s), (2, %s)', ["a", "b"])
    pg.commit()
    rec = sa.archive(pg, "we%sird`x", "w%d", 2, str(tmp_path), delete=True, log=lambda l: None)
    assert rec["rows"] == rec["deleted_from_source"] == 1
    with pytest.raises(ValueError, match="invalid identifier"):
        sa.archive(pg, 'we"x', "w%d", 2, str(tmp_path), log=lambda l: None)


# ---- MariaDB ---------------------------------------------------------------------------------


def my_table(conn, name, n):
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE {name} (id bigint, ts datetime(6), amount decimal(12,2), payload blob, ok bool, "
                f"note text) CHARACTER SET utf8mb4")
    cur.executemany(f"INSERT INTO {name} VALUES (%s, %s, %s, %s, %s, %s)", list(map(sample, range(1, n + 1))))
    conn.commit()


def test_mariadb_two_runs(my, tmp_path, table_name):
    name = table_name("my")
    my_table(my, name, 60)
    texts = [cells(r) for r in read_all(my, name)]
    check_two_runs(my, name, tmp_path, BASE + dt.timedelta(hours=2), BASE + dt.timedelta(hours=5), texts)


def test_mariadb_json_and_booleans_keep_their_text(my, tmp_path, table_name):
    # A guard: the MySQL drivers give JSON as its text and BOOL (a TINYINT) as 0 or 1,
    # as the server writes them.
    name = table_name("myjson")
    cur = my.cursor()
    cur.execute(f"CREATE TABLE {name} (id int, doc JSON, ok BOOL)")
    docs = ['{"a": [1, "x,y"]}', "null", '"s"', "5", None]
    cur.executemany(f"INSERT INTO {name} VALUES (%s, %s, %s)",
                    [(i, d, [1, 0, None][i % 3]) for i, d in enumerate(docs)])
    my.commit()
    cur.execute(f"SELECT id, CAST(doc AS CHAR), CAST(ok AS CHAR) FROM {name} ORDER BY id")
    want = [[str(i), d or "", o or ""] for i, d, o in cur.fetchall()]
    my.commit()
    rec = sa.archive(my, name, "id", 99, str(tmp_path), delete=True, log=lambda l: None)
    got = archived_rows(tmp_path / rec["qz7"], tmp_path / "back.csv")
    assert got == want and [r[2] for r in got] == ["1", "0", "", "1", "0"]


def test_mariadb_percent_in_names(my, tmp_path):
    cur = my.cursor()
    cur.execute("CREATE TABLE IF NOT EXISTS `p%s` (`w%d` int)")
    cur.execute("DELETE FROM `p%s`")
    cur.execute("INSERT INTO `p%s` VALUES (1), (5)")
    my.commit()
    if type(my).__module__.startswith("mysql"):
        # This driver substitutes every "%s" of a statement and knows no escape for it.
        with pytest.raises(ValueError, match=r"invalid identifier: 'p%s'"):
            sa.archive(my, "p%s", "w%d", 3, str(tmp_path), log=lambda l: None)
        return
    rec = sa.archive(my, "p%s", "w%d", 3, str(tmp_path), delete=True, log=lambda l: None)
    assert rec["rows"] == rec["deleted_from_source"] == 1
