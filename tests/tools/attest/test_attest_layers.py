"""The three layers of the attestation, its root hash and its findings on damaged and
hostile tables."""
import hashlib
import json
import os
import re
import shutil

import pytest

import qz7
import qz7_attest
import qz7_table
from attest_checks import edit_manifest

NOT_RUN = ("bytes", None, "NOT CHECKED (run with --deep to decompress and re-verify every segment byte-for-byte)")
BYTES_OK = "3 segment(s) decompressed; embedded SHA-256 trailer verified decode == original"


def expected_root(manifest):
    events = manifest.get("events", [])
    doc = {"chain_head": events[-1]["chain"] if events else "genesis",
           "segments": [s["sha256"] for s in manifest["segments"]]}
    return hashlib.sha256(json.dumps(doc, sort_keys=True).encode()).hexdigest()


def manifest_of(table):
    return json.loads((table / "_manifest.json").read_text())


def test_an_intact_table(table, capfd):
    r = qz7_attest.attest(str(table))
    m = manifest_of(table)
    assert list(r) == ["dir", "at", "segments", "rows", "events", "checks", "root_hash", "verdict"]
    assert r["dir"] == str(table) and re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", r["at"])
    assert (r["segments"], r["rows"], r["events"]) == (3, sum(s["rows"] for s in m["segments"]), 3) == (3, 123, 3)
    assert r["checks"] == [("contents", True, "3 segment(s) re-hashed against the manifest"),
                           ("history", True, "hash chain recomputed across 3 event(s) (appends/compactions)"),
                           NOT_RUN]
    assert r["root_hash"] == expected_root(m) and r["verdict"] is True
    assert capfd.readouterr().out == ""


def test_deep_decodes_every_segment(table, capfd):
    r = qz7_attest.attest(table_dir=str(table), deep=True)
    assert r["checks"][2] == ("bytes", True, BYTES_OK) and r["verdict"] is True
    out = capfd.readouterr().out.splitlines()
    assert len(out) == 6 and all("integrity: SHA-256 verified" in line for line in out[1::2])


def test_the_directory_is_made_absolute_and_normal(table, monkeypatch):
    monkeypatch.chdir(table)
    assert qz7_attest.attest(".")["dir"] == str(table)
    assert qz7_attest.attest("..//table/./")["dir"] == str(table)


def test_an_empty_table(tmp_path):
    t = qz7_table.AppendableTable(str(tmp_path / "t"))
    t._save()
    r = qz7_attest.attest(str(tmp_path / "t"), True)
    assert (r["segments"], r["rows"], r["events"], r["verdict"]) == (0, 0, 0, True)
    assert r["checks"] == [("contents", True, "0 segment(s) re-hashed against the manifest"),
                           ("history", True, "hash chain recomputed across 0 event(s) (appends/compactions)"),
                           ("bytes", True, "0 segment(s) decompressed; embedded SHA-256 trailer verified decode "
                                           "== original")]
    assert r["root_hash"] == hashlib.sha256(b'{"chain_head": "genesis", "segments": []}').hexdigest()


@pytest.mark.parametrize("where", ["missing/deeper", "no-manifest"])
def test_no_table_is_an_error_and_creates_nothing(tmp_path, where):
    (tmp_path / "no-manifest").mkdir()
    with pytest.raises(FileNotFoundError, match="_manifest.json"):
        qz7_attest.attest(str(tmp_path / where))
    assert sorted(os.listdir(tmp_path)) == ["_tmp", "no-manifest"] and os.listdir(tmp_path / "no-manifest") == []


def damage_delete(path):
    path.unlink()


def damage_flip(path):
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0x40
    path.write_bytes(bytes(data))


def damage_cut(path):
    path.write_bytes(path.read_bytes()[:-50])


