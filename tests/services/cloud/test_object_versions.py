"""Every answer of the cloud service is one version of an object, and every key S3
takes is stored or refused with a reason: clients that append by compare-and-swap lose
no acknowledged write, a read during writes answers one version's body, ETag, type and
metadata, a delete waits for the writer of its folder, the standard object headers are
kept, keys named like the store's own files, with a colon or of S3's greatest length
are stored, longer ones and the store's own folder are refused, and POST /sql refuses
the spellings every S3 route refuses."""
import fcntl
import gzip
import hashlib
import json
import os
import re
import subprocess
import sys
import threading
import time

import boto3
import botocore
import botocore.config
import pytest
from botocore.exceptions import ClientError

import qz7_cloud
from s3_helpers import first_reply, raw_request, request_bytes


def client(url):
    return boto3.client("s3", endpoint_url=url, region_name="us-east-1",
                        config=botocore.config.Config(signature_version=botocore.UNSIGNED,
                                                      s3={"addressing_style": "path"}, retries={"max_attempts": 1}))


def status_of(call):
    try:
        call()
    except ClientError as e:
        return e.response["ResponseMetadata"]["HTTPStatusCode"], e.response["Error"]
    return 200, None


def etag_of(data):
    return '"' + hashlib.md5(data).hexdigest() + '"'


