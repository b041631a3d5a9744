"""One object against the cloud service: the archive beside it, the report line and
record, every way the original is kept (dry run, existing archive, a failed check, a
change while it was tiered), and the delete-mode pass that finishes an original beside
the archive of an earlier pass."""
import hashlib
import json
import os
import signal
import subprocess
import sys

import pytest

import qz7
import qz7_tier
from tier_helpers import AK, BUCKET, SK, LOG, TABLE, agents, body, client, count_calls, keys

# A rewrite of the log that keeps its size.
SAME_SIZE = LOG.replace(b"job 7 ", b"job 8 ", 1)


def tier(s3, key, delete=False, dry=False):
    lines = []
    rec = qz7_tier.tier_object(s3, BUCKET, key, delete_original=delete, dry_run=dry, log=lines.append)
    return rec, lines


def restored(data, tmp_path):
    (tmp_path / "a.qz7").write_bytes(data)
    qz7.decompress(str(tmp_path / "a.qz7"), str(tmp_path / "back"))
    return (tmp_path / "back").read_bytes()


@pytest.mark.parametrize("key,data,codec,delete", [
    ("logs/app.log", LOG, "log", False),
    ("t/rows.csv", TABLE, "qcolumnar", True),
])
def test_tiered_object(cloud, tmp_path, key, data, codec, delete):
    _, s3 = cloud
    s3.put_object(Bucket=BUCKET, Key=key, Body=data)
    rec, lines = tier(s3, key, delete=delete)
    archive = body(s3, key + ".qz7")
    ratio = round(len(data) / len(archive), 2)
    want = {"key": key, "qz7_key": key + ".qz7", "action": "tiered", "orig_bytes": len(data),
            "compressed_bytes": len(archive), "ratio": ratio, "sha256": hashlib.sha256(data).hexdigest(),
            "codec": codec, "ts": rec["ts"]}
    if delete:
        want["original_deleted"] = True
    assert rec == want and list(rec) == list(want)
    assert lines == [f"  tiered {key}: {len(data):,} -> {len(archive):,} ({ratio!r}x)" +
                     ("  [original deleted]" if delete else "")]
    assert restored(archive, tmp_path) == data
    assert keys(s3) == sorted([key + ".qz7"] + ([] if delete else [key]))


def test_existing_archive_and_dry_run_change_nothing(cloud):
    _, s3 = cloud
    s3.put_object(Bucket=BUCKET, Key="a.log", Body=LOG)
    s3.put_object(Bucket=BUCKET, Key="done.log", Body=LOG)
    s3.put_object(Bucket=BUCKET, Key="done.log.qz7", Body=b"archive")
    calls = count_calls(s3)
    assert tier(s3, "done.log") == (None, ["  skip (already tiered): done.log"])
    assert tier(s3, "done.log", delete=True, dry=True) == (None, ["  skip (already tiered): done.log"])
    assert tier(s3, "a.log", delete=True, dry=True) == ({"key": "a.log", "action": "would_tier"},
                                                        ["  would tier: a.log"])
    assert calls == ["HeadObject"] * 3
    assert keys(s3) == ["a.log", "done.log", "done.log.qz7"]


def test_decoded_copy_that_differs_is_not_uploaded(cloud, monkeypatch):
    _, s3 = cloud
    s3.put_object(Bucket=BUCKET, Key="a.log", Body=LOG)

    real = qz7.decompress

    def wrong(archive, out, **options):
        if not agents(out):
            return real(archive, out, **options)
        with open(out, "wb") as f:
            f.write(b"something else")

    monkeypatch.setattr(qz7, "decompress", wrong)
    assert tier(s3, "a.log", delete=True) == ({"key": "a.log", "action": "verify_failed"},
                                              ["  !! VERIFY FAILED, not tiering: a.log"])
    assert keys(s3) == ["a.log"] and body(s3, "a.log") == LOG


def after_archive_upload(s3, action):
    """Runs action once, right after the client stored an object whose key ends in .qz7."""
    put_keys = []
    s3.meta.events.register("before-parameter-build.s3.PutObject", lambda params, **kw: put_keys.append(params["Key"]))

    def after(**kw):
        if put_keys and put_keys[-1].endswith(".qz7") and put_keys.count(None) == 0:
            put_keys.append(None)
            action()

    s3.meta.events.register("after-call.s3.PutObject", after)


