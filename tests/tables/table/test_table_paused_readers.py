"""A reader stopped while it holds its pin (Ctrl-Z, SIGSTOP) holds no writer off: a
compaction and an append in other processes finish at once, the segments the
compaction replaced stay recorded as pending deletion while the reader lives, and the
first write after it ended deletes them."""
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import qz7_attest
import qz7_table
from table_helpers import rows_of

# Readers that stop themselves while they hold their pin: argv = the table folder.
PAUSED = {
    # A scan, stopped after it pinned the table and read its manifest.
    "scan": """
class Paused(qz7_table.AppendableTable):
    def segment_paths(self):
        os.kill(os.getpid(), signal.SIGSTOP)
        return super().segment_paths()
Paused(sys.argv[1]).scan()
""",
    # A deep attestation, stopped after it opened the table, before its history layer.
    "attestation": """
import qz7_attest
class Paused(qz7_table.AppendableTable):
    def verify_chain(self):
        os.kill(os.getpid(), signal.SIGSTOP)
        return super().verify_chain()
qz7_table.AppendableTable = Paused
qz7_attest.attest(sys.argv[1], deep=True)
""",
}

# A writer that ends within this many seconds was not held off (a held-off one waits
# for as long as the reader is stopped).
PROMPT = 20


def as_text(rows):
    return [tuple(str(c) for c in r) for r in rows]


def segment_files(table):
    return sorted(p.name for p in Path(table).glob("seg_*.qz7"))


def stopped(p, seconds=60):
    """Waits until the child p has stopped itself."""
    end = time.monotonic() + seconds
    while Path(f"/proc/{p.pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "T":
        assert p.poll() is None and time.monotonic() < end, "the reader never stopped"
        time.sleep(0.02)


@pytest.fixture
def run(modules, private_tmp):
    """run(code, *args) or run(None, module, *args): a child process to its end, within
    PROMPT seconds; its completed process."""
    env = dict(os.environ, TMPDIR=str(private_tmp))

    def go(code, *args):
        if code is None:
            argv = [sys.executable, str(modules / "qz7-tool"), *map(str, args)]
        else:
            argv = [sys.executable, "-c", "import os, signal, sys, qz7_table\n" + code, *map(str, args)]
        began = time.monotonic()
        r = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=PROMPT)
        assert r.returncode == 0, r.stderr
        assert time.monotonic() - began < PROMPT
        return r

    return go


@pytest.mark.parametrize("reader", sorted(PAUSED))
def test_a_stopped_reader_holds_no_writer_off(reader, run, modules, tmp_path, batch):
    table = tmp_path / "t"
    t = qz7_table.AppendableTable(str(table))
    for start in (0, 100, 200):
        t.append_csv(batch(rows_of(start, 10)))
    p = subprocess.Popen([sys.executable, "-c", "import os, signal, sys, qz7_table\n" + PAUSED[reader], str(table)],
                         env=dict(os.environ, TMPDIR=str(tmp_path)), stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    try:
        stopped(p)
        run("qz7_table.AppendableTable(sys.argv[1]).compact()", table)
        run(None, "qz7_table", table, "append", batch(rows_of(300, 5)))
        # The replaced files stay for the stopped reader, recorded as pending deletion,
        # and the table attests meanwhile.
        m = json.loads((table / "_manifest.json").read_text())
        replaced = ["seg_000000.qz7", "seg_000001.qz7", "seg_000002.qz7"]
        assert [e["file"] for e in m["pending_deletion"]] == replaced
        assert segment_files(table) == replaced + ["seg_000003.qz7", "seg_000004.qz7"]
        assert qz7_attest.attest(str(table), deep=True)["verdict"] is True
    finally:
        p.kill()
        p.wait()
    run(None, "qz7_table", table, "append", batch(rows_of(400, 5)))
    again = qz7_table.AppendableTable(str(table))
    assert segment_files(table) == ["seg_000003.qz7", "seg_000004.qz7", "seg_000005.qz7"]
    assert "pending_deletion" not in again.manifest
    want = rows_of(0, 10) + rows_of(100, 10) + rows_of(200, 10) + rows_of(300, 5) + rows_of(400, 5)
    assert [tuple(r) for r in again.scan()[0]] == as_text(want)
    assert qz7_attest.attest(str(table), deep=True)["verdict"] is True
