"""create: the bundle layout, the manifest, entry names, printing and failures."""
import errno
import hashlib
import json
import os
import sys
from pathlib import Path

import pytest

import qz7
import qz7_bundle
from bundle_helpers import log_bytes

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "framework" / "pipeline"))
import fake_codecs  # noqa: E402


@pytest.fixture
def files(tmp_path):
    """Three inputs: a log, an NDJSON file and a binary file that is stored (RAW)."""
    a = tmp_path / "logs" / "a.log"
    a.parent.mkdir()
    a.write_bytes(log_bytes())
    b = tmp_path / "events.ndjson"
    b.write_bytes(b"".join(b'{"id": %d, "kind": "click", "ok": true}\n' % i for i in range(200)))
    c = tmp_path / "blob.bin"
    c.write_bytes(os.urandom(3000))
    return [a, b, c]


def test_layout_is_magic_id_and_a_directory_of_stored_entries_then_the_manifest(tmp_path, files, monkeypatch):
    monkeypatch.chdir(tmp_path)
    out = tmp_path / "b.qz7"
    manifest = qz7_bundle.create(str(out), [str(f) for f in files], quiet=True)
    blob = out.read_bytes()
    assert blob[:5] == qz7.MAGIC + bytes([12])
    streams = qz7.unpack(blob, 5)
    assert list(streams) == ["e0", "e1", "e2", "manifest"]
    # Byte for byte what pack writes: entries stored, the manifest in xz at preset 9.
    body, _ = qz7.pack(streams, stored=["e0", "e1", "e2"])
    assert blob[5:] == body
    assert streams["manifest"] == json.dumps(manifest).encode()
    assert [m["name"] for m in manifest] == ["logs/a.log", "events.ndjson", "blob.bin"]
    assert [list(m) for m in manifest] == [["name", "size", "sha256", "codec", "qz7_bytes"]] * 3
    for m, f, i in zip(manifest, files, range(3)):
        data = f.read_bytes()
        assert m["size"] == len(data) and m["sha256"] == hashlib.sha256(data).hexdigest()
        assert m["qz7_bytes"] == len(streams[f"e{i}"])
        assert streams[f"e{i}"][-36:] == hashlib.sha256(data).digest() + qz7.INTEG_MAGIC
    assert [m["codec"] for m in manifest] == [qz7.auto_select(str(f), "query")[0] for f in files]
    assert manifest[0]["codec"] == "log"
    assert streams["e2"][4] == qz7.RAW_ID  # random bytes: stored as a RAW container


def test_empty_input_list_writes_a_manifest_only_bundle(tmp_path, capsys):
    out = tmp_path / "empty.qz7"
    assert qz7_bundle.create(out, []) == []
    assert qz7.unpack(out.read_bytes(), 5) == {"manifest": b"[]"}
    assert capsys.readouterr().out == f"bundle: 0 entries, 0 -> {out.stat().st_size:,} B\n"


def test_lines_name_each_entry_then_the_summary(tmp_path, files, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    out = tmp_path / "b.qz7"
    manifest = qz7_bundle.create("b.qz7", [str(f) for f in files[:2]])
    lines = capsys.readouterr().out.splitlines()
    assert lines == [f"  + {m['name']}: {m['size']:,} -> {m['qz7_bytes']:,} B ({m['codec']})" for m in manifest] + \
        [f"bundle: 2 entries, {sum(m['size'] for m in manifest):,} -> {out.stat().st_size:,} B"]


def test_quiet_prints_nothing(tmp_path, files, capsys):
    qz7_bundle.create(tmp_path / "b.qz7", files, True)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("given,name", [
    ("logs/a.log", "logs/a.log"),
    ("{tmp}/logs/a.log", "logs/a.log"),
    ("logs/./x/../a.log", "logs/a.log"),
    ("../outside/y.txt", "y.txt"),
    ("link.log", "link.log"),
])
def test_entry_names_are_relative_to_the_working_folder_or_base_names(tmp_path, monkeypatch, given, name):
    work = tmp_path / "work"
    (work / "logs" / "x").mkdir(parents=True)
    (work / "logs" / "a.log").write_bytes(log_bytes(20))
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "y.txt").write_bytes(b"why\n")
    (work / "link.log").symlink_to(work / "logs" / "a.log")
    monkeypatch.chdir(work)
    manifest = qz7_bundle.create(tmp_path / "b.qz7", [given.format(tmp=work)], quiet=True)
    assert manifest[0]["name"] == name


