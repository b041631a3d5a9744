"""Real clients against a signed gateway: boto3 (listing with pages and StartAfter,
folders rolled up at a delimiter, ranged reads, HEAD, conditions, refusals), the AWS
command line and Arrow's S3 file system reading every tiered corpus table and every
table a tiering put in a sub-folder."""
import hashlib
import io
import os
import subprocess
import sys
import urllib.error
import urllib.request

import boto3
import botocore
import pyarrow as pa
import pyarrow.csv as pcsv
import pyarrow.fs as pfs
import pyarrow.parquet as pq
import pytest
from botocore.config import Config

import iceberg_front
import s3_front
from s3_helpers import aws_command, listed_pages, s3_listing

AK, SK = "test-access-key", "test-secret-key/+="
TABLES = ["airports", "birdstrikes", "sp500-2000", "zipcodes"]


@pytest.fixture(scope="module")
def bucket(tmp_path_factory, corpus):
    """A signed gateway over the corpus tables, tiered, and a few plain files."""
    root = tmp_path_factory.mktemp("root")
    sources = {}
    for name in TABLES:
        table = pcsv.read_csv(corpus / "csv" / f"{name}.csv")
        pq.write_table(table, root / f"{name}.parquet")
        sources[f"{name}.parquet"] = table
    assert iceberg_front.tier_dir_to_qz7(str(root), row_group=4096)["files"] == len(TABLES)
    for i in range(5):
        (root / f"f{i}.txt").write_bytes(bytes([i]) * (i + 1))
    g = s3_front.S3Gateway(str(root), access_key=AK, secret_key=SK, cache_dir=str(tmp_path_factory.mktemp("cache")))
    url = g.start()
    yield g, url, sources
    g.stop()


def client(url, secret=SK):
    return boto3.client("s3", endpoint_url=url, aws_access_key_id=AK, aws_secret_access_key=secret,
                        region_name="us-east-1", config=Config(s3={"addressing_style": "path"},
                                                               retries={"max_attempts": 1}))


def test_boto3(bucket):
    g, url, sources = bucket
    s3 = client(url)
    keys = sorted([f"f{i}.txt" for i in range(5)] + list(sources))
    pages = list(s3.get_paginator("list_objects_v2").paginate(Bucket="qz7", PaginationConfig={"PageSize": 3}))
    assert [len(p["Contents"]) for p in pages] == [3, 3, 3]
    assert [c["Key"] for p in pages for c in p["Contents"]] == keys
    listed = {c["Key"]: c for p in pages for c in p["Contents"]}
    assert listed["f2.txt"]["Size"] == 3 and listed["f2.txt"]["ETag"] == f'"{hashlib.md5(bytes([2]) * 3).hexdigest()}"'
    after = s3.list_objects_v2(Bucket="qz7", StartAfter="f3.txt", Prefix="f")
    assert [c["Key"] for c in after["Contents"]] == ["f4.txt"] and after["KeyCount"] == 1

    size = listed["zipcodes.parquet"]["Size"]
    got = s3.get_object(Bucket="qz7", Key="zipcodes.parquet", Range="bytes=-8")
    assert got["ContentRange"] == f"bytes {size - 8}-{size - 1}/{size}"
    assert got["Body"].read()[-4:] == b"PAR1"
    head = s3.head_object(Bucket="qz7", Key="zipcodes.parquet")
    assert (head["ContentLength"], head["ETag"]) == (size, listed["zipcodes.parquet"]["ETag"])
    assert s3.get_bucket_location(Bucket="qz7")["LocationConstraint"] == "us-east-1"

    with pytest.raises(botocore.exceptions.ClientError) as wrong:
        client(url, secret="wrong").list_objects_v2(Bucket="qz7")
    assert wrong.value.response["Error"] == {"Code": "AccessDenied", "Message": "signature mismatch"}
    with pytest.raises(botocore.exceptions.ClientError) as put:
        s3.put_object(Bucket="qz7", Key="new.txt", Body=b"abc")
    assert put.value.response["ResponseMetadata"]["HTTPStatusCode"] == 405
    with pytest.raises(botocore.exceptions.ClientError) as missing:
        s3.get_object(Bucket="qz7", Key="missing.parquet")
    assert missing.value.response["Error"]["Code"] == "NoSuchKey"


