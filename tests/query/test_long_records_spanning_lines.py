"""A record that spans lines is a row whatever its length, as a record on one line is:
ticket exports whose pasted-log bodies span lines and pass what a budget leaves lines
kept whole (40 bodies of 150 KiB at 64 MiB, 30 of 1.1 MB at 256 MiB, 120 of 1.15 MB at
the default budget) are archived queryable through `compress qcolumnar --quoted
--keep-queryable` and `compress auto --optimize query`, rebuild byte for byte, and
`qz7 sql` answers their long bodies as DuckDB's read_csv reads the file."""
import csv
import io
import os
import subprocess

import duckdb
import pytest

import long_row_tables as lrt
from memory_inputs import program

FAST = ["--preset", "0", "--block-backend", "zstd"]
csv.field_size_limit(1 << 30)  # the long bodies are cells of more than a MB


def qz7(modules, *args, budget=None):
    env = dict(os.environ)
    env.pop("QZ7_MEMORY_BUDGET", None)
    if budget:
        env["QZ7_MEMORY_BUDGET"] = budget
    return subprocess.run(program(modules, "qz7", *args), capture_output=True, text=True, env=env)


def write_cheap_bodies(path, rows, every, length):
    """Tickets whose body, in one of every, spans lines of one repeated byte for about
    length bytes (cheap to compress); the others a short sentence."""
    line = b"y" * 999
    with open(path, "wb") as f:
        f.write(lrt.TICKET_HEADER + b"\n")
        for i in range(rows):
            body = (b'"trace %d\n' % i + b"\n".join([line] * (length // 1000)) + b'"' if lrt.is_long(i, every)
                    else lrt.ticket_body(i))
            f.write(b"%d,%s,%d.%02d,%s\n" % (i, lrt.STATUSES[i % 4], i % 2000, i % 100, body))


# name -> (write the table, budget, long bodies, one ticket in how many has one)
TABLES = {
    "40 of 150 KiB at 64M": (lambda p: lrt.write_ticket_bodies(p, 20000, 500, 150 << 10, "spanning"), "64M", 40,
                             500),
    "30 of 1.1 MB at 256M": (lambda p: lrt.write_ticket_bodies(p, 6000, 200, 1_100_000, "spanning"), "256M", 30,
                             200),
    "120 of 1.15 MB at the default budget": (lambda p: write_cheap_bodies(p, 24000, 200, 1_150_000), None, 120,
                                             200),
}
COMMANDS = {
    "qcolumnar": ["qcolumnar", "--quoted", "--keep-queryable", *FAST],
    "auto": ["auto", "--optimize", "query", "--preset", "0"],
}


def csv_rows(text):
    return [tuple(r) for r in csv.reader(io.StringIO(text, newline=""))]


@pytest.fixture(scope="module")
def tables(tmp_path_factory):
    folder = tmp_path_factory.mktemp("spanning")
    made = {}

    def table(name):
        if name not in made:
            made[name] = folder / f"{len(made)}.csv"
            TABLES[name][0](made[name])
        return made[name]

    return table


# The default budget's table goes through the codec alone, to keep the suite short.
CASES = [(name, command) for name in TABLES for command in COMMANDS if TABLES[name][1] or command == "qcolumnar"]


@pytest.mark.parametrize("name, command", CASES)
def test_long_records_spanning_lines_are_archived_and_answered(modules, tables, tmp_path, name, command):
    src = tables(name)
    budget, longs = TABLES[name][1], TABLES[name][2]
    archive, out = tmp_path / "t.qz7", tmp_path / "out.csv"
    done = qz7(modules, "compress", *COMMANDS[command], src, archive, budget=budget)
    assert done.returncode == 0, done.stderr
    rebuilt = qz7(modules, "decompress", archive, out)
    assert rebuilt.returncode == 0, rebuilt.stderr
    assert out.read_bytes() == src.read_bytes()
    out.unlink()
    # Windows of rows around the first, a middle and the last long body.
    every = TABLES[name][3]
    for k in (0, longs // 2, longs - 1):
        low = k * every + every // 2 - 10
        done = qz7(modules, "sql", archive, f"SELECT * WHERE id BETWEEN {low} AND {low + 19}", budget=budget)
        assert done.returncode == 0, done.stderr
        want = duckdb.sql(f"SELECT * FROM read_csv('{src}', all_varchar=true) "
                          f"WHERE CAST(id AS INTEGER) BETWEEN {low} AND {low + 19}").fetchall()
        assert len(want) == 20 and len(want[10][3]) > 150000
        assert csv_rows(done.stdout) == want and "# matched 20 " in done.stderr, done.stderr
