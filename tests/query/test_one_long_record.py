"""One long ticket in a table archived queryable at the least budget (its row groups
written as they are read): a body of 500 lines, or a single-line cell of 500,000 bytes.
The table keeps the row groups it has without that ticket, the archive rebuilds it byte
for byte, and `qz7 sql` answers the long ticket and an ordinary one as DuckDB does."""
import subprocess

import duckdb
import pytest

from memory_inputs import program
from ticket_tables import LONG, write_ticket_table

BUDGET = "64M"
TICKETS = 16000
LONG_ID = TICKETS // 2


def qz7(modules, *args):
    return subprocess.run(program(modules, "qz7", *args), capture_output=True)


@pytest.fixture(scope="module")
def archives(tmp_path_factory, modules):
    """Per table (none, record, cell): the table, its archive at BUDGET, and what compress said."""
    folder = tmp_path_factory.mktemp("long")
    made = {}
    for long in LONG:
        src, archive = folder / f"{long}.csv", folder / f"{long}.qz7"
        write_ticket_table(src, TICKETS, LONG[long])
        r = qz7(modules, "compress", "qcolumnar", "--quoted", "--keep-queryable", "--preset", "0", "--block-backend",
                "zstd", "--memory-budget", BUDGET, src, archive)
        made[long] = {"src": src, "archive": archive, "run": r}
    return made


def row_groups(run):
    """The row groups the compress report counts."""
    stats = next(line for line in run.stdout.decode().splitlines() if line.strip().startswith("stats"))
    return int(stats.split("'row_groups': ")[1].split(",")[0])


@pytest.mark.parametrize("long", ["record", "cell"])
def test_the_table_keeps_its_row_groups_rebuilds_and_answers_a_point_lookup(modules, archives, long, tmp_path):
    alone, mixed = archives["none"], archives[long]
    for made in (alone, mixed):
        assert made["run"].returncode == 0, made["run"].stderr.decode()
        assert made["run"].stdout.startswith(b"[memory] "), made["run"].stdout.decode()
    assert row_groups(mixed["run"]) <= 1.3 * row_groups(alone["run"])
    assert mixed["archive"].stat().st_size <= 1.3 * alone["archive"].stat().st_size
    out = tmp_path / "out.csv"
    r = qz7(modules, "decompress", "--memory-budget", BUDGET, mixed["archive"], out)
    assert r.returncode == 0, r.stderr.decode()
    assert out.read_bytes() == mixed["src"].read_bytes()
    for wanted in (LONG_ID, 777):
        r = qz7(modules, "sql", mixed["archive"], f"SELECT id, title, status WHERE id = {wanted}")
        assert r.returncode == 0, r.stderr.decode()
        want = duckdb.sql(f"SELECT id, title, status FROM read_csv('{mixed['src']}') WHERE id = {wanted}").fetchall()
        assert len(want) == 1
        assert [tuple(line.split(",")) for line in r.stdout.decode().splitlines()] == [tuple(map(str, want[0]))]
        assert "# matched 1 " in r.stderr.decode()
