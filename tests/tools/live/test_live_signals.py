"""Whatever signal stops a live ingestion, every line it has read is stored exactly
once: SIGINT, SIGTERM and SIGHUP end the reading and seal what it holds; after SIGKILL
the table's next writer stores the lines that were not sealed yet."""
import array
import fcntl
import json
import os
import signal
import subprocess
import sys
import termios
import time

import pytest

from live_helpers import stored

# The qz7 command line that the table starts for each seal; while the file SLOW_FLAG
# exists it first says so (STARTED) and waits, so a test can stop the run mid-seal.
SLOW_WHEN_FLAGGED = """\
import os, sys, time
if os.path.exists(os.environ["SLOW_FLAG"]):
    open(os.environ["STARTED"], "a").close()
    time.sleep(2.0)
os.execv(sys.executable, [sys.executable, os.environ["LIVE_QZ7"], *sys.argv[1:]])
"""

# The command line of the live ingestion, with the table's child started as above.
LIVE = """\
import sys, qz7_table, qz7_live
qz7_table.HERE = sys.argv[1]
qz7_live.main(sys.argv[2:])
"""

LINES = [b"%d,x\n" % i for i in range(14)]
BATCH_LINES = 4


def fifo(tmp_path):
    """A named pipe: (the end the run reads, the end the test writes)."""
    path = tmp_path / "in.fifo"
    os.mkfifo(path)
    r = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    w = os.open(path, os.O_WRONLY)
    os.set_blocking(r, True)
    return r, w


def wait_until(done, what, seconds=60):
    end = time.monotonic() + seconds
    while not done():
        assert time.monotonic() < end, what
        time.sleep(0.01)


def unread(w):
    n = array.array("i", [0])
    fcntl.ioctl(w, termios.FIONREAD, n)
    return n[0]


def segments(table):
    path = table / "_manifest.json"
    return len(json.loads(path.read_text())["segments"]) if path.exists() else 0


@pytest.mark.parametrize("moment", ["reading", "sealing"])
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGKILL],
                         ids=lambda s: s.name)
def test_every_line_read_is_stored_once_whatever_signal_stops_the_run(modules, tmp_path, child_env, sig, moment):
    slow = tmp_path / "slow"
    slow.mkdir()
    (slow / "qz7").write_text(SLOW_WHEN_FLAGGED)
    flag, started = tmp_path / "slow-now", tmp_path / "started"
    child_env.update(SLOW_FLAG=str(flag), STARTED=str(started), LIVE_QZ7=str(modules / "qz7"))
    table = tmp_path / "t"
    r, w = fifo(tmp_path)
    prelude = f"import sys; sys.path.insert(0, {str(modules)!r})\n"
    p = subprocess.Popen([sys.executable, "-c", prelude + LIVE, str(slow), "t", "--batch-lines", str(BATCH_LINES)],
                         cwd=tmp_path, env=child_env, stdin=r, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    os.close(r)
    try:
        # Lines one at a time, slowly: two batches sealed, one line gathered.
        for line in LINES[:9]:
            os.write(w, line)
            time.sleep(0.02)
        wait_until(lambda: segments(table) == 2, "the first two batches were never sealed")
        if moment == "sealing":
            flag.touch()
        # Five lines in one write: the third batch is complete after three of them, the
        # other two begin the fourth, read in the same chunk.
        os.write(w, b"".join(LINES[9:]))
        wait_until(lambda: unread(w) == 0, "the run never read its input")
        if moment == "sealing":
            wait_until(started.exists, "the third seal never started")
            time.sleep(0.3)
        else:
            wait_until(lambda: segments(table) == 3, "the third batch was never sealed")
            time.sleep(0.3)
        p.send_signal(sig)
        status = p.wait(60)
        out, err = p.communicate()
    finally:
        p.kill()
        os.close(w)
    if sig == signal.SIGKILL:
        assert status == -signal.SIGKILL
        flag.unlink(missing_ok=True)
        nxt = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_live", "t"], input=b"z,9\n",
                             cwd=tmp_path, env=child_env, capture_output=True, timeout=120)
        assert nxt.returncode == 0, nxt.stderr
        expected = LINES + [b"z,9\n"]
    else:
        assert (status, err) == (0, b"")
        assert out.endswith(b"\nstream ended: 14 rows in %d segment(s); chain verified: True\n" % segments(table))
        expected = LINES
    rows, data = stored(table)
    assert sorted(data.splitlines(keepends=True)) == sorted(expected)
    assert sum(rows) == len(expected)
    assert not [n for n in os.listdir(table) if n.startswith(".qz7batch.")]