@pytest.mark.parametrize("damage", [damage_delete, damage_flip, damage_cut])
def test_a_damaged_segment_is_a_finding(table, damage):
    before = qz7_attest.attest(str(table))["root_hash"]
    damage(table / "seg_000001.qz7")
    r = qz7_attest.attest(str(table), deep=True)
    assert r["checks"][0] == ("contents", False, "3 segment(s) re-hashed against the manifest; "
                                                 "MISMATCH: ['seg_000001.qz7']")
    assert r["checks"][1][1] is True
    assert r["checks"][2] == ("bytes", False, BYTES_OK + "; FAILED: ['seg_000001.qz7']")
    assert r["verdict"] is False and r["root_hash"] == before


def test_an_upper_case_digest_fails_an_intact_segment(table):
    edit_manifest(table, lambda m: m["segments"][2].update(sha256=m["segments"][2]["sha256"].upper()))
    r = qz7_attest.attest(str(table))
    assert r["checks"][0][2].endswith("MISMATCH: ['seg_000002.qz7']") and r["verdict"] is False


def test_rows_are_the_recorded_counts(table):
    edit_manifest(table, lambda m: m["segments"][0].update(rows=10**20))
    assert qz7_attest.attest(str(table))["rows"] == 10**20 + 82


@pytest.mark.parametrize("rows", [5, 10**20, 0])
def test_deep_holds_each_record_rows_against_its_segment(table, tool, tmp_path, rows):
    edit_manifest(table, lambda m: m["segments"][1].update(rows=rows))
    r = qz7_attest.attest(str(table), deep=True)
    assert r["checks"][2] == ("bytes", False, BYTES_OK + "; ROWS DIFFER FROM RECORD: ['seg_000001.qz7']")
    assert r["checks"][0][1] is True and r["checks"][1][1] is True and r["verdict"] is False
    cli = tool("qz7_attest", table, "--deep", cwd=tmp_path)
    assert cli.returncode == 1 and cli.stdout.endswith("verdict: VERIFICATION FAILED\n")


@pytest.mark.parametrize("event, field, root_changes, finding", [
    (0, "at", False, ""),
    # The replayed history now gives that segment another digest than its record.
    (2, "detail", False, "; SEGMENT LIST DIFFERS FROM HISTORY: digest differs ['seg_000002.qz7']"),
    (2, "chain", True, ""),
])
def test_an_edited_history(table, event, field, root_changes, finding):
    before = qz7_attest.attest(str(table))["root_hash"]
    edit_manifest(table, lambda m: m["events"][event].update({field: m["events"][event][field] + "0"}))
    r = qz7_attest.attest(str(table))
    assert r["checks"][0][1] is True
    assert r["checks"][1] == ("history", False,
                              f"hash chain recomputed across 3 event(s) (appends/compactions){finding} -- CHAIN BROKEN")
    assert (r["root_hash"] != before) is root_changes and r["root_hash"] == expected_root(manifest_of(table))


def test_a_manifest_without_events_has_an_empty_history(table):
    edit_manifest(table, lambda m: m.pop("events"))
    r = qz7_attest.attest(str(table))
    # An empty history makes no segment: the three records are not in it.
    assert r["events"] == 0 and r["checks"][1] == (
        "history", False, "hash chain recomputed across 0 event(s) (appends/compactions); SEGMENT LIST DIFFERS FROM "
                          "HISTORY: not in history ['seg_000000.qz7', 'seg_000001.qz7', 'seg_000002.qz7']")


def drop_second(m):
    del m["segments"][1]


def empty_list(m):
    m["segments"] = []


def repeat_first(m):
    m["segments"].append(dict(m["segments"][0]))


def add_unmade(m):
    m["segments"].append(dict(m["segments"][2], id=9, file="seg_000009.qz7"))


def swap(m):
    m["segments"][1], m["segments"][2] = m["segments"][2], m["segments"][1]


def other_digest(m):
    m["segments"][1]["sha256"] = m["segments"][2]["sha256"]


