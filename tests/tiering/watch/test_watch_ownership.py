"""A watcher touches only what it can prove is its own: other programs' work files in
a watched tree stay, and a staged name it did not make is left as it is."""
import os
import subprocess
import sys
import time

import pytest

import qz7_attest
import qz7_table
import qz7_watch
from watch_helpers import DAY, LOG, TABLE, ledger, put, settled

# Keep-mode passes over argv[1] (nothing is old enough to tier), one after another,
# until the file argv[2] exists; "ready" after the first, and the number of passes at
# the end.
PASSES = """\
import os, sys, qz7_watch
w = qz7_watch.Watcher(sys.argv[1], qz7_watch.parse_age("1d"))
w.scan_once()
print("ready", flush=True)
n = 1
while not os.path.exists(sys.argv[2]):
    w.scan_once()
    n += 1
print(n)
"""


def test_appends_to_a_table_in_a_watched_tree_all_succeed_and_keep_their_rows(modules, tmp_path):
    """An append keeps its new segment in a scratch file of its own under the table's
    lock, not the watcher's: passes that run meanwhile leave it alone, and the table's
    folder whole."""
    tree, stop = tmp_path / "tree", tmp_path / "stop"
    table = tree / "T"
    tree.mkdir()
    env = dict(os.environ, TMPDIR=str(tmp_path / "_tmp"))
    watcher = subprocess.Popen([sys.executable, "-c", f"import sys; sys.path.insert(0, {str(modules)!r})\n" + PASSES,
                                str(tree), str(stop)], stdout=subprocess.PIPE, text=True, env=env)
    acknowledged = []
    try:
        assert watcher.stdout.readline() == "ready\n"
        for i in range(16):
            rows = [(str(i * 1000 + j), f"name{j % 7}", str(j * 3)) for j in range(400)]
            csv = tmp_path / f"b{i}.csv"
            csv.write_text("".join(",".join(r) + "\n" for r in rows))
            if i % 2:
                r = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_table", str(table), "append",
                                    str(csv)], capture_output=True, text=True, env=env, timeout=120)
                assert r.returncode == 0, r.stderr
            else:
                qz7_table.AppendableTable(str(table)).append_csv(str(csv))
            acknowledged += rows
    finally:
        stop.touch()
        out = watcher.communicate(timeout=120)[0]
    # The table's folder is named once, when it first appears.
    *said, passes = out.splitlines()
    assert watcher.returncode == 0 and int(passes) > 16
    assert said == ["  appendable tables left as they are: T"]
    assert sorted(tuple(r) for r in qz7_table.AppendableTable(str(table)).scan()[0]) == sorted(acknowledged)


def aged(folder, age=10 * DAY):
    """Every file and folder under folder, folder too, last modified age seconds ago."""
    t = time.time() - age
    for p in [*folder.rglob("*"), folder]:
        os.utime(p, (t, t))


@pytest.mark.parametrize("delete", [False, True], ids=["keep", "delete"])
def test_a_table_nobody_appended_to_for_days_is_left_whole(tmp_path, capsys, delete):
    """A table's files (manifest, segments) are the table's whatever their age: a pass
    leaves its folder as it is and says so once, while it tiers the files around it,
    a "_manifest.json" that is no table's among them. Scans, appends and attestations
    work after it."""
    root = tmp_path / "data"
    table = qz7_table.AppendableTable(str(root / "t"))
    for first, count in ((0, 200), (200, 257)):
        batch = put(tmp_path / f"b{first}.csv", b"".join(b"%d,name%d,%d\n" % (i, i % 13, i * 7)
                                                        for i in range(first, first + count)))
        table.append_csv(str(batch))
    put(root / "x.log", LOG)
    put(root / "web" / "_manifest.json", b'{"name": "app", "icons": []}\n' * 40)
    aged(root)
    before = {p.name: p.read_bytes() for p in (root / "t").iterdir()}
    mode = ["--delete-original"] if delete else []
    assert qz7_watch.main([str(root), "--once", "--older-than", "7d", *mode]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines.count("  appendable tables left as they are: t") == 1
    assert sorted(line.split(":")[0] for line in lines if line.startswith("  tiered ")) == [
        "  tiered web/_manifest.json", "  tiered x.log"]
    assert {p.name: p.read_bytes() for p in (root / "t").iterdir()} == before
    assert qz7_watch.main([str(root), "--verify-ledger"]) == 0
    assert capsys.readouterr().out == "ledger: VERIFIED (chain intact)\n"
    table = qz7_table.AppendableTable(str(root / "t"))
    assert len(table.scan()[0]) == 457
    table.append_csv(str(put(tmp_path / "more.csv", TABLE)))
    assert qz7_table.AppendableTable(str(root / "t")).stats()["rows"] == 457 + TABLE.count(b"\n")
    assert qz7_attest.attest(str(root / "t"))["verdict"] is True


@pytest.mark.parametrize("name", [
    ".qz7tmp.{pid}.k3xq9a.qz7",  # a table's new segment, before it takes its name
    ".qz7tmp.{pid}.k3xq9a.csv",  # a table's compaction
    ".qz7tmp.{pid}.k3xq9a.batch",  # a table's batch, before it takes its name
    ".qz7tmp-.qz7tmp.{pid}.k3xq9a.qz7.p0v7zb.tmp",  # the segment's encoder at work
    ".qz7tmp.1.notes.txt",  # a user's
], ids=["segment", "compaction", "batch", "encoder", "user"])
def test_other_programs_work_files_stay_whoever_holds_them(tmp_path, name):
    work = put(tmp_path / "T" / name.format(pid=os.getpid()), b"work in progress\n")
    put(tmp_path / "a.log")
    w = qz7_watch.Watcher(str(tmp_path), 3600)
    w.scan_once()
    assert [r["file"] for r in w.scan_once()] == ["a.log"]
    assert work.read_bytes() == b"work in progress\n"
    assert [op for op, _ in ledger(tmp_path)] == ["tier"]


def tiered_and_removed(root):
    """A draft the watcher tiered and removed: its archive holds it."""
    put(root / "draft", b"what the watcher tiered\n" * 50)
    w = settled(root, delete_original=True)
    assert [r["file"] for r in w.scan_once()] == ["draft"]


@pytest.mark.parametrize("before", [lambda root: None, tiered_and_removed],
                         ids=["no entry, no archive", "an archive of another draft"])
@pytest.mark.parametrize("delete", [False, True], ids=["keep", "delete"])
def test_a_staged_name_the_watcher_did_not_make_is_left_as_it_is(tmp_path, capsys, before, delete):
    """A user's file named as the watcher names an original on its way out, where the
    ledger records no staging: never restored to "draft", tiered, removed, or taken for
    the original whose archive is there."""
    before(tmp_path)
    archive = (tmp_path / "draft.qz7").read_bytes() if (tmp_path / "draft.qz7").exists() else None
    entries = ledger(tmp_path)
    user = put(tmp_path / ".draft.qz7-removing", b"the user's own notes\n")
    capsys.readouterr()
    w = qz7_watch.Watcher(str(tmp_path), 3600, delete_original=delete)
    for _ in range(2):
        assert w.scan_once() == []
    assert capsys.readouterr().out == ""
    assert user.read_bytes() == b"the user's own notes\n" and not (tmp_path / "draft").exists()
    assert ((tmp_path / "draft.qz7").read_bytes() if archive else (tmp_path / "draft.qz7").exists()) == (archive or
                                                                                                          False)
    assert ledger(tmp_path) == entries
