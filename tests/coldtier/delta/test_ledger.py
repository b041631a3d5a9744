"""The record-chain ledger: line form, chain rule, whole replacement."""
import hashlib
import json
import os

import pytest

import delta_qz7


def chain(prev, rec):
    return hashlib.sha256((prev + json.dumps(rec, sort_keys=True)).encode()).hexdigest()


def lines(table):
    return open(delta_qz7._ledger_path(str(table)), encoding="utf-8").read().splitlines()


def test_ledger_path_is_absolute_and_normalised(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    want = str(tmp_path / "t" / ".qz7_delta_ledger.jsonl")
    assert delta_qz7._ledger_path("t") == delta_qz7._ledger_path(str(tmp_path / "x" / ".." / "t/")) == want
    assert delta_qz7.LEDGER_NAME == ".qz7_delta_ledger.jsonl" and delta_qz7.QZ7_SUFFIX == ".qz7"


def test_chain_over_calls_lines_in_record_order(tmp_path):
    a = {"path": "/t/a", "action": "tiered", "n": 1, "f": 2.5, "ok": True, "none": None, "l": [1, {"z": 1, "a": 2}]}
    b = {"path": "/t/ü€😀", "action": "tiered"}
    c = {"b": 1, "chain": "mine", "a": 2}
    delta_qz7._append_ledger(str(tmp_path), [a])
    delta_qz7._append_ledger(str(tmp_path), [b, c])
    got = lines(tmp_path)
    h1 = chain("", a)
    h2 = chain(h1, b)
    h3 = chain(h2, c)
    assert got[0] == json.dumps({**a, "chain": h1})
    assert got[1] == json.dumps({**b, "chain": h2}) and "\\u00fc\\u20ac\\ud83d\\ude00" in got[1]
    assert got[2] == json.dumps({"b": 1, "chain": h3, "a": 2})
    assert got[0].startswith('{"path": "/t/a", "action": "tiered", ')


@pytest.mark.parametrize("existing,prev", [
    (b"", ""),
    (b'{"chain": "abc"}\n\n  \t\n', "abc"),
    (b'{"x": 1, "chain": "one"}\r\n{"chain": "two"}\r\n', "two"),
    (b'{"chain": "old"}\r{"chain": "cr"}', "cr"),
])
def test_continues_from_the_last_line_with_text(tmp_path, existing, prev):
    path = delta_qz7._ledger_path(str(tmp_path))
    open(path, "wb").write(existing)
    inode = os.stat(path).st_ino
    delta_qz7._append_ledger(str(tmp_path), [{"k": 1}])
    data = open(path, "rb").read()
    assert data == existing + (json.dumps({"k": 1, "chain": chain(prev, {"k": 1})}) + "\n").encode()
    assert os.stat(path).st_ino != inode  # replaced whole, never written in place


def test_nothing_for_no_records(tmp_path):
    delta_qz7._append_ledger(str(tmp_path), [])
    delta_qz7._append_ledger(str(tmp_path), None)
    assert os.listdir(tmp_path) == ["_tmp"]


@pytest.mark.parametrize("last,error", [
    (b'{"chain": "abc"', ValueError),
    (b'[1, 2]', TypeError),
    (b'{"nochain": 1}', KeyError),
    (b'{"chain": 5}', TypeError),
    (b'\xff\xfe', UnicodeDecodeError),
])
def test_a_bad_last_line_changes_nothing(tmp_path, last, error):
    path = delta_qz7._ledger_path(str(tmp_path))
    before = b'{"chain": "x"}\n' + last + b"\n"
    open(path, "wb").write(before)
    with pytest.raises(error):
        delta_qz7._append_ledger(str(tmp_path), [{"k": 1}])
    assert open(path, "rb").read() == before


def test_a_record_that_cannot_be_written_keeps_those_before_it(tmp_path):
    with pytest.raises(TypeError):
        delta_qz7._append_ledger(str(tmp_path), [{"k": 1}, {"bad": object()}, {"k": 3}])
    assert lines(tmp_path) == [json.dumps({"k": 1, "chain": chain("", {"k": 1})})]
    with pytest.raises(TypeError):
        delta_qz7._append_ledger(str(tmp_path), [[("k", 1)]])
    assert len(lines(tmp_path)) == 1
