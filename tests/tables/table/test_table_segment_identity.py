"""A table answers only from the segments its records name: a file copied over a
segment (a neighbour, a segment of another table) is still a valid container, and a
scan, an extraction or a compaction that meets it refuses, naming it, instead of
answering rows that are not the table's."""
import json
import os
import shutil
import subprocess
import sys
import time

import pytest

import qz7_table
from table_helpers import rows_of

NOT_RECORDED = r"^segment seg_000001\.qz7 does not match its recorded digest -- refusing$"


def a_neighbour(t, tmp_path, batch):
    """cp seg_000002.qz7 seg_000001.qz7"""
    shutil.copy(os.path.join(t.dir, "seg_000002.qz7"), os.path.join(t.dir, "seg_000001.qz7"))


def another_tables(t, tmp_path, batch):
    """A segment of another table, of as many rows, in place of seg_000001.qz7."""
    other = qz7_table.AppendableTable(str(tmp_path / "other"))
    other.append_csv(batch(rows_of(5000, 10)))
    shutil.copy(other.segment_paths()[0], os.path.join(t.dir, "seg_000001.qz7"))


def scan(t, tmp_path):
    t.scan()


def ranged_scan(t, tmp_path):
    # Bounds that only the rows of seg_000001.qz7 meet: the file in its place is
    # skipped by its zone map, and those rows would silently go missing.
    t.scan({0: (100, 109)})


def extract(t, tmp_path):
    t.extract(str(tmp_path / "out.qz7"))


OPS = {"scan": (scan, NOT_RECORDED), "ranged_scan": (ranged_scan, NOT_RECORDED),
       "extract": (extract, NOT_RECORDED),
       "compact": (lambda t, tmp_path: t.compact(),
                   r"^compaction: segment seg_000001\.qz7 does not match its recorded digest; table unchanged$")}


@pytest.mark.parametrize("replace", [a_neighbour, another_tables])
@pytest.mark.parametrize("op", sorted(OPS))
def test_a_segment_that_is_not_its_record_is_refused(three, batch, tmp_path, replace, op):
    replace(three, tmp_path, batch)
    saved = open(three.mpath, "rb").read()
    call, message = OPS[op]
    t = qz7_table.AppendableTable(three.dir)
    with pytest.raises(RuntimeError, match=message):
        call(t, tmp_path)
    assert open(three.mpath, "rb").read() == saved
    assert not (tmp_path / "out.qz7").exists()
    assert sorted(n for n in os.listdir(three.dir) if not n.startswith("_")) == [
        "seg_000000.qz7", "seg_000001.qz7", "seg_000002.qz7"]


def test_the_command_line_scan_names_the_segment(three, modules, tmp_path, private_tmp):
    a_neighbour(three, tmp_path, None)
    r = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_table", three.dir, "scan"],
                       env=dict(os.environ, TMPDIR=str(private_tmp)), capture_output=True, text=True)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "error: segment seg_000001.qz7 does not match its recorded digest -- refusing\n"


def test_a_segment_put_back_answers_again(three, tmp_path):
    """The check follows the file: the right bytes back under the name answer again
    from the same table object."""
    path = os.path.join(three.dir, "seg_000001.qz7")
    kept = open(path, "rb").read()
    a_neighbour(three, tmp_path, None)
    with pytest.raises(RuntimeError, match=NOT_RECORDED):
        three.scan()
    with open(path, "wb") as f:
        f.write(kept)
    assert len(three.scan()[0]) == 30
    assert json.load(open(three.mpath)) == three.manifest


# Puts the two files given, in turn and without end, under the segment's name: each
# copied under a scratch name in the table folder, then renamed over the segment.
SWAPPER = """
import os, shutil, sys
seg, stop, *files = sys.argv[1:]
while not os.path.exists(stop):
    for src in files:
        shutil.copyfile(src, seg + ".swap")
        os.replace(seg + ".swap", seg)
"""


def test_a_segment_renamed_over_while_it_is_read_never_answers(new_table, batch, tmp_path):
    """A point query reads the segment whose digest it checked: with another table's
    segment (one value different) renamed over the segment and back again without
    end, every answer is the table's row or a refusal, never the other table's row."""
    rows = [(i, i * 10, i * 100) for i in range(1000, 2000)]
    t = new_table()
    t.append_csv(batch([(i, i * 10, i * 100) for i in range(1000)]))
    t.append_csv(batch(rows))
    other = new_table("other")
    other.append_csv(batch([(a, b, 175095 if a == 1750 else c) for a, b, c in rows]))
    seg = t.segment_paths()[1]
    # Of the same size: only its bytes tell the other table's segment apart.
    assert os.path.getsize(other.segment_paths()[0]) == os.path.getsize(seg)
    ours = str(tmp_path / "ours.qz7")
    shutil.copyfile(seg, ours)
    stop = tmp_path / "stop"
    swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, seg, str(stop), other.segment_paths()[0], ours])
    answers = {}
    try:
        reader = qz7_table.AppendableTable(t.dir)
        end = time.monotonic() + 4
        while time.monotonic() < end:
            try:
                got = [tuple(r) for r in reader.scan({0: (1750, 1750)})[0]]
            except RuntimeError as e:
                assert str(e) == "segment seg_000001.qz7 does not match its recorded digest -- refusing"
                got = "refused"
            answers[str(got)] = answers.get(str(got), 0) + 1
    finally:
        stop.touch()
        swapper.wait(30)
    assert swapper.returncode == 0
    assert set(answers) == {str([("1750", "17500", "175000")]), "refused"}, answers
