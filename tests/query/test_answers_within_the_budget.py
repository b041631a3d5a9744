"""A lookup that matches most rows of a table keeps the memory budget: every front end
decodes, prints or writes the matching rows a few row groups at a time, shows its first
rows, counts them all as DuckDB counts them on the original file, and an extract (of a
table's rows, or of NDJSON records whole) holds DuckDB's rows."""
import os
import re
import shutil
import subprocess
import sys

import duckdb
import pytest

import qz7
from memory_inputs import program, run_measured

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "readers"))
from range_server import RangeServer  # noqa: E402

MB = 1 << 20
BUDGET = 64
SIZE = 24 * MB  # holding its 90% of matching rows takes several times the budget
HEADER = b"id,ts,method,path,status,bytes\n"
LOOKUP_BUDGET = 48  # the budget large_archive is larger than


def request_rows(first, count):
    """Rows of a request log: status 200 but for one row in ten (404)."""
    return b"".join(b"%d,2026-03-01 %02d:%02d:%02d,GET,/api/v1/items/%d?page=%d,%d,%d\n"
                    % (i, i // 3600 % 24, i // 60 % 60, i % 60, (i * 7919) % 100000, i % 50,
                       404 if i % 10 == 3 else 200, (i * 31) % 50000) for i in range(first, first + count))


