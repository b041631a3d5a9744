"""A table answers only from the segments its records name: a file copied over a
segment (a neighbour, a segment of another table) is still a valid container, and a
scan, an extraction or a compaction that meets it refuses, naming it, instead of
answering rows that are not the table's."""
import json
import os
import shutil
import subprocess
import sys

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
