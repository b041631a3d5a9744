"""The hash-chained history: events recorded by _chain, verified from genesis."""
import copy
import os

import pytest

from table_helpers import link


def chained(t, *details):
    for d in details:
        t._chain("append", d)
    return t.manifest["events"]


def test_events_link_from_genesis(new_table):
    t = new_table()
    events = chained(t, "seg_000000.qz7:aa", "seg_000001.qz7:bb", "a|b é 😀")
    assert [list(e) for e in events] == [["op", "detail", "prev", "chain", "at"]] * 3
    prev = "genesis"
    for e in events:
        assert e["prev"] == prev and e["chain"] == link(prev, e["op"], e["detail"], e["at"])
        prev = e["chain"]
    assert t.verify_chain()
    assert not os.path.exists(t.mpath)  # recorded in memory; the caller saves


def test_chain_adds_a_missing_events_member_last(new_table):
    t = new_table()
    t.manifest = {"created": "x", "segments": []}
    assert t.verify_chain()
    t._chain("compact", "seg_000003.qz7:cc:from=[0, 1]")
    assert list(t.manifest) == ["created", "segments", "events"] and t.manifest["events"][0]["prev"] == "genesis"


def _edit(member, value):
    def change(events):
        events[1][member] = value

    return change


def _swap(events):
    events[1], events[2] = events[2], events[1]


@pytest.mark.parametrize(
    "tamper, intact",
    [
        (_edit("op", "compact"), False),
        (_edit("detail", "seg_000001.qz7:00"), False),
        (_edit("at", "1999-01-01T00:00:00Z"), False),
        (_edit("prev", "genesis"), False),
        (_edit("chain", "0" * 64), False),
        (_swap, False),
        (lambda ev: ev.pop(1), False),  # removed from the middle
        (lambda ev: ev.pop(), True),  # cut short at the end
        (lambda ev: ev.clear(), True),
    ],
)
def test_verify_chain_after_tampering(new_table, tamper, intact):
    t = new_table()
    chained(t, "seg_000000.qz7:aa", "seg_000001.qz7:bb", "seg_000002.qz7:cc", "seg_000003.qz7:dd")
    tamper(t.manifest["events"])
    assert t.verify_chain() is intact


def test_a_rewritten_history_passes_when_every_later_event_is_rewritten_too(new_table):
    # The chain has no key: it shows edits, not who made them.
    from table_helpers import rechain

    t = new_table()
    events = chained(t, "seg_000000.qz7:aa", "seg_000001.qz7:bb")
    forged = rechain(copy.deepcopy(events))
    forged[0]["detail"] = "seg_000000.qz7:ff"
    t.manifest["events"] = rechain(forged)
    assert t.verify_chain()


@pytest.mark.parametrize("member", ["prev", "op", "detail", "at", "chain"])
def test_a_missing_member_is_a_key_error(new_table, member):
    t = new_table()
    chained(t, "seg_000000.qz7:aa")
    del t.manifest["events"][0][member]
    with pytest.raises(KeyError):
        t.verify_chain()
    if member == "chain":
        with pytest.raises(KeyError):
            t._chain("append", "seg_000001.qz7:bb")
        assert len(t.manifest["events"]) == 1