def test_arrow_reads_every_tiered_table(bucket):
    g, url, sources = bucket
    fs = pfs.S3FileSystem(access_key=AK, secret_key=SK, endpoint_override=url.removeprefix("http://"),
                          scheme="http", region="us-east-1")
    infos = fs.get_file_info(pfs.FileSelector("qz7"))
    assert sorted(i.path for i in infos) == sorted(f"qz7/{k}" for k in list(sources) +
                                                   [f"f{i}.txt" for i in range(5)])
    for key, table in sources.items():
        assert pq.read_table(f"qz7/{key}", filesystem=fs).equals(table), key
    with fs.open_input_file("qz7/f4.txt") as f:
        assert f.read() == bytes([4]) * 5


def test_archives_that_hold_no_table_are_objects_of_their_own(root, gateway, tiered, container, tmp_path, capsys):
    import io

    import pyarrow as pa
    import qz7_bundle

    table = pa.table({"v": [1, 2, 3]})
    tiered(table, "t")
    parts = []
    for name in ["a.txt", "b.txt"]:
        parts.append(tmp_path / name)
        parts[-1].write_bytes(name.encode() * 100)
    qz7_bundle.create(str(root / "docs.qz7"), [str(p) for p in parts], quiet=True)
    container(b'{"a": 1}\n{"a": 2}\n', "j.json.qz7", domain="qjson")
    (root / "notes.txt").write_bytes(b"plain")
    # Archives whose heads name a table codec but hold no readable table: junk, a head
    # alone, and a real table archive cut in half.
    (root / "bad.parquet.qz7").write_bytes(b"QZ7\x02\x07 not really an archive")
    (root / "head.parquet.qz7").write_bytes(b"QZ7\x02\x07")
    cut = tiered(pa.table({"w": list(range(500))}), "cut")
    cut.write_bytes(cut.read_bytes()[: cut.stat().st_size // 2])
    g = gateway()
    s3 = client(g.start())
    capsys.readouterr()

    assert [b["Name"] for b in s3.list_buckets()["Buckets"]] == ["qz7"]
    listed = {c["Key"]: c for c in s3.list_objects_v2(Bucket="qz7")["Contents"]}
    assert sorted(listed) == ["bad.parquet.qz7", "cut.parquet.qz7", "docs.qz7", "head.parquet.qz7", "j.json.qz7",
                              "notes.txt", "t.parquet"]
    pages = s3.get_paginator("list_objects_v2").paginate(Bucket="qz7", PaginationConfig={"PageSize": 2})
    assert [c["Key"] for page in pages for c in page["Contents"]] == sorted(listed)
    for name in ["bad.parquet.qz7", "cut.parquet.qz7", "docs.qz7", "head.parquet.qz7", "j.json.qz7"]:
        raw = (root / name).read_bytes()
        assert (listed[name]["Size"], listed[name]["ETag"]) == (len(raw), f'"{hashlib.md5(raw).hexdigest()}"')
        assert s3.get_object(Bucket="qz7", Key=name)["Body"].read() == raw
    for key in ["docs", "j.json"]:
        with pytest.raises(botocore.exceptions.ClientError) as missing:
            s3.head_object(Bucket="qz7", Key=key)
        assert missing.value.response["Error"]["Code"] == "404"
    got = s3.get_object(Bucket="qz7", Key="t.parquet")["Body"].read()
    assert pq.read_table(io.BytesIO(got)).equals(table)


NO_ETAG = '"' + "0" * 32 + '"'
F1_ETAG = f'"{hashlib.md5(bytes([1]) * 2).hexdigest()}"'


@pytest.mark.parametrize("call,status", [
    (lambda s3: s3.get_object_acl(Bucket="qz7", Key="f1.txt"), 501),
    (lambda s3: s3.get_object_tagging(Bucket="qz7", Key="f1.txt"), 501),
    (lambda s3: s3.get_object(Bucket="qz7", Key="f1.txt", VersionId="3HL4kqtJlcpXroDTDmJ"), 501),
    (lambda s3: s3.head_object(Bucket="qz7", Key="f1.txt", VersionId="3HL4kqtJlcpXroDTDmJ"), 501),
    (lambda s3: s3.list_object_versions(Bucket="qz7"), 501),
    (lambda s3: s3.list_multipart_uploads(Bucket="qz7"), 501),
    (lambda s3: s3.get_object(Bucket="qz7", Key="f1.txt", IfMatch=NO_ETAG), 412),
    (lambda s3: s3.head_object(Bucket="qz7", Key="f1.txt", IfMatch=NO_ETAG), 412),
    (lambda s3: s3.get_object(Bucket="qz7", Key="f1.txt", IfNoneMatch=F1_ETAG), 304),
    (lambda s3: s3.head_object(Bucket="qz7", Key="f1.txt", IfNoneMatch=F1_ETAG), 304),
    (lambda s3: s3.get_object(Bucket="qz7", Key="f1.txt", IfMatch=F1_ETAG), 200),
    (lambda s3: s3.get_object(Bucket="qz7", Key="f1.txt", IfNoneMatch=NO_ETAG), 200),
], ids=["acl", "tagging", "version", "head version", "versions", "uploads", "if-match other", "head if-match other",
        "if-none-match", "head if-none-match", "if-match", "if-none-match other"])
def test_what_is_not_carried_out_is_refused_and_conditions_hold(bucket, call, status):
    g, url, _ = bucket
    served = g.stats
    if status == 200:
        assert call(client(url))["Body"].read() == bytes([1]) * 2
        assert g.stats["objects_served"] == served["objects_served"] + 1
        return
    with pytest.raises(botocore.exceptions.ClientError) as refused:
        call(client(url))
    assert refused.value.response["ResponseMetadata"]["HTTPStatusCode"] == status
    if status == 501:
        assert refused.value.response["Error"]["Code"] in ("NotImplemented", "501")
    assert g.stats == served


@pytest.mark.parametrize("operation,params", [("get_object", {"Key": "f1.txt"}), ("list_objects_v2", {})])
def test_presigned_urls_are_refused_with_the_reason(bucket, operation, params):
    g, url, _ = bucket
    presigned = client(url).generate_presigned_url(operation, Params={"Bucket": "qz7", **params}, ExpiresIn=300)
    with pytest.raises(urllib.error.HTTPError) as refused:
        urllib.request.urlopen(presigned, timeout=10)
    assert (refused.value.code, refused.value.read()) == (501, s3_front._xml_error(
        "NotImplemented", "presigned URLs (signatures in the query string) are not supported: sign the request in "
                          "its Authorization header"))


# ---- a tiered folder tree -----------------------------------------------------------

PLAIN = {"a/notes.txt": b"notes", "b/c/readme.md": b"read me"}


@pytest.fixture(scope="module")
def tree(tmp_path_factory, modules):
    """A signed gateway over a folder tree that the tier command line tiered: Parquet
    tables at several depths, and plain files in sub-folders."""
    root = tmp_path_factory.mktemp("tree")
    tables = {}
    for i, rel in enumerate(["top.parquet", "a/w.parquet", "a/b/deep.parquet", "y=2024/m=01/part-0.parquet"]):
        tables[rel] = pa.table({"n": list(range(i, i + 40)), "s": [f"v{i}-{j}" for j in range(40)]})
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        pq.write_table(tables[rel], root / rel)
    for rel, data in PLAIN.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_bytes(data)
    r = subprocess.run([sys.executable, str(modules / "qz7-tool"), "iceberg_front", "tier", str(root)],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0 and r.stdout.splitlines()[-1].startswith(f"tiered {len(tables)} file(s): ")
    g = s3_front.S3Gateway(str(root), access_key=AK, secret_key=SK, cache_dir=str(tmp_path_factory.mktemp("cache")))
    url = g.start()
    yield g, url, tables
    g.stop()


def test_every_key_the_tier_made_is_listed_and_served(tree, tmp_path):
    g, url, tables = tree
    s3 = client(url)
    keys, prefixes, _ = listed_pages(s3, 2)
    assert (keys, prefixes) == (sorted([*tables, *PLAIN]), [])
    for key, table in tables.items():
        assert pq.read_table(io.BytesIO(s3.get_object(Bucket="qz7", Key=key)["Body"].read())).equals(table), key
    for key, data in PLAIN.items():
        assert s3.get_object(Bucket="qz7", Key=key)["Body"].read() == data
    aws = aws_command(url, AK, SK, tmp_path)
    assert aws("s3", "cp", "s3://qz7/a/b/deep.parquet", "deep.parquet")[0] == 0
    assert pq.read_table(tmp_path / "deep.parquet").equals(tables["a/b/deep.parquet"])
    code, out, _ = aws("s3", "ls", "s3://qz7/")
    assert code == 0 and [line.split()[-1] for line in out.splitlines()] == ["a/", "b/", "y=2024/", "top.parquet"]
    fs = pfs.S3FileSystem(access_key=AK, secret_key=SK, endpoint_override=url.removeprefix("http://"),
                          scheme="http", region="us-east-1")
    found = fs.get_file_info(pfs.FileSelector("qz7", recursive=True))
    assert sorted(i.path for i in found if i.type == pfs.FileType.File) == sorted(f"qz7/{k}" for k in [*tables, *PLAIN])
    assert pq.read_table("qz7/y=2024/m=01/part-0.parquet", filesystem=fs).equals(tables["y=2024/m=01/part-0.parquet"])


@pytest.mark.parametrize("version", [2, 1])
@pytest.mark.parametrize("prefix,delimiter,page_size", [
    ("", "/", 1), ("", "/", 1000), ("a/", "/", 1), ("a", "/", 2), ("y=2024/", "/", 1), ("", "", 2), ("b/c", "/", 1),
    ("", ".", 2),
])
def test_listings_roll_keys_up_at_the_delimiter(tree, prefix, delimiter, page_size, version):
    _, url, tables = tree
    keys, prefixes, pages = listed_pages(client(url), page_size, version, Prefix=prefix, Delimiter=delimiter)
    assert (keys, prefixes) == s3_listing([*tables, *PLAIN], prefix, delimiter)
    for page in pages:
        entries = len(page.get("Contents", [])) + len(page.get("CommonPrefixes", []))
        assert entries <= page_size and page.get("KeyCount", entries) == entries and page["MaxKeys"] == page_size


def test_the_tiers_own_files_are_neither_listed_nor_served(tree):
    """A key is served exactly when the listing names it: the archives and schema
    sidecars behind the tables are the tier's own files."""
    g, url, tables = tree
    s3 = client(url)
    own = [name for rel in tables for name in (rel + ".qz7", rel + ".qz7.schema.json")]
    assert all(os.path.isfile(os.path.join(g.core.root, name)) for name in own)
    keys, _, _ = listed_pages(s3, 1000)
    assert set(own).isdisjoint(keys)
    for key in own:
        with pytest.raises(botocore.exceptions.ClientError) as missing:
            s3.get_object(Bucket="qz7", Key=key)
        assert missing.value.response["Error"] == {"Code": "NoSuchKey", "Message": key}
