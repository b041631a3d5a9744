"""Hostile manifests: names that would lead outside the table folder, rewritten
histories. The table never reads, hashes or deletes a file outside its folder."""
import json
import os
import shutil

import pytest

import qz7_table
from table_helpers import rechain, sha256_file

BAD_NAMES = [
    "../outside/seg_000000.qz7",
    "seg_000000.qz7/../../outside/seg_000000.qz7",
    "seg_0.qz7",
    "seg_00000x.qz7",
    "seg_\u0660\u0660\u0660\u0660\u0660\u0660.qz7",  # digits, but not ASCII ones
    "seg_000000.qz7\n",
    "seg_000000.QZ7",
    "",
    7,
    None,
]


@pytest.fixture
def outside(new_table, batch, tmp_path):
    """A real table's segment copied outside the table folder under test: (table, path)."""
    donor = new_table("donor")
    rec = donor.append_csv(batch(b"1,2\n3,4\n"))
    (tmp_path / "outside").mkdir()
    path = tmp_path / "outside" / "seg_000000.qz7"
    shutil.copy(donor.segment_paths()[0], path)
    t = new_table()
    return t, str(path), rec


def point_outside(t, path, rec, name):
    """The table's records, saved: the bad name first, then a valid segment of its own."""
    t.manifest["segments"] = [dict(rec, file=name), dict(rec, id=1, file="seg_000001.qz7")]
    t._save()
    shutil.copy(path, os.path.join(t.dir, "seg_000001.qz7"))


@pytest.mark.parametrize("name", BAD_NAMES)
def test_a_record_that_names_a_file_outside_is_refused(outside, name):
    t, path, rec = outside
    point_outside(t, path, rec, name)
    for op in (t.segment_paths, t.scan, t.verify_immutable, t.compact, lambda: t.compact(5)):
        with pytest.raises(ValueError, match="not a segment file name"):
            op()
    assert os.path.exists(path) and sorted(os.listdir(t.dir)) == ["_manifest.json", "seg_000001.qz7"]


def test_an_absolute_path_is_refused_too(outside):
    t, path, rec = outside
    point_outside(t, path, rec, path)
    with pytest.raises(ValueError):
        t.compact()
    assert os.path.exists(path)


@pytest.mark.parametrize("op", ["append", "compact"])
def test_a_history_that_names_a_file_outside(outside, op):
    t, path, rec = outside
    rel = os.path.relpath(path, t.dir)
    detail = f"{rel}:{sha256_file(path)}" + (":from=[]" if op == "compact" else "")
    t.manifest["events"] = rechain([{"op": op, "detail": detail, "at": "2025-01-01T00:00:00Z"}])
    assert t.verify_chain()  # the chain has no key: a rewritten history recomputes
    with pytest.raises(ValueError, match="not a segment file name"):
        t.segments_as_of(0)
    with pytest.raises(ValueError):
        t.scan_as_of(0)


def test_a_saved_hostile_manifest_meets_the_same_checks(outside):
    t, path, rec = outside
    manifest = {"created": "x", "segments": [dict(rec, file=os.path.relpath(path, t.dir))], "events": []}
    open(t.mpath, "w").write(json.dumps(manifest))
    t = qz7_table.AppendableTable(t.dir)
    with pytest.raises(ValueError):
        t.compact(2)
    assert os.path.exists(path)


def test_a_counter_that_is_not_an_integer(new_table, batch):
    t = new_table()
    t.manifest["next_id"] = 2.5
    with pytest.raises(TypeError):
        t.append_csv(batch(b"1\n"))
    assert os.listdir(t.dir) == []