@pytest.fixture
def folders(tmp_path):
    """Inputs of equal base names in different folders, and the working folder w."""
    for rel in ("a/weather/part-0.parquet", "a/species/part-0.parquet", "p/x.log", "q/x.log", "p/sub/x.log"):
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_bytes(log_bytes(10, rel))
    (tmp_path / "w").mkdir()
    return tmp_path


@pytest.mark.parametrize("cwd,inputs,names", [
    ("w", ["{t}/a/weather/part-0.parquet", "{t}/a/species/part-0.parquet"],
     ["weather/part-0.parquet", "species/part-0.parquet"]),
    ("p", ["../q/x.log", "x.log"], ["q/x.log", "p/x.log"]),
    ("p", ["../q/x.log", "sub/x.log"], ["x.log", "sub/x.log"]),  # no two alike: the names as ever
])
def test_inputs_from_different_folders_get_distinct_names(folders, monkeypatch, cwd, inputs, names):
    monkeypatch.chdir(folders / cwd)
    given = [i.format(t=folders) for i in inputs]
    manifest = qz7_bundle.create(folders / "b.qz7", given, quiet=True)
    assert [m["name"] for m in manifest] == names
    assert qz7_bundle.extract(folders / "b.qz7", folders / "out", quiet=True) == [str(folders / "out" / n)
                                                                                for n in names]
    for name, path in zip(names, given):
        assert (folders / "out" / name).read_bytes() == (folders / cwd / path).read_bytes()


@pytest.mark.parametrize("inputs,first,second", [
    (["x.log", "x.log"], "x.log", "x.log"),
    (["sub/x.log", "x.log", "./x.log"], "x.log", "./x.log"),
    (["x.log", "../p/x.log"], "x.log", "../p/x.log"),
])
def test_inputs_that_still_share_a_name_are_refused_before_anything_is_done(folders, monkeypatch, capsys, inputs,
                                                                            first, second):
    monkeypatch.chdir(folders / "p")
    out = folders / "b.qz7"
    out.write_bytes(b"old bundle")
    with pytest.raises(qz7.QZ7Error) as e:
        qz7_bundle.create(out, inputs)
    assert str(e.value) == f"inputs {first!r} and {second!r} would both be named 'x.log' in the bundle"
    assert out.read_bytes() == b"old bundle" and capsys.readouterr().out == ""


@pytest.mark.parametrize("bad", ["folder", "missing.log", "dangling.log", "nul\0.log"])
def test_an_input_that_is_not_a_regular_file_fails_after_the_earlier_ones(tmp_path, files, capsys, bad):
    """A file-not-found error of the path as given; a folder's says it is a folder."""
    (tmp_path / "folder").mkdir()
    (tmp_path / "dangling.log").symlink_to(tmp_path / "nowhere")
    out = tmp_path / "b.qz7"
    out.write_bytes(b"old bundle")
    given = str(tmp_path / bad)
    with pytest.raises(FileNotFoundError) as e:
        qz7_bundle.create(out, [files[0], files[1], given])
    assert e.value.args == ((errno.EISDIR, "Is a directory") if bad == "folder" else (given,))
    assert e.value.filename == (given if bad == "folder" else None)
    assert capsys.readouterr().out.count("  + ") == 2
    assert out.read_bytes() == b"old bundle"
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".b.qz7")) == []