@pytest.mark.parametrize("change, finding", [
    (None, ""),
    (drop_second, "not listed ['seg_000002.qz7']"),
    (empty_list, "not listed ['seg_000003.qz7', 'seg_000002.qz7', 'seg_000004.qz7']"),
    (repeat_first, "listed twice ['seg_000003.qz7']"),
    (add_unmade, "not in history ['seg_000009.qz7']"),
    (swap, "out of order"),
    (other_digest, "digest differs ['seg_000002.qz7']"),
])
@pytest.mark.parametrize("deep", [False, True])
def test_the_segment_list_is_held_against_the_history(table, tool, tmp_path, change, finding, deep):
    # Appends of ids 0, 1, 2, a compaction of 0 and 1 into 3 (put first), an append of 4.
    t = qz7_table.AppendableTable(str(table))
    t.compact(2)
    (tmp_path / "b.csv").write_text("ts,host\n2024-01-04 10:00:00,web-1\n")
    t.append_csv(str(tmp_path / "b.csv"))
    if change:
        # The files agree with the records: only the list differs from the history.
        m = edit_manifest(table, change)
        for rec in m["segments"]:
            if not (table / rec["file"]).exists() or hashlib.sha256((table / rec["file"]).read_bytes()).hexdigest() \
                    != rec["sha256"]:
                source = next(f for f in table.glob("seg_*.qz7")
                              if hashlib.sha256(f.read_bytes()).hexdigest() == rec["sha256"])
                shutil.copy(source, table / rec["file"])
    r = qz7_attest.attest(str(table), deep=deep)
    history = "hash chain recomputed across 5 event(s) (appends/compactions)"
    # Given another segment's file, a record's rows no longer count its file's lines.
    miscounted = deep and change is other_digest
    assert r["checks"][0][1] is True and r["checks"][2][1] is (not miscounted if deep else None)
    assert r["checks"][2][2].endswith("; ROWS DIFFER FROM RECORD: ['seg_000002.qz7']") is miscounted
    if not finding:
        assert r["checks"][1] == ("history", True, history) and r["verdict"] is True
        return
    detail = f"{history}; SEGMENT LIST DIFFERS FROM HISTORY: {finding}"
    assert r["checks"][1] == ("history", False, detail) and r["verdict"] is False
    cli = tool("qz7_attest", table, *(["--deep"] if deep else []), cwd=tmp_path)
    assert cli.returncode == 1 and f"FAILED      history: {detail}\n" in cli.stdout
    assert cli.stdout.endswith("verdict: VERIFICATION FAILED\n")


def stray_copy(table):
    """A segment file no record or event names: rows a writer stored and the manifest lost."""
    shutil.copy(table / "seg_000001.qz7", table / "seg_000007.qz7")
    return ["seg_000007.qz7"]


def left_by_compaction(table):
    """Compacts the first two segments, then puts their files back: replaced, and no
    longer read by any version of the table."""
    t = qz7_table.AppendableTable(str(table))
    names = ["seg_000000.qz7", "seg_000001.qz7"]
    kept = [(table / name).read_bytes() for name in names]
    t.compact(2)
    for name, data in zip(names, kept):
        (table / name).write_bytes(data)
    return names


def replaced_by_compaction(table):
    """The files of segments a compaction replaced, left behind with nothing to delete
    them: their events name them, but no record and no pending deletion does."""
    return left_by_compaction(table)


def pending_deletion(table):
    """The files of segments a compaction replaced while a reader still read them: the
    manifest records them as pending deletion, for a later writer to delete."""
    names = left_by_compaction(table)
    edit_manifest(table, lambda m: m.update(pending_deletion=[{"file": n, "readers": 0} for n in names]))
    return []


def other_files(table):
    for name in ("notes.txt", "seg_7.qz7", ".qz7tmp.1.abcdef.qz7", "seg_000009.qz7.bak"):
        (table / name).write_bytes(b"x")
    return []


@pytest.mark.parametrize("deep", [False, True])
@pytest.mark.parametrize("place", [stray_copy, replaced_by_compaction, pending_deletion, other_files])
def test_a_segment_file_nothing_names_fails_the_contents(table, place, deep):
    unnamed = place(table)
    r = qz7_attest.attest(str(table), deep=deep)
    count = len(qz7_table.AppendableTable(str(table)).manifest["segments"])
    detail = f"{count} segment(s) re-hashed against the manifest"
    if unnamed:
        detail += f"; FILES NO RECORD OR PENDING DELETION NAMES: {unnamed!r}"
    assert r["checks"][0] == ("contents", not unnamed, detail) and r["verdict"] is not unnamed
    assert r["checks"][1][1] is True


