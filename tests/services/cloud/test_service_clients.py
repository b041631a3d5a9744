"""Standard S3 clients against the cloud service: what it does not carry out is refused
with 501 NotImplemented and changes nothing, a key never reaches another key's object,
conditional and checked writes, deletes and reads are honoured, user metadata is kept, listings
roll keys up into common prefixes, the bucket is listed at "/", objects carry their
stored time, keys no listing could write are refused while those stored before stay
reachable, and the AWS command line copies, lists and moves (or refuses to) as it would
against S3."""
import base64
import datetime
import hashlib
import os
import threading
import urllib.error
import urllib.request

import boto3
import botocore.config
import pytest
from botocore.exceptions import ClientError
from botocore.handlers import set_list_objects_encoding_type_url

import qz7_cloud
from s3_helpers import aws_command, listed_pages, s3_listing

AK, SK = "AKIDCLIENTS", "clients-secret-key"
MULTIPART_REFUSAL = "multipart upload is not supported: send each object in one PUT of at most 512 MiB"


def client(url):
    return boto3.client("s3", endpoint_url=url, aws_access_key_id=AK, aws_secret_access_key=SK,
                        region_name="us-east-1",
                        config=botocore.config.Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))


@pytest.fixture
def s3(service, capsys):
    svc, url = service(access_key=AK, secret_key=SK)
    c = client(url)
    c.put_object(Bucket="qz7", Key="a/one.csv", Body=b"id,v\n1,2\n")
    c.put_object(Bucket="qz7", Key="a/two.txt", Body=b"two")
    capsys.readouterr()
    return svc, url, c


def contents(svc):
    """{key: original bytes} of everything in the store."""
    return {k: svc.store.get(k) for k in svc.store.list_keys()}


def error_of(call):
    with pytest.raises(ClientError) as e:
        call()
    return e.value.response["ResponseMetadata"]["HTTPStatusCode"], e.value.response["Error"]


@pytest.mark.parametrize("call,message", [
    (lambda c: c.copy_object(Bucket="qz7", Key="b/one.csv", CopySource={"Bucket": "qz7", "Key": "a/one.csv"}),
     "CopyObject is not implemented"),
    (lambda c: c.delete_objects(Bucket="qz7", Delete={"Objects": [{"Key": "a/one.csv"}, {"Key": "a/two.txt"}]}),
     "DeleteObjects is not implemented"),
    (lambda c: c.get_object_attributes(Bucket="qz7", Key="a/one.csv", ObjectAttributes=["ObjectSize"]),
     "GetObjectAttributes is not implemented"),
    (lambda c: c.create_multipart_upload(Bucket="qz7", Key="a/one.csv"), MULTIPART_REFUSAL),
    (lambda c: c.upload_part(Bucket="qz7", Key="a/one.csv", UploadId="u1", PartNumber=1, Body=b"x"),
     MULTIPART_REFUSAL),
    (lambda c: c.put_object_acl(Bucket="qz7", Key="a/one.csv", ACL="public-read"), "PutObjectAcl is not implemented"),
    (lambda c: c.put_object_tagging(Bucket="qz7", Key="a/one.csv", Tagging={"TagSet": []}), "PutObjectTagging is not implemented"),
    (lambda c: c.list_object_versions(Bucket="qz7"), "ListObjectVersions is not implemented"),
    (lambda c: c.delete_bucket(Bucket="qz7"), "DeleteBucket is not implemented"),
    (lambda c: c.create_bucket(Bucket="newbucket"), "CreateBucket is not implemented"),
    (lambda c: c.put_object(Bucket="qz7", Key="a/one.csv", Body=b"new", ACL="public-read"),
     "PutObject with an ACL other than private (x-amz-acl) is not implemented"),
    (lambda c: c.put_object(Bucket="qz7", Key="a/one.csv", Body=b"new", GrantRead="id=someone"),
     "PutObject with grants (x-amz-grant-read) is not implemented"),
    (lambda c: c.put_object(Bucket="qz7", Key="a/one.csv", Body=b"new", ServerSideEncryption="AES256"),
     "PutObject with server-side encryption (x-amz-server-side-encryption)"),
    (lambda c: c.put_object(Bucket="qz7", Key="b.csv", Body=b"new", ServerSideEncryption="aws:kms", SSEKMSKeyId="k1"),
     "PutObject with server-side encryption (x-amz-server-side-encryption"),
    (lambda c: c.put_object(Bucket="qz7", Key="b.csv", Body=b"new", SSECustomerAlgorithm="AES256",
                            SSECustomerKey="k" * 32),
     "PutObject with server-side encryption (x-amz-server-side-encryption-customer-"),
    (lambda c: c.get_object(Bucket="qz7", Key="a/one.csv", SSECustomerAlgorithm="AES256", SSECustomerKey="k" * 32),
     "GetObject with server-side encryption (x-amz-server-side-encryption-customer-"),
    (lambda c: c.put_object(Bucket="qz7", Key="a/one.csv", Body=b"new", StorageClass="GLACIER"),
     "PutObject in a storage class other than STANDARD (x-amz-storage-class) is not implemented"),
    (lambda c: c.put_object(Bucket="qz7", Key="b.csv", Body=b"new", ObjectLockMode="GOVERNANCE",
                            ObjectLockRetainUntilDate=datetime.datetime(2100, 1, 1)),
     "PutObject with object lock (x-amz-object-lock-"),
    (lambda c: c.put_object(Bucket="qz7", Key="b.csv", Body=b"new", ObjectLockLegalHoldStatus="ON"),
     "PutObject with object lock (x-amz-object-lock-legal-hold) is not implemented"),
    (lambda c: c.put_object(Bucket="qz7", Key="b.csv", Body=b"new", Tagging="team=ops"),
     "PutObject with tags (x-amz-tagging) is not implemented"),
    (lambda c: c.delete_object(Bucket="qz7", Key="a/one.csv", VersionId="3HL4kqtJlcpXroDTDmJ"),
     "DeleteObject of a version other than null (versionId) is not implemented"),
    (lambda c: c.delete_object(Bucket="qz7", Key="a/one.csv", IfMatchSize=9),
     "DeleteObject with a condition other than If-Match (x-amz-if-match-size) is not implemented"),
    (lambda c: c.get_object(Bucket="qz7", Key="a/one.csv", VersionId="3HL4kqtJlcpXroDTDmJ"),
     "GetObject of a version other than null (versionId) is not implemented"),
])
def test_what_is_not_carried_out_is_refused(s3, call, message):
    svc, _, c = s3
    before, stats = contents(svc), svc.store.stats
    status, error = error_of(lambda: call(c))
    assert (status, error["Code"]) == (501, "NotImplemented") and error["Message"].startswith(message)
    assert contents(svc) == before and svc.store.stats == stats


