"""rclone, boto3 and pyarrow at their defaults against the cloud service: a CreateBucket of
its own bucket is answered as S3 answers it for a bucket the caller owns (200 in
us-east-1, 409 BucketAlreadyOwnedByYou elsewhere), a CopyObject of an object onto itself
that replaces its metadata keeps its bytes and ETag (how rclone sets a time), and a
zero-byte folder marker is kept as an object of its own."""
import hashlib
import os
import subprocess
import time

import boto3
import botocore.config
import pytest
from botocore.exceptions import ClientError
from pyarrow import fs as pafs

AK, SK = "AKIDSTANDARD", "standard-clients-secret"


def client(url, region="us-east-1"):
    return boto3.client("s3", endpoint_url=url, aws_access_key_id=AK, aws_secret_access_key=SK, region_name=region,
                        config=botocore.config.Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))


def rclone(url, region, *args):
    """rclone with a remote "qz" of type s3, provider Other, at the service: what `rclone
    config create qz s3 provider Other endpoint URL region REGION access_key_id AK
    secret_access_key SK` writes, and nothing else."""
    env = {name: value for name, value in os.environ.items() if name != "AWS_CA_BUNDLE"}
    env.update(RCLONE_CONFIG="/nonexistent/rclone.conf", RCLONE_CONFIG_QZ_TYPE="s3",
               RCLONE_CONFIG_QZ_PROVIDER="Other", RCLONE_CONFIG_QZ_ENDPOINT=url, RCLONE_CONFIG_QZ_REGION=region,
               RCLONE_CONFIG_QZ_ACCESS_KEY_ID=AK, RCLONE_CONFIG_QZ_SECRET_ACCESS_KEY=SK)
    return subprocess.run(["rclone", *args], env=env, capture_output=True, text=True, timeout=120)


def quoted_md5(data):
    return '"' + hashlib.md5(data).hexdigest() + '"'


@pytest.mark.parametrize("region, status", [("us-east-1", 200), ("eu-west-1", 409)])
def test_rclone_copies_files_and_sets_times_at_its_defaults(service, tmp_path, region, status, capsys):
    svc, url = service(access_key=AK, secret_key=SK, region=region)
    c = client(url, region)
    src = tmp_path / "src"
    src.mkdir()
    files = {"f.csv": b"id,v\n1,2\n", "notes.txt": b"first\n", "b/deeper.bin": bytes(range(256)) * 8}
    for rel, data in files.items():
        (src / rel).parent.mkdir(exist_ok=True)
        (src / rel).write_bytes(data)

    def run(*args):
        done = rclone(url, region, "-v", *args)
        assert done.returncode == 0, done.stderr
        return done.stderr

    run("copyto", str(src / "f.csv"), "qz:qz7/k.csv")
    run("copy", str(src / "notes.txt"), "qz:qz7/")
    assert svc.store.get("k.csv") == files["f.csv"] and svc.store.get("notes.txt") == files["notes.txt"]
    run("sync", str(src), "qz:qz7/tree")
    # Same bytes, new times: nothing is sent again, the times are set in place.
    later = time.time() + 3600
    for rel in files:
        os.utime(src / rel, (later, later))
    said = run("sync", str(src), "qz:qz7/tree")
    assert "Copied" not in said and said.count("Updated modification time in destination") == len(files), said
    for rel, data in files.items():
        head = c.head_object(Bucket="qz7", Key="tree/" + rel)
        assert head["ETag"] == quoted_md5(data) and svc.store.get("tree/" + rel) == data
        assert abs(float(head["Metadata"]["mtime"]) - later) < 1
    assert "0 differences found" in rclone(url, region, "check", str(src), "qz:qz7/tree").stderr
    # What rclone asked for before each upload, as boto3 asks it.
    if status == 200:
        assert c.create_bucket(Bucket="qz7")["ResponseMetadata"]["HTTPStatusCode"] == 200
    else:
        with pytest.raises(ClientError) as e:
            c.create_bucket(Bucket="qz7", CreateBucketConfiguration={"LocationConstraint": region})
        assert (e.value.response["ResponseMetadata"]["HTTPStatusCode"],
                e.value.response["Error"]["Code"]) == (409, "BucketAlreadyOwnedByYou")


