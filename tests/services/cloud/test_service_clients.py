"""Standard S3 clients against the cloud service: what it does not carry out is refused
with 501 NotImplemented and changes nothing, the bucket is listed at "/", objects carry
their stored time, keys the listing could not write are refused, and the AWS command
line copies, lists and moves (or refuses to) as it would against S3."""
import datetime
import os
import subprocess
import sys

import boto3
import botocore.config
import pytest
from botocore.exceptions import ClientError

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
     "x-amz-copy-source"),
    (lambda c: c.delete_objects(Bucket="qz7", Delete={"Objects": [{"Key": "a/one.csv"}, {"Key": "a/two.txt"}]}),
     "delete"),
    (lambda c: c.get_object_attributes(Bucket="qz7", Key="a/one.csv", ObjectAttributes=["ObjectSize"]),
     "attributes"),
    (lambda c: c.create_multipart_upload(Bucket="qz7", Key="a/one.csv"), MULTIPART_REFUSAL),
    (lambda c: c.upload_part(Bucket="qz7", Key="a/one.csv", UploadId="u1", PartNumber=1, Body=b"x"),
     MULTIPART_REFUSAL),
    (lambda c: c.put_object_acl(Bucket="qz7", Key="a/one.csv", ACL="public-read"), "acl"),
    (lambda c: c.put_object_tagging(Bucket="qz7", Key="a/one.csv", Tagging={"TagSet": []}), "tagging"),
    (lambda c: c.list_object_versions(Bucket="qz7"), "versions"),
    (lambda c: c.delete_bucket(Bucket="qz7"), "DELETE on the bucket"),
    (lambda c: c.create_bucket(Bucket="qz7"), "PUT on the bucket"),
])
def test_what_is_not_carried_out_is_refused(s3, call, message):
    svc, _, c = s3
    before, stats = contents(svc), svc.store.stats
    status, error = error_of(lambda: call(c))
    assert (status, error["Code"]) == (501, "NotImplemented") and error["Message"].startswith(message)
    assert contents(svc) == before and svc.store.stats == stats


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


@pytest.mark.parametrize("key", ["a\x01b", "line\r\nbreak", "tab\tkey", "del\x7f", "unit\x1fsep", "\x00"])
def test_keys_with_control_characters_are_refused(s3, key):
    svc, _, c = s3
    before = contents(svc)
    status, error = error_of(lambda: c.put_object(Bucket="qz7", Key=key, Body=b"x"))
    assert (status, error["Code"], error["Message"]) == (403, "AccessDenied", "invalid key")
    assert contents(svc) == before
    assert [o["Key"] for o in c.list_objects_v2(Bucket="qz7")["Contents"]] == ["a/one.csv", "a/two.txt"]


def test_a_stored_key_the_listing_cannot_write_is_left_out(s3):
    svc, _, c = s3
    # Written before such keys were refused: the listing stays a well-formed document.
    os.link(svc.store._path("a/two.txt"), os.path.join(svc.store.root, "old\x01key.qz7"))
    assert [o["Key"] for o in c.list_objects_v2(Bucket="qz7")["Contents"]] == ["a/one.csv", "a/two.txt"]


# ---- the AWS command line -------------------------------------------------------------

@pytest.fixture
def aws(s3, tmp_path):
    """aws(*args): the AWS command line against the service, with a configuration of its
    own; (exit status, standard output, standard error)."""
    _, url, _ = s3
    config = tmp_path / "aws-config"
    config.write_text("[default]\nregion = us-east-1\ns3 =\n    addressing_style = path\n")
    env = dict(os.environ, AWS_CONFIG_FILE=str(config), AWS_SHARED_CREDENTIALS_FILE=str(tmp_path / "aws-creds"),
               AWS_ACCESS_KEY_ID=AK, AWS_SECRET_ACCESS_KEY=SK, AWS_EC2_METADATA_DISABLED="true")
    env.pop("AWS_PROFILE", None)

    def run(*args, endpoint=True):
        r = subprocess.run([sys.executable, "-m", "awscli", *args, *(["--endpoint-url", url] if endpoint else [])],
                           capture_output=True, text=True, env=env, cwd=tmp_path, timeout=120)
        return r.returncode, r.stdout, r.stderr

    return run


def test_aws_command_line_lists_and_copies(s3, aws, tmp_path):
    svc, _, _ = s3
    code, out, _ = aws("s3", "ls")
    assert code == 0 and out.split()[-1] == "qz7"
    code, out, _ = aws("s3", "ls", "s3://qz7/a/")
    assert code == 0 and out.split()[-1] == "two.txt"
    code, _, err = aws("s3", "cp", "s3://qz7/a/one.csv", "here.csv")
    assert (code, err) == (0, "") and (tmp_path / "here.csv").read_bytes() == svc.store.get("a/one.csv")
    (tmp_path / "up.csv").write_bytes(b"x,y\n3,4\n")
    assert aws("s3", "cp", "up.csv", "s3://qz7/up.csv")[0] == 0
    assert svc.store.get("up.csv") == b"x,y\n3,4\n"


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


def test_names_past_the_limit_answer_key_too_long(s3):
    svc, _, c = s3
    limit = os.pathconf(svc.store.root, "PC_NAME_MAX")
    before = contents(svc)
    for spare in [7, 6, 5, 4, 3]:  # 248-252 bytes where names may have 255
        status, error = error_of(lambda: c.put_object(Bucket="qz7", Key="d/" + "k" * (limit - spare), Body=b"x"))
        assert (status, error["Code"]) == (400, "KeyTooLongError")
    assert contents(svc) == before
    c.put_object(Bucket="qz7", Key="d/" + "k" * (limit - 8), Body=b"fits")
    assert svc.store.get("d/" + "k" * (limit - 8)) == b"fits"


def test_a_failed_upload_changes_nothing(s3):
    svc, _, c = s3
    side = svc.store._path("a/two.txt", ".qz7meta")
    os.remove(side)
    os.mkdir(side)  # the sidecar cannot be placed
    listed = c.list_objects_v2(Bucket="qz7")["Contents"]
    status, error = error_of(lambda: c.put_object(Bucket="qz7", Key="a/two.txt", Body=b"new bytes"))
    assert status == 500
    assert c.get_object(Bucket="qz7", Key="a/two.txt")["Body"].read() == b"two"
    assert c.list_objects_v2(Bucket="qz7")["Contents"] == listed
