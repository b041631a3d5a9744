"""Lines a live ingestion read are never stranded: a run killed during a seal leaves
its batch in the table folder, where the table's next writer stores it exactly once;
a failed run says how many lines it did not store and where they are kept."""
import json
import re
import resource
import signal
import subprocess
import sys
import time

import pytest

import qz7_attest
import qz7_table
from live_helpers import stored
from preload_shims import KILL_AFTER_SYNC, preloaded
from privileges import require

# The live ingestion with a table whose writer is killed (SIGKILL, its own process
# only) at one point of its first seal.
KILLED_IN_A_SEAL = """\
import os, signal, sys, qz7_table, qz7_live
point = sys.argv[2]
def stop(here):
    if here == point:
        os.kill(os.getpid(), signal.SIGKILL)
class Table(qz7_table.AppendableTable):
    def _next_id(self):
        stop("before the segment is made")
        return super()._next_id()
    def _chain(self, op, detail):
        stop("before the save")
        super()._chain(op, detail)
    def _save(self):
        super()._save()
        stop("after the save")
qz7_table.AppendableTable = Table
qz7_live.run(sys.argv[1], 3)
"""

LINES = b"a,1\nb,2\nc,3\n"

# The table's next writer: (command line, standard input).
NEXT_WRITERS = {"append": (["qz7_table", "t", "append", "more.csv"], b""), "live": (["qz7_live", "t"], b"x,9\n")}


def table_names(table):
    return sorted(p.name for p in table.iterdir())


@pytest.mark.parametrize("point, said", [
    ("before the segment is made", "qz7_table: sealed 3 line(s) a stopped writer left in "),
    ("before the save", "qz7_table: sealed 3 line(s) a stopped writer left in "),
    ("after the save", "line(s) were already stored in seg_000000.qz7"),
], ids=["before-the-segment", "before-the-save", "after-the-save"])
@pytest.mark.parametrize("next_writer", NEXT_WRITERS)
def test_a_killed_run_strands_no_line(script, modules, child_env, tmp_path, point, said, next_writer):
    p = script(KILLED_IN_A_SEAL, "t", point)
    p.communicate(LINES, timeout=60)
    assert p.returncode == -signal.SIGKILL

    (tmp_path / "more.csv").write_bytes(b"x,9\n")
    args, data = NEXT_WRITERS[next_writer]
    r = subprocess.run([sys.executable, str(modules / "qz7-tool"), *args], input=data, cwd=tmp_path, env=child_env,
                       capture_output=True)
    assert r.returncode == 0, r.stderr
    assert said in r.stderr.decode()
    table = tmp_path / "t"
    t = qz7_table.AppendableTable(str(table))
    assert [tuple(row) for row in t.scan()[0]] == [("a", "1"), ("b", "2"), ("c", "3"), ("x", "9")]
    assert t.stats()["rows"] == 4
    assert table_names(table) == ["_manifest.json", *sorted(s["file"] for s in t.manifest["segments"])]
    assert qz7_attest.attest(str(table))["verdict"] is True


def refused_by_the_table(tmp_path):
    """A manifest that lists one file in two records: the table refuses every append."""
    record = {"id": 0, "file": "seg_000000.qz7", "rows": 1, "bytes": 1, "sha256": "0" * 64, "added": "x"}
    (tmp_path / "t").mkdir()
    (tmp_path / "t" / "_manifest.json").write_text(
        json.dumps({"created": "x", "segments": [record, dict(record, id=1)], "events": []}))
    return {}


def files_limited_to_4_kib(tmp_path):
    """No file of the run may grow beyond 4 KiB (a full disk, for the batch's writes)."""

    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

    return {"preexec_fn": limit}


