"""Ctrl-C, usage errors and run() called as a library."""
import os
import signal
import subprocess
import sys
import time

import pytest

from live_helpers import progress, stored, summary

# Starts the qz7 command line after a pause on its first start (a marker file tells),
# so a test can interrupt a seal while its child runs.
SLOW_QZ7 = """\
import os, sys, time
marker = os.environ["LIVE_MARKER"]
first = not os.path.exists(marker)
open(marker, "a").close()
if first:
    time.sleep(2.0)
os.execv(sys.executable, [sys.executable, os.environ["LIVE_QZ7"], *sys.argv[1:]])
"""

RUN_WITH_SLOW_CHILD = """\
import sys, qz7_table, qz7_live
qz7_table.HERE = sys.argv[2]
qz7_live.run(sys.argv[1], int(sys.argv[3]))
"""


def wait_for(path, seconds=30):
    end = time.monotonic() + seconds
    while not path.exists():
        assert time.monotonic() < end, f"{path} never appeared"
        time.sleep(0.02)


def test_ctrl_c_while_reading_seals_what_arrived(live_process, tmp_path):
    p = live_process("t")
    try:
        # The unfinished line is no row: it waits for its rest (test_live_torn_lines).
        p.stdin.write(b"a,1\nb,2\npart")
        p.stdin.flush()
        time.sleep(0.5)
        p.send_signal(signal.SIGINT)
        assert p.wait(60) == 0, p.stderr.read()
        found, rest = progress(p.stdout.read())
    finally:
        p.kill()
    assert [f[:2] for f in found] == [(0, 2)] and rest == summary(2, 1)
    assert stored(tmp_path / "t") == ([2], b"a,1\nb,2\n")


@pytest.mark.parametrize("whole_group, input_ends, batch_lines, rows", [
    # Only the ingestion is interrupted while its first seal runs: that seal completes,
    # the rest of the input already read is sealed after it.
    (False, False, 2, [2, 1]),
    # A terminal's Ctrl-C: the child runs in a process group of its own and is not
    # stopped by it; the same.
    (True, False, 2, [2, 1]),
    # A terminal's Ctrl-C once the input has ended, while the final seal runs.
    (True, True, 50000, [3]),
])
def test_ctrl_c_during_a_seal_stores_every_line_once(script, modules, tmp_path, child_env, whole_group, input_ends,
                                                     batch_lines, rows):
    slow = tmp_path / "slow"
    slow.mkdir()
    (slow / "qz7").write_text(SLOW_QZ7)
    child_env.update(LIVE_MARKER=str(tmp_path / "started"), LIVE_QZ7=str(modules / "qz7"))
    p = script(RUN_WITH_SLOW_CHILD, "t", str(slow), str(batch_lines), start_new_session=True)
    try:
        p.stdin.write(b"a,1\nb,2\nc,3\n")
        p.stdin.close() if input_ends else p.stdin.flush()
        wait_for(tmp_path / "started")
        time.sleep(0.3)
        if whole_group:
            os.killpg(p.pid, signal.SIGINT)
        else:
            p.send_signal(signal.SIGINT)
        assert p.wait(60) == 0, p.stderr.read()
        found, rest = progress(p.stdout.read())
    finally:
        p.kill()
    assert [f[1] for f in found] == [sum(rows[:i + 1]) for i in range(len(rows))]
    assert rest == summary(3, len(rows))
    assert stored(tmp_path / "t") == (rows, b"a,1\nb,2\nc,3\n")


def test_ctrl_c_while_the_summary_is_made_still_ends_well(script, tmp_path):
    code = """\
import os, signal, sys, qz7_table, qz7_live
class Table(qz7_table.AppendableTable):
    def verify_chain(self):
        os.kill(os.getpid(), signal.SIGINT)
        sum(range(100000))  # handlers of pending signals run here
        return super().verify_chain()
qz7_table.AppendableTable = Table
qz7_live.run(sys.argv[1])
"""
    p = script(code, "t")
    try:
        p.stdin.write(b"a,1\nb,2\nc,3\n")
        p.stdin.close()
        assert p.wait(60) == 0, p.stderr.read()
        found, rest = progress(p.stdout.read())
    finally:
        p.kill()
    assert [f[:2] for f in found] == [(0, 3)] and rest == summary(3, 1)
    assert stored(tmp_path / "t") == ([3], b"a,1\nb,2\nc,3\n")