@pytest.fixture(scope="module")
def child(modules, tmp_path_factory):
    """The service's command line in a process of its own (its work then runs beside the
    clients'), without credentials; its base URL."""
    folder = tmp_path_factory.mktemp("child")
    with open(folder / "out", "w") as out:
        p = subprocess.Popen([sys.executable, str(modules / "qz7-cloud"), "serve", str(folder / "root"), "--port", "0"],
                             stdout=out, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 60
        while not (found := re.search(r" at (http://127\.0\.0\.1:\d+) ", (folder / "out").read_text())):
            assert p.poll() is None and time.monotonic() < deadline
            time.sleep(0.05)
        yield found[1]
    finally:
        p.terminate()
        p.wait(timeout=30)


@pytest.fixture
def s3(service):
    svc, url = service()
    return svc, client(url)


# ---- compare-and-swap and one version per answer ------------------------------------

CLIENTS, APPENDS, RUNS = 10, 4, 10


def test_compare_and_swap_appends_lose_no_acknowledged_write(child):
    """Ten clients each append four lines by GET and PUT If-Match, again on 412: every
    acknowledged PUT leaves its line, in every one of ten runs."""
    clients = [client(child) for _ in range(CLIENTS)]
    for run in range(RUNS):
        key = f"log{run}"
        clients[0].put_object(Bucket="qz7", Key=key, Body=b"")
        acknowledged = []

        def append(i):
            for j in range(APPENDS):
                while True:
                    got = clients[i].get_object(Bucket="qz7", Key=key)
                    line = b"client %d line %d\n" % (i, j)
                    status, _ = status_of(lambda: clients[i].put_object(
                        Bucket="qz7", Key=key, Body=got["Body"].read() + line, IfMatch=got["ETag"]))
                    if status == 200:
                        acknowledged.append(line)
                        break
                    assert status == 412

        threads = [threading.Thread(target=append, args=(i,)) for i in range(CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        lines = clients[0].get_object(Bucket="qz7", Key=key)["Body"].read().splitlines(keepends=True)
        assert len(acknowledged) == CLIENTS * APPENDS
        assert sorted(lines) == sorted(acknowledged), f"run {run}"


VERSIONS = [(b"id,v\n1,one\n", "text/csv", {"v": "one"}), (b"plain text of version two\n" * 3, "text/plain", {"v": "two"})]


def test_a_read_during_writes_answers_one_version(child):
    """GETs while two versions replace each other: body, ETag, Content-Type and metadata
    of each answer belong together."""
    writer, reader = client(child), client(child)
    body, ctype, meta = VERSIONS[0]
    writer.put_object(Bucket="qz7", Key="v", Body=body, ContentType=ctype, Metadata=meta)
    by_name = {meta["v"]: (body, ctype) for body, ctype, meta in VERSIONS}
    done, answers = threading.Event(), []

    def write():
        for i in range(40):
            body, ctype, meta = VERSIONS[i % 2]
            writer.put_object(Bucket="qz7", Key="v", Body=body, ContentType=ctype, Metadata=meta)
        done.set()

    t = threading.Thread(target=write)
    t.start()
    while not done.is_set():
        got = reader.get_object(Bucket="qz7", Key="v")
        answers.append((got["Body"].read(), got["ETag"], got["ContentType"], got["Metadata"]))
    t.join()
    assert len(answers) > 10
    for body, etag, ctype, meta in answers:
        assert by_name[meta["v"]] == (body, ctype) and etag == etag_of(body)


def test_a_delete_waits_for_the_writer_of_its_folder(s3):
    """A writer (here of another process) that holds the folder's lock between placing
    a container and its sidecar: the delete waits, then removes both."""
    svc, c = s3
    c.put_object(Bucket="qz7", Key="d/k", Body=b"old", ContentType="text/old")
    container, sidecar = svc.store._path("d/k"), svc.store._path("d/k", qz7_cloud.META_SUFFIX)
    replacement = qz7_cloud.CloudStore(svc.store.root + "-other")
    replacement.put("k", b"new", "text/new")
    fd = os.open(os.path.dirname(container), os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.replace(replacement._path("k"), container)
        deleting = threading.Thread(target=lambda: c.delete_object(Bucket="qz7", Key="d/k"))
        deleting.start()
        deleting.join(0.3)
        assert deleting.is_alive()
        os.replace(replacement._path("k", qz7_cloud.META_SUFFIX), sidecar)
    finally:
        os.close(fd)
    deleting.join()
    assert not os.path.exists(container) and not os.path.exists(sidecar)


# ---- standard object headers ----------------------------------------------------------

STANDARD = {"ContentEncoding": "gzip", "CacheControl": "max-age=60, private",
            "ContentDisposition": 'attachment; filename="r.csv.gz"', "ContentLanguage": "nb-NO",
            "Expires": "Wed, 21 Oct 2026 07:28:00 GMT"}


def test_standard_object_headers_are_kept(s3):
    svc, c = s3
    data = gzip.compress(b"id,v\n1,2\n", mtime=0)
    c.put_object(Bucket="qz7", Key="r.csv.gz", Body=data, ContentType="text/csv", **STANDARD)
    for got in [c.get_object(Bucket="qz7", Key="r.csv.gz"), c.head_object(Bucket="qz7", Key="r.csv.gz"),
                c.get_object(Bucket="qz7", Key="r.csv.gz", Range="bytes=0-3")]:
        kept = {name: got.get(name) for name in STANDARD}
        kept["Expires"] = got["ResponseMetadata"]["HTTPHeaders"]["expires"]
        assert kept == STANDARD and got["ContentType"] == "text/csv"
    assert c.get_object(Bucket="qz7", Key="r.csv.gz")["Body"].read() == data  # the stored bytes, not decoded
    assert status_of(lambda: c.get_object(Bucket="qz7", Key="r.csv.gz", IfNoneMatch=etag_of(data)))[0] == 304
    # A new object under the key carries only what its own upload gave.
    c.put_object(Bucket="qz7", Key="r.csv.gz", Body=b"id,v\n")
    assert [h for h in STANDARD if h in c.head_object(Bucket="qz7", Key="r.csv.gz")] == []
    assert status_of(lambda: c.put_object(Bucket="qz7", Key="bad", Body=b"x", CacheControl="a\x7fb"))[0] == 400


# ---- keys -------------------------------------------------------------------------------

@pytest.mark.parametrize("keys", [
    ["a", "a.qz7/b"], ["a.qz7/b", "a"], ["a", "a.qz7meta/b"], ["a.qz7meta/b", "a"],
    ["x/y.qz7", "x/y.qz7/z.qz7/w", "x/y.qz7:/v", "x/y"],
    ["ts/2024-01-01T00:00:00.csv", "ts:/a", "c:x"],
    ["/".join(["k" * 200] * 5) + "/" + "k" * 19],  # 1,024 bytes: S3's longest key
], ids=["object then folder", "folder then object", "sidecar name", "sidecar name first", "deeper", "colon",
        "longest"])
def test_keys_s3_takes_are_stored(s3, keys):
    svc, c = s3
    for key in keys:
        c.put_object(Bucket="qz7", Key=key, Body=key.encode(), ContentType="text/x-" + str(len(key)))
    listed = [o["Key"] for p in c.get_paginator("list_objects_v2").paginate(Bucket="qz7") for o in p["Contents"]]
    assert listed == sorted(keys)
    for key in keys:
        got = c.get_object(Bucket="qz7", Key=key)
        assert (got["Body"].read(), got["ContentType"]) == (key.encode(), "text/x-" + str(len(key)))
    for key in keys:
        c.delete_object(Bucket="qz7", Key=key)
    assert svc.store.list_keys() == []


RESERVED = "key names the store's work folder \".qz7:work\""


@pytest.mark.parametrize("call,status,code,message", [
    (lambda c: c.put_object(Bucket="qz7", Key="/".join(["k" * 200] * 5) + "/" + "k" * 20, Body=b"x"), 400,
     "KeyTooLongError", "Your key is too long"),
    (lambda c: c.put_object(Bucket="qz7", Key="/".join(["k" * 200] * 25), Body=b"x"), 400, "KeyTooLongError",
     "Your key is too long"),
    (lambda c: c.put_object(Bucket="qz7", Key=".qz7:work/x", Body=b"x"), 400, "InvalidArgument", RESERVED),
    (lambda c: c.put_object(Bucket="qz7", Key=".qz7:work", Body=b"x"), 400, "InvalidArgument", RESERVED),
    (lambda c: c.get_object(Bucket="qz7", Key=".qz7:work/qz7cloud1/out"), 400, "InvalidArgument", RESERVED),
    (lambda c: c.delete_object(Bucket="qz7", Key=".qz7:work/x"), 400, "InvalidArgument", RESERVED),
], ids=["one byte too long", "far too long", "work folder", "work folder name", "read", "delete"])
def test_keys_past_s3s_limit_and_the_stores_own_are_refused_with_a_reason(s3, call, status, code, message):
    svc, c = s3
    c.put_object(Bucket="qz7", Key="kept", Body=b"kept")
    assert status_of(lambda: call(c)) == (status, {"Code": code, "Message": message})
    assert svc.store.list_keys() == ["kept"]


def test_folders_of_keys_stored_before_stay_reachable(s3, capsys):
    """A folder named like a container, made before folder names were escaped, keeps
    serving its keys; an object whose file it takes is refused with the clash named."""
    svc, c = s3
    c.put_object(Bucket="qz7", Key="src", Body=b"id,v\n1,2\n")
    os.makedirs(os.path.join(svc.store.root, "old.qz7"))
    os.link(svc.store._path("src"), os.path.join(svc.store.root, "old.qz7", "b.qz7"))
    assert c.get_object(Bucket="qz7", Key="old.qz7/b")["Body"].read() == b"id,v\n1,2\n"
    c.put_object(Bucket="qz7", Key="old.qz7/b", Body=b"new")
    c.put_object(Bucket="qz7", Key="old.qz7/c", Body=b"more")
    assert sorted(os.listdir(os.path.join(svc.store.root, "old.qz7"))) == ["b.qz7", "b.qz7meta", "c.qz7", "c.qz7meta"]
    assert [o["Key"] for o in c.list_objects_v2(Bucket="qz7")["Contents"]] == ["old.qz7/b", "old.qz7/c", "src"]
    status, error = status_of(lambda: c.put_object(Bucket="qz7", Key="old", Body=b"x"))
    assert (status, error["Code"]) == (400, "InvalidArgument") and '"old.qz7"' in error["Message"]
    assert svc.store.get("old.qz7/b") == b"new" and svc.store.get("old") is None


@pytest.mark.parametrize("name", ["r//b.csv", "/r/b.csv", "r/./b.csv", "r/b.csv//"])
def test_sql_refuses_the_keys_every_s3_route_refuses(service, name, capsys):
    svc, url = service()
    svc.store.put("r/b.csv", b"id,v\n1,2\n")
    s3_answer = first_reply(raw_request(url, request_bytes("GET", "/qz7/" + name)))[0]
    body = json.dumps({"sql": f'SELECT * FROM "{name}"'}).encode()
    (code, _, got), _ = first_reply(raw_request(url, request_bytes("POST", "/sql", [("Content-Length",
                                                                                     str(len(body)))], body)))
    assert s3_answer[0] == code == 400
    assert json.loads(got)["error"] == re.search(rb"<Message>(.*)</Message>", s3_answer[2])[1].decode()