@pytest.mark.parametrize("setup, data, said", [
    # The batch of two lines, and the third line, read with it: kept in the table folder.
    pytest.param(refused_by_the_table, LINES, r"qz7_live: 3 line\(s\) not stored; kept in "
                 r"(t/\.qz7batch\.\d+\.\w+\.batch) for the table's next writer", id="refused"),
    pytest.param(files_limited_to_4_kib, b"".join(b"%d,%s\n" % (i, b"x" * 3000) for i in range(3)),
                 r"qz7_live: 3 line\(s\) not stored and not kept \(File too large: "
                 r"(t/\.qz7batch\.\d+\.\w+\.batch)\)", id="disk-full"),
])
def test_a_failed_run_says_what_it_did_not_store(modules, tmp_path, child_env, setup, data, said):
    popen = setup(tmp_path)
    p = subprocess.Popen([sys.executable, str(modules / "qz7-tool"), "qz7_live", "t", "--batch-lines", "2"],
                         cwd=tmp_path, env=child_env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, **popen)
    out, err = p.communicate(data, timeout=60)
    assert p.returncode == 1 and out == b""
    first, error = err.decode().splitlines()
    found = re.fullmatch(said, first)
    assert found, first
    assert error.startswith("error: ")
    kept = tmp_path / found[1]
    if "not kept" in first:
        assert not kept.exists() and not (tmp_path / "t" / "_manifest.json").exists()
        return
    assert kept.read_bytes() == data
    # Once the table takes appends again, its next writer stores them first, once.
    (tmp_path / "t" / "_manifest.json").write_text(json.dumps({"created": "x", "segments": [], "events": []}))
    (tmp_path / "more.csv").write_bytes(b"x,9\n")
    t = qz7_table.AppendableTable(str(tmp_path / "t"))
    t.append_csv(str(tmp_path / "more.csv"))
    assert not kept.exists() and stored(tmp_path / "t") == ([3, 1], data + b"x,9\n")


# A writer's batch is its own by the lock it holds on it while it lives, whatever
# process id its name shows: the runs below are plain, or in a PID namespace of their
# own (where the writer is process 1, as a container's entrypoint is).
NAMESPACES = {"plain": [], "own-pid-namespace": ["unshare", "--pid", "--fork"]}

# The live ingestion of one line, whose table stops dead (no clean-up) before it makes
# the segment: its batch stays in the table folder.
DIES_BEFORE_THE_SEGMENT = """\
import os, sys, qz7_table, qz7_live
class Table(qz7_table.AppendableTable):
    def _next_id(self):
        os._exit(9)
qz7_table.AppendableTable = Table
qz7_live.run(sys.argv[1], 1)
"""

# The live ingestion of one line, whose table waits for the file argv[2] before it
# takes the batch.
WAITS_BEFORE_THE_APPEND = """\
import os, sys, time, qz7_table, qz7_live
class Table(qz7_table.AppendableTable):
    def append_csv(self, csv_path, header=False):
        while not os.path.exists(sys.argv[2]):
            time.sleep(0.005)
        return super().append_csv(csv_path, header)
qz7_table.AppendableTable = Table
qz7_live.run(sys.argv[1], 1)
"""


def in_namespace(namespace, modules, *args, cwd, env, data=b""):
    return subprocess.run([*NAMESPACES[namespace], sys.executable, str(modules / "qz7-tool"), *args], input=data,
                          cwd=cwd, env=env, capture_output=True)


def batches_in(table):
    return sorted(p.name for p in table.iterdir() if p.name.startswith(".qz7batch."))


@pytest.mark.parametrize("namespace", NAMESPACES)
def test_the_batch_of_a_writer_that_died_is_sealed_by_the_next(script, modules, child_env, tmp_path, namespace):
    if namespace != "plain":
        require("pid namespace")
    prelude = f"import sys; sys.path.insert(0, {str(modules)!r})\n"
    died = subprocess.run([*NAMESPACES[namespace], sys.executable, "-c", prelude + DIES_BEFORE_THE_SEGMENT, "t"],
                          input=b"a,1\n", cwd=tmp_path, env=child_env, capture_output=True)
    assert died.returncode == 9
    table = tmp_path / "t"
    assert len(batches_in(table)) == 1
    (tmp_path / "more.csv").write_bytes(b"x,9\n")
    r = in_namespace("plain", modules, "qz7_table", "t", "append", "more.csv", cwd=tmp_path, env=child_env)
    assert r.returncode == 0, r.stderr
    assert "qz7_table: sealed 1 line(s) a stopped writer left in " in r.stderr.decode()
    t = qz7_table.AppendableTable(str(table))
    assert [tuple(row) for row in t.scan()[0]] == [("a", "1"), ("x", "9")]
    assert batches_in(table) == []


