"""The object catalogue, the size memo and the ListObjectsV2 document."""
import base64
import os

import pytest

import s3_front

NS = "http://s3.amazonaws.com/doc/2006-03-01/"


def listing(g, prefix="", max_keys=1000, start_after=""):
    return g._list_objects_xml(prefix, max_keys, start_after).decode()


def expected(bucket, prefix, entries, max_keys, truncated, token=None):
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', f'<ListBucketResult xmlns="{NS}">', f"<Name>{bucket}</Name>",
             f"<Prefix>{prefix}</Prefix>", f"<KeyCount>{len(entries)}</KeyCount>", f"<MaxKeys>{max_keys}</MaxKeys>",
             f"<IsTruncated>{'true' if truncated else 'false'}</IsTruncated>"]
    if token:
        lines.append(f"<NextContinuationToken>{token}</NextContinuationToken>")
    lines += [f"<Contents><Key>{k}</Key><LastModified>{t}</LastModified><ETag>&quot;{e}&quot;</ETag>"
              f"<Size>{s}</Size><StorageClass>STANDARD</StorageClass></Contents>" for k, t, e, s in entries]
    lines.append("</ListBucketResult>")
    return "\n".join(lines)


def put(root, name, data=b"x", mtime=1_700_000_000.25):
    p = root / name
    p.write_bytes(data)
    os.utime(p, (mtime, mtime))
    return p


TABLE_HEAD = b"QZ7\x02\x07"  # what a table archive begins with: the magic, the qcolumnar codec id


def test_catalogue_keys(root, gateway):
    for name in ["a.parquet.qz7", "a.parquet.qz7.schema.json", "b.csv", ".hidden.parquet.qz7", "x.parquet",
                 "x.parquet.qz7", "ab", "B"]:
        put(root, name, TABLE_HEAD if name.endswith(".qz7") else b"x")
    # Files named *.qz7 that hold no table are objects of their own.
    put(root, "bundle.qz7", b"QZ7\x02\x0c")
    put(root, "notes.qz7", b"x")
    # Folders below give keys at any depth, "/" between the names; hidden folders and
    # links to folders are not entered.
    (root / "sub" / "deeper").mkdir(parents=True)
    (root / "sub" / "c.csv").write_bytes(b"c")
    put(root, "sub/deeper/t.parquet.qz7", TABLE_HEAD)
    (root / "sub" / ".cache").mkdir()
    (root / "sub" / ".cache" / "h.csv").write_bytes(b"h")
    (root / "d.qz7").mkdir()
    os.symlink(root / "sub", root / "sublink")
    os.symlink(root / "b.csv", root / "link.csv")
    os.symlink(root / "missing", root / "broken.csv")
    (root / os.fsdecode(b"bad\xff.csv")).write_bytes(b"n")
    g = gateway()
    assert g.list_keys() == ["B", "a.parquet", "ab", "b.csv", "bundle.qz7", "link.csv", "notes.qz7", "sub/c.csv",
                             "sub/deeper/t.parquet", "x.parquet"]
    assert g.list_keys("a") == ["a.parquet", "ab"]
    assert g.list_keys("sub/d") == ["sub/deeper/t.parquet"]
    assert g.list_keys("A") == []
    assert gateway(folder=root / "nothing").list_keys() == []


def test_listing_document(root, gateway):
    import hashlib

    put(root, "b.csv", b"hello", mtime=1_700_000_000.999)
    put(root, "a&<>\"'.txt", b"", mtime=-1.5)
    g = gateway(bucket="b&<'q'>")
    a = ("a&amp;&lt;&gt;\"'.txt", "1969-12-31T23:59:58.000Z", hashlib.md5(b"").hexdigest(), 0)
    b = ("b.csv", "2023-11-14T22:13:20.000Z", hashlib.md5(b"hello").hexdigest(), 5)
    assert listing(g) == expected("b&amp;&lt;'q'&gt;", "", [a, b], 1000, False)
    assert g.stat("b.csv") == (5, os.stat(root / "b.csv").st_mtime, b[2])
    assert listing(g, "b") == expected("b&amp;&lt;'q'&gt;", "b", [b], 1000, False)
    assert listing(g, max_keys=2) == expected("b&amp;&lt;'q'&gt;", "", [a, b], 2, False)
    token = base64.urlsafe_b64encode("a&<>\"'.txt".encode()).decode()
    assert listing(g, max_keys=1) == expected("b&amp;&lt;'q'&gt;", "", [a], 1, True, token)
    assert listing(g, max_keys=0) == expected("b&amp;&lt;'q'&gt;", "", [], 0, True)
    assert listing(g, start_after="a&<>\"'.txt") == expected("b&amp;&lt;'q'&gt;", "", [b], 1000, False)
    assert listing(gateway(folder=root / "missing"), max_keys=7) == expected("qz7", "", [], 7, False)


def test_continuation_pages_every_key_once(root, gateway):
    names = sorted(f"k{i:03d}\u00e9.csv" for i in range(25))
    for n in names:
        put(root, n, n.encode())
    g = gateway()
    seen, after = [], ""
    while True:
        doc = listing(g, max_keys=7, start_after=after)
        keys = [line.split("<Key>")[1].split("</Key>")[0] for line in doc.splitlines() if "<Key>" in line]
        seen += keys
        if "<NextContinuationToken>" not in doc:
            assert "<IsTruncated>false</IsTruncated>" in doc
            break
        token = doc.split("<NextContinuationToken>")[1].split("<")[0]
        after = base64.urlsafe_b64decode(token).decode()
        assert after == keys[-1]
    assert seen == names


