"""A ticket table whose every record spans lines (a body with line breaks, some CR LF,
doubled quotes) is archived queryable within a budget its lines kept whole would pass:
its records are rows, the archive rebuilds the table byte for byte, and a lookup at
64 MiB keeps the budget with DuckDB's count and rows through `qz7 sql` and `qz7 query`."""
import csv
import io
import os
import re
import subprocess

import duckdb
import pytest

from memory_inputs import program, run_measured

MB = 1 << 20
# At 80 MiB the bounded encode leaves the lines it keeps whole 6 MiB: the table is more.
ENCODE_BUDGET, LOOKUP_BUDGET = 80 * MB, 64 * MB
SIZE = 7 * MB
HEADER = b"id,status,priority,body,owner\n"
STATUSES = (b"open", b"closed", b"pending", b"new")


def tickets(first, count):
    """Tickets whose body takes three lines (CR LF in one in five) and holds doubled quotes."""
    rows = []
    for i in range(first, first + count):
        eol = b"\r\n" if i % 5 == 0 else b"\n"
        body = eol.join((b'Order %d arrived ""late""' % i, b"please refund %d" % (i * 7919 % 100000),
                         b"thanks, team %d" % (i % 13)))
        rows.append(b'%d,%s,%d,"%s",user%d\n' % (i, STATUSES[i % 4], i % 5, body, i % 97))
    return b"".join(rows)


def qz7(modules, *args, budget=None):
    env = {**os.environ, **({"QZ7_MEMORY_BUDGET": str(budget >> 20) + "M"} if budget else {})}
    return run_measured(program(modules, "qz7", *args), env)


@pytest.fixture(scope="module")
def table(tmp_path_factory, modules):
    """The table, its archive made at the small budget with the encode's peak and that of
    the same command on a three-row table (the program at rest); a three-row archive."""
    folder = tmp_path_factory.mktemp("spanning")
    src, tiny_src, archive, tiny = (folder / n for n in ("t.csv", "tiny.csv", "t.qz7", "tiny.qz7"))
    with open(src, "wb") as f:
        f.write(HEADER)
        first = 0
        while f.tell() < SIZE:
            f.write(tickets(first, 5000))
            first += 5000
    tiny_src.write_bytes(HEADER + tickets(0, 3))
    args = ("compress", "qcolumnar", "--quoted", "--keep-queryable", "--preset", "0", "--block-backend", "zstd",
            "--memory-budget", f"{ENCODE_BUDGET >> 20}M")
    made, peak = qz7(modules, *args, src, archive)
    rest = qz7(modules, *args, tiny_src, tiny)[1]
    return {"src": src, "archive": archive, "tiny": tiny, "made": made, "peak": peak, "rest": rest}


def test_the_archive_is_made_within_the_budget_and_rebuilds_the_table(modules, table, tmp_path):
    assert table["made"].returncode == 0, table["made"].stderr
    assert table["peak"] - table["rest"] <= ENCODE_BUDGET, f"{table['peak'] / MB:.0f} MiB"
    assert "'verbatim': 0" in table["made"].stdout
    out = tmp_path / "out.csv"
    r = subprocess.run(program(modules, "qz7", "decompress", table["archive"], out), capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert out.read_bytes() == table["src"].read_bytes()


LOOKUPS = {
    "sql": (("sql", "SELECT * WHERE status = 'open' AND id < 200"), "status = 'open' AND id < 200"),
    "query": (("query", "--eq", "id:4000"), "id = 4000"),
}


@pytest.mark.parametrize("front", LOOKUPS)
def test_a_lookup_keeps_the_budget_with_duckdbs_rows(modules, table, front):
    assert table["made"].returncode == 0, table["made"].stderr
    args, where = LOOKUPS[front]
    rest = qz7(modules, args[0], table["tiny"], *args[1:], budget=LOOKUP_BUDGET)[1]
    r, peak = qz7(modules, args[0], table["archive"], *args[1:], budget=LOOKUP_BUDGET)
    assert r.returncode == 0, r.stderr
    assert peak - rest <= LOOKUP_BUDGET, f"{(peak - rest) / MB:.0f} MiB beyond the program at rest"
    want = duckdb.connect().sql(f"SELECT * FROM read_csv('{table['src']}') WHERE {where} ORDER BY id").fetchall()
    found = re.search(r"# matched ([\d,]+)", r.stdout + r.stderr)
    assert found and int(found.group(1).replace(",", "")) == len(want) > 0
    # The rows as printed, read back as CSV with their line breaks (CR LF kept).
    printed = subprocess.run(program(modules, "qz7", args[0], table["archive"], *args[1:]), capture_output=True,
                             env={**os.environ, "QZ7_MEMORY_BUDGET": "64M"}).stdout.decode()
    rows = [row for row in csv.reader(io.StringIO(printed, newline="")) if row and not row[0].startswith("#")]
    assert rows == [[str(v) for v in row] for row in want]
