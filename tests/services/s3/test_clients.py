"""Real clients against a signed gateway: boto3 (listing with pages and StartAfter,
ranged reads, HEAD, refusals) and Arrow's S3 file system reading every tiered corpus
table."""
import hashlib

import boto3
import botocore
import pyarrow.csv as pcsv
import pyarrow.fs as pfs
import pyarrow.parquet as pq
import pytest
from botocore.config import Config

import iceberg_front
import s3_front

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
