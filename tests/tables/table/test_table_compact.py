"""Compaction: leading segments merged into one verified segment, the manifest
switched durably before the old files go."""
import json
import os

import pytest

import qz7
import qz7_table
from table_helpers import sha256_file


def build(new_table, batch, *contents, name="t"):
    t = new_table(name)
    for data in contents:
        t.append_csv(batch(data))
    return t


def decoded(path, tmp_path):
    out = tmp_path / "decoded.csv"
    qz7.decompress(path, str(out))
    data = out.read_bytes()
    out.unlink()
    return data


@pytest.mark.parametrize("segments", [0, 1])
@pytest.mark.parametrize("upto", [None, 1, 0, -3])
def test_nothing_to_merge(new_table, batch, segments, upto):
    t = build(new_table, batch, *[b"1,2\n"] * segments)
    before = json.dumps(t.manifest)
    assert t.compact(upto) is None
    assert json.dumps(t.manifest) == before


def test_three_batches_into_one(new_table, batch, tmp_path, capsys):
    parts = [b"".join(b"%d,%d\n" % (i, i * i) for i in range(s, s + n)) for s, n in ((0, 2), (10, 3), (20, 4))]
    t = build(new_table, batch, *parts)
    old = t.segment_paths()
    capsys.readouterr()
    rec = t.compact()
    # A library call prints nothing on standard output.
    assert capsys.readouterr().out == ""
    assert list(rec) == ["id", "file", "rows", "bytes", "sha256", "added", "compacted_from"]
    assert (rec["id"], rec["file"], rec["rows"], rec["compacted_from"]) == (3, "seg_000003.qz7", 9, [0, 1, 2])
    assert t.manifest["segments"] == [rec] and t.manifest["segments"][0] is rec
    path = t.segment_paths()[0]
    assert rec["bytes"] == os.path.getsize(path) and rec["sha256"] == sha256_file(path)
    assert decoded(path, tmp_path) == b"".join(parts)
    assert not any(os.path.exists(p) for p in old)
    ev = t.manifest["events"][-1]
    assert ev["op"] == "compact" and ev["detail"] == f"seg_000003.qz7:{rec['sha256']}:from=[0, 1, 2]"
    assert json.load(open(t.mpath)) == t.manifest
    assert t.verify_chain() and t.verify_immutable() and t.stats()["rows"] == 9
    assert t.append_csv(batch(b"9,9\n"))["id"] == 4


@pytest.mark.parametrize(
    "contents, merged",
    [
        ([b"a\nb", b"c\n"], b"a\nb\nc\n"),
        ([b"a\n", b"b"], b"a\nb"),
        ([b"a", b"", b"b"], b"a\nb"),
        ([b"", b"a\n", b"", b"b\n"], b"a\nb\n"),
        ([b"a", b"b", b"c"], b"a\nb\nc"),
    ],
)
def test_batches_never_fuse(new_table, batch, tmp_path, contents, merged):
    t = build(new_table, batch, *contents)
    rec = t.compact()
    assert decoded(t.segment_paths()[0], tmp_path) == merged and rec["rows"] == merged.count(b"\n") + (
        not merged.endswith(b"\n"))


def test_a_prefix_merges_and_the_rest_keeps_its_order(new_table, batch, tmp_path):
    t = build(new_table, batch, *[b"%d\n" % i for i in range(4)])
    t.compact(2)
    assert [r["file"] for r in t.manifest["segments"]] == ["seg_000004.qz7", "seg_000002.qz7", "seg_000003.qz7"]
    rows, _ = t.scan()
    assert [r[0] for r in rows] == ["0", "1", "2", "3"]
    rec = t.compact(10)
    assert rec["compacted_from"] == [4, 2, 3] and len(t.manifest["segments"]) == 1
    assert decoded(t.segment_paths()[0], tmp_path) == b"0\n1\n2\n3\n"


def test_upto_two_rewrites_a_single_segment(new_table, batch):
    t = build(new_table, batch, b"1,2\n")
    rec = t.compact(2)
    assert (rec["id"], rec["compacted_from"], rec["rows"]) == (1, [0], 1)
    assert t.segment_paths() == [os.path.join(t.dir, "seg_000001.qz7")]


