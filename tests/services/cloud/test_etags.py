"""The ETag of an object stored by one PUT is the MD5 of its bytes, as S3 clients check
it: in the upload's answer, GET, HEAD, listings and conditional requests; rclone copies,
syncs, checks and copies back a folder at its defaults; objects stored before the MD5
was recorded get it recorded the first time they are read."""
import hashlib
import json
import os
import random
import subprocess
import time

import boto3
import botocore.config
import pytest
from botocore.exceptions import ClientError

import qz7_cloud

AK, SK = "AKIDETAGS", "etags-secret-key"
BODIES = {
    "empty": b"",
    "table": b"id,name,qty\n" + b"".join(b"%d,item%d,%d\n" % (i, i % 7, i * 3) for i in range(2000)),
    "binary": random.Random(7).randbytes(70_000),
    "text": "line é ☃\n".encode() * 500,
}


def client(url):
    return boto3.client("s3", endpoint_url=url, aws_access_key_id=AK, aws_secret_access_key=SK,
                        region_name="us-east-1",
                        config=botocore.config.Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))


def quoted_md5(data):
    return '"' + hashlib.md5(data).hexdigest() + '"'


def status_of(call):
    try:
        return call()["ResponseMetadata"]["HTTPStatusCode"]
    except ClientError as e:
        return e.response["ResponseMetadata"]["HTTPStatusCode"]


@pytest.fixture
def s3(service, capsys):
    svc, url = service(access_key=AK, secret_key=SK)
    return svc, url, client(url)


@pytest.mark.parametrize("name", list(BODIES))
def test_every_answer_names_the_md5_of_the_bytes(s3, name, capsys):
    svc, _, c = s3
    data, key = BODIES[name], f"d/{name}"
    etag = quoted_md5(data)
    assert c.put_object(Bucket="qz7", Key=key, Body=data)["ETag"] == etag
    assert c.head_object(Bucket="qz7", Key=key)["ETag"] == etag
    got = c.get_object(Bucket="qz7", Key=key)
    assert got["Body"].read() == data and got["ETag"] == etag
    if data:
        assert c.get_object(Bucket="qz7", Key=key, Range="bytes=0-0")["ETag"] == etag
    assert [o["ETag"] for o in c.list_objects_v2(Bucket="qz7", Prefix=key)["Contents"]] == [etag]
    # Conditions compare with the same value.
    assert status_of(lambda: c.get_object(Bucket="qz7", Key=key, IfNoneMatch=etag)) == 304
    assert status_of(lambda: c.get_object(Bucket="qz7", Key=key, IfMatch=etag)) == 200
    assert c.put_object(Bucket="qz7", Key=key, Body=data + b"!", IfMatch=etag)["ETag"] == quoted_md5(data + b"!")
    assert status_of(lambda: c.put_object(Bucket="qz7", Key=key, Body=data, IfMatch=etag)) == 412
    assert status_of(lambda: c.delete_object(Bucket="qz7", Key=key, IfMatch=etag)) == 412
    assert status_of(lambda: c.delete_object(Bucket="qz7", Key=key, IfMatch=quoted_md5(data + b"!"))) == 204
    assert svc.store.list_keys() == []


def rclone(url, *args):
    # The service speaks plain HTTP: a CA bundle of the environment is nothing to it.
    env = {name: value for name, value in os.environ.items() if name != "AWS_CA_BUNDLE"}
    env.update(RCLONE_CONFIG="/nonexistent/rclone.conf", RCLONE_CONFIG_QZ_TYPE="s3",
               RCLONE_CONFIG_QZ_PROVIDER="Other", RCLONE_CONFIG_QZ_ENDPOINT=url, RCLONE_CONFIG_QZ_REGION="us-east-1",
               RCLONE_CONFIG_QZ_ACCESS_KEY_ID=AK, RCLONE_CONFIG_QZ_SECRET_ACCESS_KEY=SK)
    return subprocess.run(["rclone", *args], env=env, capture_output=True, text=True, timeout=120)


