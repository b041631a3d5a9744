"""The two writers (append, compaction) never put bytes under a name a record holds:
not after a writer was killed while its child ran, not when a record's file is not
seg_<its id>, not over a stray file; a manifest that lists a file or an id twice is
refused before anything is written; a killed writer's scratch files are removed by the
next one."""
import fcntl
import json
import os
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

import qz7_table
from table_helpers import rows_of, sha256_file, wait_for, wait_gone

# Stands in for the qz7 start script: says it started (with its process id), waits to
# be released, then runs the real command line with its arguments.
HELD_QZ7 = """\
import os, sys, time
started = os.environ["QZ7_TEST_STARTED"]
open(started + ".part", "w").write(str(os.getpid()))
os.rename(started + ".part", started)  # seen whole or not at all
while not os.path.exists(os.environ["QZ7_TEST_RELEASE"]):
    time.sleep(0.02)
os.execv(sys.executable, [sys.executable, os.environ["QZ7_TEST_QZ7"], *sys.argv[1:]])
"""

# A writer whose segment child is the held script: argv = table, folder of the script,
# batch (append) or nothing (live ingestion, lines on standard input).
WRITERS = {
    "append": "qz7_table.HERE = sys.argv[2]\nqz7_table.main([sys.argv[1], 'append', sys.argv[3]])\n",
    "live": "import qz7_live\nqz7_table.HERE = sys.argv[2]\nqz7_live.run(sys.argv[1], 2)\n",
}


def as_text(rows):
    return [tuple(str(c) for c in r) for r in rows]


def table_files(table):
    return sorted(os.listdir(table))


@pytest.fixture
def env(modules, tmp_path, private_tmp):
    return dict(os.environ, TMPDIR=str(private_tmp), QZ7_TEST_STARTED=str(tmp_path / "started"),
                QZ7_TEST_RELEASE=str(tmp_path / "release"), QZ7_TEST_QZ7=str(modules / "qz7"))


def python(modules, code, *args, env, **popen):
    prelude = f"import sys; sys.path.insert(0, {str(modules)!r}); import qz7_table\n"
    return subprocess.Popen([sys.executable, "-c", prelude + code, *map(str, args)], env=env, **popen)


@pytest.mark.parametrize("writer", ["append", "live"])
def test_a_killed_writer_never_replaces_a_later_segment(writer, modules, tmp_path, batch, env, private_tmp):
    held = tmp_path / "held"
    held.mkdir()
    (held / "qz7").write_text(HELD_QZ7)
    table = tmp_path / "t"
    w = python(modules, WRITERS[writer], table, held, batch(rows_of(900, 4)), env=env, stdin=subprocess.PIPE,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if writer == "live":
            w.stdin.write(b"900,1\n901,2\n")  # a batch sealed at once; the input stays open
            w.stdin.flush()
        wait_for(tmp_path / "started")
        child = int((tmp_path / "started").read_text())
        os.kill(w.pid, signal.SIGKILL)  # the writer alone, not its group
        w.wait()
    finally:
        w.kill()

    # The next writer seals its batch and is told so.
    sealed = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_table", str(table), "append",
                             batch(rows_of(0, 7))], env=env, capture_output=True, text=True)
    assert sealed.returncode == 0, sealed.stderr
    (tmp_path / "release").touch()  # a child that outlived its writer would go on now
    wait_gone(child)

    t = qz7_table.AppendableTable(str(table))
    assert t.verify_immutable()
    # The killed live writer's batch waited in the table folder: the next writer sealed
    # it first, once, and said so.
    stranded = [("900", "1"), ("901", "2")] if writer == "live" else []
    assert [tuple(r) for r in t.scan()[0]] == stranded + as_text(rows_of(0, 7))
    assert ("a stopped writer left" in sealed.stderr) == (writer == "live")
    # The killed writer's scratch file went with the next writer.
    assert table_files(table) == ["_manifest.json", "seg_000000.qz7"] + (["seg_000001.qz7"] if stranded else [])


@pytest.mark.parametrize("op", ["append", "compact"])
def test_a_segment_changed_after_it_was_hashed_is_never_recorded(new_table, batch, op):
    class Table(qz7_table.AppendableTable):
        armed = False

        def _chain(self, op, detail):
            if self.armed:
                # Between the hash and the save, another file takes the new segment's name.
                path = os.path.join(self.dir, detail.split(":")[0])
                shutil.copy(path, path + ".x")
                with open(path + ".x", "ab") as f:
                    f.write(b"!")
                os.replace(path + ".x", path)
            super()._chain(op, detail)

    t = Table(new_table().dir)
    for start in (0, 100):
        t.append_csv(batch(rows_of(start, 3)))
    saved = open(t.mpath, "rb").read()
    records, events = list(t.manifest["segments"]), list(t.manifest["events"])
    t.armed = True
    with pytest.raises(RuntimeError, match=r"^segment seg_000002\.qz7 changed after it was hashed; not recorded$"):
        t.append_csv(batch(rows_of(200, 3))) if op == "append" else t.compact()
    assert open(t.mpath, "rb").read() == saved
    assert t.manifest["segments"] == records and t.manifest["events"] == events and t.verify_immutable()


