"""Reading objects back, their metadata, deletion and the reader memo."""
import hashlib
import os
import threading

import pytest

import qz7
import qz7_cloud
import qz7reader
from cloud_tables import headerless_table

CSV = b"id,name\n1,apple\n2,pear\n"


@pytest.fixture
def stored(store, capsys):
    meta = store.put("d/k", CSV, "text/csv")
    capsys.readouterr()
    return meta


def test_get_returns_the_bytes_and_prints_the_two_lines(store, stored, capsys):
    assert store.get("/d/k") == CSV
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 2 and out[0].endswith(f"/out ({len(CSV)} bytes)") and "qz7cloudr" in out[0]
    assert out[1] == "  integrity: SHA-256 verified (decode == original)"
    assert store.stats["gets"] == 0


def test_empty_object_reads_back_empty(store, capsys):
    store.put("empty", b"")
    assert store.get("empty") == b""


@pytest.mark.parametrize("setup", ["missing", "sidecar_only", "directory", "symlink"])
def test_no_regular_container_reads_as_none(store, stored, tmp_path, setup):
    container = store._path("x")
    if setup == "sidecar_only":
        open(store._path("x", qz7_cloud.META_SUFFIX), "w").write("{}")
    elif setup == "directory":
        os.makedirs(container)
    elif setup == "symlink":
        os.symlink(store._path("d/k"), container)
    assert store.get("x") is None and store.meta("x") is None and store.reader_for("x") == (None, None)


@pytest.mark.parametrize("damage", ["truncate", "flip"])
def test_damaged_container_fails_and_leaves_no_work_folder(store, stored, damage, private_tmp):
    path = store._path("d/k")
    blob = bytearray(open(path, "rb").read())
    if damage == "truncate":
        blob = blob[:10]
    else:
        blob[len(blob) // 2] ^= 0xFF
    open(path, "wb").write(bytes(blob))
    with pytest.raises(Exception):
        store.get("d/k")
    assert os.listdir(private_tmp) == []
    assert bytes(blob) == open(path, "rb").read()


def test_concurrent_reads_use_their_own_folders(store, stored, monkeypatch, capsys):
    import tempfile

    made = []
    real = tempfile.mkdtemp

    def recording(*args, **kwargs):
        made.append(real(*args, **kwargs))
        return made[-1]

    monkeypatch.setattr(tempfile, "mkdtemp", recording)
    results = []
    threads = [threading.Thread(target=lambda: results.append(store.get("d/k"))) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [CSV] * 8 and len(set(made)) == 8
    assert all(os.path.basename(m).startswith("qz7cloudr") for m in made)


def test_refused_keys_touch_nothing(store, private_tmp):
    for call in (store.get, store.meta, store.reader_for):
        with pytest.raises(ValueError, match="^invalid key$"):
            call("a/../b")
    assert store.delete("a/../b") is False and store.delete("/") is False
    assert os.listdir(private_tmp) == []


def test_meta_returns_the_sidecar_unchanged(store, stored):
    assert store.meta("d/k") == stored
    open(store._path("d/k", qz7_cloud.META_SUFFIX), "w").write("[1, 2]")
    assert store.meta("d/k") == [1, 2]


@pytest.mark.parametrize(
    "content", [None, b"", b"\xff\xfe{}", b"{not json", b"\xef\xbb\xbf{}", "dir", "link", "fifo"]
)
def test_meta_falls_back_to_the_container(store, stored, tmp_path, content, capsys):
    side = store._path("d/k", qz7_cloud.META_SUFFIX)
    os.remove(side)
    if content == "dir":
        os.mkdir(side)
    elif content == "fifo":
        os.mkfifo(side)  # never opened for a blocking read
    elif content == "link":
        (tmp_path / "elsewhere.json").write_text('{"secret": 1}')
        os.symlink(tmp_path / "elsewhere.json", side)
    elif content is not None:
        open(side, "wb").write(content)
    before = sorted(os.listdir(os.path.dirname(side)))
    rec = store.meta("d/k")
    assert rec == {
        "key": "d/k",
        "content_type": "application/octet-stream",
        "orig_bytes": len(CSV),
        "compressed_bytes": os.path.getsize(store._path("d/k")),
        "sha256": hashlib.sha256(CSV).hexdigest(),
    }
    assert list(rec) == ["key", "content_type", "orig_bytes", "compressed_bytes", "sha256"]
    assert sorted(os.listdir(os.path.dirname(side))) == before


def test_delete(store, stored):
    r, _ = store.reader_for("d/k")
    assert len(store._readers) == 1
    assert store.delete("/d/k/") is True
    assert os.listdir(os.path.join(store.root, "d")) == [] and store._readers == {}
    assert store.stats["deletes"] == 1
    # nothing left: False, no count; a sidecar alone is removed but not counted
    assert store.delete("d/k") is False
    open(store._path("d/k", qz7_cloud.META_SUFFIX), "w").write("{}")
    assert store.delete("d/k") is False and os.listdir(os.path.join(store.root, "d")) == []
    os.makedirs(store._path("dir"))
    assert store.delete("dir") is False and store.stats["deletes"] == 1


def test_reader_memo_serves_one_reader_per_version(store, capsys):
    store.put("t", headerless_table(30))
    r1, n1 = store.reader_for("t")
    # A table whose first line is data has no names.
    assert isinstance(r1, qz7reader.QZ7Reader) and n1 is None and r1.scan(None, [0])[0][0] == ("0",)
    r2, n2 = store.reader_for("/t")
    assert r2 is r1 and n2 is None
    (path, (mtime, reader, names)), = store._readers.items()
    assert path == store._path("t") and reader is r1 and mtime == os.path.getmtime(path)
    # the same size and time, another inode: a new version
    blob = open(path, "rb").read()
    os.remove(path)
    open(path, "wb").write(blob)
    os.utime(path, ns=(os.stat(path).st_atime_ns, int(mtime * 1e9)))
    r3, _ = store.reader_for("t")
    assert r3 is not r1 and store._readers[path][1] is r3


def test_not_queryable_objects_have_no_reader(store, capsys):
    store.put("log", b"12:00:01 plain text line\n" * 50)
    before = store._readers
    assert store.reader_for("log") == (None, None) and store._readers == before == {}


def test_memo_keeps_the_most_recent_readers_within_its_budget(store, capsys):
    for k in "abc":
        store.put(k, headerless_table(100))
    ra, _ = store.reader_for("a")
    one = sum(len(v) for v in ra._streams.values())
    store._reader_budget = 2 * one
    store.reader_for("b")
    store.reader_for("a")  # a is the most recent now
    store.reader_for("c")
    assert [os.path.basename(p) for p in store._readers] == ["c.qz7", "a.qz7"]
    assert store.reader_for("a")[0] is ra
    store._reader_budget = 0  # the newest entry always stays
    store.reader_for("b")
    assert [os.path.basename(p) for p in store._readers] == ["b.qz7"]


def test_reader_module_is_bound_before_the_key_is_read(store, monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "qz7reader", None)
    with pytest.raises(ImportError):
        store.reader_for("a/../b")