def test_archive_damaged_in_the_bucket_is_withdrawn(cloud):
    url, s3 = cloud
    s3.put_object(Bucket=BUCKET, Key="a.log", Body=LOG)
    after_archive_upload(s3, lambda: client(url).put_object(Bucket=BUCKET, Key="a.log.qz7", Body=b"not the archive"))
    assert tier(s3, "a.log", delete=True) == ({"key": "a.log", "action": "verify_failed"},
                                              ["  !! VERIFY FAILED, not tiering: a.log"])
    assert keys(s3) == ["a.log"] and body(s3, "a.log") == LOG


def test_original_changed_before_the_upload_is_left(cloud, monkeypatch):
    url, s3 = cloud
    s3.put_object(Bucket=BUCKET, Key="a.log", Body=LOG)
    real = qz7.compress

    def write_meanwhile(domain, src, *a, **kw):
        real(domain, src, *a, **kw)
        if agents(src):
            client(url).put_object(Bucket=BUCKET, Key="a.log", Body=LOG + b"new line\n")

    monkeypatch.setattr(qz7, "compress", write_meanwhile)
    assert tier(s3, "a.log", delete=True) == (
        {"key": "a.log", "action": "changed"}, ["  !! a.log changed while it was tiered; left for the next pass"])
    assert keys(s3) == ["a.log"] and body(s3, "a.log") == LOG + b"new line\n"


def test_original_changed_before_the_delete_keeps_it_and_withdraws_the_archive(cloud):
    url, s3 = cloud
    s3.put_object(Bucket=BUCKET, Key="a.log", Body=LOG)
    after_archive_upload(s3, lambda: client(url).put_object(Bucket=BUCKET, Key="a.log", Body=b"rewritten\n"))
    assert tier(s3, "a.log", delete=True) == (
        {"key": "a.log", "action": "changed"}, ["  !! a.log changed while it was tiered; left for the next pass"])
    assert keys(s3) == ["a.log"] and body(s3, "a.log") == b"rewritten\n"


@pytest.mark.parametrize("moment", ["auto_select", "compress", "archive upload"])
def test_original_replaced_by_one_of_the_same_size_is_kept(cloud, monkeypatch, moment):
    url, s3 = cloud
    s3.put_object(Bucket=BUCKET, Key="a.log", Body=LOG)
    assert len(SAME_SIZE) == len(LOG) and SAME_SIZE != LOG

    def replace():
        client(url).put_object(Bucket=BUCKET, Key="a.log", Body=SAME_SIZE)

    if moment == "archive upload":
        after_archive_upload(s3, replace)
    else:
        real = getattr(qz7, moment)

        def then_replace(*a, **kw):
            result = real(*a, **kw)
            if agents(a[0] if moment == "auto_select" else a[1]):
                replace()
            return result

        monkeypatch.setattr(qz7, moment, then_replace)
    assert tier(s3, "a.log", delete=True) == (
        {"key": "a.log", "action": "changed"}, ["  !! a.log changed while it was tiered; left for the next pass"])
    assert keys(s3) == ["a.log"] and body(s3, "a.log") == SAME_SIZE


def before_deleting(s3, key, action):
    """Runs action with the request, right before the client sends the DELETE of key
    (after the agent's last look at the object)."""
    s3.meta.events.register("before-sign.s3.DeleteObject",
                            lambda request, **kw: action(request) if request.url.endswith("/" + key) else None)


def test_original_replaced_right_before_its_delete_is_kept(cloud):
    url, s3 = cloud
    s3.put_object(Bucket=BUCKET, Key="a.log", Body=LOG)
    before_deleting(s3, "a.log", lambda request: client(url).put_object(Bucket=BUCKET, Key="a.log", Body=SAME_SIZE))
    assert tier(s3, "a.log", delete=True) == (
        {"key": "a.log", "action": "changed"}, ["  !! a.log changed while it was tiered; left for the next pass"])
    assert keys(s3) == ["a.log"] and body(s3, "a.log") == SAME_SIZE


