"""A lookup on an archive whose records are kept verbatim (a ticket table whose quoted
bodies hold line breaks, those of two records in fifty far longer than the others and
kept whole beside the groups) keeps the memory budget: where holding those records would pass it, `qz7 sql` and `qz7 query`
refuse the archive before they decode them, with one line saying why; where they fit,
the answer is DuckDB's on the original file."""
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
    """Tickets whose body spans lines and holds doubled quotes: 50,000 lines of it (about
    1.4 MB) in two tickets of fifty, one in the others."""
    return b"".join(b'%d,%s,%d,"Ticket %d reported:\n%sthird line %d"\n'
                    % (i, STATUSES[i * 31 % 4], i % 5, i,
                       b'line of %d with ""quotes""\n' % i * (50000 if i % 50 < 2 else 1), i * 7 % 1000)
                    for i in range(first, first + count))


@pytest.fixture(scope="module")
def tickets(tmp_path_factory, modules):
    """A 20 MB ticket table's queryable archives, its streams xz and zstd (made at a
    budget that keeps its long records whole: several times the lookup's budget once
    read), a three-row one for the program at rest, and the counts DuckDB's read_csv
    gives."""
    folder = tmp_path_factory.mktemp("tickets")
    csv, tiny_csv, tiny = (folder / n for n in ("t.csv", "tiny.csv", "tiny.qz7"))
    archives = {backend: folder / f"t-{backend}.qz7" for backend in ("xz", "zstd")}
    with open(csv, "wb") as f:
        f.write(HEADER)
        first, written = 0, 0
        while written < 20 * MB:
            rows = ticket_rows(first, 2)
            f.write(rows)
            first, written = first + 2, written + len(rows)
    tiny_csv.write_bytes(HEADER + b"0,open,1,a\n")
    for src, out, backend in ((csv, archives["xz"], "xz"), (csv, archives["zstd"], "zstd"), (tiny_csv, tiny, "xz")):
        r = run_measured(program(modules, "qz7", "compress", "qcolumnar", "--quoted", "--keep-queryable", "--preset",
                                 "0", "--backend", backend, "--block-backend", "zstd", "--memory-budget", "256M",
                                 src, out))[0]
        assert r.returncode == 0, r.stderr
    con = duckdb.connect()
    want = {"sql": con.sql(f"SELECT count(*) FROM read_csv('{csv}') WHERE status = 'open' AND id < 10").fetchall(),
            "query": con.sql(f"SELECT count(*) FROM read_csv('{csv}') WHERE id = 10").fetchall()}
    want["remote"] = want["query"]
    csv.unlink()
    server = RangeServer()
    for archive in (archives["xz"], tiny):
        server.objects["/" + archive.name] = archive.read_bytes()
    urls = {archive: server.url("/" + archive.name) for archive in (archives["xz"], tiny)}
    yield {"archives": archives, "tiny": tiny, "want": {k: v[0][0] for k, v in want.items()}, "urls": urls}
    server.close()


FRONTS = {"sql": ("qz7", "sql", None, "SELECT * WHERE status = 'open' AND id < 10"),
          "query": ("qz7", "query", None, "--eq", "id:10"),
          "remote": ("qz7-tool", "qz7remote", "url", '{"0": ["=", 10]}')}
MATCHED = {"sql": r"# matched ([\d,]+)", "query": r"# matched ([\d,]+)", "remote": r"(\d+) matched"}


@pytest.mark.parametrize("front,backend", [("sql", "xz"), ("query", "xz"), ("sql", "zstd"), ("remote", "xz")])
def test_records_kept_verbatim_are_refused_past_the_budget_and_answered_within_it(modules, tickets, front, backend):
    """At 64 MiB the records (20 MB of text, read whole before to a peak of more than
    four times that) are refused before they are decoded, the peak staying within the
    budget beyond the program at rest, whichever backend holds them (their size read
    from the xz index or the zstd frame); at a budget they fit, the answer is DuckDB's."""
    archive = tickets["archives"][backend]
    name, command, where, *rest_args = FRONTS[front]
    argv = lambda archive: program(modules, name, command, tickets["urls"][archive] if where else archive, *rest_args)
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
    found = re.search(MATCHED[front], r.stdout + r.stderr)
    assert found and int(found.group(1).replace(",", "")) == tickets["want"][front], r.stdout[-500:] + r.stderr
