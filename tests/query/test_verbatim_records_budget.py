"""A lookup on an archive whose records are kept verbatim (a ticket table whose quoted
bodies hold line breaks in every record, as the in-memory encode keeps them) keeps the
memory budget: where holding those records would pass it, `qz7 sql`, `qz7 query` and
`qz7remote` (over HTTP) refuse the archive before they decode them, with one line saying
why; where they fit, the answer is DuckDB's on the original file."""
import os
import re
import sys

import duckdb
import pytest

from memory_inputs import program, run_measured

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "readers"))
from range_server import RangeServer  # noqa: E402

MB = 1 << 20
BUDGET = 64 * MB
HEADER = b"id,status,priority,body\n"
STATUSES = (b"open", b"closed", b"pending", b"resolved")


def ticket_rows(first, count):
    """Tickets whose body spans three lines and holds doubled quotes."""
    return b"".join(b'%d,%s,%d,"Ticket %d reported:\nline two of %d with ""quotes""\nthird line %d"\n'
                    % (i, STATUSES[i * 31 % 4], i % 5, i, i, i * 7 % 1000) for i in range(first, first + count))


@pytest.fixture(scope="module")
def tickets(tmp_path_factory, modules):
    """A 20 MB ticket table's queryable archives, its streams xz and zstd (every record
    kept verbatim, several times the budget once read), a three-row one for the program at
    rest, and the counts DuckDB's read_csv gives."""
    folder = tmp_path_factory.mktemp("tickets")
    csv, tiny_csv, tiny = (folder / n for n in ("t.csv", "tiny.csv", "tiny.qz7"))
    archives = {backend: folder / f"t-{backend}.qz7" for backend in ("xz", "zstd")}
    with open(csv, "wb") as f:
        f.write(HEADER)
        first, written = 0, 0
        while written < 20 * MB:
            rows = ticket_rows(first, 20000)
            f.write(rows)
            first, written = first + 20000, written + len(rows)
    tiny_csv.write_bytes(HEADER + ticket_rows(0, 3))
    for src, out, backend in ((csv, archives["xz"], "xz"), (csv, archives["zstd"], "zstd"), (tiny_csv, tiny, "xz")):
        r = run_measured(program(modules, "qz7", "compress", "qcolumnar", "--quoted", "--keep-queryable", "--preset",
                                 "0", "--backend", backend, "--block-backend", "zstd", src, out))[0]
        assert r.returncode == 0, r.stderr
    con = duckdb.connect()
    want = {"sql": con.sql(f"SELECT count(*) FROM read_csv('{csv}') WHERE status = 'open' AND id < 10").fetchall(),
            "query": con.sql(f"SELECT count(*) FROM read_csv('{csv}') WHERE id = 100").fetchall()}
    csv.unlink()
    server = RangeServer()
    for archive in (*archives.values(), tiny):
        server.objects[f"/{archive.name}"] = archive.read_bytes()
    yield {"archives": archives, "tiny": tiny, "want": {k: v[0][0] for k, v in want.items()}, "server": server}
    server.close()


FRONTS = {"sql": ("sql", "SELECT * WHERE status = 'open' AND id < 10"), "query": ("query", "--eq", "id:100"),
          "remote": ("qz7remote", '{"0": ["=", 100]}')}
COUNTS = {"sql": r"# matched ([\d,]+)", "query": r"# matched ([\d,]+)", "remote": r"\.\.\. (\d+) matched;"}


def front_end(modules, tickets, front, archive):
    """The command of a front end asking its question of archive (over HTTP for qz7remote)."""
    if front == "remote":
        return program(modules, "qz7-tool", "qz7remote", tickets["server"].url(f"/{archive.name}"), FRONTS[front][1])
    return program(modules, "qz7", FRONTS[front][0], archive, *FRONTS[front][1:])


@pytest.mark.parametrize("front,backend", [("sql", "xz"), ("query", "xz"), ("sql", "zstd"), ("remote", "xz")])
def test_records_kept_verbatim_are_refused_past_the_budget_and_answered_within_it(modules, tickets, front, backend):
    """At 64 MiB the records (20 MB of text, read whole before to a peak of more than
    four times that) are refused before they are decoded, the peak staying within the
    budget beyond the program at rest, whichever backend holds them (their size read
    from the xz index or the zstd frame) and whether the archive is a file or an object
    behind an HTTP server; at a budget they fit, the answer is DuckDB's."""
    archive = tickets["archives"][backend]
    argv = lambda archive: front_end(modules, tickets, front, archive)
    small = {**os.environ, "QZ7_MEMORY_BUDGET": "64M"}
    _, rest = run_measured(argv(tickets["tiny"]), small)
    r, peak = run_measured(argv(archive), small)
    assert peak - rest <= BUDGET, f"{(peak - rest) / MB:.0f} MiB beyond the program at rest"
    assert r.returncode != 0 and r.stdout == ""
    line = r.stderr.strip()
    assert "\n" not in line and line.startswith("error: not enough memory to search "), r.stderr
    assert "64 MiB budget" in line and "line breaks" in line and "QZ7_MEMORY_BUDGET" in line

    r, _ = run_measured(argv(archive), {**os.environ, "QZ7_MEMORY_BUDGET": "1G"})
    assert r.returncode == 0, r.stderr
    found = re.search(COUNTS[front], r.stdout + r.stderr)
    assert found and int(found.group(1).replace(",", "")) == tickets["want"]["query" if front == "remote" else front], \
        r.stdout[-500:] + r.stderr