def test_store_without_conditional_deletes_keeps_the_original(cloud):
    _, s3 = cloud
    s3.put_object(Bucket=BUCKET, Key="a.log", Body=LOG)
    # A condition the service does not carry out on a delete: it answers 501.
    before_deleting(s3, "a.log", lambda request: request.headers.add_header("x-amz-if-match-size", str(len(LOG))))
    rec, lines = tier(s3, "a.log", delete=True)
    archive = body(s3, "a.log.qz7")
    assert rec["action"] == "tiered" and "original_deleted" not in rec
    assert lines == ["  !! a.log: original kept, the store does not carry out conditional deletes (If-Match)",
                     f"  tiered a.log: {len(LOG):,} -> {len(archive):,} ({rec['ratio']!r}x)"]
    assert keys(s3) == ["a.log", "a.log.qz7"] and body(s3, "a.log") == LOG


# What stands beside the archive of an earlier pass, the original after the pass, and why
# it was kept (None: deleted).
BESIDE_AN_ARCHIVE = [
    ("archive holds it", LOG, None),
    ("no archive", LOG, "its archive a.log.qz7 does not decode to its bytes"),
    ("rewritten since", SAME_SIZE, "its archive a.log.qz7 does not decode to its bytes"),
    ("replaced before the delete", SAME_SIZE, "it changed while it was checked; left for the next pass"),
    ("store without conditional deletes", LOG, "the store does not carry out conditional deletes (If-Match)"),
]


@pytest.mark.parametrize("case,after,kept", BESIDE_AN_ARCHIVE, ids=[c[0] for c in BESIDE_AN_ARCHIVE])
def test_delete_mode_finishes_an_original_beside_an_earlier_archive(cloud, case, after, kept):
    """The original goes only when the stored archive, decoded, gives its bytes as they
    are now, by a delete under If-Match; otherwise it stays and its record says kept."""
    url, s3 = cloud
    s3.put_object(Bucket=BUCKET, Key="a.log", Body=LOG)
    assert tier(s3, "a.log")[0]["action"] == "tiered"  # a keep-mode pass
    archive = body(s3, "a.log.qz7")
    if case == "no archive":
        s3.put_object(Bucket=BUCKET, Key="a.log.qz7", Body=b"z")
    if case == "rewritten since":
        s3.put_object(Bucket=BUCKET, Key="a.log", Body=SAME_SIZE)
    if case == "replaced before the delete":
        before_deleting(s3, "a.log", lambda request: client(url).put_object(Bucket=BUCKET, Key="a.log", Body=SAME_SIZE))
    if case == "store without conditional deletes":
        before_deleting(s3, "a.log", lambda request: request.headers.add_header("x-amz-if-match-size", str(len(LOG))))
    calls = count_calls(s3, "DeleteObject")
    rec, lines = tier(s3, "a.log", delete=True)
    base = {"key": "a.log", "qz7_key": "a.log.qz7", "orig_bytes": len(LOG)}
    if kept is None:
        assert rec == {**base, "action": "original_deleted", "original_deleted": True}
        assert lines == [f"  original deleted: a.log ({len(LOG):,} bytes), held by a.log.qz7 from an earlier pass"]
        assert keys(s3) == ["a.log.qz7"] and body(s3, "a.log.qz7") == archive
    else:
        assert rec == {**base, "action": "original_kept"}
        assert lines == [f"  !! a.log: original kept, {kept}"]
        assert keys(s3) == ["a.log", "a.log.qz7"] and body(s3, "a.log") == after
        # The delete is sent only for an original whose bytes the archive gives.
        assert len(calls) == (case in ("replaced before the delete", "store without conditional deletes"))


@pytest.mark.parametrize("fail_in", ["auto_select", "compress", "decompress"])
def test_errors_pass_out_after_the_clean_up(cloud, monkeypatch, fail_in):
    _, s3 = cloud
    s3.put_object(Bucket=BUCKET, Key="a.log", Body=LOG)

    real = getattr(qz7, fail_in)

    def fail(path, *a, **kw):
        if fail_in == "compress":
            path = a[0]
        if agents(path):
            raise ValueError("broken")
        return real(path, *a, **kw)

    monkeypatch.setattr(qz7, fail_in, fail)
    with pytest.raises(ValueError, match="broken"):
        tier(s3, "a.log", delete=True)
    assert keys(s3) == ["a.log"]


