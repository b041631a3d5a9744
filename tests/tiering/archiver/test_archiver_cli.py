"""The sql-archiver command line: archive, query and status, its start script, its exit
statuses."""
import json
import os
import sqlite3
import subprocess
import sys

import pytest

import qz7
import sql_archiver as sa

LEDGER = ".sql_archiver_ledger.jsonl"


def launch(modules, *args, cwd=None):
    return subprocess.run([sys.executable, str(modules / "sql-archiver"), *map(str, args)], capture_output=True,
                          text=True, cwd=cwd)


@pytest.fixture
def db(tmp_path):
    path = tmp_path / "src.db"
    conn = sqlite3.connect(path)
    conn.execute("CREATE TABLE ev (id INTEGER, city TEXT, n INTEGER)")
    conn.executemany("INSERT INTO ev VALUES (?,?,?)", [(i, ["Oslo", "Zürich", "Rome, IT"][i % 3], i * 10)
                                                       for i in range(1, 13)])
    conn.commit()
    conn.close()
    return path


def test_archive_query_and_status_through_the_start_script(modules, db, tmp_path):
    out = tmp_path / "arch"
    r = launch(modules, "archive", "--dsn", f"sqlite://{db}", "--table", "ev", "--watermark", "id", "--before", "7",
               "--out", out, "--delete", "--batch", "2")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == 3 and lines[1] == "  integrity: SHA-256 verified (decode == original)"
    rec = json.loads((out / LEDGER).read_text())
    assert lines[2] == f"  archived 6 rows of ev [1..6] -> {rec['qz7']} ({rec['ratio']}x)  [deleted 6 from source]"
    assert rec["before"] == "7"  # the command line's text, unchanged
    assert sqlite3.connect(db).execute("SELECT min(id) FROM ev").fetchone() == (7,)

    r = launch(modules, "archive", "--dsn", str(db), "--table", "ev", "--watermark", "id", "--before", "100",
               "--out", out)
    assert r.returncode == 0, r.stderr

    r = launch(modules, "query", "--out", out, "--table", "ev", "--where", "n=20..90", "--where", "city=Zürich",
               "--select", "id,city")
    assert r.returncode == 0, r.stderr
    head, *found = r.stdout.splitlines()
    assert head == "id,city" and sorted(found) == ["4,Zürich", "7,Zürich"]
    assert r.stderr == "-- 2 rows from 2 archive(s)\n"

    r = launch(modules, "status", "--out", out)
    assert r.returncode == 0, r.stderr
    recs = [json.loads(l) for l in (out / LEDGER).read_text().splitlines()]
    assert r.stdout == "".join(f"ev                   [{a}..{b}]  {n:>8,} rows  {x['ratio']!r}x  {x['qz7']}\n"
                               for x, (a, b, n) in zip(recs, [(1, 6, 6), (7, 12, 6)]))


def run_main(capsys, *args):
    sa.main(list(args))
    return capsys.readouterr()


def test_query_prints_cells_as_csv(db, tmp_path, capsys):
    sa.archive(sqlite3.connect(db), "ev", "id", 4, str(tmp_path), log=lambda line: None)
    capsys.readouterr()
    got = run_main(capsys, "query", "--out", str(tmp_path), "--table", "ev")
    # A cell holding a comma is quoted, so the line reads back as three cells.
    assert got.out == 'id,city,n\n1,Zürich,10\n2,"Rome, IT",20\n3,Oslo,30\n'
    assert got.err == "-- 3 rows from 1 archive(s)\n"
    got = run_main(capsys, "query", "--out", str(tmp_path), "--table", "ev", "--limit", "0")
    assert got.out == "\n" and got.err == "-- 0 rows from 0 archive(s)\n"


@pytest.mark.parametrize("limit,note", [
    ("5", "-- stopped at --limit 5 of at least 8 matching rows (--limit N for more)\n"),
    ("8", "-- stopped at --limit 8; more rows may match (--limit N for more)\n"),
    ("9", ""),
])
def test_a_count_cut_by_the_limit_says_so(db, tmp_path, capsys, limit, note):
    sa.archive(sqlite3.connect(db), "ev", "id", 13, str(tmp_path), log=lambda line: None)
    capsys.readouterr()
    got = run_main(capsys, "query", "--out", str(tmp_path), "--table", "ev", "--where", "id=3..10",
                   "--limit", limit)
    shown = min(int(limit), 8)
    assert len(got.out.splitlines()) == 1 + shown
    assert got.err == f"-- {shown} rows from 1 archive(s)\n" + note


