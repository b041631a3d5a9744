"""A point lookup on a timestamp column of a table far larger than the memory budget
keeps the budget: learning the column's type (which casts the literal) reads the column a
few row groups at a time, in `qz7 sql`, `qz7 query --eq` and the desktop's query API, and
the answer is DuckDB's on the original file."""
import datetime
import os
import re
import subprocess
import sys

import duckdb
import pytest

from memory_inputs import program, run_measured

MB = 1 << 20
BUDGET = 48 * MB
MOMENT = "2026-03-01 02:00:00"
HEADER = b"ts,method,path,status,bytes,agent\n"


def request_log_block(rows=20000):
    """Rows of a request log, one a second from 2026-03-01 00:00:00."""
    start = datetime.datetime(2026, 3, 1)
    agents = [b"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/%d.0.%d.%d Safari/537.36 client-%d"
              % (100 + k, k * 7, k * 13, k) for k in range(50)]
    return b"".join(b"%s,GET,/api/v1/items/%d?page=%d&sort=name,%d,%d,%s\n"
                    % ((start + datetime.timedelta(seconds=i)).strftime("%Y-%m-%d %H:%M:%S").encode(),
                       (i * 7919) % 100000, i % 50, 404 if i % 13 == 0 else 200, (i * 31) % 50000,
                       agents[(i * 7) % 50]) for i in range(rows))


@pytest.fixture(scope="module")
def log(tmp_path_factory, modules):
    """A 75 MB request log and its queryable archive, a three-row one beside it for the
    program at rest, and the rows DuckDB's read_csv finds at MOMENT."""
    folder = tmp_path_factory.mktemp("lookup")
    csv, archive, tiny_csv, tiny = (folder / n for n in ("log.csv", "log.qz7", "tiny.csv", "tiny.qz7"))
    block = request_log_block()
    with open(csv, "wb") as f:
        f.write(HEADER)
        for _ in range(-(-75 * MB // len(block))):
            f.write(block)
    tiny_csv.write_bytes(HEADER + b"".join(block.splitlines(keepends=True)[:3]))
    for src, out in ((csv, archive), (tiny_csv, tiny)):
        r = subprocess.run(program(modules, "qz7", "compress", "qcolumnar", "--keep-queryable", "--preset", "0",
                                   "--backend", "zstd", "--block-backend", "zstd", src, out),
                           capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
    want = duckdb.sql(f"SELECT count(*) FROM read_csv('{csv}') WHERE ts = TIMESTAMP '{MOMENT}'").fetchall()[0][0]
    assert want > 1
    csv.unlink()
    return {"archive": archive, "tiny": tiny, "want": want}


# The desktop's query API as its program runs it: with the allocator its program sets.
DESKTOP = ("import json, sys, qz7_desktop; qz7_desktop._tune_allocator(); "
           "status, body = qz7_desktop.api_query(json.dumps({'path': sys.argv[1], 'where': "
           "{'ts': ['=', sys.argv[2]]}, 'limit': 0}).encode()); "
           "print(status, body.get('stats', {}).get('matched'), body.get('error'))")


def sql(modules, archive):
    return program(modules, "qz7", "sql", archive, f"SELECT ts WHERE ts = '{MOMENT}'")


def query(modules, archive):
    return program(modules, "qz7", "query", archive, "--eq", f"ts:{MOMENT}")


def desktop(modules, archive):
    return [sys.executable, "-c", DESKTOP, str(archive), MOMENT]


def matched(front, r):
    """The rows the front end says it matched."""
    if front == "desktop":
        status, count, error = r.stdout.split(maxsplit=2)
        assert status == "200", error
        return int(count)
    found = re.search(r"# matched ([\d,]+)", r.stdout + r.stderr)
    assert found, r.stdout[-500:] + r.stderr
    return int(found.group(1).replace(",", ""))


@pytest.mark.parametrize("front,argv", [("sql", sql), ("query", query), ("desktop", desktop)],
                         ids=["qz7_sql", "qz7_query_eq", "desktop_api"])
def test_a_timestamp_lookup_on_a_table_larger_than_the_budget_keeps_it(modules, log, front, argv):
    """At a 48 MiB budget the lookup on the 75 MB table (whose column was read whole,
    several times the budget, to learn its type) holds, beyond the same question on a
    three-row archive, no more than the budget, and finds the rows DuckDB finds."""
    env = {**os.environ, "QZ7_MEMORY_BUDGET": "48M"}
    _, rest = run_measured(argv(modules, log["tiny"]), env)
    r, peak = run_measured(argv(modules, log["archive"]), env)
    assert r.returncode == 0, r.stderr
    assert matched(front, r) == log["want"]
    assert peak - rest <= BUDGET, f"{(peak - rest) / MB:.0f} MiB beyond the program at rest"
