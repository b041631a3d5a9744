"""The cloud service's S3 surface driven by boto3 at its defaults: upload with the
client's checksum header, whole and ranged download, HEAD, paginated listing with
LastModified, delete, and refused signatures."""
import datetime
import time

import boto3
import botocore.config
import pytest
from botocore.exceptions import ClientError

import qz7_cloud

AK, SK = "AKIDCLOUDTEST", "cloud-secret-key"


def client(url, secret=SK):
    return boto3.client("s3", endpoint_url=url, aws_access_key_id=AK, aws_secret_access_key=secret,
                        region_name="us-east-1",
                        config=botocore.config.Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))


@pytest.fixture
def s3(service):
    svc, url = service(access_key=AK, secret_key=SK)
    return svc, client(url)


def test_upload_download_head_delete(s3, capsys):
    svc, c = s3
    data = b"id,name\n" + b"".join(b"%d,row%d\n" % (i, i) for i in range(2000))
    put = c.put_object(Bucket="qz7", Key="t/rows.csv", Body=data, ContentType="text/csv; charset=utf-8")
    h = put["ResponseMetadata"]["HTTPHeaders"]
    assert int(h["x-qz7-original-bytes"]) == len(data)
    assert 0 < int(h["x-qz7-compressed-bytes"]) < len(data)
    got = c.get_object(Bucket="qz7", Key="t/rows.csv")
    assert got["Body"].read() == data
    assert got["ETag"] == put["ETag"] and got["ContentType"] == "text/csv; charset=utf-8"
    head = c.head_object(Bucket="qz7", Key="t/rows.csv")
    assert head["ContentLength"] == len(data) and head["ETag"] == put["ETag"]
    assert svc.store.stats["gets"] == 2 and svc.store.stats["bytes_served"] == 2 * len(data)
    c.delete_object(Bucket="qz7", Key="t/rows.csv")
    c.delete_object(Bucket="qz7", Key="t/rows.csv")
    with pytest.raises(ClientError) as e:
        c.head_object(Bucket="qz7", Key="t/rows.csv")
    assert e.value.response["Error"]["Code"] == "404"
    assert svc.store.stats["deletes"] == 1


@pytest.mark.parametrize("rng,status,body,content_range", [
    ("bytes=2-5", 206, b"2345", "bytes 2-5/10"),
    ("bytes=-3", 206, b"789", "bytes 7-9/10"),
    ("bytes=7-", 206, b"789", "bytes 7-9/10"),
    ("bytes=8-100", 206, b"89", "bytes 8-9/10"),
    ("items=0-3", 200, b"0123456789", None),
])
def test_ranged_download(s3, rng, status, body, content_range):
    _, c = s3
    c.put_object(Bucket="qz7", Key="ten", Body=b"0123456789")
    got = c.get_object(Bucket="qz7", Key="ten", Range=rng)
    assert got["ResponseMetadata"]["HTTPStatusCode"] == status
    assert got["Body"].read() == body
    assert got.get("ContentRange") == content_range


@pytest.mark.parametrize("rng,code", [("bytes=10-", "InvalidRange"), ("bytes=4-2", "InvalidRange"),
                                      ("bytes=x-3", "InvalidRange")])
def test_refused_ranges(s3, rng, code):
    svc, c = s3
    c.put_object(Bucket="qz7", Key="ten", Body=b"0123456789")
    with pytest.raises(ClientError) as e:
        c.get_object(Bucket="qz7", Key="ten", Range=rng)
    assert e.value.response["Error"]["Code"] == code
    assert svc.store.stats["gets"] == 0


def test_paginated_listing_with_last_modified(s3):
    _, c = s3
    keys = sorted(["a", "b/1", "b/2", "B", "c&d", "z"])
    before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0) - datetime.timedelta(seconds=1)
    for k in keys:
        c.put_object(Bucket="qz7", Key=k, Body=k.encode() * 3)
    pages = list(c.get_paginator("list_objects_v2").paginate(Bucket="qz7", PaginationConfig={"PageSize": 2}))
    assert len(pages) == 3
    listed = [o for p in pages for o in p["Contents"]]
    assert [o["Key"] for o in listed] == keys
    assert all(o["Size"] == 3 * len(o["Key"]) for o in listed)
    assert all(before <= o["LastModified"] <= datetime.datetime.now(datetime.timezone.utc) for o in listed)
    after = c.list_objects_v2(Bucket="qz7", StartAfter="b/2")
    assert [o["Key"] for o in after["Contents"]] == ["c&d", "z"] and not after["IsTruncated"]
    assert [o["Key"] for o in c.list_objects_v2(Bucket="qz7", Prefix="b/")["Contents"]] == ["b/1", "b/2"]


@pytest.mark.parametrize("secret,reason", [("wrong", "signature mismatch")])
def test_wrong_secret_refused(s3, service, secret, reason):
    svc, _ = s3
    bad = client(f"http://127.0.0.1:{svc.port}", secret=secret)
    with pytest.raises(ClientError) as e:
        bad.put_object(Bucket="qz7", Key="k", Body=b"x" * 100)
    assert e.value.response["Error"]["Code"] == "AccessDenied"
    assert e.value.response["Error"]["Message"] == reason
    assert svc.store.list_keys() == [] and svc.store.stats["puts"] == 0


def test_unsigned_service_and_stop(service):
    svc, url = service()
    c = boto3.client("s3", endpoint_url=url, aws_access_key_id="x", aws_secret_access_key="y", region_name="us-east-1")
    c.put_object(Bucket="qz7", Key="k", Body=b"hello")
    assert c.get_object(Bucket="qz7", Key="k")["Body"].read() == b"hello"
    port = svc.port
    svc.stop()
    svc.stop()
    assert svc.start() == f"http://127.0.0.1:{port}"
