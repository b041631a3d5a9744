"""Database cold-row archiver (sql_archiver) against COPY ... TO STDOUT WITH CSV | xz -9e.

    python3 bench/archiver_bench.py [--rows 100000 1000000]

Starts a throwaway PostgreSQL cluster, loads a table of realistic event rows (ids,
jittered time stamps, user names, amounts, statuses, request paths) and, for each row
count, archives all of it once with `sql_archiver.archive` (watermark ts, no delete)
and once through the baseline pipeline `psql -c "COPY (SELECT * ... ORDER BY ts) TO
STDOUT WITH CSV" | xz -9e -T1`. Prints rows per second and bytes of both, the
archiver's time for fetching the rows alone, and a run with delete. Goals: at least
2x the baseline's rows per second, an archive at most 0.8x the baseline's file.
"""
import argparse
import contextlib
import datetime as dt
import io
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "tiering" / "archiver"))

import sql_archiver as sa  # noqa: E402
from db_servers import _tool, postgres_server  # noqa: E402

SPEED_GOAL, SIZE_GOAL = 2.0, 0.8
BEFORE = "2100-01-01 00:00:00+00"


def event_rows(n, seed=7):
    """CSV text of n events in id order: time stamps about 0.9 s apart with up to 2 s
    of jitter, a few thousand users (some far busier than others), amounts, statuses
    and API paths."""
    rnd = random.Random(seed)
    users = [f"user_{rnd.randrange(10**6):06d}" for _ in range(5000)]
    resources = ["orders", "items", "carts", "payments", "users", "search", "invoices"]
    statuses = ["ok"] * 12 + ["pending"] * 3 + ["failed", "refunded", "timeout"]
    base = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc).timestamp()
    out = io.StringIO()
    for i in range(1, n + 1):
        ts = dt.datetime.fromtimestamp(base + i * 0.9 + rnd.random() * 2.0, dt.timezone.utc)
        user = users[min(int(rnd.paretovariate(1.2)) - 1, len(users) - 1) if rnd.random() < 0.5
                     else rnd.randrange(len(users))]
        amount = f"{rnd.lognormvariate(3.0, 1.2):.2f}"
        res = rnd.choice(resources)
        path = f"/api/v1/{res}/{rnd.randrange(1, 200000)}" + ("/items" if rnd.random() < 0.3 else "")
        out.write(f"{i},{ts.isoformat(sep=' ')},{user},{amount},{rnd.choice(statuses)},{path}\n")
    return out.getvalue()


def load(conn, table, n):
    cur = conn.cursor()
    cur.execute(f"DROP TABLE IF EXISTS {table}")
    cur.execute(f"CREATE TABLE {table} (id bigint, ts timestamptz, username text, amount numeric(12,2), "
                f"status text, path text)")
    with cur.copy(f"COPY {table} FROM STDIN WITH CSV") as copy:
        copy.write(event_rows(n))
    conn.commit()


def baseline(dsn, table, folder):
    """Seconds and bytes of the COPY | xz -9e -T1 pipeline, and the CSV's size."""
    psql = _tool("psql", "/usr/lib/postgresql/*/bin/psql")
    query = f"COPY (SELECT * FROM {table} WHERE ts < '{BEFORE}' ORDER BY ts) TO STDOUT WITH CSV"
    out = folder / f"{table}.csv.xz"
    t = time.perf_counter()
    with open(out, "wb") as f:
        copy = subprocess.Popen([psql, dsn, "-X", "-q", "-c", query], stdout=subprocess.PIPE)
        xz = subprocess.run(["xz", "-9e", "-T1", "-c"], stdin=copy.stdout, stdout=f, check=True)
        copy.stdout.close()
        if copy.wait() != 0 or xz.returncode != 0:
            raise RuntimeError("baseline pipeline failed")
    seconds = time.perf_counter() - t
    csv_bytes = len(subprocess.run([psql, dsn, "-X", "-q", "-c", query], capture_output=True, check=True).stdout)
    return seconds, out.stat().st_size, csv_bytes


def fetch_only(conn, table):
    """Seconds to fetch the rows through the driver as archive does, without the export."""
    t = time.perf_counter()
    cur = conn.cursor()
    cur.execute(f"SELECT * FROM {table} WHERE ts < %s ORDER BY ts", [BEFORE])
    while cur.fetchmany(100000):
        pass
    conn.commit()
    return time.perf_counter() - t


def archive(conn, table, folder, delete=False):
    out = folder / f"{table}.{'del' if delete else 'keep'}"
    t = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        rec = sa.archive(conn, table, "ts", BEFORE, str(out), delete=delete, log=lambda line: None)
    return time.perf_counter() - t, rec


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, nargs="+", default=[100000, 1000000])
    args = ap.parse_args()
    with postgres_server() as dsn, tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        conn = sa.connect(dsn)
        for n in args.rows:
            table = f"events_{n}"
            load(conn, table, n)
            t_base, xz_bytes, csv_len = baseline(dsn, table, folder)
            t_fetch = fetch_only(conn, table)
            t_arch, rec = archive(conn, table, folder)
            conn.commit()
            assert rec["rows"] == n
            cur = conn.cursor()
            cur.execute(f"CREATE TABLE {table}_d AS SELECT * FROM {table}")
            conn.commit()
            t_del, rec_del = archive(conn, f"{table}_d", folder, delete=True)
            assert rec_del["deleted_from_source"] == n
            speed = (n / t_arch) / (n / t_base)
            size = rec["qz7_bytes"] / xz_bytes
            print(f"{n:,} rows, COPY CSV {csv_len:,} B, archiver export {rec['csv_bytes']:,} B")
            print(f"  COPY | xz -9e -T1   {t_base:7.2f} s {n / t_base:10,.0f} rows/s {xz_bytes:12,} B")
            print(f"  sql_archiver        {t_arch:7.2f} s {n / t_arch:10,.0f} rows/s {rec['qz7_bytes']:12,} B"
                  f"   (fetch alone {t_fetch:.2f} s; with delete {t_del:.2f} s)")
            print(f"  speed {speed:.2f}x (goal >= {SPEED_GOAL}x: {'met' if speed >= SPEED_GOAL else 'MISSED'}), "
                  f"size {size:.3f}x (goal <= {SIZE_GOAL}x: {'met' if size <= SIZE_GOAL else 'MISSED'})")
        conn.close()


if __name__ == "__main__":
    main()