@pytest.mark.parametrize("clauses,ids", [
    (["id=..5"], [1, 2, 3, 4, 5]),
    (["id=5.."], [5, 6]),
    (["id=.."], [1, 2, 3, 4, 5, 6]),
    (["id= -3 ..+4"], [1, 2, 3, 4]),
    (["a=b=c"], [2]),
    (["bare"], []),  # bare = '': an empty cell reads as NULL, as DuckDB reads it, and equals nothing
    (["id=1", "id=2..3", "x=y"], [2, 3]),  # the last clause on a column holds
    ([], [1, 2, 3, 4, 5, 6]),
])
def test_where_clauses(capsys, tmp_path, clauses, ids):
    conn = sqlite3.connect(tmp_path / "t.db")
    conn.execute("CREATE TABLE t (id INTEGER, a TEXT, bare TEXT, x TEXT)")
    conn.executemany("INSERT INTO t VALUES (?,?,?,?)", [(i, "b=c" if i == 2 else "z", "" if i == 3 else "q",
                                                         "y" if i in (2, 3) else "n") for i in range(1, 7)])
    conn.commit()
    sa.archive(conn, "t", "id", 100, str(tmp_path / "o"), log=lambda line: None)
    capsys.readouterr()
    args = [x for c in clauses for x in ("--where", c)]
    got = run_main(capsys, "query", "--out", str(tmp_path / "o"), "--table", "t", *args, "--select", "id,x")
    assert got.out.splitlines() == ["id,x", *(f"{i},{'y' if i in (2, 3) else 'n'}" for i in ids)]


@pytest.mark.parametrize("clause,line", [
    ("id=1..2..3", "error: bound '2..3' of --where 'id=1..2..3' is not an integer\n"),
    ("d=2024-01-01..2024-02-01", "error: bound '2024-01-01' of --where 'd=2024-01-01..2024-02-01' is not an integer\n"),
    ("id=x..", "error: bound 'x' of --where 'id=x..' is not an integer\n"),
    ("id=..1e3", "error: bound '1e3' of --where 'id=..1e3' is not an integer\n"),
])
def test_range_bounds_must_be_integers(capsys, monkeypatch, tmp_path, clause, line):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "o").mkdir()
    with pytest.raises(SystemExit) as e:
        sa.main(["query", "--out", "o", "--table", "t", "--where", clause])
    assert (e.value.code, capsys.readouterr().err) == (1, line)


def test_status(tmp_path, capsys):
    assert run_main(capsys, "status", "--out", str(tmp_path)).out == "no archives yet\n"
    records = [
        {"table": "orders", "wm_low": "2024-01-01 00:00:00", "wm_high": "2024-01-31 23:59:59", "rows": 1234567,
         "ratio": 12.345, "qz7": "orders__a.qz7", "action": "archived"},
        {"table": "t", "action": "noop", "rows": 0},
        {"table": "a_table_name_longer_than_twenty", "wm_low": 1, "wm_high": 9, "rows": 9, "ratio": 3.0,
         "qz7": "x.qz7", "action": "archived"},
    ]
    # A record a crash cut short was never written: status leaves it out.
    (tmp_path / LEDGER).write_text(json.dumps(records[0]) + "\n\n  \n" + "\n".join(map(json.dumps, records[1:])) +
                                   '\n{"table": "t", "action": "archi')
    assert run_main(capsys, "status", "--out", str(tmp_path)).out == (
        "orders               [2024-01-01 00:00:00..2024-01-31 23:59:59]  1,234,567 rows  12.345x  orders__a.qz7\n"
        "a_table_name_longer_than_twenty [1..9]         9 rows  3.0x  x.qz7\n")


