"""A table's readers answer one whole version of it: scans beside appends and
compactions in other processes answer every row of one manifest version exactly once;
a segment that does not open as the queryable archive it was, or a folder that lost
its manifest, is an error naming it, never a smaller answer."""
import os
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import qz7_catalog
import qz7_table
from table_helpers import rows_of

BATCH_ROWS = 5

# Appends batches 1 to 6, each once the compactor has merged all but the one before it,
# so that every compaction has two segments or more to merge.
APPENDER = """\
import json, sys, time, qz7_table
t = qz7_table.AppendableTable(sys.argv[1])
def compactions():
    with open(sys.argv[1] + "/_manifest.json") as f:
        return sum(e["op"] == "compact" for e in json.load(f)["events"])
for b in range(1, 7):
    with open(sys.argv[2] + f"/b{b}.csv", "w") as f:
        f.write("".join(f"{b * 100 + i},{b},{i}\\n" for i in range(5)))
    t.append_csv(sys.argv[2] + f"/b{b}.csv")
    while compactions() < b - 1:
        time.sleep(0.005)
"""

# Compacts the whole table five times, whenever it has two segments or more.
COMPACTOR = """\
import sys, time, qz7_table
t = qz7_table.AppendableTable(sys.argv[1])
done = 0
while done < 5:
    if t.compact() is None:
        time.sleep(0.005)
    else:
        done += 1
"""


def batch_rows(b):
    return [(str(b * 100 + i), str(b), str(i)) for i in range(BATCH_ROWS)]


def one_version(rows):
    """True when rows are the rows of batches 0, 1, ..., k in order: what every version
    of the table holds (appends add at the end, compactions keep the order)."""
    rows = [tuple(r) for r in rows]
    whole, tail = divmod(len(rows), BATCH_ROWS)
    return tail == 0 and rows == [r for b in range(whole) for r in batch_rows(b)]


def test_scans_beside_appends_and_compactions_answer_one_version(modules, tmp_path, private_tmp):
    table = tmp_path / "t"
    batches = tmp_path / "batches"
    batches.mkdir()
    (batches / "b0.csv").write_text("".join(",".join(r) + "\n" for r in batch_rows(0)))
    # Opened before any writer works: it sees the table as it is when it scans.
    t = qz7_table.AppendableTable(str(table))
    t.append_csv(str(batches / "b0.csv"))

    env = dict(os.environ, TMPDIR=str(private_tmp))
    prelude = f"import sys; sys.path.insert(0, {str(modules)!r})\n"
    writers = [subprocess.Popen([sys.executable, "-c", prelude + code, str(table), str(batches)], env=env,
                                stderr=subprocess.PIPE) for code in (APPENDER, COMPACTOR)]

    cli_answers = []

    def cli_scans():
        while any(w.poll() is None for w in writers):
            r = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_table", str(table), "scan"],
                               env=env, capture_output=True, text=True)
            cli_answers.append((r.returncode, r.stdout.split(" rows;")[0], r.stderr))

    cli = threading.Thread(target=cli_scans)
    cli.start()
    scans = extracts = 0
    try:
        while any(w.poll() is None for w in writers):
            rows, stats = t.scan()
            assert one_version(rows), rows
            assert stats["segments_total"] == len(t.manifest["segments"])
            scans += 1
            last = len(t.manifest["events"]) - 1
            try:
                past = t.scan_as_of(last)[0]
            except FileNotFoundError as e:
                # A state a compaction has since reclaimed, said as such.
                assert str(e).startswith(f"time travel to event {last} needs reclaimed segment(s)"), e
            else:
                assert one_version(past), past
            if scans % 50 == 1 and extracts < 3:
                out = tmp_path / f"x{extracts}.qz7"
                summary = t.extract(str(out), select=[0])
                assert summary["rows"] % BATCH_ROWS == 0 and out.exists()
                extracts += 1
    finally:
        for w in writers:
            w.wait(timeout=120)
        cli.join()
    for w in writers:
        assert w.returncode == 0, w.stderr.read().decode()

    final, _ = t.scan()
    assert one_version(final) and len(final) == 7 * BATCH_ROWS
    compactions = sum(e["op"] == "compact" for e in t.manifest["events"])
    assert compactions == 5 and scans > 5 and extracts > 0
    assert cli_answers and all(rc == 0 and int(n) % BATCH_ROWS == 0 for rc, n, _ in cli_answers), cli_answers
    # The replaced segments went once nobody read them.
    assert sorted(p.name for p in table.glob("seg_*.qz7")) == [s["file"] for s in t.manifest["segments"]]


