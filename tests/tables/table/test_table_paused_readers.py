"""A reader stopped while it holds its pin (Ctrl-Z, SIGSTOP) holds no writer off: a
compaction and an append in other processes finish at once, the segments the
compaction replaced stay recorded as pending deletion while the reader lives, and the
first write (or read) after it ended deletes them. An attestation is such a reader, and
takes no writer's turn either."""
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

# A held-off writer waits for as long as the reader is stopped, which is until the test
# ends it: a writer that ends at all, within this bound on a hang, was not held off.
HANG = 300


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
    """run(code, *args) or run(None, module, *args): a child process to its end (within
    HANG seconds); its completed process."""
    env = dict(os.environ, TMPDIR=str(private_tmp))

    def go(code, *args):
        if code is None:
            argv = [sys.executable, str(modules / "qz7-tool"), *map(str, args)]
        else:
            argv = [sys.executable, "-c", "import os, signal, sys, qz7_table\n" + code, *map(str, args)]
        r = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=HANG)
        assert r.returncode == 0, r.stderr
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


def test_a_reader_deletes_the_segments_a_compaction_left_for_it(three, batch, run):
    """A compaction (in another process) during a scan leaves the replaced segments to
    that scan, which reads them whole and deletes them as it ends, with no writer to
    come; the next writer takes their record of pending deletion out of the manifest."""
    class Scanning(qz7_table.AppendableTable):
        def segment_paths(self):
            paths = super().segment_paths()
            run("qz7_table.AppendableTable(sys.argv[1]).compact()", self.dir)
            return paths

    rows, stats = Scanning(three.dir).scan()
    assert [tuple(r) for r in rows] == as_text(rows_of(0, 10) + rows_of(100, 10) + rows_of(200, 10))
    assert segment_files(three.dir) == ["seg_000003.qz7"]
    m = json.loads(Path(three.mpath).read_text())
    assert [e["file"] for e in m["pending_deletion"]] == ["seg_000000.qz7", "seg_000001.qz7", "seg_000002.qz7"]
    assert qz7_attest.attest(three.dir, deep=True)["verdict"] is True
    t = qz7_table.AppendableTable(three.dir)
    t.append_csv(batch(rows_of(300, 1)))
    assert "pending_deletion" not in json.loads(Path(three.mpath).read_text())


# A writer that stops itself in its turn, after its segment took its name and before
# the manifest that records it is saved: argv = the table folder, the batch.
STOPPED_WRITER = """
class Stopped(qz7_table.AppendableTable):
    def _chain(self, op, detail):
        os.kill(os.getpid(), signal.SIGSTOP)
        super()._chain(op, detail)
Stopped(sys.argv[1]).append_csv(sys.argv[2])
"""


def test_an_attestation_beside_a_stopped_writer_neither_waits_nor_fails(three, batch, run, tmp_path):
    """The attestation takes no writer's turn: beside a writer stopped in its turn it
    finishes, and the segment that writer has not recorded yet is not a finding."""
    p = subprocess.Popen([sys.executable, "-c", "import os, signal, sys, qz7_table\n" + STOPPED_WRITER, three.dir,
                          batch(rows_of(300, 5))], env=dict(os.environ, TMPDIR=str(tmp_path)))
    try:
        stopped(p)
        assert segment_files(three.dir)[-1] == "seg_000003.qz7"
        r = run("import qz7_attest\nr = qz7_attest.attest(sys.argv[1], deep=True)\nprint(r['verdict'], r['checks'][0])",
                three.dir)
        # (The deep layer's decodes print their own lines first.)
        assert r.stdout.splitlines()[-1] == "True ('contents', True, '3 segment(s) re-hashed against the manifest')"
    finally:
        p.kill()
        p.wait()
    # The killed writer's segment is the next writer's to clear.
    three.append_csv(batch(rows_of(400, 1)))
    assert segment_files(three.dir) == [r["file"] for r in three.manifest["segments"]]
    assert qz7_attest.attest(three.dir, deep=True)["verdict"] is True


# A scan that stops itself after it pinned the table and read its manifest, then
# prints the rows it answers: argv = the table folder.
PAUSED_AND_PRINTING = """
class Paused(qz7_table.AppendableTable):
    def segment_paths(self):
        os.kill(os.getpid(), signal.SIGSTOP)
        return super().segment_paths()
for row in Paused(sys.argv[1]).scan()[0]:
    print(",".join(row))
"""


@pytest.mark.parametrize("compactions", [
    ["compact(2)", "compact()"],                # partial, then full (the second replaces seg_000002)
    ["compact(2)", "compact(2)", "compact()"],  # three: the reader's parity comes back
])
def test_a_reader_keeps_what_it_pinned_whatever_compactions_follow(run, tmp_path, batch, compactions):
    table = tmp_path / "t"
    t = qz7_table.AppendableTable(str(table))
    for start in (0, 100, 200, 300):
        t.append_csv(batch(rows_of(start, 10)))
    p = subprocess.Popen([sys.executable, "-c", "import os, signal, sys, qz7_table\n" + PAUSED_AND_PRINTING,
                          str(table)], env=dict(os.environ, TMPDIR=str(tmp_path)), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    try:
        stopped(p)
        for c in compactions:
            run(f"qz7_table.AppendableTable(sys.argv[1]).{c}", table)
        # Every segment the reader's manifest named is still there.
        assert {f"seg_{i:06d}.qz7" for i in range(4)} <= set(segment_files(table))
        p.send_signal(signal.SIGCONT)
        out, err = p.communicate(timeout=60)
    finally:
        p.kill()
        p.wait()
    assert p.returncode == 0, err
    want = rows_of(0, 10) + rows_of(100, 10) + rows_of(200, 10) + rows_of(300, 10)
    assert [tuple(line.split(",")) for line in out.splitlines()] == as_text(want)
    # Once it is done, the next writer deletes what no reader needs any more.
    run(None, "qz7_table", table, "append", batch(rows_of(400, 1)))
    again = qz7_table.AppendableTable(str(table))
    assert segment_files(table) == sorted(r["file"] for r in again.manifest["segments"])
    assert "pending_deletion" not in again.manifest