@pytest.mark.parametrize("namespace", NAMESPACES)
def test_a_writer_never_takes_the_batch_of_a_running_one(script, modules, child_env, tmp_path, namespace):
    if namespace != "plain":
        require("pid namespace")
    release = tmp_path / "release"
    waiting = script(WAITS_BEFORE_THE_APPEND, "t", str(release))
    waiting.stdin.write(b"a,1\n")
    waiting.stdin.close()
    table = tmp_path / "t"
    end = time.monotonic() + 60
    while not (table.is_dir() and batches_in(table)):
        assert time.monotonic() < end and waiting.poll() is None, "the running writer wrote no batch"
        time.sleep(0.005)
    (tmp_path / "more.csv").write_bytes(b"x,9\n")
    r = in_namespace(namespace, modules, "qz7_table", "t", "append", "more.csv", cwd=tmp_path, env=child_env)
    assert r.returncode == 0 and r.stderr == b"", r.stderr
    release.touch()
    assert waiting.wait(timeout=60) == 0, waiting.stderr.read()
    t = qz7_table.AppendableTable(str(table))
    assert [tuple(row) for row in t.scan()[0]] == [("x", "9"), ("a", "1")]
    assert batches_in(table) == []


# 500 lines, read by a run in one batch that it does not seal before it is killed.
LINES_500 = b"".join(b"%d,row %d\n" % (i, i) for i in range(500))


@pytest.fixture(scope="module")
def killed_after_sync(tmp_path_factory):
    """The environment of a run that dies (SIGKILL) right after its first sync of a
    batch file: its lines are on disk under whatever name the batch has then."""
    return dict(preloaded(tmp_path_factory.mktemp("shim"), "kill_after_sync", KILL_AFTER_SYNC),
                QZ7_TEST_KILL_AFTER_SYNC=".batch")


def killed_run(modules, table, env, killed_after_sync, when):
    """A qz7_live run on table fed LINES_500, killed with its batch unsealed."""
    argv = [sys.executable, str(modules / "qz7-tool"), "qz7_live", str(table), "--batch-lines", "100000",
            "--batch-secs", "3600"]
    if when == "right after the batch's sync":
        r = subprocess.run(argv, input=LINES_500, env=dict(env, **killed_after_sync), capture_output=True, timeout=60)
        assert r.returncode == -signal.SIGKILL, r.stderr
        return
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    p.stdin.write(LINES_500)
    p.stdin.flush()
    end = time.monotonic() + 60
    while not any(b.stat().st_size == len(LINES_500) for b in table.glob(".qz7batch.*")):
        assert time.monotonic() < end and p.poll() is None, "the run wrote no batch"
        time.sleep(0.005)
    p.kill()
    p.wait(timeout=60)
    p.stdin.close()


@pytest.mark.parametrize("watcher", [[], ["--once", "--older-than", "0m"],
                                     ["--once", "--older-than", "0m", "--delete-original"]],
                         ids=["no watcher", "keep pass", "delete pass"])
@pytest.mark.parametrize("when", ["right after the batch's sync", "waiting for input"])
def test_the_next_writer_seals_every_line_a_killed_run_wrote(modules, tmp_path, child_env, killed_after_sync, when,
                                                             watcher):
    """The batch has its name before its first byte, so a run killed at any moment
    leaves its lines to the next writer (earlier versions named it only once it was
    written and synced, and the next writer removed it as scratch); a watcher's pass
    in between leaves the table's folder, batch and all, as it is."""
    root, table = tmp_path / "data", tmp_path / "data" / "t"
    killed_run(modules, table, child_env, killed_after_sync, when)
    if watcher:
        r = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_watch", str(root), *watcher],
                           env=child_env, capture_output=True, text=True, timeout=120)
        assert (r.returncode, r.stdout) == (0, "  appendable tables left as they are: t\n"), r.stderr
    r = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_live", str(table)], input=b"",
                       env=child_env, capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert "qz7_table: sealed 500 line(s) a stopped writer left in " in r.stderr.decode()
    assert stored(table) == ([500], LINES_500)
    assert table_names(table) == ["_manifest.json", "seg_000000.qz7"]