def test_size_memo(root, gateway):
    p = put(root, "a.csv", b"one")
    g = gateway()
    core = g.core
    assert g.stat("a.csv")[0] == 3
    calls = core.hits + core.misses
    listing(g)
    listing(g)
    assert core.hits + core.misses == calls  # memoised: no core call
    # A file put in its place with the same size and modification time is another
    # version all the same.
    st = os.stat(p)
    q = root / "a.new"
    q.write_bytes(b"two")
    os.utime(q, ns=(st.st_atime_ns, st.st_mtime_ns))
    os.replace(q, p)
    assert g.stat("a.csv")[2] == __import__("hashlib").md5(b"two").hexdigest()
    put(root, "a.csv", b"three!", mtime=1_800_000_000)
    assert g.stat("a.csv") == (6, 1_800_000_000.0, __import__("hashlib").md5(b"three!").hexdigest())
    assert g._sizes == {"a.csv": g.stat("a.csv")}
    p.unlink()
    assert g.stat("a.csv") is None
    assert "a.csv" in g._sizes  # entries stay


def test_key_count_counts_the_entries_written(root, gateway):
    # c.csv is a regular file (a link out of the root), but the cold tier serves
    # nothing outside its root: the key is found, has no status, and is not counted.
    put(root, "a.csv")
    os.symlink(root / "a.csv", root / "b.csv")
    outside = root.parent / "outside.csv"
    outside.write_bytes(b"o")
    os.symlink(outside, root / "c.csv")
    g = gateway()
    assert g.list_keys() == ["a.csv", "b.csv", "c.csv"]
    doc = listing(g)
    assert g.stat("c.csv") is None
    assert "<KeyCount>2</KeyCount>" in doc and "<Key>c.csv</Key>" not in doc


def listed_keys(doc):
    return [line.split("<Key>")[1].split("</Key>")[0] for line in doc.splitlines() if "<Key>" in line]


@pytest.mark.parametrize("prefix,start_after,want", [
    ("", "", ["m.p", "m.p-1", "n.p-1", "n.p.qz7", "o.p"]),
    ("", "m.p", ["m.p-1", "n.p-1", "n.p.qz7", "o.p"]),
    ("", "n.p-1", ["n.p.qz7", "o.p"]),
    ("n", "", ["n.p-1", "n.p.qz7"]),
    ("n.p.q", "", ["n.p.qz7"]),
    ("m.p.q", "", []),  # the table archive m.p.qz7 is the key "m.p"
    ("m", "m.p-0", ["m.p-1"]),
])
def test_pages_give_the_first_keys_of_the_whole_listing(root, gateway, tiered, prefix, start_after, want):
    import pyarrow as pa

    # A table archive's key sorts before names that sort before its file name; a plain
    # file and an archive may give one key; a *.qz7 that holds no table keeps its name.
    for name in ["m", "o"]:
        archive = tiered(pa.table({"v": [1, 2]}), name)
        archive.rename(root / f"{name}.p.qz7")
        (root / f"{name}.parquet.qz7.schema.json").rename(root / f"{name}.p.qz7.schema.json")
    for name, data in [("m.p", b"x"), ("m.p-1", b"x"), ("n.p.qz7", b"QZ7\x02\x0c"), ("n.p-1", b"x")]:
        put(root, name, data)
    g = gateway()
    assert [k for k in g.list_keys(prefix) if k > start_after] == want
    for size in (1, 2, 3, 1000):
        seen, after = [], start_after
        while True:
            doc = listing(g, prefix, max_keys=size, start_after=after)
            keys = listed_keys(doc)
            assert len(keys) <= size
            seen += keys
            if "<IsTruncated>false</IsTruncated>" in doc:
                break
            after = keys[-1]
        assert seen == want, size


def test_archive_and_plain_file_give_one_key(root, gateway, tiered):
    import pyarrow as pa

    tiered(pa.table({"v": [1, 2, 3]}), "x")
    put(root, "x.parquet", b"plain bytes")
    g = gateway()
    assert g.list_keys() == ["x.parquet"]
    size, mtime, _ = g.stat("x.parquet")
    assert mtime == os.stat(root / "x.parquet.qz7").st_mtime
    assert size != len(b"plain bytes")  # the Parquet bytes made from the archive


def test_pairing_checked_before_anything(tmp_path):
    cache = tmp_path / "cache-never-made"
    for pair in [("AK", None), ("AK", ""), (None, "SK"), ("", "SK")]:
        with pytest.raises(ValueError, match="^access_key and secret_key must be set together$"):
            s3_front.S3Gateway(str(tmp_path), access_key=pair[0], secret_key=pair[1], cache_dir=str(cache))
    assert not cache.exists()
    g = s3_front.S3Gateway(str(tmp_path), access_key="", secret_key="", cache_dir=str(cache))
    assert g.verifier is None
    g = s3_front.S3Gateway(str(tmp_path), access_key="AK", secret_key="SK", cache_dir=str(cache))
    assert (g.verifier.access_key, g.verifier.secret_key) == ("AK", "SK")
    assert (g.bucket, g.host, g.port, g.region) == ("qz7", "127.0.0.1", 0, "us-east-1")
    assert list(g.stats) == ["objects_served", "bytes_served", "selects", "select_bytes_read",
                             "select_block_bytes_total", "select_rows"]
    assert set(g.stats.values()) == {0}