def test_status_fails_on_a_record_without_a_printed_field(tmp_path, capsys):
    (tmp_path / LEDGER).write_text('{"action": "archived", "table": "t"}\n')
    with pytest.raises(SystemExit) as e:
        sa.main(["status", "--out", str(tmp_path)])
    assert (e.value.code, capsys.readouterr().err) == (1, "error: missing entry 'wm_low'\n")


def test_archive_closes_the_connection_whatever_happens(db, tmp_path, monkeypatch, capsys):
    conn = sqlite3.connect(db)
    monkeypatch.setattr(sa, "connect", lambda dsn: conn)
    with pytest.raises(SystemExit):
        sa.main(["archive", "--dsn", "x", "--table", "ev", "--watermark", "nope", "--before", "5", "--out",
                 str(tmp_path)])
    with pytest.raises(sqlite3.ProgrammingError):
        conn.execute("SELECT 1")


def test_archive_hands_its_options_over(monkeypatch, capsys):
    calls = []

    class Conn:
        def close(self):
            calls.append("close")

    monkeypatch.setattr(sa, "connect", lambda dsn: calls.append(dsn) or Conn())
    monkeypatch.setattr(sa, "archive", lambda *a, **kw: calls.append((a[1:], kw)))
    sa.main(["archive", "--dsn", "d", "--table", "t", "--watermark", "w", "--before", "b", "--out", "o"])
    sa.main(["archive", "--dsn", "d", "--table", "t", "--watermark", "w", "--before", "b", "--out", "o", "--delete",
             "--batch", "7"])
    assert calls == ["d", (("t", "w", "b", "o"), {"delete": False, "batch": 100000}), "close",
                     "d", (("t", "w", "b", "o"), {"delete": True, "batch": 7}), "close"]
    assert capsys.readouterr().out == ""


def test_gate_refusal_ends_the_program_with_status_2(modules, db, tmp_path):
    # The codec is replaced in the child before main runs: its rebuilds come out one byte short.
    code = ("import sys, qz7, sql_archiver\n"
            "class Short(qz7.QueryableColumnar):\n"
            "    def decode(self, streams): return super().decode(streams)[:-1]\n"
            "qz7.QueryableColumnar = Short\n"
            "sql_archiver.main(sys.argv[1:])\n")
    r = subprocess.run([sys.executable, "-c", code, "archive", "--dsn", str(db), "--table", "ev", "--watermark",
                        "id", "--before", "5", "--out", str(tmp_path / "arch"), "--delete"],
                       capture_output=True, text=True)
    assert r.returncode == 2 and "REFUSING TO TRUST THIS OUTPUT" in r.stdout
    assert os.listdir(tmp_path / "arch") == []
    assert sqlite3.connect(db).execute("SELECT count(*) FROM ev").fetchone() == (12,)


@pytest.mark.parametrize("args,status,stream,start", [
    ([], 2, "stderr", "usage: sql-archiver"),
    (["archive", "--dsn", "x"], 2, "stderr", "usage: sql-archiver archive"),
    (["query", "--out", "o", "--table", "t", "--limit", "ten"], 2, "stderr", "usage: sql-archiver query"),
    (["--help"], 0, "stdout", "usage: sql-archiver"),
    (["query", "--out", "o", "--table", "t", "--where", "a=1..b"], 1, "stderr",
     "error: bound 'b' of --where 'a=1..b' is not an integer\n"),
])
def test_exit_statuses(modules, tmp_path, args, status, stream, start):
    (tmp_path / "o").mkdir()
    r = launch(modules, *args, cwd=tmp_path)
    assert r.returncode == status and getattr(r, stream).startswith(start)
    assert "Traceback" not in r.stderr


def test_help_texts(modules):
    r = launch(modules, "archive", "--help")
    assert "postgresql://… | mysql://… | <sqlite path>" in r.stdout
    assert "monotonic cold-cut column (ts / id)" in r.stdout and "delete archived rows from source" in r.stdout
    assert "col=VALUE or col=LO..HI" in launch(modules, "query", "--help").stdout  # the formatter folds blanks
    assert "auto-tier cold DB rows into queryable QZ-7" in launch(modules, "--help").stdout
