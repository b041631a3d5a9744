"""The store's key rule, its on-disk layout and the listing of keys."""
import os

import pytest

import qz7_cloud


@pytest.mark.parametrize(
    "key, rel",
    [
        ("a/b", "a/b.qz7"),
        ("/a/b/", "a/b.qz7"),
        ("///a/b", "a/b.qz7"),
        ("a//b", "a/b.qz7"),
        ("a/./b", "a/b.qz7"),
        ("a..b", "a..b.qz7"),
        ("..a", "..a.qz7"),
        ("a/b..", "a/b...qz7"),
        ("x.qz7", "x.qz7.qz7"),
        ("with space/100%/é", "with space/100%/é.qz7"),
        # a colon names files; a folder named like an object's file is escaped with one
        ("ts/2024-01-01T00:00:00.csv", "ts/2024-01-01T00:00:00.csv.qz7"),
        ("a.qz7/b", "a.qz7:/b.qz7"),
        ("a.qz7meta/b.qz7/c", "a.qz7meta:/b.qz7:/c.qz7"),
        ("a:/b", "a::/b.qz7"),
    ],
)
def test_keys_map_into_the_root(store, key, rel):
    assert store._path(key) == os.path.join(store.root, rel)


@pytest.mark.parametrize(
    "key", ["", "/", "////", "..", "a/../b", "../x", "a/..", "a\\b", "a\0b", "a/b\0"]
)
def test_refused_keys(store, key):
    with pytest.raises(ValueError, match="^invalid key$"):
        store._path(key)


def test_sidecar_sits_beside_the_container(store):
    assert store._path("a/b", qz7_cloud.META_SUFFIX) == os.path.join(store.root, "a/b.qz7meta")
    assert (qz7_cloud.QZ7_SUFFIX, qz7_cloud.META_SUFFIX) == (".qz7", ".qz7meta")


def test_a_link_inside_the_root_never_leads_out_of_it(store, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    os.symlink(outside, os.path.join(store.root, "out"))
    os.makedirs(os.path.join(store.root, "real"))
    os.symlink("real", os.path.join(store.root, "alias"))
    for key in ["out/x", "out/deeper/x", "/out//x/"]:
        with pytest.raises(ValueError, match="invalid key"):
            store._path(key)
    # a link that stays inside the store is followed like a folder
    assert store._path("alias/x") == os.path.join(store.root, "alias/x.qz7")
    assert store.delete("out/x") is False


def touch(store, *rels):
    for rel in rels:
        path = os.path.join(store.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        open(path, "wb").close()


def test_listing_is_by_prefix_in_code_point_order(store):
    touch(store, "a.qz7", "a/b.qz7", "ab.qz7", "b.qz7", "a-b.qz7", "a.b.qz7", "a0.qz7", "B.qz7", "x.qz7.qz7")
    assert store.list_keys() == ["B", "a", "a-b", "a.b", "a/b", "a0", "ab", "b", "x.qz7"]
    assert store.list_keys("a") == ["a", "a-b", "a.b", "a/b", "a0", "ab"]
    assert store.list_keys("a/") == ["a/b"]
    assert store.list_keys("A") == [] and store.list_keys("zz") == []


def test_listing_counts_containers_only(store, tmp_path):
    touch(store, "orphan.qz7meta", "bare.qz7", "d/x.qz7meta", "notes.txt")
    os.makedirs(os.path.join(store.root, "folder.qz7"))
    (tmp_path / "elsewhere").mkdir()
    touch(store, "../elsewhere/hidden.qz7")
    os.symlink(tmp_path / "elsewhere", os.path.join(store.root, "linked"))
    assert store.list_keys() == ["bare"]


def test_missing_root_lists_nothing(tmp_path):
    store = qz7_cloud.CloudStore(str(tmp_path / "r"))
    os.rmdir(store.root)
    assert store.list_keys() == []


def test_root_is_absolute_and_fixed(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    os.makedirs("rel/x")
    open("rel/x/k.qz7", "wb").close()
    store = qz7_cloud.CloudStore("rel")
    assert store.root == str(tmp_path / "rel")
    monkeypatch.chdir("/")
    # objects already there list at once, with fresh counters and memo
    assert store.list_keys() == ["x/k"]
    assert set(store.stats.values()) == {0} and store._readers == {}


def test_construction_errors(tmp_path):
    (tmp_path / "file").write_bytes(b"")
    with pytest.raises(FileExistsError):
        qz7_cloud.CloudStore(str(tmp_path / "file"))
    with pytest.raises(NotADirectoryError):
        qz7_cloud.CloudStore(str(tmp_path / "file" / "sub"))


def test_store_fields(store):
    import time

    assert list(store.stats) == [
        "puts", "gets", "deletes", "sql", "orig_bytes_in", "stored_bytes", "bytes_served", "sql_bytes_read",
        "sql_block_bytes", "sql_rows",
    ]
    assert abs(store.t0 - time.time()) < 60
    with store._lock:
        assert store._lock.locked()
    assert not store._lock.locked()
    with pytest.raises(RuntimeError, match="release unlocked lock"):
        store._lock.release()
