"""Verified compress-on-write: put, the sidecar, counters and work folders."""
import hashlib
import json
import os
import threading

import pytest

import qz7
import qz7_cloud
import qz7reader
from cloud_tables import headerless_table

CSV = b"id,name,qty\n1,apple,5\n2,pear,7\n3,plum,12\n"


def sidecar(store, key):
    with open(store._path(key, qz7_cloud.META_SUFFIX), "rb") as f:
        return f.read()


def test_a_table_is_stored_queryable_with_its_sidecar(store, capsys):
    meta = store.put("/t/fruit.csv/", CSV, "text/csv")
    assert list(meta) == ["key", "content_type", "orig_bytes", "compressed_bytes", "ratio", "sha256", "md5", "codec",
                          "ts"]
    container = os.path.join(store.root, "t", "fruit.csv.qz7")
    assert meta["key"] == "/t/fruit.csv/" and meta["content_type"] == "text/csv"
    assert meta["orig_bytes"] == len(CSV) and meta["compressed_bytes"] == os.path.getsize(container)
    assert meta["ratio"] == round(len(CSV) / meta["compressed_bytes"], 3) < 1
    assert meta["sha256"] == hashlib.sha256(CSV).hexdigest() and meta["codec"] == "qcolumnar"
    assert meta["md5"] == hashlib.md5(CSV).hexdigest()
    raw = sidecar(store, "t/fruit.csv")
    assert raw == json.dumps(meta).encode() and raw.startswith(b'{"key": ')
    assert json.loads(raw) == meta
    assert sorted(os.listdir(os.path.join(store.root, "t"))) == ["fruit.csv.qz7", "fruit.csv.qz7meta"]
    assert qz7reader.QZ7Reader(container).column_names() == ["id", "name", "qty"]
    s = store.stats
    assert (s["puts"], s["orig_bytes_in"], s["stored_bytes"]) == (1, len(CSV), meta["compressed_bytes"])
    # put prints nothing itself: only the two lines of the round-trip read
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 2 and out[0].startswith("[qcolumnar] decompressed -> ")
    assert out[1] == "  integrity: SHA-256 verified (decode == original)"


def test_sidecar_is_one_ascii_line_for_any_text(store, capsys):
    meta = store.put("dir/é ☃/𝄞", b"\x00\x01binary" * 3, "text/plain; charset=ü")
    raw = sidecar(store, "dir/é ☃/𝄞")
    assert raw.isascii() and b"\n" not in raw and b"\\u00e9 \\u2603" in raw and b"\\ud834\\udd1e" in raw
    assert json.loads(raw) == meta and meta["content_type"] == "text/plain; charset=ü"
    assert store.get("dir/é ☃/𝄞") == b"\x00\x01binary" * 3


def test_replacing_an_object_counts_twice(store, capsys):
    first = store.put("k", CSV)
    second = store.put("k", CSV + b"4,fig,1\n")
    assert json.loads(sidecar(store, "k")) == second != first
    assert sorted(os.listdir(store.root)) == ["k.qz7", "k.qz7meta"]
    s = store.stats
    assert s["puts"] == 2 and s["orig_bytes_in"] == 2 * len(CSV) + 8
    assert s["stored_bytes"] == first["compressed_bytes"] + second["compressed_bytes"]
    assert second["content_type"] == "application/octet-stream"


def test_other_delimiters_and_quoted_cells(store, capsys):
    store.put("tabs", b"a\tb\n1\tx\n2\ty\n3\tz\n")
    r, names = store.reader_for("tabs")
    assert r.schema["delimiter"] == "\t" and names == ["a", "b"]
    # a quoted delimiter stays in its cell, so the line is a row the queries see, its
    # cells read as their values; the header row gives the names
    store.put("quoted", b'id,text,n\n1,"a,b",3\n2,plain,4\n3,"x ""y"", z",5\n')
    r, names = store.reader_for("quoted")
    rows, _ = r.scan(None, None)
    assert names == ["id", "text", "n"]
    assert [list(x) for x in rows] == [["1", "a,b", "3"], ["2", "plain", "4"], ["3", 'x "y", z', "5"]]