def test_a_copy_onto_itself_replaces_the_metadata_and_keeps_the_bytes(service, capsys):
    svc, url = service(access_key=AK, secret_key=SK)
    c = client(url)
    data = b"id,v\n" + b"".join(b"%d,%d\n" % (i, i * 7) for i in range(500))
    c.put_object(Bucket="qz7", Key="t.csv", Body=data, ContentType="text/csv", Metadata={"a": "1", "b": "2"},
                 CacheControl="no-cache")
    before = c.head_object(Bucket="qz7", Key="t.csv")
    done = c.copy_object(Bucket="qz7", Key="t.csv", CopySource={"Bucket": "qz7", "Key": "t.csv"},
                         MetadataDirective="REPLACE", Metadata={"mtime": "12345.5"}, ContentType="text/plain")
    assert done["CopyObjectResult"]["ETag"] == before["ETag"] == quoted_md5(data)
    after = c.get_object(Bucket="qz7", Key="t.csv")
    assert after["Body"].read() == data and after["ETag"] == before["ETag"]
    assert after["Metadata"] == {"mtime": "12345.5"} and after["ContentType"] == "text/plain"
    assert "CacheControl" not in after
    # Under a condition on the source; and only onto itself, with its metadata replaced.
    for call, status, code in [
        (lambda: c.copy_object(Bucket="qz7", Key="t.csv", CopySource={"Bucket": "qz7", "Key": "t.csv"},
                               MetadataDirective="REPLACE", CopySourceIfMatch='"0123"'), 412, "PreconditionFailed"),
        (lambda: c.copy_object(Bucket="qz7", Key="t.csv", CopySource={"Bucket": "qz7", "Key": "t.csv"}), 400,
         "InvalidRequest"),
        (lambda: c.copy_object(Bucket="qz7", Key="u.csv", CopySource={"Bucket": "qz7", "Key": "t.csv"},
                               MetadataDirective="REPLACE"), 501, "NotImplemented"),
        (lambda: c.copy_object(Bucket="qz7", Key="none", CopySource={"Bucket": "qz7", "Key": "none"},
                               MetadataDirective="REPLACE"), 404, "NoSuchKey"),
    ]:
        with pytest.raises(ClientError) as e:
            call()
        assert (e.value.response["ResponseMetadata"]["HTTPStatusCode"], e.value.response["Error"]["Code"]) == \
            (status, code)
    assert svc.store.list_keys() == ["t.csv"] and svc.store.get("t.csv") == data
    assert c.head_object(Bucket="qz7", Key="t.csv")["Metadata"] == {"mtime": "12345.5"}


def test_folder_markers_are_kept_and_pyarrow_deletes_a_file(service, capsys):
    svc, url = service(access_key=AK, secret_key=SK)
    c = client(url)
    c.put_object(Bucket="qz7", Key="up/tables/t.csv", Body=b"a,b\n1,2\n")
    c.put_object(Bucket="qz7", Key="up", Body=b"an object beside the folder")
    s3 = pafs.S3FileSystem(access_key=AK, secret_key=SK, endpoint_override=url.split("://", 1)[1], scheme="http",
                           region="us-east-1")
    # pyarrow keeps the folder: it writes the marker "up/tables/" once the folder is empty.
    s3.delete_file("qz7/up/tables/t.csv")
    assert svc.store.list_keys() == ["up", "up/tables/"]
    assert s3.get_file_info("qz7/up/tables").type == pafs.FileType.Directory
    listed = c.list_objects_v2(Bucket="qz7", Prefix="up/", Delimiter="/")
    assert listed["CommonPrefixes"] == [{"Prefix": "up/tables/"}] and "Contents" not in listed
    marker = c.get_object(Bucket="qz7", Key="up/tables/")
    assert marker["Body"].read() == b"" and marker["ETag"] == quoted_md5(b"")
    c.delete_object(Bucket="qz7", Key="up/tables/")
    assert svc.store.list_keys() == ["up"] and svc.store.get("up") == b"an object beside the folder"


@pytest.mark.parametrize("region, body, status, code", [
    ("us-east-1", {"LocationConstraint": "eu-west-1"}, 400, "IllegalLocationConstraintException"),
    ("eu-west-1", {"LocationConstraint": "us-west-2"}, 400, "IllegalLocationConstraintException"),
    ("us-east-1", b"<CreateBucketConfiguration>" + b"x" * 200_000, 400, "MalformedXML"),
    ("us-east-1", b"<Other><LocationConstraint>us-east-1</LocationConstraint></Other>", 400, "MalformedXML"),
    ("us-east-1", None, 200, None),
    ("eu-west-1", {"LocationConstraint": "eu-west-1"}, 409, "BucketAlreadyOwnedByYou"),
], ids=["another region", "another region elsewhere", "not XML", "another document", "none", "its own"])
def test_create_bucket_reads_its_configuration(service, region, body, status, code):
    svc, url = service(access_key=AK, secret_key=SK, region=region)
    c = client(url, region)
    if isinstance(body, bytes):  # sent as it is, in place of the configuration boto3 writes
        c.meta.events.register("before-sign.s3.CreateBucket", lambda request, **kw: setattr(request, "data", body))
    args = {"CreateBucketConfiguration": body} if isinstance(body, dict) else {}
    if code is None:
        assert c.create_bucket(Bucket="qz7", **args)["ResponseMetadata"]["HTTPStatusCode"] == status
    else:
        with pytest.raises(ClientError) as e:
            c.create_bucket(Bucket="qz7", **args)
        assert (e.value.response["ResponseMetadata"]["HTTPStatusCode"], e.value.response["Error"]["Code"]) == \
            (status, code)
    assert svc.store.list_keys() == []