def test_time_travel_after_a_compaction(new_table, batch):
    t = build(new_table, batch, b"0\n", b"1\n", b"2\n")
    t.compact(2)
    assert [os.path.basename(p) for p in t.segments_as_of(3)] == ["seg_000002.qz7", "seg_000003.qz7"]
    assert [r["file"] for r in t.manifest["segments"]] == ["seg_000003.qz7", "seg_000002.qz7"]
    with pytest.raises(FileNotFoundError, match=r"needs reclaimed segment\(s\): \['seg_000000.qz7', 'seg_000001.qz7'\]"):
        t.segments_as_of(2)
    assert t.segments_as_of(-1) == []
    assert [r[0] for r in t.scan_as_of(3)[0]] == ["2", "0", "1"]


def test_a_row_count_mismatch_changes_nothing(new_table, batch):
    t = build(new_table, batch, b"1\n2\n", b"3\n")
    t.manifest["segments"][0]["rows"] = 5
    with pytest.raises(RuntimeError, match=r"^compaction row-count mismatch \(3 != 6\); table unchanged$"):
        t.compact()
    assert t.manifest["next_id"] == 2 and all(os.path.exists(p) for p in t.segment_paths())


def test_a_victim_that_is_not_its_recorded_file(new_table, batch):
    t = build(new_table, batch, b"1\n", b"2\n", b"3\n")
    saved = open(t.mpath).read()
    paths = t.segment_paths()
    os.replace(paths[2], paths[1])  # another valid container in its place
    with pytest.raises(RuntimeError, match=r"^compaction: segment seg_000001.qz7 does not match its recorded digest; "
                                           r"table unchanged$"):
        t.compact()
    assert open(t.mpath).read() == saved and os.path.exists(paths[0]) and t.manifest["next_id"] == 3


def test_a_missing_victim(new_table, batch):
    t = build(new_table, batch, b"1\n", b"2\n")
    os.remove(t.segment_paths()[1])
    with pytest.raises(FileNotFoundError):
        t.compact()
    assert os.path.exists(t.segment_paths()[0])


def test_a_refusal_of_the_gate_ends_the_process_after_cleanup(new_table, batch, monkeypatch):
    def refuse(*args, **kwargs):
        print("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch")
        raise SystemExit(2)

    t = build(new_table, batch, b"1\n", b"2\n")
    saved = open(t.mpath).read()
    monkeypatch.setattr(qz7, "compress", refuse)
    with pytest.raises(SystemExit) as done:
        t.compact()
    assert done.value.code == 2 and open(t.mpath).read() == saved
    assert sorted(os.listdir(t.dir)) == ["_manifest.json", "seg_000000.qz7", "seg_000001.qz7"]


def test_a_new_segment_that_decodes_differently_is_removed(new_table, batch, monkeypatch, tmp_path):
    real = qz7.compress
    other = tmp_path / "other.csv"
    other.write_bytes(b"9\n9\n")

    def wrong_content(domain, input_path, output_path, **kw):
        real(domain, str(other), output_path, **kw)

    t = build(new_table, batch, b"1\n", b"2\n")
    monkeypatch.setattr(qz7, "compress", wrong_content)
    with pytest.raises(RuntimeError, match=r"^compaction verify failed; table unchanged$"):
        t.compact()
    assert not os.path.exists(os.path.join(t.dir, "seg_000002.qz7")) and t.manifest["next_id"] == 3
    assert len(t.manifest["segments"]) == 2


def test_a_failed_save_deletes_no_victim(new_table, batch, monkeypatch):
    t = build(new_table, batch, b"1\n", b"2\n")
    saved = open(t.mpath).read()

    def broken_save():
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(t, "_save", broken_save)
    with pytest.raises(OSError):
        t.compact()
    assert open(t.mpath).read() == saved
    assert sorted(os.listdir(t.dir)) == ["_manifest.json", "seg_000000.qz7", "seg_000001.qz7", "seg_000002.qz7"]
    assert qz7_table.AppendableTable(t.dir).verify_immutable()


def test_a_victim_that_cannot_be_read(new_table, batch):
    t = build(new_table, batch, b"1\n", b"2\n")
    first = t.segment_paths()[0]
    os.remove(first)
    os.mkdir(first)  # a folder in its place: its digest cannot be read
    with pytest.raises(IsADirectoryError):
        t.compact()


def test_compacting_no_segments_with_an_explicit_count(new_table):
    t = new_table()
    rec = t.compact(2)
    assert rec["rows"] == 0 and rec["compacted_from"] == [] and t.segment_paths() == [os.path.join(t.dir, "seg_000000.qz7")]
