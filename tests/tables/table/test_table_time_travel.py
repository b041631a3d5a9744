"""Time travel: the segment list after any past event, proven against the history."""
import json
import os

import pytest

import qz7_table
from table_helpers import rechain


def names(paths):
    return [os.path.basename(p) for p in paths]


def test_each_past_state(three):
    assert three.segments_as_of(-1) == []
    assert three.segments_as_of(1) == three.segment_paths()[:2]
    assert names(three.segments_as_of(2)) == ["seg_000000.qz7", "seg_000001.qz7", "seg_000002.qz7"]
    rows, st = three.scan_as_of(0, where={0: (1, 2)})
    assert [tuple(r) for r in rows] == [("1", "10", "100"), ("2", "20", "200")]
    assert list(st) == ["files_total", "files_scanned", "files_skipped", "file_bytes_read", "total_size", "matched",
                        "as_of_event"]
    assert st["files_total"] == 1 and st["as_of_event"] == 0
    assert three.scan_as_of(-1) == ([], {"files_total": 0, "files_scanned": 0, "files_skipped": 0,
                                         "file_bytes_read": 0, "total_size": 0, "matched": 0, "as_of_event": -1})


@pytest.mark.parametrize("idx", [3, -2, 99])
def test_an_index_out_of_range(three, idx):
    with pytest.raises(IndexError, match=r"^event_idx out of range \(have 3 events\)$"):
        three.segments_as_of(idx)


def test_an_empty_history_knows_only_minus_one(new_table):
    t = new_table()
    assert t.segments_as_of(-1) == []
    with pytest.raises(IndexError, match=r"have 0 events"):
        t.segments_as_of(0)


def test_later_files_may_be_gone(three):
    os.remove(three.segment_paths()[2])
    assert names(three.segments_as_of(1)) == ["seg_000000.qz7", "seg_000001.qz7"]


def test_reclaimed_segments_are_named_together(three):
    os.remove(three.segment_paths()[0])
    os.remove(three.segment_paths()[2])
    with pytest.raises(FileNotFoundError) as err:
        three.segments_as_of(2)
    assert str(err.value) == "time travel to event 2 needs reclaimed segment(s): ['seg_000000.qz7', 'seg_000002.qz7']"


def test_a_rewritten_segment_is_refused_in_every_state_holding_it(three, tmp_path):
    # Replaced by another valid container: seg_000002's file.
    first, _, last = three.segment_paths()
    os.replace(last, first)
    for idx in (0, 1):
        with pytest.raises(RuntimeError, match=r"^segment seg_000000.qz7 does not match its chained digest -- refusing$"):
            three.segments_as_of(idx)
    assert three.segments_as_of(-1) == []


@pytest.mark.parametrize("member, value", [("detail", "seg_000001.qz7:" + "0" * 64), ("op", "compact"),
                                           ("at", "2000-01-01T00:00:00Z")])
def test_an_edited_history_fails_before_the_index_is_looked_at(three, member, value):
    saved = json.load(open(three.mpath))
    saved["events"][1][member] = value
    json.dump(saved, open(three.mpath, "w"))
    t = qz7_table.AppendableTable(three.dir)
    for idx in (-1, 0, 57):
        with pytest.raises(RuntimeError, match=r"^event chain verification failed -- history may be tampered$"):
            t.segments_as_of(idx)


@pytest.mark.parametrize(
    "detail, error",
    [("seg_000001.qz7", IndexError), ("seg_000001.qz7:ab", IndexError), ("seg_000001.qz7:ab:from=[x]", ValueError)],
)
def test_malformed_details_of_a_compact_event(three, detail, error):
    events = three.manifest["events"]
    events.append({"op": "compact", "detail": detail, "at": "2000-01-01T00:00:00Z"})
    rechain(events)
    with pytest.raises(error):
        three.segments_as_of(3)


def test_events_of_other_ops_change_no_list(three):
    # An event of an op the replay does not know records a digest but changes no list.
    events = three.manifest["events"]
    events.append({"op": "note", "detail": "whatever:x", "at": "2000-01-01T00:00:00Z"})
    rechain(events)
    assert names(three.segments_as_of(3)) == names(three.segment_paths())