def test_refused_key_creates_nothing(store, private_tmp):
    with pytest.raises(ValueError, match="^invalid key$"):
        store.put("a/../b", CSV)
    assert os.listdir(store.root) == [] and os.listdir(private_tmp) == []


def test_round_trip_mismatch_is_verify_failed(store, monkeypatch, private_tmp):
    real = qz7.decompress

    def corrupting(src, dst):
        real(src, dst)
        with open(dst, "ab") as f:
            f.write(b"!")

    monkeypatch.setattr(qz7, "decompress", corrupting)
    with pytest.raises(RuntimeError, match="^verify_failed$"):
        store.put("a/k", CSV)
    assert os.listdir(store.root) == [] and set(store.stats.values()) == {0}


@pytest.mark.parametrize("failure", [SystemExit(2), KeyboardInterrupt(), OSError(28, "No space left on device")])
def test_gate_refusal_and_errors_pass_through_unchanged(store, monkeypatch, failure):
    def failing(*args, **kwargs):
        raise failure

    monkeypatch.setattr(qz7, "compress", failing)
    with pytest.raises(type(failure)) as info:
        store.put("k", CSV)
    assert info.value is failure
    assert os.listdir(store.root) == [] and set(store.stats.values()) == {0}


def test_put_drops_the_memo_under_any_spelling(store, capsys):
    store.put("a/b", headerless_table(10))
    r1, _ = store.reader_for("/a/b/")
    assert store.reader_for("a//b")[0] is r1
    store.put("a/b", headerless_table(20))
    r2, _ = store.reader_for("a/b")
    assert r2 is not r1 and len(store._readers) == 1


def test_concurrent_writers_of_one_key_leave_a_matching_pair(store, capsys):
    bodies = [headerless_table(200 + 50 * i, start=i) for i in range(6)]
    threads = [threading.Thread(target=store.put, args=("same", b)) for b in bodies]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    meta = json.loads(sidecar(store, "same"))
    data = store.get("same")
    assert data in bodies and meta["sha256"] == hashlib.sha256(data).hexdigest()
    assert meta["compressed_bytes"] == os.path.getsize(store._path("same"))
    assert sorted(os.listdir(store.root)) == ["same.qz7", "same.qz7meta"]
    assert store.stats["puts"] == 6


def name_max(store):
    return os.pathconf(store.root, "PC_NAME_MAX")


@pytest.mark.parametrize("segments,stored", [
    (lambda n: ["d", "k" * (n - 8)], True),   # the sidecar's name is exactly the limit
    (lambda n: ["d", "k" * (n - 7)], False),  # the container fits, its sidecar does not
    (lambda n: ["d", "k" * (n - 4)], False),
    (lambda n: ["d", "k" * (n - 3)], False),  # neither fits
    (lambda n: ["f" * (n + 1), "k"], False),  # a folder that does not fit
])
def test_names_past_the_limit_are_refused_before_any_work(store, segments, stored, capsys):
    key = "/".join(segments(name_max(store)))
    if stored:
        store.put(key, CSV)
        assert store.get(key) == CSV and store.list_keys() == [key]
        return
    with pytest.raises(ValueError, match="^key too long$"):
        store.put(key, CSV)
    assert os.listdir(store.root) == [] and set(store.stats.values()) == {0}


@pytest.mark.parametrize("before", [None, CSV])
def test_a_sidecar_that_cannot_be_placed_changes_nothing(store, before, capsys):
    container, side = store._path("k"), store._path("k", qz7_cloud.META_SUFFIX)
    if before is not None:
        store.put("k", before)
        os.remove(side)
    old = os.stat(container).st_mtime_ns if before is not None else None
    os.mkdir(side)  # a folder where the sidecar goes
    stats = store.stats
    with pytest.raises(ValueError, match='^key clashes with "k.qz7meta" in the store'):
        store.put("k", CSV + b"4,fig,1\n")
    assert store.stats == stats
    if before is None:
        assert sorted(os.listdir(store.root)) == ["k.qz7meta"] and store.get("k") is None
    else:
        assert sorted(os.listdir(store.root)) == ["k.qz7", "k.qz7meta"]
        assert store.get("k") == before and os.stat(container).st_mtime_ns == old
