"""The client, options, bucket and ledger helpers shared by the S3 agent suites."""
import argparse
import hashlib
import json
import re

import boto3
import botocore.config

AK, SK = "AKIDTIERTEST", "tier-secret-key"
BUCKET = "qz7"
LOG = b"".join(b"2024-01-%02d 10:%02d:07 INFO worker %d finished job %d in %d ms\n" % (d % 28 + 1, d % 60, d % 7, d, d * 3)
               for d in range(300))
TABLE = b"id,name,score\n" + b"".join(b"%d,name%d,%d.%d\n" % (i, i % 13, i * 7, i % 10) for i in range(300))


def agents(path):
    """Whether a path is in the agent's working folder, a folder of its run in the
    temporary folder (the service in this process calls the same qz7 functions for its
    own work, which must stay untouched)."""
    return re.search(r"/\.qz7tmp\.\d+\.run-\w{6}/", str(path)) is not None


def client(url, secret=SK):
    return boto3.client("s3", endpoint_url=url, aws_access_key_id=AK, aws_secret_access_key=secret,
                        region_name="us-east-1", config=botocore.config.Config(retries={"max_attempts": 1}))


def options(**kw):
    """The options object of a pass, at the command line's defaults."""
    base = dict(bucket=BUCKET, endpoint=None, region=None, access_key=None, secret_key=None, prefix="",
                older_than="0", include="*.csv,*.tsv,*.log,*.json,*.ndjson,*.jsonl", delete_original=False,
                interval=300, once=True, dry_run=False, now=None)
    base.update(kw)
    return argparse.Namespace(**base)


def keys(s3):
    return sorted(o["Key"] for o in s3.list_objects_v2(Bucket=BUCKET).get("Contents", []))


def body(s3, key):
    return s3.get_object(Bucket=BUCKET, Key=key)["Body"].read()


def count_calls(s3, operation="*"):
    """A list that gets one item per request of the given kind the client makes."""
    seen = []
    s3.meta.events.register(f"before-call.s3.{operation}", lambda model, **kw: seen.append(model.name))
    return seen



def ledger_records(raw):
    """The records of a ledger object's bytes, each line's chain checked against the
    line before it."""
    prev, recs = "", []
    for line in raw.decode().split("\n")[:-1]:
        rec = json.loads(line)
        chain = rec.pop("chain")
        assert chain == hashlib.sha256((prev + json.dumps(rec, sort_keys=True)).encode()).hexdigest()
        prev = chain
        recs.append(rec)
    return recs
