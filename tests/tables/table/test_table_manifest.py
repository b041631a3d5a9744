"""The table folder, its manifest text, segment ids and statistics."""
import json
import os
import re
import subprocess
import sys

import pytest

import qz7_table
from table_helpers import write_manifest

STAMP = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\Z")


def test_new_table_creates_the_folder_and_no_manifest(tmp_path):
    path = tmp_path / "a" / "b" / "t"
    t = qz7_table.AppendableTable(str(path), 5000)
    assert path.is_dir() and list(path.iterdir()) == []
    assert (t.dir, t.row_group, t.mpath) == (str(path), 5000, os.path.join(str(path), "_manifest.json"))
    assert list(t.manifest) == ["created", "segments", "events"]
    assert STAMP.match(t.manifest["created"]) and t.manifest["segments"] == [] == t.manifest["events"]
    assert type(t.manifest) is dict
    assert t.stats() == {"segments": 0, "rows": 0, "bytes": 0}
    assert t.verify_immutable() and t.verify_chain()


def test_a_relative_folder_stays_relative(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    t = qz7_table.AppendableTable("rel/t")
    assert t.dir == "rel/t" and t.mpath == os.path.join("rel/t", "_manifest.json")
    assert (tmp_path / "rel" / "t").is_dir()


def test_ids_count_up_in_memory_only(new_table):
    t = new_table()
    assert [t._next_id() for _ in range(3)] == [0, 1, 2]
    assert t.manifest["next_id"] == 3 and list(t.manifest)[-1] == "next_id"
    assert not os.path.exists(t.mpath)


def _events(*details):
    return [{"op": "append", "detail": d, "prev": "", "chain": "", "at": ""} for d in details]


@pytest.mark.parametrize(
    "manifest, value",
    [
        ({"segments": [{"id": 3}, {"id": 5}], "events": _events("seg_000009.qz7:ab")}, 10),
        ({"segments": [], "events": _events("seg_abc.qz7:ab", "seg_.qz7:x", "other:seg_000050.qz7")}, 0),
        ({"segments": [], "events": _events("seg_000012.qz7")}, 13),  # no ":": the whole detail
        ({"segments": [], "events": _events("seg_-000004.qz7:x", "seg_+000004.qz7:x")}, 5),
        ({"segments": [{"id": 2}]}, 3),  # no events member: an empty history
        ({"segments": [], "events": [], "next_id": 7}, 7),
        ({"segments": [{"id": 3}], "events": [], "next_id": 7}, 7),
        # A stored counter behind the ids in use never hands out a live segment's id.
        ({"segments": [{"id": 7}], "events": [], "next_id": 7}, 8),
        ({"segments": [], "events": _events("seg_000020.qz7:x:from=[1]"), "next_id": 4}, 21),
        ({"segments": [], "events": [], "next_id": None}, 0),
    ],
)
def test_next_id(new_table, manifest, value):
    t = new_table()
    t.manifest = manifest
    assert t._next_id() == value
    assert t.manifest["next_id"] == value + 1


def test_next_id_key_errors(new_table):
    t = new_table()
    t.manifest = {"events": []}
    with pytest.raises(KeyError):
        t._next_id()
    t.manifest = {"segments": [], "events": [{"op": "append"}]}
    with pytest.raises(KeyError):
        t._next_id()


def test_manifest_text_form(new_table):
    t = new_table()
    t.manifest["zeta"] = {"keep": ["ü", "😀"]}
    t.manifest["events"].append({"op": "append", "detail": "é|x", "prev": "genesis", "chain": "c", "at": "a"})
    t._next_id()
    t._save()
    text = open(t.mpath, encoding="ascii").read()
    assert text == json.dumps(t.manifest, indent=2)
    assert not text.endswith("\n") and "\\u00fc" in text and "\\ud83d\\ude00" in text
    assert text.startswith('{\n  "created": "') and '"segments": [],' in text
    again = qz7_table.AppendableTable(t.dir)
    assert again.manifest == t.manifest and list(again.manifest) == ["created", "segments", "events", "zeta", "next_id"]
    assert not os.path.exists(t.mpath + ".tmp")


def test_unknown_members_keep_their_place_and_missing_ones_go_last(new_table, tmp_path):
    write_manifest(tmp_path / "t", {"created": "x", "owner": "ops", "segments": []})
    t = new_table()
    t._chain("append", "seg_000000.qz7:d")
    t._next_id()
    t._save()
    assert list(json.loads(open(t.mpath).read())) == ["created", "owner", "segments", "events", "next_id"]


RECORD = {"id": 0, "file": "seg_000000.qz7", "rows": 3, "bytes": 10, "sha256": "0" * 64, "added": "x"}


@pytest.mark.parametrize("text, what", [
    pytest.param(json.dumps({"segments": {"seg_000000.qz7": RECORD}, "events": []}).encode(),
                 'member "segments" is an object, not an array', id="segments-object"),
    pytest.param(json.dumps({"segments": [dict(RECORD, rows="3")], "events": []}).encode(),
                 'segment record 0 member "rows" is a string, not an integer', id="rows-text"),
    pytest.param(json.dumps({"segments": [RECORD, None]}).encode(), "segment record 1 is null, not an object",
                 id="record-null"),
    pytest.param(json.dumps({"segments": [], "events": "none"}).encode(), 'member "events" is a string, not an array',
                 id="events-text"),
    pytest.param(json.dumps({"segments": [], "next_id": 2.5}).encode(), 'member "next_id" is a number, not an integer',
                 id="next-id-number"),
    pytest.param(b"[]", "is an array, not an object", id="array"),
    pytest.param(b"", "is empty", id="empty"),
    pytest.param(b"\n  \n", "is empty", id="blank"),
    pytest.param(b'{"segments": [], "note": "caf\xe9"}', "is not UTF-8 text", id="latin-1"),
    pytest.param(b"[" * 200000 + b"]" * 200000, "nests deeper than 64 levels", id="deep-arrays"),
    pytest.param(b'{"segments": [' * 40000, "nests deeper than 64 levels", id="deep-cut"),
    pytest.param(b'{"segments": [}', "is not JSON (Expecting value: line 1 column 15 (char 14))", id="not-json"),
])
def test_a_malformed_manifest_is_one_clear_error(modules, tmp_path, private_tmp, text, what):
    table = tmp_path / "t"
    table.mkdir()
    (table / "_manifest.json").write_bytes(text)
    with pytest.raises(ValueError) as err:
        qz7_table.AppendableTable(str(table))
    assert str(err.value) == f"table manifest {what}: {table / '_manifest.json'}"
    env = dict(os.environ, TMPDIR=str(private_tmp))
    for tool, args, line in [
        ("qz7_table", ["t", "scan"], "error: table manifest {}: t/_manifest.json\n"),
        ("qz7_attest", ["t", "--deep"], "error: table manifest {}: t/_manifest.json\n"),
        ("qz7_live", ["t"], "error: table manifest {}: t/_manifest.json\n"),
    ]:
        r = subprocess.run([sys.executable, str(modules / "qz7-tool"), tool, *args], cwd=tmp_path, env=env,
                           input="", capture_output=True, text=True)
        assert (r.returncode, r.stdout, r.stderr) == (1, "", line.format(what)), tool
    assert (table / "_manifest.json").read_bytes() == text and os.listdir(table) == ["_manifest.json"]


@pytest.mark.parametrize("text", [b"", b"{not json", b"\xff\xfe\xfa"])
def test_a_manifest_that_does_not_parse_is_a_value_error_and_stays(tmp_path, text):
    (tmp_path / "t").mkdir()
    (tmp_path / "t" / "_manifest.json").write_bytes(text)
    with pytest.raises(ValueError):
        qz7_table.AppendableTable(str(tmp_path / "t"))
    assert (tmp_path / "t" / "_manifest.json").read_bytes() == text


def test_save_never_follows_a_link_at_the_temporary_name(new_table, tmp_path):
    t = new_table()
    victim = tmp_path / "victim.txt"
    victim.write_text("precious")
    os.symlink(victim, t.mpath + ".tmp")
    with pytest.raises(OSError):
        t._save()
    assert victim.read_text() == "precious" and not os.path.exists(t.mpath)


def test_a_failed_save_keeps_the_previous_manifest(new_table):
    t = new_table()
    t._save()
    before = open(t.mpath).read()
    t.manifest["extra"] = object()  # the JSON writer refuses it before any file is opened
    with pytest.raises(TypeError):
        t._save()
    assert open(t.mpath).read() == before and not os.path.exists(t.mpath + ".tmp")


def test_a_path_that_names_a_file_fails_the_constructor(tmp_path):
    (tmp_path / "f").write_text("x")
    with pytest.raises(FileExistsError):
        qz7_table.AppendableTable(str(tmp_path / "f"))


def test_stats_sum_the_records(new_table, batch):
    t = new_table()
    assert t.stats() == {"segments": 0, "rows": 0, "bytes": 0}
    for data in (b"1,2\n3,4\n5,6", b"7,8\n", b""):
        t.append_csv(batch(data))
    assert t.stats() == {"segments": 3, "rows": 4, "bytes": sum(r["bytes"] for r in t.manifest["segments"])}
    del t.manifest["segments"][1]["rows"]
    with pytest.raises(KeyError):
        t.stats()


def test_the_table_is_an_ordinary_class_whose_methods_call_through_the_instance(tmp_path):
    class Mine(qz7_table.AppendableTable):
        def _load(self):
            return {"created": "then", "segments": [{"id": 41, "file": "seg_000041.qz7", "rows": 2, "bytes": 9}],
                    "events": []}

    t = Mine(str(tmp_path / "t"))
    assert qz7_table.MANIFEST == "_manifest.json" and qz7_table.AppendableTable.__module__ == "qz7_table"
    assert t.manifest["created"] == "then" and t._next_id() == 42
    assert t.segment_paths() == [os.path.join(t.dir, "seg_000041.qz7")]
    t.note = "instances take attributes"