PRESIGNED_REFUSAL = ("presigned URLs (signatures in the query string) are not supported: sign the request in its "
                     "Authorization header")


@pytest.mark.parametrize("operation,method,body", [("get_object", "GET", None), ("head_object", "HEAD", None),
                                                   ("put_object", "PUT", b"new"), ("delete_object", "DELETE", None)])
def test_presigned_urls_are_refused_with_the_reason(s3, operation, method, body):
    svc, _, c = s3
    before = contents(svc)
    url = c.generate_presigned_url(operation, Params={"Bucket": "qz7", "Key": "a/one.csv"}, ExpiresIn=300)
    with pytest.raises(urllib.error.HTTPError) as refused:
        urllib.request.urlopen(urllib.request.Request(url, data=body, method=method), timeout=10)
    assert refused.value.code == 501
    assert refused.value.read() == (b"" if method == "HEAD" else qz7_cloud._xml_error("NotImplemented",
                                                                                       PRESIGNED_REFUSAL))
    assert contents(svc) == before


def test_the_bucket_is_listed_at_the_root(s3):
    svc, _, c = s3
    buckets = c.list_buckets()["Buckets"]
    assert [b["Name"] for b in buckets] == ["qz7"]
    assert abs(buckets[0]["CreationDate"].timestamp() - svc.store.t0) < 1


def test_objects_carry_the_time_the_listing_shows(s3):
    _, _, c = s3
    listed = {o["Key"]: o["LastModified"] for o in c.list_objects_v2(Bucket="qz7")["Contents"]}
    for key, when in listed.items():
        assert c.head_object(Bucket="qz7", Key=key)["LastModified"] == when
        assert c.get_object(Bucket="qz7", Key=key, Range="bytes=0-0")["LastModified"] == when
        assert datetime.datetime.now(datetime.timezone.utc) - when < datetime.timedelta(minutes=5)


@pytest.mark.parametrize("key", ["a\x01b", "line\r\nbreak", "tab\tkey", "del\x7f", "unit\x1fsep", "\x00",
                                 "not\ufffea char", "nor\uffff"])
