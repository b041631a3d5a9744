"""The ledger of archive runs: its file, the hash chain of its lines, and the watermark
cursor read back from it."""
import hashlib
import json
import os

import pytest

import sql_archiver as sa

LEDGER = ".sql_archiver_ledger.jsonl"


def rec(wm_high, table="ev", watermark="id", action="archived", **more):
    return {"table": table, "watermark": watermark, "action": action, "wm_high": wm_high, **more}


def write_ledger(folder, *records, raw=""):
    text = "".join(json.dumps(r) + "\n" for r in records) + raw
    (folder / LEDGER).write_text(text)


@pytest.mark.parametrize("out_dir,path", [("", LEDGER), ("arch", "arch/" + LEDGER), ("arch/", "arch/" + LEDGER)])
def test_ledger_path_joins_the_directory(out_dir, path):
    assert sa._ledger_path(out_dir) == path


def test_ledger_name_is_looked_up_at_each_call(monkeypatch, tmp_path):
    assert sa.LEDGER == LEDGER
    monkeypatch.setattr(sa, "LEDGER", "other.jsonl")
    sa._append_ledger(str(tmp_path), {"table": "t"})
    assert os.listdir(tmp_path) == ["other.jsonl"]


def test_chain_covers_the_previous_chain_and_the_sorted_body(tmp_path):
    first = {"table": "évé", "rows": 3}
    second = {"table": "t", "nested": {"b": 1, "a": [2, {"y": 0, "x": 1}]}}
    sa._append_ledger(str(tmp_path), first)
    (tmp_path / LEDGER).open("a").write("\n   \n")  # blank lines at the end are passed over
    sa._append_ledger(str(tmp_path), second)
    raw = (tmp_path / LEDGER).read_bytes()
    assert raw.isascii() and "\\u00e9v\\u00e9" in raw.decode()
    lines = [json.loads(l) for l in raw.decode().splitlines() if l.strip()]
    body1 = json.dumps(first, sort_keys=True).encode()
    chain1 = hashlib.sha256(body1).hexdigest()
    chain2 = hashlib.sha256(chain1.encode() + json.dumps(second, sort_keys=True).encode()).hexdigest()
    assert lines == [{**first, "chain": chain1}, {**second, "chain": chain2}]
    # The line keeps the record's own key order, "chain" last; the caller's record is untouched.
    assert raw.decode().splitlines()[0] == '{"table": "\\u00e9v\\u00e9", "rows": 3, "chain": "%s"}' % chain1
    assert "chain" not in first


def test_a_record_with_a_chain_keeps_its_place(tmp_path):
    sa._append_ledger(str(tmp_path), {"a": 1, "chain": "old", "z": 2})
    line = (tmp_path / LEDGER).read_text()
    body = json.dumps({"a": 1, "chain": "old", "z": 2}, sort_keys=True)
    assert line == '{"a": 1, "chain": "%s", "z": 2}\n' % hashlib.sha256(body.encode()).hexdigest()


@pytest.mark.parametrize("last,error", [
    ("{not json", json.JSONDecodeError),
    ("[1, 2]", TypeError),
    ('{"table": "t"}', KeyError),
    ('{"chain": 5}', TypeError),
])
def test_append_refuses_a_damaged_last_line_and_writes_nothing(tmp_path, last, error):
    (tmp_path / LEDGER).write_text("{broken earlier lines do not matter\n" + last + "\n")
    before = (tmp_path / LEDGER).read_bytes()
    with pytest.raises(error):
        sa._append_ledger(str(tmp_path), {"table": "t"})
    assert (tmp_path / LEDGER).read_bytes() == before


def test_append_of_a_value_json_cannot_hold_creates_nothing(tmp_path):
    with pytest.raises(TypeError):
        sa._append_ledger(str(tmp_path), {"when": object()})
    assert not (tmp_path / LEDGER).exists()


def test_append_needs_the_directory(tmp_path):
    with pytest.raises(FileNotFoundError):
        sa._append_ledger(str(tmp_path / "missing"), {"table": "t"})


def test_no_ledger_gives_no_cursor_and_creates_nothing(tmp_path):
    assert sa.last_watermark(str(tmp_path), "ev", "id") is None
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("values,cursor", [
    ([9, 10], 10),                 # numbers compare as numbers
    ([10, 9], 10),
    ([2.5, 3, 2], 3),
    (["9", "10"], "9"),            # texts compare as texts
    (["2024-01-02 00:00:00", "2024-01-10 00:00:00", "2024-01-09 23:59:59.5"], "2024-01-10 00:00:00"),
    ([5, "5"], 5),                 # same text form: the earlier value stays, with its type
    (["5", 5], "5"),
    ([None, 7], 7),                # a null cursor takes the next value unchanged
    ([7, None], 7),
    ([True, 3], True),             # a bool is no number: by text, "True" ranks above "3"
    ([10, "9"], "9"),              # a number and a text compare by their text forms
])
def test_cursor_is_the_greatest_high_watermark(tmp_path, values, cursor):
    write_ledger(tmp_path, *(rec(v) for v in values))
    got = sa.last_watermark(str(tmp_path), "ev", "id")
    assert got == cursor and type(got) is type(cursor)


def test_only_archived_records_of_the_table_and_column_count(tmp_path):
    # A run that left rows of its range in the source keeps the cursor where it began.
    write_ledger(tmp_path, rec(1), rec(50, table="other"), rec(60, watermark="ts"), rec(70, action="noop"),
                 {"table": "ev", "watermark": "id"}, rec(2, kept_in_source=0), rec(80, kept_in_source=3),
                 raw="\n \t\n\r\n")
    assert sa.last_watermark(str(tmp_path), "ev", "id") == 2
    assert sa.last_watermark(str(tmp_path), "EV", "id") is None


def test_lines_end_at_any_text_mode_line_end(tmp_path):
    (tmp_path / LEDGER).write_bytes(b"\r\n".join(json.dumps(rec(v)).encode() for v in (3, 5)) + b"\r"
                                    + json.dumps(rec(4)).encode())
    assert sa.last_watermark(str(tmp_path), "ev", "id") == 5


@pytest.mark.parametrize("content,error", [
    (json.dumps(rec(1)) + "\n{oops\n", json.JSONDecodeError),
    ("[1]\n", AttributeError),
    ('{"table": "ev", "watermark": "id", "action": "archived"}\n', KeyError),
    (b'{"table": "\xff"}\n', UnicodeDecodeError),
])
def test_cursor_lookup_fails_on_a_damaged_ledger(tmp_path, content, error):
    path = tmp_path / LEDGER
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    with pytest.raises(error):
        sa.last_watermark(str(tmp_path), "ev", "id")