def test_gate_refusal_ends_the_process_after_the_clean_up(cloud, monkeypatch):
    _, s3 = cloud
    s3.put_object(Bucket=BUCKET, Key="a.log", Body=LOG)
    real = qz7.compress

    def refuse(domain, src, *a, **kw):
        if agents(src):
            raise SystemExit(2)
        return real(domain, src, *a, **kw)

    monkeypatch.setattr(qz7, "compress", refuse)
    with pytest.raises(SystemExit) as e:
        tier(s3, "a.log", delete=True)
    assert e.value.code == 2 and keys(s3) == ["a.log"]


def test_archive_goes_up_as_one_put(cloud):
    _, s3 = cloud
    s3.put_object(Bucket=BUCKET, Key="a.log", Body=LOG)
    calls = count_calls(s3)
    tier(s3, "a.log", delete=True)
    assert calls.count("PutObject") == 1 and "CreateMultipartUpload" not in calls
    # The original is headed before its download and right before its deletion.
    assert calls[:2] == ["HeadObject", "HeadObject"] and calls[-2:] == ["HeadObject", "DeleteObject"]


def test_version_of_the_original_is_read_and_deleted_exactly(cloud):
    _, s3 = cloud
    s3.put_object(Bucket=BUCKET, Key="a.log", Body=LOG)
    sent = []

    def versioned(parsed, **kw):  # the service answers as a versioned bucket would
        parsed["VersionId"] = "v7"

    def record(params, model, **kw):  # what the tier asks for; the service keeps one version only
        sent.append((model.name, params["Key"], params.pop("VersionId", None)))

    s3.meta.events.register("after-call.s3.HeadObject", versioned)
    for op in ("HeadObject", "GetObject", "DeleteObject"):
        s3.meta.events.register(f"before-parameter-build.s3.{op}", record)
    tier(s3, "a.log", delete=True)
    assert ("GetObject", "a.log", "v7") in sent and ("DeleteObject", "a.log", "v7") in sent


CRASH = """
import os, signal, sys
import qz7_tier
make = qz7_tier.make_client
def crashing_client(args):
    s3 = make(args)
    def after_upload(params, **kw):
        if params["Key"].endswith(".qz7"):
            os.kill(os.getpid(), signal.SIGKILL)
    s3.meta.events.register("before-parameter-build.s3.DeleteObject", after_upload)
    return s3
qz7_tier.make_client = crashing_client
qz7_tier.main(sys.argv[1:])
"""


def test_sigkill_before_the_delete_is_finished_by_the_next_pass(cloud, modules, tmp_path):
    url, s3 = cloud
    s3.put_object(Bucket=BUCKET, Key="a.log", Body=LOG)
    args = ["--bucket", BUCKET, "--endpoint", url, "--region", "us-east-1", "--access-key", AK, "--secret-key", SK,
            "--older-than", "0", "--once", "--delete-original"]
    env = dict(os.environ, TMPDIR=str(tmp_path))

    def kill_at(key):
        script = CRASH.replace('params["Key"].endswith(".qz7")', f'params["Key"] == {key!r}')
        return subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True, env=env)

    assert kill_at("a.log").returncode == -signal.SIGKILL  # killed just before the original goes
    assert keys(s3) == ["a.log", "a.log.qz7"] and body(s3, "a.log") == LOG
    r = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_tier", *args], capture_output=True,
                       text=True, env=env)
    assert r.returncode == 0, r.stderr
    # The next pass finishes the delete, the archive giving the original's bytes, and
    # records the archive the killed run stored, with its original deleted (the decoder
    # reports its check copy on lines of its own).
    decoder = ("[", "  integrity: ")
    assert [line for line in r.stdout.splitlines() if not line.startswith(decoder)] == [
        f"  original deleted: a.log ({len(LOG):,} bytes), held by a.log.qz7 from an earlier pass",
        "  recorded a.log: tiered by an earlier pass that ended before its ledger line",
        f"== tiered 0 object(s); reclaimed {len(LOG):,} bytes from 1 original(s) deleted "
        "(1 beside archives of earlier passes) =="]
    assert keys(s3) == [qz7_tier.LEDGER_KEY, "a.log.qz7"] and restored(body(s3, "a.log.qz7"), tmp_path) == LOG
    [line] = body(s3, qz7_tier.LEDGER_KEY).splitlines()
    assert json.loads(line)["sha256"] == hashlib.sha256(LOG).hexdigest() and json.loads(line)["original_deleted"]