def test_keys_no_listing_could_write_are_refused(s3, key):
    svc, _, c = s3
    before = contents(svc)
    status, error = error_of(lambda: c.put_object(Bucket="qz7", Key=key, Body=b"x"))
    assert (status, error["Code"], error["Message"]) == (403, "AccessDenied", "invalid key")
    assert contents(svc) == before
    assert [o["Key"] for o in c.list_objects_v2(Bucket="qz7")["Contents"]] == ["a/one.csv", "a/two.txt"]


@pytest.mark.parametrize("key,plain", [("old\x01key", False), ("tab\tkey", True), ("line\r\nkey", True),
                                       ("not\ufffea char", False)])
def test_keys_stored_before_they_were_refused_are_listed_and_reached(s3, key, plain):
    svc, url, c = s3
    # Written before such keys were refused: the same object under the old key.
    os.link(svc.store._path("a/two.txt"), os.path.join(svc.store.root, key + ".qz7"))
    before = contents(svc)
    # boto3 asks for url-encoded keys: every key is listed as it is.
    assert [o["Key"] for o in c.list_objects_v2(Bucket="qz7")["Contents"]] == sorted(before)
    # A listing that asks for no encoding leaves out only what no document can carry, and
    # stays a well-formed document.
    unencoded = client(url)
    unencoded.meta.events.unregister("before-parameter-build.s3.ListObjectsV2", set_list_objects_encoding_type_url)
    assert [o["Key"] for o in unencoded.list_objects_v2(Bucket="qz7")["Contents"]] == \
        sorted(k for k in before if plain or k != key)
    assert c.get_object(Bucket="qz7", Key=key)["Body"].read() == before[key]
    assert c.head_object(Bucket="qz7", Key=key)["ContentLength"] == len(before[key])
    c.delete_object(Bucket="qz7", Key=key)
    assert contents(svc) == {k: v for k, v in before.items() if k != key}


# ---- keys, conditions, checks and metadata of writes and reads ------------------------

@pytest.mark.parametrize("call", [
    lambda c: c.put_object(Bucket="qz7", Key="a/one.csv//", Body=b""),
    lambda c: c.put_object(Bucket="qz7", Key="a//one.csv", Body=b"x"),
    lambda c: c.put_object(Bucket="qz7", Key="a/./one.csv", Body=b"x"),
    lambda c: c.put_object(Bucket="qz7", Key="/a/one.csv", Body=b"x"),
    lambda c: c.delete_object(Bucket="qz7", Key="a/./one.csv"),
    lambda c: c.delete_object(Bucket="qz7", Key="a/one.csv//"),
    lambda c: c.get_object(Bucket="qz7", Key="a//one.csv"),
], ids=["two slashes at the end", "empty segment", "dot segment", "leading slash", "delete dot",
        "delete two slashes at the end", "get"])
def test_a_key_never_reaches_another_keys_object(s3, call):
    svc, _, c = s3
    before, stats = contents(svc), svc.store.stats
    status, error = error_of(lambda: call(c))
    assert (status, error["Code"]) == (400, "InvalidArgument")
    assert contents(svc) == before and svc.store.stats == stats


NEW = b"id,v\n7,8\n"


def md5_of(data):
    return base64.b64encode(hashlib.md5(data).digest()).decode()


@pytest.mark.parametrize("key,options,status,code", [
    ("a/one.csv", lambda c: {"IfNoneMatch": "*"}, 412, "PreconditionFailed"),
    ("a/one.csv", lambda c: {"IfMatch": c.head_object(Bucket="qz7", Key="a/two.txt")["ETag"]}, 412,
     "PreconditionFailed"),
    ("new.csv", lambda c: {"IfMatch": c.head_object(Bucket="qz7", Key="a/one.csv")["ETag"]}, 404, "NoSuchKey"),
    ("a/one.csv", lambda c: {"IfNoneMatch": c.head_object(Bucket="qz7", Key="a/one.csv")["ETag"]}, 501,
     "NotImplemented"),
    ("a/one.csv", lambda c: {"ContentMD5": md5_of(b"something else")}, 400, "BadDigest"),
    ("new.csv", lambda c: {"ContentMD5": base64.b64encode(b"not an md5").decode()}, 400, "InvalidDigest"),
    ("a/one.csv", lambda c: {"IfMatch": c.head_object(Bucket="qz7", Key="a/one.csv")["ETag"]}, 200, None),
    ("a/one.csv", lambda c: {"IfMatch": "*"}, 200, None),
    ("new.csv", lambda c: {"IfNoneMatch": "*"}, 200, None),
    ("new.csv", lambda c: {"ContentMD5": md5_of(NEW)}, 200, None),
], ids=["if-none-match on a key in use", "if-match of another object", "if-match without an object",
        "if-none-match of an etag", "content-md5 of other bytes", "content-md5 no digest", "if-match",
        "if-match any", "if-none-match on a new key", "content-md5"])
