"""Appending CSV batches: the child compress run, the record, the event, the saved
manifest; counting a batch's lines."""
import json
import os
import shutil

import pytest

import codec_qcolumnar
import qz7
import qz7_table
import qz7reader
from table_helpers import link, rows_of, sha256_file

DEFAULT = codec_qcolumnar.QueryableColumnar.default_row_group


def test_first_append(new_table, batch, tmp_path, private_tmp):
    data = b"1,10,100\n2,20,200\n3,30,300\n"
    t = new_table()
    rec = t.append_csv(batch(data))
    seg = os.path.join(t.dir, "seg_000000.qz7")
    assert list(rec) == ["id", "file", "rows", "bytes", "sha256", "added"]
    assert rec["id"] == 0 and rec["file"] == "seg_000000.qz7" and rec["rows"] == 3
    assert rec["bytes"] == os.path.getsize(seg) and rec["sha256"] == sha256_file(seg)
    assert t.manifest["segments"] == [rec] and t.manifest["next_id"] == 1
    (ev,) = t.manifest["events"]
    assert ev["op"] == "append" and ev["prev"] == "genesis" and ev["detail"] == f"seg_000000.qz7:{rec['sha256']}"
    assert ev["chain"] == link("genesis", "append", ev["detail"], ev["at"])
    assert json.loads(open(t.mpath).read()) == t.manifest
    assert t.verify_immutable() and t.verify_chain()
    # A queryable segment that gives the batch back byte for byte.
    assert qz7reader.QZ7Reader(seg).schema["kind"] == "qcolumnar"
    qz7.decompress(seg, str(tmp_path / "back.csv"))
    assert (tmp_path / "back.csv").read_bytes() == data


@pytest.mark.parametrize("row_group, size, groups", [(None, DEFAULT, 1), (0, DEFAULT, 1), (2, 2, 3)])
def test_row_group_reaches_the_segment(new_table, batch, row_group, size, groups):
    t = new_table(row_group=row_group)
    t.append_csv(batch(rows_of(0, 5)))
    schema = qz7reader.QZ7Reader(t.segment_paths()[0]).schema
    assert (schema["row_group"], schema["row_groups"]) == (size, groups)


def test_paths_that_begin_with_a_dash_are_files_not_options(new_table, batch, tmp_path, monkeypatch):
    batch(b"5,6\n7,8\n", name="-h")
    monkeypatch.chdir(tmp_path / "batches")
    t = qz7_table.AppendableTable("--row-group")
    rec = t.append_csv("-h")
    assert rec["rows"] == 2 and os.path.isfile(os.path.join("--row-group", "seg_000000.qz7"))


def test_failed_child(new_table, batch, tmp_path):
    t = new_table()
    t.append_csv(batch(b"1,2\n"))
    saved = open(t.mpath).read()
    with pytest.raises(RuntimeError) as err:
        t.append_csv(str(tmp_path / "missing.csv"))
    text = str(err.value)
    assert text.startswith("segment compress failed: ") and "missing.csv" in text and "\n" in text
    assert open(t.mpath).read() == saved and len(t.manifest["segments"]) == 1 and len(t.manifest["events"]) == 1
    assert not os.path.exists(os.path.join(t.dir, "seg_000001.qz7"))
    # The id is spent in memory; a table loaded afresh hands it out again.
    assert t.append_csv(batch(b"3,4\n"))["id"] == 2
    assert qz7_table.AppendableTable(t.dir).manifest["next_id"] == 3


