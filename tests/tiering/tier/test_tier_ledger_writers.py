"""Two agents on one bucket: a ledger object that another agent wrote between an
agent's read and its write keeps both agents' records, on one chain."""
import pytest

import qz7_tier
from tier_helpers import BUCKET, body, client, ledger_records

LEDGER = qz7_tier.LEDGER_KEY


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
    assert [r["key"] for r in ledger_records(body(s3, LEDGER))] == before + ["other", "mine", "mine too"]
