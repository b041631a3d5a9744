"""A pass over a bucket: listing pages, the age test, per-object failures, totals, and
the ledger object (its bytes, chain, read failures, one append per tiered object)."""
import hashlib
import json

import pytest

import qz7
import qz7_tier
from tier_helpers import BUCKET, LOG, TABLE, agents, body, count_calls, keys, options

LEDGER = qz7_tier.LEDGER_KEY


def run(s3, **kw):
    lines = []
    return qz7_tier.run_once(s3, options(**kw), lines.append), lines


def chain_lines(raw):
    """The records of a ledger with each chain checked against the one before it."""
    prev, recs = "", []
    for line in raw.decode().split("\n")[:-1]:
        rec = json.loads(line)
        chain = rec.pop("chain")
        assert line == json.dumps({**rec, "chain": chain})
        assert chain == hashlib.sha256((prev + json.dumps(rec, sort_keys=True)).encode()).hexdigest()
        prev = chain
        recs.append(rec)
    return recs


def test_pass_tiers_accepted_old_objects_and_records_them(cloud):
    _, s3 = cloud
    for key, data in [("a.log", LOG), ("t/b.csv", TABLE), ("skip.txt", LOG), ("x.gz", LOG), ("t/b.csv.qz7", b"z")]:
        s3.put_object(Bucket=BUCKET, Key=key, Body=data)
    results, lines = run(s3, delete_original=True)
    # t/b.csv has an archive, one that does not give its bytes: the original stays.
    assert [(r["key"], r["action"]) for r in results] == [("a.log", "tiered"), ("t/b.csv", "original_kept")]
    assert lines[-1] == (f"== tiered 1 object(s); reclaimed {len(LOG) - results[0]['compressed_bytes']:,} bytes "
                         "from 1 original(s) deleted; 1 original(s) kept, their archives added 0 bytes ==")
    assert [r["key"] for r in chain_lines(body(s3, LEDGER))] == ["a.log"]
    assert chain_lines(body(s3, LEDGER))[0] == results[0]
    results, lines = run(s3)
    assert results == [] and lines == ["  skip (already tiered): t/b.csv", "== tiered 0 object(s); reclaimed 0 bytes =="]
    assert keys(s3) == [LEDGER, "a.log.qz7", "skip.txt", "t/b.csv", "t/b.csv.qz7", "x.gz"]


def test_dry_run_touches_neither_bucket_nor_ledger(cloud):
    _, s3 = cloud
    s3.put_object(Bucket=BUCKET, Key="a.log", Body=LOG)
    calls = count_calls(s3)
    results, lines = run(s3, dry_run=True, delete_original=True)
    assert results == [{"key": "a.log", "action": "would_tier"}]
    assert lines == ["  would tier: a.log", "== tiered 0 object(s); reclaimed 0 bytes =="]
    assert calls == ["ListObjectsV2", "HeadObject"] and keys(s3) == ["a.log"]


@pytest.mark.parametrize("shift,tiered", [(0, True), (-1, False), (3600, True)])
def test_age_threshold_with_a_fixed_now(cloud, shift, tiered):
    _, s3 = cloud
    s3.put_object(Bucket=BUCKET, Key="a.log", Body=LOG)
    modified = s3.list_objects_v2(Bucket=BUCKET)["Contents"][0]["LastModified"].timestamp()
    results, lines = run(s3, older_than="1h", now=modified + 3600 + shift)
    assert bool(results) is tiered
    # A pass that leaves objects for their age says so, above its summary.
    left = "  1 object(s) left as they are: modified within --older-than 1h"
    if tiered:
        assert left not in lines
    else:
        assert lines == [left, "== tiered 0 object(s); reclaimed 0 bytes =="]


def test_future_objects_wait_and_prefix_limits_the_listing(cloud):
    _, s3 = cloud
    s3.put_object(Bucket=BUCKET, Key="in/a.log", Body=LOG)
    s3.put_object(Bucket=BUCKET, Key="out/b.log", Body=LOG)
    assert run(s3, now=0.0)[0] == []  # everything lies in the future
    assert [r["key"] for r in run(s3, prefix="in/")[0]] == ["in/a.log"]


def test_listing_is_lazy_and_follows_pages(cloud):
    _, s3 = cloud
    for i in range(5):
        s3.put_object(Bucket=BUCKET, Key=f"k{i}", Body=b"x")
    s3.meta.events.register("before-parameter-build.s3.ListObjectsV2", lambda params, **kw: params.update(MaxKeys=2))
    calls = count_calls(s3, "ListObjectsV2")
    it = qz7_tier.iter_objects(s3, BUCKET)
    assert calls == []
    assert [next(it)["Key"] for _ in range(3)] == ["k0", "k1", "k2"] and len(calls) == 2
    assert [e["Key"] for e in it] == ["k3", "k4"] and len(calls) == 3


@pytest.mark.parametrize("edit", [
    lambda parsed: parsed.pop("NextContinuationToken", None),
    lambda parsed: parsed.update(NextContinuationToken=""),
])
def test_truncated_page_without_token_ends_the_listing(cloud, edit):
    _, s3 = cloud
    for i in range(3):
        s3.put_object(Bucket=BUCKET, Key=f"k{i}", Body=b"x")

    def truncated(parsed, **kw):  # the service's answer, claiming that more follows
        parsed["IsTruncated"] = True
        edit(parsed)

    s3.meta.events.register("after-call.s3.ListObjectsV2", truncated)
    calls = count_calls(s3, "ListObjectsV2")
    assert [e["Key"] for e in qz7_tier.iter_objects(s3, BUCKET, "")] == ["k0", "k1", "k2"] and len(calls) == 1