def test_a_leftover_file_at_the_segment_name_never_passes_for_a_batch(new_table, batch, tmp_path):
    t = new_table()
    first = t.append_csv(batch(b"1,2\n"))
    # An earlier append whose child succeeded but whose save failed left seg_000001.qz7.
    shutil.copy(os.path.join(t.dir, first["file"]), os.path.join(t.dir, "seg_000001.qz7"))
    left = open(os.path.join(t.dir, "seg_000001.qz7"), "rb").read()
    fresh = qz7_table.AppendableTable(t.dir)
    with pytest.raises(RuntimeError, match="^segment compress failed: "):
        fresh.append_csv(str(tmp_path / "missing.csv"))
    assert len(fresh.manifest["segments"]) == 1
    # The leftover is never recorded: the next writer removed it, and the next segment
    # holds its own batch.
    assert not os.path.exists(os.path.join(t.dir, "seg_000001.qz7"))
    fresh = qz7_table.AppendableTable(t.dir)
    rec = fresh.append_csv(batch(b"3,4\n"))
    assert [s["file"] for s in fresh.manifest["segments"]] == ["seg_000000.qz7", rec["file"]]
    assert open(os.path.join(t.dir, rec["file"]), "rb").read() != left and fresh.verify_immutable()
    assert [tuple(r) for r in fresh.scan()[0]] == [("1", "2"), ("3", "4")]


def test_child_output_that_is_not_utf8_is_replaced(new_table, batch, tmp_path, monkeypatch):
    # A start script that answers in Latin-1 on both streams and fails.
    (tmp_path / "bin").mkdir()
    (tmp_path / "bin" / "qz7").write_text(
        "import sys\nsys.stdout.buffer.write(b'caf\\xe9')\nsys.stderr.buffer.write(b'\\xff!')\nsys.exit(4)\n")
    monkeypatch.setattr(qz7_table, "HERE", str(tmp_path / "bin"))
    with pytest.raises(RuntimeError) as err:
        new_table().append_csv(batch(b"1\n"))
    assert str(err.value) == "segment compress failed: caf\ufffd\n\ufffd!"


def test_a_start_script_that_is_not_there(new_table, batch, monkeypatch, tmp_path):
    monkeypatch.setattr(qz7_table, "HERE", str(tmp_path / "nowhere"))
    t = new_table()
    with pytest.raises(RuntimeError, match="^segment compress failed: \n.*nowhere"):
        t.append_csv(batch(b"1\n"))
    assert t.manifest["segments"] == [] and t.manifest["next_id"] == 1


def test_a_large_id_gets_more_digits(new_table, batch):
    t = new_table()
    t.manifest["next_id"] = 1000000
    rec = t.append_csv(batch(b"1\n"))
    assert rec["file"] == "seg_1000000.qz7" and os.path.isfile(t.segment_paths()[0])


@pytest.mark.parametrize(
    "data, rows",
    [
        (b"", 0),
        (b"a", 1),
        (b"\n", 1),
        (b"a\nb\nc", 3),
        (b"a\nb\nc\n", 3),
        (b"a\r\nb\r\n", 2),
        (b"a\rb\r", 1),
        (b'"x\ny",1\n', 2),  # quotes are not looked at
        (b"\n\n\n", 3),
        (b"x" * (3 << 20) + b"\n" + b"y" * 5, 2),  # lines across read blocks
    ],
)
def test_count_rows(batch, data, rows):
    assert qz7_table._count_rows(batch(data)) == rows


def test_count_rows_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        qz7_table._count_rows(str(tmp_path / "none.csv"))
    with pytest.raises(IsADirectoryError):
        qz7_table._count_rows(str(tmp_path))


@pytest.mark.parametrize(
    "body, output",
    [
        # The segment is written, then the child fails: a torn or refused file is no segment.
        ("open(sys.argv[4], 'wb').write(b'QZ7')\nprint('wrote')\nsys.exit(1)\n", "wrote\n\n"),
        # The child ends well and leaves nothing.
        ("print('nothing', file=sys.stderr)\n", "\nnothing\n"),
    ],
)
def test_success_needs_both_the_status_and_the_file(new_table, batch, tmp_path, monkeypatch, body, output):
    (tmp_path / "bin").mkdir()
    (tmp_path / "bin" / "qz7").write_text("import sys\n" + body)
    monkeypatch.setattr(qz7_table, "HERE", str(tmp_path / "bin"))
    t = new_table()
    with pytest.raises(RuntimeError) as err:
        t.append_csv(batch(b"1\n"))
    assert str(err.value) == "segment compress failed: " + output
    assert t.manifest["segments"] == [] and not os.path.exists(t.mpath)