def test_conditional_and_checked_writes(s3, key, options, status, code):
    svc, _, c = s3
    condition = options(c)
    before, stats = contents(svc), svc.store.stats
    if status == 200:
        c.put_object(Bucket="qz7", Key=key, Body=NEW, **condition)
        assert contents(svc) == before | {key: NEW}
        return
    got, error = error_of(lambda: c.put_object(Bucket="qz7", Key=key, Body=NEW, **condition))
    assert (got, error["Code"]) == (status, code)
    assert contents(svc) == before and svc.store.stats == stats


@pytest.mark.parametrize("key,if_match,status,code", [
    ("a/one.csv", lambda c: '"' + "0" * 32 + '"', 412, "PreconditionFailed"),
    ("a/one.csv", lambda c: c.head_object(Bucket="qz7", Key="a/two.txt")["ETag"], 412, "PreconditionFailed"),
    ("gone.csv", lambda c: c.head_object(Bucket="qz7", Key="a/one.csv")["ETag"], 404, "NoSuchKey"),
    ("a/one.csv", lambda c: c.head_object(Bucket="qz7", Key="a/one.csv")["ETag"], 204, None),
    ("a/one.csv", lambda c: "*", 204, None),
], ids=["if-match other", "if-match of another object", "if-match without an object", "if-match", "if-match any"])
def test_conditional_deletes(s3, key, if_match, status, code):
    svc, _, c = s3
    condition = if_match(c)
    before = contents(svc)
    if status == 204:
        c.delete_object(Bucket="qz7", Key=key, IfMatch=condition)
        assert contents(svc) == {k: v for k, v in before.items() if k != key}
        return
    got, error = error_of(lambda: c.delete_object(Bucket="qz7", Key=key, IfMatch=condition))
    assert (got, error["Code"]) == (status, code)
    assert contents(svc) == before


