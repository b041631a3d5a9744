"""No line torn: a line whose line feed had not arrived when a run stopped is never a
row of its own; the next live writer joins the rest of the line to it. At the true end
of the input the last line is stored as the input has it."""
import signal
import subprocess
import sys
import time

import pytest

import qz7_table


def batch_bytes(table):
    """The bytes of the table folder's pending batches, by name."""
    return {p.name: p.read_bytes() for p in table.glob(".qz7batch.*")} if table.is_dir() else {}


def rows(table):
    return [tuple(r) for r in qz7_table.AppendableTable(str(table)).scan()[0]]


@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGINT, signal.SIGKILL], ids=["TERM", "INT", "KILL"])
@pytest.mark.parametrize("between", [None, "append"])
def test_a_line_cut_by_a_stop_is_joined_with_its_rest(live_process, live, tmp_path, modules, child_env, stop,
                                                      between):
    table = tmp_path / "t"
    p = live_process("t")
    try:
        p.stdin.write(b"1,complete\n2,half")
        p.stdin.flush()
        end = time.monotonic() + 60
        while b"".join(batch_bytes(table).values()) != b"1,complete\n2,half":
            assert time.monotonic() < end and p.poll() is None, "the bytes never reached a batch"
            time.sleep(0.01)
        p.send_signal(stop)
        code = p.wait(60)
        err = p.stderr.read().decode()
    finally:
        p.kill()
        p.wait()
    if stop != signal.SIGKILL:
        assert code == 0, err
        assert "qz7_live: stopped in the middle of a line; its start is kept in " in err
        # The complete line is stored; the cut one waits, alone, for its rest.
        assert rows(table) == [("1", "complete")]
        assert list(batch_bytes(table).values()) == [b"2,half"]
    if between == "append":
        # A writer of another kind stores the complete lines and leaves the cut one.
        (tmp_path / "more.csv").write_bytes(b"9,other\n")
        r = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_table", "t", "append", "more.csv"],
                           cwd=tmp_path, env=child_env, capture_output=True, timeout=120)
        assert r.returncode == 0, r.stderr
        assert list(batch_bytes(table).values()) == [b"2,half"]
    r = live(b"rest\n3,next\n", "t")
    assert r.returncode == 0, r.stderr
    other = [("9", "other")] if between == "append" else []
    assert sorted(rows(table)) == sorted([("1", "complete"), *other, ("2", "halfrest"), ("3", "next")])
    assert batch_bytes(table) == {}


def test_the_last_line_at_the_end_of_the_input_is_stored_as_it_is(live, tmp_path):
    r = live(b"1,complete\n2,last", "t")
    assert r.returncode == 0, r.stderr
    assert rows(tmp_path / "t") == [("1", "complete"), ("2", "last")]
    assert batch_bytes(tmp_path / "t") == {}