def write_log(path, size):
    block = request_rows(0, 20000)
    with open(path, "wb") as f:
        f.write(HEADER)
        for _ in range(-(-size // len(block))):
            f.write(block)


def request_records(first, count):
    """The same log as NDJSON records, a nested field among them."""
    return b"".join(b'{"id": %d, "path": "/api/v1/items/%d", "user": {"name": "u%d"}, "status": %d, "bytes": %d}\n'
                    % (i, (i * 7919) % 100000, i % 977, 404 if i % 10 == 3 else 200, (i * 31) % 50000)
                    for i in range(first, first + count))


def compress(modules, src, out, domain="qcolumnar"):
    r = subprocess.run(program(modules, "qz7", "compress", domain, "--keep-queryable", "--preset", "0",
                               "--backend", "zstd", "--block-backend", "zstd", src, out), capture_output=True, text=True)
    assert r.returncode == 0, r.stderr


@pytest.fixture(scope="module")
def log(tmp_path_factory, modules):
    """The table, its queryable archive and a three-row one (the program at rest), each
    also in a folder of the database archiver and served over HTTP; DuckDB's rows."""
    folder = tmp_path_factory.mktemp("answers")
    csv, tiny_csv = folder / "log.csv", folder / "tiny.csv"
    write_log(csv, SIZE)
    tiny_csv.write_bytes(HEADER + request_rows(0, 3))
    server = RangeServer()
    paths = {}
    for name, src in (("big", csv), ("tiny", tiny_csv)):
        archive = folder / f"{name}.qz7"
        compress(modules, src, archive)
        shelf = folder / f"{name}_shelf"
        shelf.mkdir()
        shutil.copy(archive, shelf / "log__000000000001.qz7")
        server.objects[f"/{name}.qz7"] = archive.read_bytes()
        paths[name] = {"archive": archive, "shelf": shelf, "url": None}
    for name in paths:
        paths[name]["url"] = server.url(f"/{name}.qz7")
    want = duckdb.sql(f"SELECT * FROM read_csv('{csv}') WHERE status = 200").fetchall()
    assert 0.85 < len(want) / duckdb.sql(f"SELECT count(*) FROM read_csv('{csv}')").fetchall()[0][0] < 0.95
    yield {**paths, "want": want, "folder": folder}
    server.close()


@pytest.fixture(scope="module")
def records(tmp_path_factory, modules):
    """The log as NDJSON records, its queryable archive and a three-record one, and the
    rows DuckDB's read_json reads of the matching records."""
    folder = tmp_path_factory.mktemp("records")
    src, tiny_src = folder / "log.ndjson", folder / "tiny.ndjson"
    block = request_records(0, 20000)
    with open(src, "wb") as f:
        for _ in range(-(-SIZE // len(block))):
            f.write(block)
    tiny_src.write_bytes(request_records(0, 3))
    paths = {}
    for name, path in (("big", src), ("tiny", tiny_src)):
        paths[name] = {"archive": folder / f"{name}.qz7", "url": None, "shelf": None}  # asked of the local programs
        compress(modules, path, paths[name]["archive"], "qjson")
    want = duckdb.sql(f"SELECT * FROM read_json('{src}') WHERE status = 200").fetchall()
    return {**paths, "want": want, "folder": folder}


# The desktop's query API as its program runs it: with the allocator its program sets.
DESKTOP = ("import json, sys, qz7_desktop; qz7_desktop._tune_allocator(); "
           "status, body = qz7_desktop.api_query(json.dumps({'path': sys.argv[1], 'where': "
           "{'status': ['=', 200]}, 'limit': int(sys.argv[2])}).encode()); "
           "print(status, body['stats']['matched'], len(body['rows']), body['truncated'])")

SELECT = "SELECT * WHERE status = 200"


def front_ends(modules, at, out):
    return {
        "sql": (program(modules, "qz7", "sql", at["archive"], SELECT), r"\.\.\. \(([\d,]+) rows total; showing 50\)"),
        "sql_extract": (program(modules, "qz7", "sql", at["archive"], SELECT, "--extract", out),
                        r"extracted ([\d,]+) matching rows"),
        "query": (program(modules, "qz7", "query", at["archive"], "--eq", "status:200"),
                  r"\.\.\. \(([\d,]+) rows total; showing 50\)"),
        "query_extract": (program(modules, "qz7", "query", at["archive"], "--eq", "status:200", "--extract", out),
                          r"extracted ([\d,]+) matching rows"),
        "sql_records_extract": (program(modules, "qz7", "sql", at["archive"], SELECT, "--extract", out),
                                r"extracted ([\d,]+) matching rows"),
        "query_records_extract": (program(modules, "qz7", "query", at["archive"], "--eq", "status:200", "--extract",
                                          out), r"extracted ([\d,]+) matching rows"),
        "desktop": ([sys.executable, "-c", DESKTOP, str(at["archive"]), 1000], r"^200 (\d+) 1000 True$"),
        # The most rows an answer gives: they stop where they would take the budget.
        "desktop_most": ([sys.executable, "-c", DESKTOP, str(at["archive"]), 100000],
                         r"^200 (\d+) (?!100000 )\d+ True$"),
        "remote": (program(modules, "qz7-tool", "qz7remote", at["url"], '{"4": ["=", 200]}'),
                   r"\.\.\. (\d+) matched;"),
        "archiver": (program(modules, "sql-archiver", "query", "--out", at["shelf"], "--table", "log", "--where",
                             "status=200"), r"-- stopped at --limit 50 of at least (\d+) matching rows"),
        # A limit past the matches: every row printed as it comes, none held.
        "archiver_all": (program(modules, "sql-archiver", "query", "--out", at["shelf"], "--table", "log", "--where",
                                 "status=200", "--limit", 10_000_000), r"^-- (\d+) rows from 1 archive"),
    }


@pytest.mark.parametrize("front", ["sql", "sql_extract", "query", "query_extract", "desktop", "desktop_most", "remote",
                                   "archiver",
                                   "archiver_all", "sql_records_extract", "query_records_extract"])
def test_an_answer_that_matches_most_rows_keeps_the_budget(modules, request, front):
    """At a 64 MiB budget, the answer of 90% of a table holds, beyond the same question
    on a three-row archive, no more than the budget (holding every match takes several
    times it), and counts DuckDB's rows; an extract, written as the rows come, decodes
    to DuckDB's rows: a table's as read_csv reads them, NDJSON records whole as
    read_json reads them."""
    whole_records = "records" in front
    table = request.getfixturevalue("records" if whole_records else "log")
    env = {**os.environ, "QZ7_MEMORY_BUDGET": f"{BUDGET}M"}
    out = table["folder"] / f"{front}.qz7"
    argv, count = front_ends(modules, table["tiny"], table["folder"] / f"{front}_tiny.qz7")[front]
    _, rest = run_measured(argv, env)
    argv, count = front_ends(modules, table["big"], out)[front]
    r, peak = run_measured(argv, env)
    assert r.returncode == 0, r.stderr[-2000:]
    found = re.search(count, r.stdout + r.stderr, re.M)
    assert found, (r.stdout[-1000:], r.stderr[-1000:])
    assert int(found.group(1).replace(",", "")) == len(table["want"])
    if front.endswith("extract"):
        decoded = table["folder"] / f"{front}.out"
        qz7.decompress(str(out), str(decoded))
        read = "read_json" if whole_records else "read_csv"
        assert duckdb.sql(f"SELECT * FROM {read}('{decoded}')").fetchall() == table["want"]
    assert peak - rest <= BUDGET * MB, f"{(peak - rest) / MB:.0f} MiB beyond the program at rest"


LOOKUP = ("import json, sys, qz7_desktop; status, body = qz7_desktop.api_query(json.dumps({'path': sys.argv[1], "
          "'where': {'id': ['=', 2]}}).encode()); print(status, json.dumps(body, sort_keys=True))")


@pytest.mark.parametrize("front", ["query", "desktop", "archiver"])
def test_a_lookup_keeps_the_budget_whatever_the_archive_size(modules, large_archive, front):
    """At a 48 MiB budget, a lookup on an archive larger than the budget reads only the
    blocks it needs: it holds no more than a lookup on a three-row archive plus the
    budget, and answers, figures included, as when the archive is read whole (at the
    default budget)."""
    def argv(at):
        return {"query": program(modules, "qz7", "query", at["archive"], "--eq", "id:2"),
                "desktop": [sys.executable, "-c", LOOKUP, str(at["archive"])],
                "archiver": program(modules, "sql-archiver", "query", "--out", at["shelf"], "--table", "log",
                                    "--where", "id=2")}[front]
    budget = {**os.environ, "QZ7_MEMORY_BUDGET": f"{LOOKUP_BUDGET}M"}
    _, rest = run_measured(argv(large_archive["tiny"]), budget)
    r, peak = run_measured(argv(large_archive["big"]), budget)
    assert r.returncode == 0, r.stderr[-2000:]
    whole = subprocess.run(argv(large_archive["big"]), capture_output=True, text=True,
                           env={k: v for k, v in os.environ.items() if k != "QZ7_MEMORY_BUDGET"})
    assert whole.returncode == 0, whole.stderr[-2000:]
    assert (r.stdout, r.stderr) == (whole.stdout, whole.stderr)
    assert re.search(r"^2,[^,]{32},[^,]{32},200$|\[\[\"2\", \"[^\"]{32}\", \"[^\"]{32}\", \"200\"\]\]", r.stdout, re.M)
    assert peak - rest <= LOOKUP_BUDGET * MB, f"{(peak - rest) / MB:.0f} MiB beyond the program at rest"