def taken_by_a_record(t, batch):
    """Record 2 names seg_000007.qz7 under the id 3, and the counter says 7."""
    os.rename(os.path.join(t.dir, "seg_000002.qz7"), os.path.join(t.dir, "seg_000007.qz7"))
    t.manifest["segments"][2].update(id=3, file="seg_000007.qz7")
    t.manifest["next_id"] = 7
    t._save()


@pytest.mark.parametrize("op", ["append", "compact"])
def test_a_new_segment_never_takes_a_name_in_use(three, batch, op):
    taken_by_a_record(three, batch)
    before = {name: sha256_file(os.path.join(three.dir, name)) for name in os.listdir(three.dir)
              if name.startswith("seg_")}
    t = qz7_table.AppendableTable(three.dir)
    rec = t.append_csv(batch(rows_of(300, 5))) if op == "append" else t.compact(2)
    assert rec["file"] not in before
    # Every file there was is as it was, or (a merged segment) gone.
    for name, digest in before.items():
        path = os.path.join(t.dir, name)
        assert (sha256_file(path) == digest) if os.path.exists(path) else name in ("seg_000000.qz7", "seg_000001.qz7")
    again = qz7_table.AppendableTable(t.dir)
    assert again.verify_immutable() and again.verify_chain()
    want = rows_of(0, 10) + rows_of(100, 10) + rows_of(200, 10) + (rows_of(300, 5) if op == "append" else [])
    assert [tuple(r) for r in again.scan()[0]] == as_text(want)
    assert again.stats()["rows"] == len(want)


def killed_append(t, batch):
    """An append stopped after its segment took its name, before its save: no record or
    event names seg_000003.qz7, and the counter hands its id out again."""
    saved = open(t.mpath, "rb").read()
    qz7_table.AppendableTable(t.dir).append_csv(batch(rows_of(300, 5)))
    open(t.mpath, "wb").write(saved)
    return {"seg_000003.qz7": "no record or event of the table names it"}


def a_stray_file(t, batch):
    """A copy of a segment under a name no record or event holds."""
    shutil.copy(os.path.join(t.dir, "seg_000000.qz7"), os.path.join(t.dir, "seg_000007.qz7"))
    return {"seg_000007.qz7": "no record or event of the table names it"}


def replaced_and_left(t, batch):
    """The files a compaction replaced, back on disk with nothing recorded to delete them
    (as a compaction killed while it waited for its readers left them)."""
    names = ["seg_000000.qz7", "seg_000001.qz7"]
    kept = [open(os.path.join(t.dir, n), "rb").read() for n in names]
    qz7_table.AppendableTable(t.dir).compact(2)
    for name, data in zip(names, kept):
        open(os.path.join(t.dir, name), "wb").write(data)
    return {n: "a compaction replaced it" for n in names}


@pytest.mark.parametrize("leave", [killed_append, a_stray_file, replaced_and_left])
@pytest.mark.parametrize("op", ["append", "compact"])
def test_the_next_writer_clears_leftover_segments(three, batch, leave, op, capfd):
    import qz7_attest

    left = leave(three, batch)
    rows = [tuple(r) for r in qz7_table.AppendableTable(three.dir).scan()[0]]
    assert qz7_attest.attest(three.dir, deep=True)["verdict"] is False
    capfd.readouterr()
    t = qz7_table.AppendableTable(three.dir)
    t.append_csv(batch(rows_of(900, 2))) if op == "append" else t.compact()
    err = capfd.readouterr().err
    for name, why in left.items():
        assert f"qz7_table: removed {os.path.join(three.dir, name)}: {why}\n" in err
    # The segment files left are those the records name (a removed name may be taken
    # again by the new segment).
    assert sorted(n for n in os.listdir(three.dir) if n.startswith("seg_")) == sorted(
        r["file"] for r in t.manifest["segments"])
    assert qz7_attest.attest(three.dir, deep=True)["verdict"] is True
    assert [tuple(r) for r in t.scan()[0]] == rows + (as_text(rows_of(900, 2)) if op == "append" else [])