@pytest.fixture(scope="module")
def template(tmp_path_factory):
    """A table of three batches of 5 rows (ids 0-4, 100-104, 200-204)."""
    folder = tmp_path_factory.mktemp("template")
    t = qz7_table.AppendableTable(str(folder / "t"))
    for start in (0, 100, 200):
        (folder / "b.csv").write_text("".join(f"{a},{b},{c}\n" for a, b, c in rows_of(start, 5)))
        t.append_csv(str(folder / "b.csv"))
    return folder / "t"


@pytest.fixture
def table(template, tmp_path):
    shutil.copytree(template, tmp_path / "t")
    return tmp_path / "t"


def listing(folder):
    return sorted((p.name, p.stat().st_size) for p in folder.iterdir())


@pytest.mark.parametrize("byte", range(5), ids=["magic-0", "magic-1", "magic-2", "magic-3", "codec-id"])
def test_a_damaged_segment_is_an_error_naming_it(table, tmp_path, byte):
    t = qz7_table.AppendableTable(str(table))
    segment = table / "seg_000001.qz7"
    data = bytearray(segment.read_bytes())
    data[byte] ^= 1 << (byte % 8)
    segment.write_bytes(bytes(data))
    for op in (t.scan, lambda: t.extract(str(tmp_path / "x.qz7"))):
        with pytest.raises(qz7_catalog.NotQueryable, match="seg_000001.qz7"):
            op()
    assert not (tmp_path / "x.qz7").exists()
    with pytest.raises(Exception, match="seg_000001.qz7"):
        t.compact()
    assert sorted(p.name for p in table.glob("seg_*")) == ["seg_000000.qz7", "seg_000001.qz7", "seg_000002.qz7"]


def test_a_damaged_segment_ends_a_command_line_scan(table, modules, tmp_path):
    segment = table / "seg_000001.qz7"
    data = bytearray(segment.read_bytes())
    data[4] ^= 0x10
    segment.write_bytes(bytes(data))
    r = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_table", "t", "scan"], cwd=tmp_path,
                       capture_output=True, text=True)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith("error: ") and "t/seg_000001.qz7" in r.stderr and r.stderr.count("\n") == 1


LOST = "error: table manifest missing beside 3 segment file(s): t/_manifest.json\n"


@pytest.mark.parametrize("args, stdin", [
    (["qz7_table", "t", "scan"], b""),
    (["qz7_table", "t", "append", "more.csv"], b""),
    (["qz7_live", "t", "--batch-lines", "1"], b"9,9,9\n"),
], ids=["scan", "append", "live"])
def test_a_folder_that_lost_its_manifest_is_an_error(table, modules, tmp_path, private_tmp, args, stdin):
    (table / "_manifest.json").unlink()
    (tmp_path / "more.csv").write_text("9,9,9\n")
    before = listing(table)
    r = subprocess.run([sys.executable, str(modules / "qz7-tool"), *args], cwd=tmp_path, input=stdin,
                       env=dict(os.environ, TMPDIR=str(private_tmp)), capture_output=True)
    assert (r.returncode, r.stdout, r.stderr.decode()) == (1, b"", LOST)
    assert listing(table) == before


def test_a_table_object_whose_manifest_is_lost_reads_and_writes_nothing(table, tmp_path):
    t = qz7_table.AppendableTable(str(table))
    (table / "_manifest.json").unlink()
    before = listing(table)
    (tmp_path / "more.csv").write_text("9,9,9\n")
    for op in (t.scan, t.compact, lambda: t.append_csv(str(tmp_path / "more.csv"))):
        with pytest.raises(FileNotFoundError, match="table manifest missing beside 3 segment file"):
            op()
    assert listing(table) == before
    with pytest.raises(FileNotFoundError, match="table manifest missing"):
        qz7_table.AppendableTable(str(table))
