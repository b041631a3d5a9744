"""ColdTierGateway's store: sources, the memory and disk caches, counters, eviction."""
import hashlib
import os
import shutil
import stat
import sys
import tempfile
import threading
import time

import pyarrow.parquet as pq
import pytest

import iceberg_front
import qz7
from coldtier_helpers import sample_table, table_of
from privileges import require


@pytest.fixture(autouse=True)
def budget_with_room(monkeypatch):
    """The memory cache holds at most half of what the memory budget leaves the process, and
    a test worker may already hold more than the default budget after the tests before it:
    these tests of what the cache keeps give the process a budget with room (the room under
    a limit has its own tests in test_gateway_room.py)."""
    monkeypatch.setenv("QZ7_MEMORY_BUDGET", "1T")


def cache_files(g):
    return sorted(n for n in os.listdir(g.cache_dir) if n.endswith(".parquet"))


def test_construction_defaults_and_private_cache_folder(tmp_path, monkeypatch, private_tmp):
    monkeypatch.chdir(tmp_path)
    g = iceberg_front.ColdTierGateway("rel", max_cache_mb=1.9)
    try:
        assert g.root == str(tmp_path / "rel")
        assert (g.host, g.port) == ("127.0.0.1", 0)
        assert g.cache_dir == os.path.join(tempfile.gettempdir(), f"qz7_coldtier_cache-{os.geteuid()}")
        assert stat.S_IMODE(os.stat(g.cache_dir).st_mode) == 0o700
        assert g.max_cache == g.max_mem == 1048576
        assert (g.hits, g.misses, g._mem_bytes, len(g._mem)) == (0, 0, 0, 0)
        assert g._httpd is None and g._thread is None
        # an empty cache_dir means the default; a given one keeps its form
        assert iceberg_front.ColdTierGateway("rel", cache_dir="").cache_dir == g.cache_dir
        assert iceberg_front.ColdTierGateway("rel", "h", 5, "c/d").cache_dir == "c/d"
        assert os.path.isdir("c/d") and iceberg_front.ColdTierGateway("rel").max_cache == 2048 * 1048576
    finally:
        shutil.rmtree(g.cache_dir)


@pytest.mark.parametrize("setup", ["group_writable", "other_owner", "a_file"])
def test_cache_folder_others_control_is_refused(tmp_path, setup):
    cache = tmp_path / "cache"
    if setup == "a_file":
        cache.write_bytes(b"")
    else:
        cache.mkdir()
        if setup == "group_writable":
            cache.chmod(0o770)
        else:
            require("chown")
            os.chown(cache, 65534, 65534)
    with pytest.raises((PermissionError, FileExistsError, NotADirectoryError)) as info:
        iceberg_front.ColdTierGateway(str(tmp_path), cache_dir=str(cache))
    if setup != "a_file":
        assert info.type is PermissionError


def test_archive_miss_then_memory_hit_then_disk_hit(gateway, table, tmp_path):
    g = gateway()
    data = g._materialize("t.parquet")
    assert table_of(data).equals(table)
    assert (g.hits, g.misses) == (0, 1)
    assert cache_files(g) == [os.path.basename(g._cache_path("t.parquet"))]
    assert list(g._mem) == ["t.parquet"] and g._mem_bytes == len(data)
    assert g._materialize("t.parquet") is data and (g.hits, g.misses) == (1, 1)

    cp = g._cache_path("t.parquet")
    os.utime(cp, (1000, 1000))
    g2 = gateway()
    assert g2._materialize("t.parquet") == data
    assert (g2.hits, g2.misses) == (1, 0)
    assert os.stat(cp).st_mtime > time.time() - 60
    assert list(g2._mem) == ["t.parquet"]


def test_plain_file_and_absent_keys(gateway, cold_root):
    (cold_root / "notes.txt").write_bytes(b"plain bytes\x00\xff")
    g = gateway()
    assert g._materialize("notes.txt") == b"plain bytes\x00\xff"
    assert g.misses == 1 and open(g._cache_path("notes.txt"), "rb").read() == b"plain bytes\x00\xff"
    (cold_root.parent / "outside.txt").write_bytes(b"out")
    before = cache_files(g)
    for key in ["missing.parquet", "", ".", "..", "../outside.txt", "/etc/hostname", "no\x00te.txt"]:
        assert g._materialize(key) is None, key
    (cold_root / "sub").mkdir()
    (cold_root / "sub" / "x").write_bytes(b"x")
    os.symlink("/etc/hostname", cold_root / "out.txt")
    assert g._materialize("sub") is None and g._materialize("out.txt") is None
    assert (g.hits, g.misses) == (0, 1) and cache_files(g) == before


def test_a_cached_copy_belongs_to_its_source(gateway, cold_root, tmp_path, capsys):
    g = gateway()
    old = g._materialize("t.parquet")
    other = sample_table(50, seed=9)
    pq.write_table(other, cold_root / "t.parquet")
    os.remove(cold_root / "t.parquet.qz7")
    iceberg_front.tier_dir_to_qz7(str(cold_root))
    new = g._materialize("t.parquet")
    assert table_of(new).equals(other) and new != old
    assert (g.hits, g.misses) == (0, 2)
    # a fresh process on the same cache folder never gets the old copy either
    assert gateway()._materialize("t.parquet") == new
    # a removed source is served by nobody
    os.remove(cold_root / "t.parquet.qz7")
    assert g._materialize("t.parquet") is None

    # two roots, one cache folder, one key: each gets its own file
    r2 = tmp_path / "r2"
    r2.mkdir()
    (r2 / "k").write_bytes(b"two")
    (cold_root / "k").write_bytes(b"one")
    assert (gateway(root=cold_root)._materialize("k"), gateway(root=r2)._materialize("k")) == (b"one", b"two")