def test_of_writers_that_each_create_a_key_one_wins(s3):
    svc, _, c = s3
    bodies = [b"id,v\n%d,%d\n" % (i, i) for i in range(8)]
    outcomes = [None] * len(bodies)

    def create(i):
        try:
            client(c.meta.endpoint_url).put_object(Bucket="qz7", Key="once.csv", Body=bodies[i], IfNoneMatch="*")
            outcomes[i] = 200
        except ClientError as e:
            outcomes[i] = e.response["ResponseMetadata"]["HTTPStatusCode"]

    threads = [threading.Thread(target=create, args=(i,)) for i in range(len(bodies))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(outcomes) == [200] + [412] * (len(bodies) - 1)
    assert svc.store.get("once.csv") == bodies[outcomes.index(200)]


DAY = datetime.timedelta(days=1)


@pytest.mark.parametrize("method", ["get_object", "head_object"])
@pytest.mark.parametrize("options,status", [
    (lambda head: {"IfMatch": '"' + "0" * 32 + '"'}, 412),
    (lambda head: {"IfMatch": head["ETag"]}, 200),
    (lambda head: {"IfMatch": f'"{"0" * 32}", {head["ETag"]}'}, 200),
    (lambda head: {"IfNoneMatch": head["ETag"]}, 304),
    (lambda head: {"IfNoneMatch": "*"}, 304),
    (lambda head: {"IfNoneMatch": '"' + "0" * 32 + '"'}, 200),
    (lambda head: {"IfUnmodifiedSince": head["LastModified"] - DAY}, 412),
    (lambda head: {"IfModifiedSince": head["LastModified"]}, 304),
    (lambda head: {"IfModifiedSince": head["LastModified"] - DAY}, 200),
    (lambda head: {"IfMatch": head["ETag"], "IfUnmodifiedSince": head["LastModified"] - DAY}, 200),
    (lambda head: {"IfNoneMatch": '"' + "0" * 32 + '"', "IfModifiedSince": head["LastModified"]}, 200),
], ids=["if-match other", "if-match", "if-match list", "if-none-match", "if-none-match any",
        "if-none-match other", "unmodified since before", "modified since", "modified since before",
        "if-match decides", "if-none-match decides"])
def test_conditional_reads(s3, method, options, status):
    svc, _, c = s3
    head = c.head_object(Bucket="qz7", Key="a/one.csv")
    gets = svc.store.stats["gets"]
    call = lambda: getattr(c, method)(Bucket="qz7", Key="a/one.csv", **options(head))  # noqa: E731
    if status == 200:
        got = call()
        assert got["ETag"] == head["ETag"]
        assert method == "head_object" or got["Body"].read() == svc.store.get("a/one.csv")
        assert svc.store.stats["gets"] == gets + 1
        return
    got, error = error_of(call)
    assert got == status and svc.store.stats["gets"] == gets


def test_user_metadata_is_kept_with_the_object(s3):
    svc, _, c = s3
    given = {"owner": "x", "Team": "Ops", "note": "a, b; c=d"}
    c.put_object(Bucket="qz7", Key="m.csv", Body=NEW, Metadata=given)
    kept = {name.lower(): value for name, value in given.items()}
    assert c.head_object(Bucket="qz7", Key="m.csv")["Metadata"] == kept
    assert c.get_object(Bucket="qz7", Key="m.csv", Range="bytes=0-1")["Metadata"] == kept
    assert qz7_cloud.CloudStore(svc.store.root).meta("m.csv")["metadata"] == kept  # in the store, not in memory
    # A new object under the key carries its own metadata, none here.
    c.put_object(Bucket="qz7", Key="m.csv", Body=NEW)
    assert c.get_object(Bucket="qz7", Key="m.csv")["Metadata"] == {}
    before, stats = contents(svc), svc.store.stats
    status, error = error_of(lambda: c.put_object(Bucket="qz7", Key="m.csv", Body=b"big",
                                                  Metadata={"big": "x" * 2046}))
    assert (status, error["Code"]) == (400, "MetadataTooLarge")
    assert contents(svc) == before and svc.store.stats == stats


# ---- listings ----------------------------------------------------------------------

TREE = ["a", "a-b", "a/b", "a/c/d", "a/c/e", "b/x", "b/y/z", "c", "json/movies.ndjson"]


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    svc = qz7_cloud.CloudService(str(tmp_path_factory.mktemp("tree") / "store"), access_key=AK, secret_key=SK)
    c = client(svc.start())
    for key in TREE:
        c.put_object(Bucket="qz7", Key=key, Body=key.encode())
    yield c
    svc.stop()


@pytest.mark.parametrize("version", [2, 1])
@pytest.mark.parametrize("prefix,delimiter,page_size", [
    ("", "/", 1), ("", "/", 2), ("", "/", 1000), ("a/", "/", 1), ("a", "/", 2), ("a/c/", "/", 1),
    ("", "", 3), ("", "-", 2), ("b", "y/", 1), ("", "c/", 1),
])
def test_listings_roll_keys_up_at_the_delimiter(tree, prefix, delimiter, page_size, version):
    keys, prefixes, pages = listed_pages(tree, page_size, version, Prefix=prefix, Delimiter=delimiter)
    assert (keys, prefixes) == s3_listing(TREE, prefix, delimiter)
    for page in pages:
        entries = len(page.get("Contents", [])) + len(page.get("CommonPrefixes", []))
        assert entries <= page_size and page.get("KeyCount", entries) == entries and page["MaxKeys"] == page_size


# ---- the AWS command line -------------------------------------------------------------
# ---- the AWS command line -------------------------------------------------------------

@pytest.fixture
def aws(s3, tmp_path):
    """aws(*args): the AWS command line against the service, with a configuration of its
    own; (exit status, standard output, standard error)."""
    return aws_command(s3[1], AK, SK, tmp_path)


def test_aws_command_line_lists_and_copies(s3, aws, tmp_path):
    svc, _, _ = s3
    code, out, _ = aws("s3", "ls")
    assert code == 0 and out.split()[-1] == "qz7"
    code, out, _ = aws("s3", "ls", "s3://qz7/")
    assert code == 0 and out.split() == ["PRE", "a/"]
    code, out, _ = aws("s3", "ls", "s3://qz7/a/")
    assert code == 0 and out.split()[-1] == "two.txt"
    code, _, err = aws("s3", "cp", "s3://qz7/a/one.csv", "here.csv")
    assert (code, err) == (0, "") and (tmp_path / "here.csv").read_bytes() == svc.store.get("a/one.csv")
    (tmp_path / "up.csv").write_bytes(b"x,y\n3,4\n")
    assert aws("s3", "cp", "up.csv", "s3://qz7/up.csv")[0] == 0
    assert svc.store.get("up.csv") == b"x,y\n3,4\n"


def test_aws_folder_marker_beside_an_object_leaves_it(s3, aws, tmp_path):
    svc, _, _ = s3
    data = b"".join(b"%d,%d\n" % (i, i * 3) for i in range(2000))
    (tmp_path / "weather.csv").write_bytes(data)
    assert aws("s3", "cp", "weather.csv", "s3://qz7/reports")[0] == 0
    assert aws("s3api", "put-object", "--bucket", "qz7", "--key", "reports/")[0] == 0
    code, out, _ = aws("s3", "ls", "s3://qz7/")
    lines = [line.split() for line in out.splitlines()]
    assert code == 0 and [line for line in lines if line[0] == "PRE"] == [["PRE", "a/"], ["PRE", "reports/"]]
    assert [line[-1] for line in lines if line[0] != "PRE"] == ["reports"]
    assert aws("s3", "cp", "s3://qz7/reports", "back.csv")[0] == 0
    assert (tmp_path / "back.csv").read_bytes() == data == svc.store.get("reports")
    assert svc.store.get("reports/") == b"" and "reports/" in svc.store.list_keys()


def test_aws_move_fails_and_keeps_the_sources(s3, aws):
    svc, _, _ = s3
    before = contents(svc)
    code, _, err = aws("s3", "mv", "--recursive", "s3://qz7/a/", "s3://qz7/b/")
    assert code != 0 and "NotImplemented" in err
    assert contents(svc) == before


def test_aws_upload_above_the_multipart_threshold(s3, aws, tmp_path, capsys):
    svc, _, _ = s3
    data = b"".join(b"%d,%d\n" % (i, i * 7 % 1000) for i in range(130000))  # about 1.3 MB
    (tmp_path / "big.csv").write_bytes(data)
    assert aws("configure", "set", "default.s3.multipart_threshold", "1MB", endpoint=False)[0] == 0
    code, _, err = aws("s3", "cp", "big.csv", "s3://qz7/big.csv")
    assert code != 0 and "NotImplemented" in err and MULTIPART_REFUSAL in err
    assert "big.csv" not in svc.store.list_keys()
    # The README's remedy: a threshold at the service's limit.
    assert aws("configure", "set", "default.s3.multipart_threshold", "512MB", endpoint=False)[0] == 0
    assert aws("s3", "cp", "big.csv", "s3://qz7/big.csv")[0] == 0
    assert svc.store.get("big.csv") == data


# With file names of at most name_max bytes.
KEY_SEGMENT_LIMIT = ("key too long for this store: the last segment of a key (after its last \"/\") may hold at "
                     "most {last} bytes and every other segment {other}")


def test_names_past_the_limit_answer_key_too_long(s3):
    svc, _, c = s3
    limit = os.pathconf(svc.store.root, "PC_NAME_MAX")
    before = contents(svc)
    for spare in [7, 6, 5, 4, 3]:  # 248-252 bytes where names may have 255
        status, error = error_of(lambda: c.put_object(Bucket="qz7", Key="d/" + "k" * (limit - spare), Body=b"x"))
        # The reply states the limit the README gives.
        assert (status, error["Code"], error["Message"]) == \
            (400, "KeyTooLongError", KEY_SEGMENT_LIMIT.format(last=limit - 8, other=limit - 1))
    assert contents(svc) == before
    c.put_object(Bucket="qz7", Key="d/" + "k" * (limit - 8), Body=b"fits")
    assert svc.store.get("d/" + "k" * (limit - 8)) == b"fits"


def test_a_failed_upload_changes_nothing(s3):
    svc, _, c = s3
    side = svc.store._path("a/two.txt", ".qz7meta")
    os.remove(side)
    os.mkdir(side)  # the sidecar cannot be placed
    # A read learns the size and ETag the listing shows of an object without a sidecar.
    assert c.get_object(Bucket="qz7", Key="a/two.txt")["Body"].read() == b"two"
    listed = c.list_objects_v2(Bucket="qz7")["Contents"]
    status, error = error_of(lambda: c.put_object(Bucket="qz7", Key="a/two.txt", Body=b"new bytes"))
    assert (status, error["Code"]) == (400, "InvalidArgument") and "a/two.txt.qz7meta" in error["Message"]
    assert c.get_object(Bucket="qz7", Key="a/two.txt")["Body"].read() == b"two"
    assert c.list_objects_v2(Bucket="qz7")["Contents"] == listed