def test_names_that_leave_the_table_fail_without_being_read(table, tmp_path):
    # A copy of a real segment outside the table, recorded with its true digest: the
    # record would pass if the name were followed.
    outside = tmp_path / "outside.qz7"
    shutil.copy(table / "seg_000000.qz7", outside)
    digest = hashlib.sha256(outside.read_bytes()).hexdigest()
    names = ["../outside.qz7", str(outside), "sub/seg_000000.qz7", "seg_1.qz7", "seg_000000.qz7.bak"]

    def add(m):
        for name in names:
            m["segments"].append({"id": 9, "file": name, "rows": 1, "bytes": 1, "sha256": digest, "added": "x"})
        m["segments"].append({"id": 10, "file": 7, "rows": 1, "bytes": 1, "sha256": digest, "added": "x"})

    edit_manifest(table, add)
    r = qz7_attest.attest(str(table), deep=True)
    listed = "[" + ", ".join(repr(n) for n in names) + ", 7]"
    assert r["checks"][0] == ("contents", False, f"9 segment(s) re-hashed against the manifest; MISMATCH: {listed}")
    assert r["checks"][2] == ("bytes", False, "9 segment(s) decompressed; embedded SHA-256 trailer verified decode "
                                              f"== original; FAILED: {listed}")


def test_a_segment_without_a_trailer_fails_the_bytes_layer(table):
    seg = table / "seg_000002.qz7"
    seg.write_bytes(seg.read_bytes()[:-qz7.INTEG_LEN])
    edit_manifest(table, lambda m: m["segments"][2].update(sha256=hashlib.sha256(seg.read_bytes()).hexdigest()))
    r = qz7_attest.attest(str(table), deep=True)
    assert r["checks"][0][1] is True
    assert r["checks"][2] == ("bytes", False, BYTES_OK + "; FAILED: ['seg_000002.qz7']")


def test_an_exit_request_of_the_decoder_fails_that_segment(table, monkeypatch, private_tmp):
    real = qz7.decompress
    seen = []

    def decompress(src, out):
        seen.append(out)
        if src.endswith("seg_000000.qz7"):
            raise SystemExit(2)
        return real(src, out)

    monkeypatch.setattr(qz7, "decompress", decompress)
    r = qz7_attest.attest(str(table), deep=True)
    assert r["checks"][2] == ("bytes", False, BYTES_OK + "; FAILED: ['seg_000000.qz7']")
    # each decoded into a file of the run, in a folder of its own in the temporary folder
    assert len(set(seen)) == 3 and all(os.path.dirname(os.path.dirname(p)) == str(private_tmp) for p in seen)


def test_an_interrupt_in_the_bytes_layer_removes_its_scratch_file(table, monkeypatch):
    def decompress(src, out):
        raise KeyboardInterrupt

    monkeypatch.setattr(qz7, "decompress", decompress)
    with pytest.raises(KeyboardInterrupt):
        qz7_attest.attest(str(table), deep=True)


@pytest.mark.parametrize("text, error", [
    ("{not json", ValueError),
    ('{"events": []}', KeyError),
    ('{"segments": [{"file": "seg_000000.qz7", "sha256": "00"}]}', KeyError),
    ('{"segments": [{"file": "seg_000000.qz7", "rows": 1}]}', KeyError),
    ('{"segments": [], "events": [{"op": "append"}]}', KeyError),
])
def test_a_broken_manifest_is_an_error(table, text, error):
    (table / "_manifest.json").write_text(text)
    with pytest.raises(error):
        qz7_attest.attest(str(table))


def test_a_folder_in_place_of_a_segment_is_an_error(table):
    (table / "seg_000001.qz7").unlink()
    (table / "seg_000001.qz7").mkdir()
    with pytest.raises(IsADirectoryError):
        qz7_attest.attest(str(table))