def test_a_live_writers_batch_and_segment_are_never_touched(three, batch):
    """A batch whose writer lives (it holds its lock), named after the segment it is
    being recorded in, keeps that segment from the next writer's clearing; once its
    writer is gone, the next writer seals its lines once."""
    name = f".qz7batch.{os.getpid()}.abcdef.seg_000009.qz7.batch"
    Path(three.dir, name).write_bytes(b"7,70\n8,80\n")
    shutil.copy(os.path.join(three.dir, "seg_000000.qz7"), os.path.join(three.dir, "seg_000009.qz7"))
    holder = subprocess.Popen([sys.executable, "-c", HOLD_LOCKED, Path(three.dir, name)], stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == b"held\n"
        three.append_csv(batch(rows_of(300, 1)))
        assert Path(three.dir, name).read_bytes() == b"7,70\n8,80\n"
        assert sha256_file(os.path.join(three.dir, "seg_000009.qz7")) == three.manifest["segments"][0]["sha256"]
    finally:
        holder.kill()
        holder.wait()
    three.append_csv(batch(rows_of(400, 1)))
    assert not Path(three.dir, name).exists() and not os.path.exists(os.path.join(three.dir, "seg_000009.qz7"))
    want = rows_of(0, 10) + rows_of(100, 10) + rows_of(200, 10) + rows_of(300, 1)
    assert [tuple(r) for r in three.scan()[0]] == as_text(want) + [("7", "70"), ("8", "80")] + as_text(rows_of(400, 1))


def twice_a_file(m):
    m["segments"].append(dict(m["segments"][1], id=9))


def twice_an_id(m):
    m["segments"][2]["id"] = 0


@pytest.mark.parametrize("change, message", [
    (twice_a_file, "the manifest lists seg_000001.qz7 in two segment records; table unchanged"),
    (twice_an_id, "the manifest has two segment records with id 0; table unchanged"),
])
@pytest.mark.parametrize("op", ["append", "compact"])
def test_a_manifest_that_repeats_a_file_or_an_id_is_refused(three, batch, change, message, op):
    manifest = json.loads(open(three.mpath).read())
    change(manifest)
    open(three.mpath, "w").write(json.dumps(manifest, indent=2))
    saved, files = open(three.mpath, "rb").read(), table_files(three.dir)
    t = qz7_table.AppendableTable(three.dir)
    with pytest.raises(ValueError) as err:
        t.append_csv(batch(rows_of(300, 5))) if op == "append" else t.compact()
    assert str(err.value) == message
    assert open(t.mpath, "rb").read() == saved and table_files(t.dir) == files


# Compaction stopped for good once its merged segment is written: the real compress
# runs, then the process says so and waits to be killed.
# A writer in another process that holds a lock on the file argv[1] until it is killed.
HOLD_LOCKED = """\
import fcntl, sys, time
f = open(sys.argv[1])
fcntl.flock(f, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(60)
"""

STOPPED_COMPACTION = """\
import os, time, qz7
real = qz7.compress
def compress(*args, **kwargs):
    real(*args, **kwargs)
    open(sys.argv[2], "w").close()
    time.sleep(600)
qz7.compress = compress
qz7_table.AppendableTable(sys.argv[1]).compact()
"""


def test_a_killed_compaction_leaves_nothing_the_next_writer_keeps(three, batch, modules, tmp_path, env,
                                                                 private_tmp):
    files = table_files(three.dir)
    p = python(modules, STOPPED_COMPACTION, three.dir, tmp_path / "written", env=env)
    try:
        wait_for(tmp_path / "written")
        os.kill(p.pid, signal.SIGKILL)
        p.wait()
    finally:
        p.kill()
    # Nothing as large as the table went to the shared temporary folder.
    assert list(private_tmp.iterdir()) == []
    left = set(table_files(three.dir)) - set(files)
    assert left and all(name.startswith(".") for name in left)

    # Scratch files that a running writer holds locked (this process, another one) stay;
    # one that nobody holds goes, whatever process its name shows, and so does an atomic
    # writer's temporary file beside one; one written without a lock, which nothing shows
    # to be left, and a file that is not the system's stay.
    running = [f".qz7tmp.{os.getpid()}.abcdef.qz7", ".qz7tmp.1.abcdef.qz7.ghijkl.tmp"]
    kept = [".qz7tmp-.qz7tmp.1.uvwxyz.qz7.Ab12Cd.unlocked.tmp", ".notes.ab12CD.tmp"]
    loose = [f".qz7tmp.{os.getpid()}.uvwxyz.csv", ".qz7tmp-.qz7tmp.1.uvwxyz.qz7.Ab12Cd.tmp"]
    for name in running + kept + loose:
        Path(three.dir, name).write_bytes(b"partial")
    with open(Path(three.dir, running[0])) as mine:
        fcntl.flock(mine, fcntl.LOCK_EX)
        sleeper = subprocess.Popen([sys.executable, "-c", HOLD_LOCKED, Path(three.dir, running[1])],
                                   stdout=subprocess.PIPE)
        try:
            assert sleeper.stdout.readline() == b"held\n"
            r = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_table", three.dir, "append",
                                batch(rows_of(300, 5))], env=env, capture_output=True, text=True)
            assert r.returncode == 0, r.stderr
            assert table_files(three.dir) == sorted(files + running + kept + ["seg_000003.qz7"])
        finally:
            sleeper.kill()
            sleeper.wait()
    for name in running + kept:
        Path(three.dir, name).unlink()
    assert qz7_table.AppendableTable(three.dir).verify_immutable()
