"""Two writers of one table at once take turns: two appends from the command line, a
compaction beside an append, compactions beside a running live ingestion. Every pair
runs ten times; every acknowledged row stays, once, and the table attests."""
import ast
import json
import os
import subprocess
import sys
import time

import pytest

import qz7_attest
import qz7_table
from table_helpers import rows_of

ROUNDS = 10


def as_text(rows):
    return [tuple(str(c) for c in r) for r in rows]


@pytest.fixture
def start(modules, private_tmp):
    """start(module, *args, stdin=None): `qz7-tool MODULE ARGS` as a child with pipes."""

    def run(module, *args, stdin=None):
        return subprocess.Popen([sys.executable, str(modules / "qz7-tool"), module, *map(str, args)],
                                env=dict(os.environ, TMPDIR=str(private_tmp)), stdin=stdin,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    return run


def finished(p):
    out, err = p.communicate(timeout=120)
    assert p.returncode == 0, err.decode()
    return out.decode()


def assert_whole(table_dir, want):
    """The table answers exactly the rows want, in order, and attests."""
    t = qz7_table.AppendableTable(str(table_dir))
    assert [tuple(r) for r in t.scan()[0]] == as_text(want)
    assert t.stats()["rows"] == len(want)
    r = qz7_attest.attest(str(table_dir))
    assert r["verdict"] is True, r["checks"]


def appends(manifest_path):
    """The number of append events a saved manifest holds (0 before the first save)."""
    if not manifest_path.exists():
        return 0
    return sum(ev["op"] == "append" for ev in json.loads(manifest_path.read_text())["events"])


def wait_until(test, what, seconds=60):
    end = time.monotonic() + seconds
    while not test():
        assert time.monotonic() < end, f"never: {what}"
        time.sleep(0.005)


def test_two_command_line_appends_at_once_both_stay(start, tmp_path, batch):
    a, b = rows_of(0, 5), rows_of(100, 5)
    paths = batch(a), batch(b)
    for round in range(ROUNDS):
        table = tmp_path / f"t{round}"
        writers = [start("qz7_table", table, "append", path) for path in paths]
        records = [ast.literal_eval(finished(w).splitlines()[0]) for w in writers]
        assert sorted(r["id"] for r in records) == [0, 1]
        first = a if records[0]["id"] == 0 else b
        assert_whole(table, first + (b if first is a else a))


def test_a_compaction_beside_an_append_keeps_both(start, tmp_path, batch, new_table):
    for round in range(ROUNDS):
        t = new_table(f"t{round}")
        t.append_csv(batch(rows_of(0, 4)))
        t.append_csv(batch(rows_of(100, 4)))
        w = start("qz7_table", t.dir, "append", batch(rows_of(200, 4)))
        # The append is at work (its segment's scratch file is there) when the
        # compaction starts.
        wait_until(lambda: w.poll() is not None or any(
            n.startswith(".qz7tmp.") and n.endswith(".qz7") for n in os.listdir(t.dir)), "the append at work")
        t.compact()
        finished(w)
        assert_whole(t.dir, rows_of(0, 4) + rows_of(100, 4) + rows_of(200, 4))


def test_compactions_beside_a_running_live_ingestion_keep_every_line(start, tmp_path):
    lines = rows_of(0, 60, 2)
    chunks = [lines[i:i + 15] for i in range(0, len(lines), 15)]
    for round in range(ROUNDS):
        table = tmp_path / f"t{round}"
        live = start("qz7_live", table, "--batch-lines", 15, stdin=subprocess.PIPE)
        for k, chunk in enumerate(chunks):
            live.stdin.write("".join(f"{x},{y}\n" for x, y in chunk).encode())
            live.stdin.flush()
            if k:
                # While the live ingestion seals the chunk (or is about to).
                qz7_table.AppendableTable(str(table)).compact()
            wait_until(lambda: appends(table / "_manifest.json") > k, f"chunk {k} sealed")
        out = finished(live)  # the input ends
        assert out.endswith("chain verified: True\n") and f"stream ended: {len(lines)} rows" in out
        assert_whole(table, lines)