def test_memory_bound(gateway):
    g = gateway()
    g.max_mem = 100
    with g._lock:
        g._mem_put("a", b"x" * 60)
        g._mem_put("b", b"y" * 60)
    assert list(g._mem) == ["b"] and g._mem_bytes == 60
    with g._lock:
        g._mem_put("c", b"z" * 30)
        g._mem_put("b", b"w" * 10)
    assert list(g._mem.items()) == [("c", b"z" * 30), ("b", b"w" * 10)] and g._mem_bytes == 40
    with g._lock:
        g._mem_put("big", b"q" * 500)
    assert list(g._mem) == ["big"] and g._mem_bytes == 500


def test_disk_bound_removes_oldest_first(gateway):
    g = gateway()
    for i, name in enumerate(["old", "mid", "new"]):
        p = os.path.join(g.cache_dir, name + ".parquet")
        open(p, "wb").write(b"x" * 40)
        os.utime(p, (1000 + i, 1000 + i))
    open(os.path.join(g.cache_dir, "left.parquet.123.abc.tmp"), "wb").write(b"t" * 1000)
    open(os.path.join(g.cache_dir, "other.bin"), "wb").write(b"t" * 1000)
    g.max_cache = 100
    g._evict_if_needed()
    assert cache_files(g) == ["mid.parquet", "new.parquet"]
    g.max_cache = 79
    g._evict_if_needed()
    assert cache_files(g) == ["new.parquet"]
    assert sorted(os.listdir(g.cache_dir)) == ["left.parquet.123.abc.tmp", "new.parquet", "other.bin"]


def test_the_disk_bound_counts_what_another_gateway_added(gateway, cold_root):
    for name in "abc":
        (cold_root / name).write_bytes(name.encode() * 100)
    mine, other = gateway(), gateway()
    mine.max_cache = 250
    for g, key in [(mine, "a"), (other, "b"), (mine, "c")]:
        g._materialize(key)
        time.sleep(0.02)  # each cache file a time of its own
    assert cache_files(mine) == sorted(os.path.basename(mine._cache_path(k)) for k in "bc")


@pytest.mark.parametrize("planted", ["link", "link to a copy"])
def test_a_link_planted_in_the_cache_is_not_served(gateway, table, tmp_path, planted):
    g = gateway()
    secret = tmp_path / "secret"
    secret.write_bytes(b"not the object")
    if planted == "link to a copy":  # even the right bytes: only files the gateway wrote
        secret.write_bytes(gateway()._materialize("t.parquet"))
        os.remove(g._cache_path("t.parquet"))
    cp = g._cache_path("t.parquet")
    os.symlink(secret, cp)
    data = g._materialize("t.parquet")
    assert table_of(data).equals(table) and (g.hits, g.misses) == (0, 1)
    assert not os.path.islink(cp) and open(cp, "rb").read() == data


def test_zero_bound_keeps_only_the_newest_in_memory(gateway, cold_root):
    (cold_root / "a").write_bytes(b"a" * 10)
    g = gateway(max_cache_mb=0)
    assert g._materialize("t.parquet") and g._materialize("a") == b"a" * 10
    assert cache_files(g) == [] and list(g._mem) == ["a"]


def test_concurrent_misses_share_one_materialisation(gateway, monkeypatch, tmp_path):
    # The Parquet file is made by a process of the interpreter's own: a stand-in for the
    # interpreter counts the processes started.
    started = tmp_path / "started"
    interpreter = tmp_path / "python"
    interpreter.write_text(f'#!/bin/sh\necho >> "{started}"\nexec "{sys.executable}" "$@"\n')
    interpreter.chmod(0o755)
    monkeypatch.setattr(sys, "executable", str(interpreter))
    g = gateway()
    results = []
    threads = [threading.Thread(target=lambda: results.append(g._materialize("t.parquet"))) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert started.read_text().count("\n") == 1 and len(set(results)) == 1 and len(results) == 6
    assert (g.hits, g.misses) == (5, 1)
    assert os.listdir(g.cache_dir) == cache_files(g)  # no temporary file left


def test_a_damaged_archive_fails_every_waiter_and_caches_nothing(gateway, cold_root, monkeypatch):
    data = bytearray((cold_root / "t.parquet.qz7").read_bytes())
    data[len(data) // 2] ^= 0xFF
    (cold_root / "t.parquet.qz7").write_bytes(bytes(data))
    g = gateway()
    with pytest.raises((qz7.QZ7Error, ValueError, OSError)):
        g._materialize("t.parquet")
    assert (g.hits, g.misses, len(g._mem)) == (0, 0, 0) and os.listdir(g.cache_dir) == []


def test_cache_file_name_covers_the_source(gateway, cold_root):
    g = gateway()
    name = os.path.basename(g._cache_path("t.parquet"))
    assert name.endswith(".parquet") and len(name) == 48
    assert name != hashlib.sha1(b"t.parquet").hexdigest() + ".parquet"
    os.utime(cold_root / "t.parquet.qz7", (5, 5))
    assert os.path.basename(g._cache_path("t.parquet")) != name
    assert g._cache_path("nothing") is None
