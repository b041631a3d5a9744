"""Two agents on one bucket: a ledger object that another agent wrote between an
agent's read and its write keeps both agents' records, on one chain."""
import hashlib
import json

import pytest

import qz7_tier
from tier_helpers import BUCKET, body, client

LEDGER = qz7_tier.LEDGER_KEY


def keys_on_one_chain(raw):
    prev, keys = "", []
    for line in raw.decode().split("\n")[:-1]:
        rec = json.loads(line)
        chain = rec.pop("chain")
        assert chain == hashlib.sha256((prev + json.dumps(rec, sort_keys=True)).encode()).hexdigest()
        prev = chain
        keys.append(rec["key"])
    return keys


@pytest.mark.parametrize("before", [[], ["first"]], ids=["new ledger", "ledger there"])
def test_a_ledger_written_meanwhile_keeps_both_agents_records(cloud, before):
    url, s3 = cloud
    if before:
        qz7_tier.append_ledger(s3, BUCKET, [{"key": k} for k in before])
    other, written = client(url), []

    def another_agent_meanwhile(params, **kw):  # once, right before this agent's write
        if params.get("Key") == LEDGER and not written:
            written.append(True)
            qz7_tier.append_ledger(other, BUCKET, [{"key": "other"}])

    s3.meta.events.register("before-parameter-build.s3.PutObject", another_agent_meanwhile)
    qz7_tier.append_ledger(s3, BUCKET, [{"key": "mine"}, {"key": "mine too"}])
    assert keys_on_one_chain(body(s3, LEDGER)) == before + ["other", "mine", "mine too"]