def tree(folder):
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def test_rclone_copies_syncs_checks_and_copies_back_a_folder(s3, tmp_path, capsys):
    _, url, c = s3
    src = tmp_path / "src"
    for rel, data in {"t.csv": BODIES["table"], "b/r.bin": BODIES["binary"], "b/é ☃.txt": BODIES["text"],
                      "b/c/empty": b"", "old.txt": b"version one\n"}.items():
        (src / rel).parent.mkdir(parents=True, exist_ok=True)
        (src / rel).write_bytes(data)
    remote = "qz:qz7/tree"

    def run(*args):
        done = rclone(url, *args)
        assert done.returncode == 0, done.stderr
        return done

    run("copy", str(src), remote)
    listed = {o["Key"]: o["ETag"] for o in c.list_objects_v2(Bucket="qz7")["Contents"]}
    assert listed == {"tree/" + rel: quoted_md5(data) for rel, data in tree(src).items()}
    run("check", str(src), remote)
    # A changed file over an existing key: the new version stays.
    (src / "old.txt").write_bytes(b"version two, longer\n")
    run("copy", str(src), remote)
    assert c.get_object(Bucket="qz7", Key="tree/old.txt")["Body"].read() == b"version two, longer\n"
    (src / "b/r.bin").unlink()
    (src / "new.txt").write_bytes(b"new\n")
    run("sync", str(src), remote)
    run("check", str(src), remote)
    back = tmp_path / "back"
    run("copy", remote, str(back))
    assert tree(back) == tree(src)


def learnt(c, key, etag, timeout=30):
    """Waits until the listing names etag for key (the background learner learnt it)."""
    deadline = time.monotonic() + timeout
    while True:
        if [o["ETag"] for o in c.list_objects_v2(Bucket="qz7")["Contents"] if o["Key"] == key] == [etag]:
            return
        assert time.monotonic() < deadline
        time.sleep(0.05)


def old_sidecar(store, key):
    """Rewrites the sidecar of key as it was written before it recorded the MD5; its text."""
    path = store._path(key, qz7_cloud.META_SUFFIX)
    with open(path) as f:
        record = json.load(f)
    record.pop("md5", None)
    text = json.dumps(record)
    with open(path, "w") as f:
        f.write(text)
    return text


def head(c, key):
    return c.head_object(Bucket="qz7", Key=key)["ETag"]


@pytest.mark.parametrize("first_read", [
    head,
    lambda c, key: c.get_object(Bucket="qz7", Key=key)["ETag"],
    # A listing decodes nothing: it names the object to the background learner.
    lambda c, key: (c.list_objects_v2(Bucket="qz7")["Contents"][0]["ETag"], learnt(c, key, quoted_md5(BODIES["table"]))),
    lambda c, key: c.put_object(Bucket="qz7", Key=key, Body=BODIES["table"], IfMatch=quoted_md5(BODIES["table"]),
                                ContentType="text/csv", Metadata={"m": "1"}),
], ids=["head", "get", "list", "conditional put"])
def test_an_object_stored_before_gets_its_md5_when_first_read(s3, first_read, capsys):
    svc, _, c = s3
    data = BODIES["table"]
    c.put_object(Bucket="qz7", Key="k.csv", Body=data, ContentType="text/csv", Metadata={"m": "1"})
    path = svc.store._path("k.csv", qz7_cloud.META_SUFFIX)
    before = old_sidecar(svc.store, "k.csv")
    first_read(c, "k.csv")
    with open(path) as f:
        record = json.load(f)
    # The record as it was (a conditional write stores it again, at a later time), with
    # the MD5 right after the SHA-256; the ETag is that MD5.
    names = list(record)
    assert names[names.index("sha256") + 1] == "md5" and record.pop("md5") == hashlib.md5(data).hexdigest()
    assert {**record, "ts": 0} == {**json.loads(before), "ts": 0}
    assert head(c, "k.csv") == quoted_md5(data)
    got = c.get_object(Bucket="qz7", Key="k.csv")
    assert (got["ContentType"], got["Metadata"]) == ("text/csv", {"m": "1"})


def test_an_object_without_a_sidecar_answers_the_md5_and_writes_nothing(s3, capsys):
    svc, _, c = s3
    data = BODIES["binary"]
    c.put_object(Bucket="qz7", Key="bare", Body=data)
    os.unlink(svc.store._path("bare", qz7_cloud.META_SUFFIX))
    assert head(c, "bare") == quoted_md5(data)
    assert c.list_objects_v2(Bucket="qz7")["Contents"][0]["ETag"] == quoted_md5(data)
    assert not os.path.exists(svc.store._path("bare", qz7_cloud.META_SUFFIX))
    assert c.put_object(Bucket="qz7", Key="bare", Body=b"next", IfMatch=quoted_md5(data))["ETag"] == quoted_md5(b"next")
    assert c.get_object(Bucket="qz7", Key="bare")["Body"].read() == b"next"