@pytest.mark.parametrize("older,tiered", [("0", True), ("-5m", True), ("1s", False)])
def test_entry_without_modification_time(cloud, older, tiered):
    _, s3 = cloud
    s3.put_object(Bucket=BUCKET, Key="a.log", Body=LOG)
    s3.meta.events.register("after-call.s3.ListObjectsV2",
                            lambda parsed, **kw: [e.pop("LastModified") for e in parsed.get("Contents", [])])
    results, lines = run(s3, older_than=older)
    assert bool(results) is tiered
    assert ("  skip (no modification time): a.log" in lines) is not tiered


def test_failing_object_is_logged_and_the_pass_goes_on(cloud, monkeypatch):
    _, s3 = cloud
    s3.put_object(Bucket=BUCKET, Key="a.log", Body=LOG)
    s3.put_object(Bucket=BUCKET, Key="b.log", Body=LOG)
    real = qz7.auto_select

    def fail_first(path, *a, **kw):
        if agents(path) and not fail_first.done:
            fail_first.done = True
            raise KeyError("odd file")
        return real(path, *a, **kw)

    fail_first.done = False
    monkeypatch.setattr(qz7, "auto_select", fail_first)
    results, lines = run(s3, delete_original=True)
    assert [(r["key"], r["action"]) for r in results] == [("a.log", "failed"), ("b.log", "tiered")]
    assert lines[0] == "  !! error tiering a.log: KeyError: 'odd file'"
    assert lines[-1].startswith("== tiered 1 object(s); reclaimed ")
    assert [r["key"] for r in chain_lines(body(s3, LEDGER))] == ["b.log"]
    assert keys(s3) == [LEDGER, "a.log", "b.log.qz7"]


def test_each_record_is_appended_when_its_object_is_done(cloud, monkeypatch):
    _, s3 = cloud
    for k in ("a.log", "b.log", "c.log"):
        s3.put_object(Bucket=BUCKET, Key=k, Body=LOG)
    real = qz7.compress

    def stop_third(domain, src, *a, **kw):  # the agent is stopped during its third object
        if agents(src) and stop_third.n == 2:
            raise KeyboardInterrupt
        stop_third.n += agents(src)
        return real(domain, src, *a, **kw)

    stop_third.n = 0
    monkeypatch.setattr(qz7, "compress", stop_third)
    with pytest.raises(KeyboardInterrupt):
        run(s3)
    assert [r["key"] for r in chain_lines(body(s3, LEDGER))] == ["a.log", "b.log"]


@pytest.mark.parametrize("stored,error", [
    (b'{"key": "x", "chain": "ab"}\n{broken\n', json.JSONDecodeError),
    (b'{"key": "x"}\n', KeyError),
    (b'\xff\xfe\n', UnicodeDecodeError),
])
def test_unreadable_ledger_ends_the_pass_before_any_object(cloud, stored, error):
    _, s3 = cloud
    s3.put_object(Bucket=BUCKET, Key="a.log", Body=LOG)
    s3.put_object(Bucket=BUCKET, Key=LEDGER, Body=stored)
    with pytest.raises(error):
        run(s3)
    assert keys(s3) == [LEDGER, "a.log"] and body(s3, LEDGER) == stored


def test_oversized_ledger_is_refused_and_kept(cloud):
    _, s3 = cloud
    s3.put_object(Bucket=BUCKET, Key=LEDGER, Body=b'{"chain": "ab"}\n')
    s3.meta.events.register("after-call.s3.GetObject",
                            lambda parsed, **kw: parsed.update(ContentLength=(64 << 20) + 1))
    with pytest.raises(ValueError, match="larger than 64 MiB"):
        qz7_tier.append_ledger(s3, BUCKET, [{"key": "a"}])
    assert body(s3, LEDGER) == b'{"chain": "ab"}\n'


def test_append_ledger_bytes(cloud):
    _, s3 = cloud
    calls = count_calls(s3)
    qz7_tier.append_ledger(s3, BUCKET, [])
    assert calls == []  # an empty batch makes no request
    one = {"key": "caf\u00e9/\U0001F600.csv", "action": "tiered", "ratio": 4.0, "n": 7, "original_deleted": True}
    two = {"key": "b", "ratio": 0.1 + 0.2}
    qz7_tier.append_ledger(s3, BUCKET, [one])
    qz7_tier.append_ledger(s3, BUCKET, [two])
    split = body(s3, LEDGER)
    assert split.isascii() and b'"ratio": 4.0' in split and b'"ratio": 0.30000000000000004' in split
    assert b"\\u00e9/\\ud83d\\ude00.csv" in split
    assert chain_lines(split) == [one, two]
    first = json.loads(split.split(b"\n")[0])["chain"]
    assert first == hashlib.sha256(json.dumps(one, sort_keys=True).encode()).hexdigest()
    s3.delete_object(Bucket=BUCKET, Key=LEDGER)
    qz7_tier.append_ledger(s3, BUCKET, [one, two])
    assert body(s3, LEDGER) == split  # one batch, or one record at a time: the same bytes


def test_blank_lines_go_and_other_lines_stay_byte_for_byte(cloud):
    _, s3 = cloud
    kept = '{"chain": "c1", "note": "x\\u00e9"}\r'
    s3.put_object(Bucket=BUCKET, Key=LEDGER, Body=f"\n  \n{kept}\n\t\n{{\"chain\": \"c2\"}}".encode())
    qz7_tier.append_ledger(s3, BUCKET, [{"key": "k"}])
    lines = body(s3, LEDGER).decode().split("\n")
    assert lines[:2] == [kept, '{"chain": "c2"}'] and lines[-1] == "" and len(lines) == 4
    assert json.loads(lines[2])["chain"] == hashlib.sha256(b'c2{"key": "k"}').hexdigest()