def test_ctrl_c_after_the_table_stored_a_batch_does_not_store_it_again(script, tmp_path):
    code = """\
import os, signal, sys, qz7_table, qz7_live
class Table(qz7_table.AppendableTable):
    def append_csv(self, csv_path, header=False):
        record = super().append_csv(csv_path, header)
        if record["id"] == 0:
            os.kill(os.getpid(), signal.SIGINT)
            sum(range(100000))  # handlers of pending signals run here, inside the seal
        return record
qz7_table.AppendableTable = Table
qz7_live.run(sys.argv[1], 2)
"""
    p = script(code, "t")
    try:
        p.stdin.write(b"a,1\nb,2\nc,3\n")
        p.stdin.flush()
        assert p.wait(60) == 0, p.stderr.read()  # the interrupt, not the end of the input, ended it
        found, rest = progress(p.stdout.read())
    finally:
        p.kill()
    assert [f[1] for f in found] == [2, 3] and rest == summary(3, 2)
    assert stored(tmp_path / "t") == ([2, 1], b"a,1\nb,2\nc,3\n")


@pytest.mark.parametrize("args, status, out", [
    ([], 2, b""),
    (["t", "--batch-lines", "x"], 2, b""),
    (["t", "--batch-secs", "soon"], 2, b""),
    (["t", "--row-group", "1.5"], 2, b""),
    (["--help"], 0, b"usage: qz7_live [-h] [--batch-lines BATCH_LINES] [--batch-secs BATCH_SECS]"),
])
def test_usage(live, tmp_path, args, status, out):
    r = live(b"a\n", *args)
    assert r.returncode == status and r.stdout.startswith(out)
    if status == 2:
        assert r.stderr.startswith(b"usage: qz7_live ") and b"error:" in r.stderr
    assert not (tmp_path / "t").exists()


def test_run_as_a_library_quiet_with_a_replaced_table_class(script, tmp_path):
    code = """\
import sys, qz7_table, qz7_live
class Table(qz7_table.AppendableTable):
    def verify_chain(self):
        raise AssertionError("verify_chain is for the summary only")
qz7_table.AppendableTable = Table
t = qz7_live.run(sys.argv[1], batch_lines=2, quiet=True)
sys.stderr.write(type(t).__name__ + " " + str(len(t.manifest["segments"])))
"""
    p = script(code, "t")
    out, err = p.communicate(b"a,1\nb,2\nc,3\n", timeout=60)
    assert (p.returncode, out, err) == (0, b"", b"Table 2")
    assert stored(tmp_path / "t") == ([2, 1], b"a,1\nb,2\nc,3\n")


@pytest.mark.parametrize("setup, error", [
    ("sys.modules['qz7_table'] = None", "ModuleNotFoundError"),
    ("open(sys.argv[1], 'w').close()", "FileExistsError"),
])
def test_a_table_that_cannot_open_fails_before_any_input_is_read(script, setup, error):
    code = f"""\
import sys, qz7_live
{setup}
try:
    qz7_live.run(sys.argv[1])
except Exception as e:
    print(type(e).__name__, len(sys.stdin.buffer.read()))
"""
    p = script(code, "t")
    out, err = p.communicate(b"a,1\nb,2\n", timeout=60)
    assert (out.decode(), err) == (f"{error} 8\n", b"")


# SIGINT from 0 to 50 ms after the input closes, denser where the run turns from reading
# to its final seal.
SWEEP_MS = [0, 0, 0.5, 1, 1.5, 2, 3, 4, 5, 7, 10, 15, 20, 30, 40, 50]


def test_ctrl_c_right_after_the_input_ends_stores_every_line(live_process, tmp_path):
    data = b"".join(b"%d,x\n" % i for i in range(1000))
    # A busy machine: two processes that only spin, for the length of the sweep.
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(2)]
    try:
        for i, ms in enumerate(SWEEP_MS):
            p = live_process(f"t{i}")
            try:
                # The run has opened its table (it made the folder) and reads.
                end = time.monotonic() + 60
                while not (tmp_path / f"t{i}").is_dir():
                    assert time.monotonic() < end, "the run never opened its table"
                    time.sleep(0.002)
                time.sleep(0.05)
                p.stdin.write(data)
                p.stdin.close()
                time.sleep(ms / 1000)
                p.send_signal(signal.SIGINT)
                status, err = p.wait(60), p.stderr.read()
            finally:
                p.kill()
            assert (ms, status, err) == (ms, 0, b"")
            assert stored(tmp_path / f"t{i}") == ([1000], data)
    finally:
        for s in spinners:
            s.kill()
            s.wait()
