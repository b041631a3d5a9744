"""The agent with every boto3 the setup accepts, and a ledger write that fails: a boto3
from before conditional writes (1.34) tiers and records every object, and what a pass
tiered before its ledger write failed is recorded by the next pass."""
import hashlib
import json
import os
import re
import subprocess
import sys
import time
import urllib.request

import pytest

import qz7_cloud
import qz7_tier
from disk_space import fill
from tier_helpers import AK, BUCKET, LOG, SK, body, client, keys, ledger_records, options

LEDGER = qz7_tier.LEDGER_KEY
LOGS = ["l0.log", "l1.log", "l2.log"]
# The agent as a user's program embeds it, with the boto3 of its own environment.
EMBEDDED = "import sys, qz7_tier\nqz7_tier.main(sys.argv[1:])\n"


def copies_kept(url):
    """How many decoded copies the service keeps."""
    with urllib.request.urlopen(url + "/_qz7/stats") as r:
        s = json.loads(r.read())
    return s["decoded_copies"] + s["decoded_reader_copies"]


def agent_args(url, *extra):
    return ["--bucket", BUCKET, "--endpoint", url, "--region", "us-east-1", "--access-key", AK, "--secret-key", SK,
            "--older-than", "0", "--once", *extra]


@pytest.mark.parametrize("delete", [False, True], ids=["keep", "delete-original"])
def test_a_boto3_before_conditional_writes_tiers_and_records_every_object(cloud, old_boto3, tmp_path, delete):
    url, s3 = cloud
    for key in LOGS:
        s3.put_object(Bucket=BUCKET, Key=key, Body=LOG)
    extra = ["--delete-original"] if delete else []
    r = subprocess.run([str(old_boto3), "-c", EMBEDDED, *agent_args(url, *extra)], capture_output=True, text=True,
                       env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert (r.returncode, r.stderr) == (0, "")
    assert "== tiered 3 object(s); reclaimed " in r.stdout
    recs = ledger_records(body(s3, LEDGER))
    assert [(x["key"], x["qz7_key"], x["sha256"]) for x in recs] == [
        (k, k + ".qz7", hashlib.sha256(LOG).hexdigest()) for k in LOGS]
    # Without a conditional delete the original could be a replacement written meanwhile:
    # it stays, and the agent says why.
    kept = [f"  !! {k}: original kept, the S3 client cannot send conditional deletes (If-Match)" for k in LOGS]
    assert [line for line in r.stdout.splitlines() if line.startswith("  !! ")] == (kept if delete else [])
    assert not any("original_deleted" in x for x in recs)
    assert keys(s3) == sorted([LEDGER] + LOGS + [k + ".qz7" for k in LOGS])


def stored_bytes(s3):
    """The bytes the bucket's objects take, the agent's ledger left out."""
    return sum(o["Size"] for o in s3.list_objects_v2(Bucket=BUCKET).get("Contents", []) if o["Key"] != LEDGER)


SUMMARY = re.compile(r"== tiered (\d+) object\(s\); reclaimed ([\d,-]+) bytes"
                     r"(?: from (\d+) original\(s\) deleted; (\d+) original\(s\) kept, their archives added "
                     r"([\d,]+) bytes)? ==")


@pytest.mark.parametrize("client_env,delete,deleted", [
    ("current", False, 0), ("current", True, 3), ("1.34", False, 0), ("1.34", True, 0),
], ids=["keep", "delete-original", "keep-boto3-1.34", "delete-original-boto3-1.34"])
def test_the_summary_counts_the_space_the_bucket_really_gained_or_lost(cloud, old_boto3, tmp_path, client_env,
                                                                         delete, deleted):
    """Space is reclaimed only by the originals deleted; originals that stay (keep mode,
    a client that cannot delete conditionally) are counted, with what their archives
    added."""
    url, s3 = cloud
    sizes = {"l0.log": LOG, "l1.log": LOG[:9000], "l2.log": LOG * 3}
    for key, data in sizes.items():
        s3.put_object(Bucket=BUCKET, Key=key, Body=data)
    before = stored_bytes(s3)
    python = str(old_boto3) if client_env == "1.34" else sys.executable
    extra = ["--delete-original"] if delete else []
    r = subprocess.run([python, "-c", EMBEDDED, *agent_args(url, *extra)], capture_output=True, text=True,
                       env=dict(os.environ, TMPDIR=str(tmp_path)), timeout=300)
    assert (r.returncode, r.stderr) == (0, "")
    growth = stored_bytes(s3) - before
    line = r.stdout.splitlines()[-1]
    got = SUMMARY.fullmatch(line)
    assert got, line
    tiered, reclaimed = int(got[1]), int(got[2].replace(",", ""))
    kept = int(got[4]) if got[4] else 0
    added = int(got[5].replace(",", "")) if got[5] else 0
    assert (tiered, kept) == (3, 3 - deleted)
    assert (got[3] is None) == (deleted == 3) and (int(got[3]) if got[3] else 3) == deleted
    assert added - reclaimed == growth
    assert (reclaimed > 0) == (deleted > 0) and (added > 0) == (deleted < 3)
    archives = sum(len(body(s3, k + ".qz7")) for k in sizes)
    assert added == (0 if deleted == 3 else archives)


def test_a_delete_mode_pass_deletes_the_originals_a_keep_mode_pass_left(cloud):
    """Tried in keep mode first, then switched to delete mode: the first delete-mode pass
    deletes the originals whose archives give their bytes, and its summary is the space
    the bucket gained; the pass after it finds nothing left to do."""
    url, s3 = cloud
    sizes = {"l0.log": LOG, "l1.log": LOG[:9000], "l2.log": LOG * 3}
    for key, data in sizes.items():
        s3.put_object(Bucket=BUCKET, Key=key, Body=data)
    qz7_tier.run_once(s3, options(), lambda line: None)
    ledger = body(s3, LEDGER)
    before = stored_bytes(s3)
    lines = []
    results = qz7_tier.run_once(s3, options(delete_original=True), lines.append)
    gained = before - stored_bytes(s3)
    assert gained == sum(map(len, sizes.values()))
    assert lines == [f"  original deleted: {k} ({len(d):,} bytes), held by {k}.qz7 from an earlier pass"
                     for k, d in sizes.items()] + [
        f"== tiered 0 object(s); reclaimed {gained:,} bytes from 3 original(s) deleted "
        "(3 beside archives of earlier passes) =="]
    assert [(r["key"], r["action"]) for r in results] == [(k, "original_deleted") for k in sizes]
    assert keys(s3) == sorted([LEDGER] + [k + ".qz7" for k in sizes]) and body(s3, LEDGER) == ledger
    lines = []
    assert qz7_tier.run_once(s3, options(delete_original=True), lines.append) == []
    assert lines == ["== tiered 0 object(s); reclaimed 0 bytes =="]


def test_originals_kept_beside_earlier_archives_are_counted(cloud, old_boto3, tmp_path):
    """With a boto3 that cannot delete conditionally the originals stay, and each delete-
    mode pass says how many, their archives adding nothing more."""
    url, s3 = cloud
    for key in LOGS:
        s3.put_object(Bucket=BUCKET, Key=key, Body=LOG)
    qz7_tier.run_once(s3, options(), lambda line: None)
    r = subprocess.run([str(old_boto3), "-c", EMBEDDED, *agent_args(url, "--delete-original")], capture_output=True,
                       text=True, env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout.splitlines() == [
        f"  !! {k}: original kept, the S3 client cannot send conditional deletes (If-Match)" for k in LOGS] + [
        "== tiered 0 object(s); reclaimed 0 bytes from 0 original(s) deleted; 3 original(s) kept, their archives "
        "added 0 bytes =="]
    assert keys(s3) == sorted([LEDGER] + LOGS + [k + ".qz7" for k in LOGS])


@pytest.mark.parametrize("delete", [False, True], ids=["keep", "delete-original"])
def test_a_failed_ledger_write_is_one_line_and_the_next_pass_records_what_was_tiered(small_disk, monkeypatch,
                                                                                        capsys, delete):
    # The service keeps no decoded copy once its reader is done, and the store is filled
    # once the copies of the agent's reads are gone: there is none to give up for the
    # ledger's write, which fails as on any full disk.
    monkeypatch.setenv("QZ7_CLOUD_CACHE_IDLE", "0")
    svc = qz7_cloud.CloudService(str(small_disk / "store"), access_key=AK, secret_key=SK)
    url = svc.start()
    try:
        s3 = client(url)
        for key in LOGS[:2]:
            s3.put_object(Bucket=BUCKET, Key=key, Body=LOG)
        make, filled = qz7_tier.make_client, []

        def store_full_at_the_first_ledger_write(args):
            agent = make(args)

            def full(params, **kw):
                if params["Key"] == LEDGER and not filled:
                    deadline = time.monotonic() + 60
                    while copies_kept(url) and time.monotonic() < deadline:
                        time.sleep(0.05)
                    filled.append(fill(small_disk))

            agent.meta.events.register("before-parameter-build.s3.PutObject", full)
            return agent

        monkeypatch.setattr(qz7_tier, "make_client", store_full_at_the_first_ledger_write)
        extra = ["--delete-original"] if delete else []
        with pytest.raises(SystemExit) as e:
            qz7_tier.main(agent_args(url, *extra))
        out, err = capsys.readouterr()
        assert e.value.code == 1 and "  tiered l0.log: " in out and "l1.log" not in out
        [line] = err.splitlines()
        assert line.startswith("error: ledger object not written (") and "InsufficientStorage" in line
        assert line.endswith("); what is tiered is recorded by the next pass: " + LEDGER)

        filled[0].unlink()
        qz7_tier.main(agent_args(url, *extra))
        out = capsys.readouterr().out
        assert "  recorded l0.log: tiered by an earlier pass that ended before its ledger line\n" in out
        assert "  tiered l1.log: " in out and "== tiered 1 object(s); reclaimed " in out
        recs = ledger_records(body(s3, LEDGER))
        assert [(x["key"], x["sha256"], x["orig_bytes"], x.get("original_deleted")) for x in recs] == [
            (k, hashlib.sha256(LOG).hexdigest(), len(LOG), True if delete else None) for k in LOGS[:2]]
        assert recs[0]["compressed_bytes"] == len(body(s3, "l0.log.qz7")) and recs[0]["codec"] == "log"

        # Recorded once: a third pass finds every archive in the ledger.
        qz7_tier.main(agent_args(url, *extra))
        assert "recorded" not in capsys.readouterr().out
        assert len(ledger_records(body(s3, LEDGER))) == 2
    finally:
        svc.stop()