def test_auto_select_errors_fall_back_to_log_with_a_comma(tmp_path, files, monkeypatch):
    calls = []
    real = qz7.compress

    def failing_select(path, optimize="size"):
        raise OSError("cannot look")

    def recording_compress(domain, src, dst, **kw):
        calls.append((domain, kw))
        return real(domain, src, dst, **kw)

    monkeypatch.setattr(qz7, "auto_select", failing_select)
    monkeypatch.setattr(qz7, "compress", recording_compress)
    manifest = qz7_bundle.create(tmp_path / "b.qz7", files[:1], quiet=True)
    assert calls == [("log", {"delimiter": ",", "quiet": True, "keep_queryable": False})]
    assert manifest[0]["codec"] == "log"


@pytest.mark.parametrize("kind", [KeyboardInterrupt, SystemExit])
def test_interruptions_in_auto_select_pass_through_and_leave_nothing(tmp_path, files, monkeypatch, kind):
    def interrupted(path, optimize="size"):
        raise kind()

    monkeypatch.setattr(qz7, "auto_select", interrupted)
    with pytest.raises(kind):
        qz7_bundle.create(tmp_path / "b.qz7", files)
    assert not (tmp_path / "b.qz7").exists()


def test_a_table_takes_its_delimiter_and_keeps_the_queryable_layout(tmp_path, monkeypatch):
    # A stand-in queryable table codec: the RAW container would be smaller, but a
    # bundle keeps the queryable encoding.
    monkeypatch.setattr(qz7, "QueryableColumnar", fake_codecs.QueryableLineCodec, raising=False)
    calls = []
    real = qz7.compress
    monkeypatch.setattr(qz7, "compress", lambda *a, **kw: calls.append((a[0], kw)) or real(*a, **kw))
    table = tmp_path / "t.csv"
    table.write_bytes(b"".join(b"%d;name %d;%d.5\n" % (i, i % 7, i * 3) for i in range(300)))
    manifest = qz7_bundle.create(tmp_path / "b.qz7", [table], quiet=True)
    assert calls == [("qcolumnar", {"delimiter": ";", "quiet": True, "keep_queryable": True})]
    inner = qz7_bundle._open(tmp_path / "b.qz7")[1]["e0"]
    assert manifest[0]["codec"] == "qcolumnar" and inner[4] == qz7.CODEC_ID["qcolumnar"]


def test_a_refusal_of_the_gate_ends_with_status_2_and_writes_no_bundle(tmp_path, files, monkeypatch, capsys):
    monkeypatch.setattr(qz7, "LosslessLog", fake_codecs.WrongCodec)
    out = tmp_path / "b.qz7"
    with pytest.raises(SystemExit) as e:
        qz7_bundle.create(out, [files[1], files[0], files[2]])
    assert e.value.code == 2
    printed = capsys.readouterr().out.splitlines()
    assert printed[-1] == "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch"
    assert printed[0].startswith("  + events.ndjson: ") and len(printed) == 2
    assert not out.exists()


def test_a_source_that_changes_while_it_is_bundled_is_refused(tmp_path, files, monkeypatch):
    real = qz7.compress

    def compress_then_touch(domain, src, dst, **kw):
        n = real(domain, src, dst, **kw)
        with open(src, "ab") as f:
            f.write(b"one more line\n")
        return n

    monkeypatch.setattr(qz7, "compress", compress_then_touch)
    out = tmp_path / "b.qz7"
    out.write_bytes(b"old")
    with pytest.raises(qz7.QZ7Error) as e:
        qz7_bundle.create(out, [str(files[0])])
    assert str(e.value) == f"input {str(files[0])!r} changed while it was being bundled"
    assert out.read_bytes() == b"old"


def test_the_bundle_is_never_written_over_one_of_its_inputs(tmp_path, files):
    before = files[0].read_bytes()
    with pytest.raises(qz7.QZ7Error, match="refusing to write the output over its own input"):
        qz7_bundle.create(files[0], files)
    assert files[0].read_bytes() == before


def test_an_existing_bundle_is_replaced_whole_and_a_link_is_written_through(tmp_path, files):
    target = tmp_path / "real.qz7"
    target.write_bytes(b"x" * 100000)
    link = tmp_path / "link.qz7"
    link.symlink_to(target)
    qz7_bundle.create(link, files[:1], quiet=True)
    assert link.is_symlink() and qz7_bundle.list_entries(target)[0]["name"] == "a.log"
