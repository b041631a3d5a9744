"""qz7remote answers every record of a table whose text column holds line breaks,
whatever share of its records span lines, as DuckDB's read_csv reads the file."""
import ast
import subprocess
import sys

import duckdb
import pytest

import qz7
from range_server import RangeServer

SHARES = {"all": lambda i: True, "two_in_three": lambda i: i % 3 != 0, "one_in_two": lambda i: i % 2 == 0,
          "one_in_ten": lambda i: i % 10 == 0}


def tickets(spans, n=90):
    out = ["id,created,body,status"]
    for i in range(n):
        body = f'"Hello,\nmy order {i} did not arrive.\nThanks"' if spans(i) else f'"Hello, order {i}"'
        out.append(f"{i},2024-01-{i % 28 + 1:02d},{body},{('open', 'closed', 'pending')[i % 3]}")
    return ("\n".join(out) + "\n").encode()


@pytest.mark.parametrize("share", sorted(SHARES))
def test_qz7remote_answers_every_record_as_duckdb(modules, tmp_path, share):
    src = tmp_path / "t.csv"
    src.write_bytes(tickets(SHARES[share]))
    archive = tmp_path / "t.qz7"
    qz7.compress("qcolumnar", str(src), str(archive), preset=0, keep_queryable=True, quiet=True, row_group=16)
    server = RangeServer("total")
    try:
        server.objects["/t.qz7"] = archive.read_bytes()
        for predicates, where in (('{"0": [20, 31]}', "id BETWEEN 20 AND 31"),
                                  ('{"3": ["=", "closed"]}', "status = 'closed'")):
            done = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7remote", server.url("/t.qz7"),
                                   predicates], capture_output=True, text=True)
            assert done.returncode == 0, done.stderr
            *rows, summary = done.stdout.splitlines()[1:]
            want = duckdb.sql(f"SELECT CAST(id AS VARCHAR), CAST(created AS VARCHAR), body, status "
                              f"FROM read_csv('{src}') WHERE {where}").fetchall()
            assert [ast.literal_eval(r) for r in rows] == want[:10]
            assert summary.startswith(f"... {len(want)} matched; "), summary
    finally:
        server.close()
