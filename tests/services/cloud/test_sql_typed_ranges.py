"""POST /sql compares ranges on the columns DuckDB's read_csv types as TIMESTAMP, DATE or
BOOLEAN by value, as it compares =: timestamps written with a T, with a blank or with a
fraction, dates and booleans give DuckDB's rows over the same CSV, and a literal that is
no value of the column's type, a bound or an equality's, is refused with 400 and a
reason. DuckDB runs on the CSV inside the test as the oracle."""
import hashlib
import json
import os

import duckdb
import pytest

import qz7
from qz7reader import QZ7Reader

from s3_helpers import first_reply, raw_request, request_bytes

# Rows out of order, an empty row of values, and each column written as DuckDB reads it.
EVENTS = (
    "id,ts_t,ts_b,ts_f,day,ok,word\n"
    "0,2024-02-02T01:19:21,2024-02-02 01:19:21,2024-02-02 01:19:21.5,2024-02-02,true,b\n"
    "1,2024-02-03T00:00:00,2024-02-03 00:00:00,2024-02-02 01:19:21.25,2024-02-03,false,a\n"
    "2,,,,,,c\n"
    "3,2024-01-31T23:59:59,2024-01-31 23:59:59,2024-02-02 01:19:21.250001,2024-01-31,yes,d\n"
    "4,2024-02-02T01:19:20,2024-02-02 1:19:20,2024-02-02 01:19:21.2,2024-2-2,F,e\n"
    "5,2024-02-02T01:19:22,2024-02-02 01:19:22,2024-02-02 01:19:21,2024-02-05,T,f\n"
)

ANSWERED = [
    "ts_t > '2024-02-02 01:19:21'",
    "ts_t >= '2024-02-02 01:19:21'",
    "ts_t < '2024-02-02T01:19:21'",
    "ts_t <= '2024-02-02 01:19:20'",
    "ts_t BETWEEN '2024-02-02 01:19:21' AND '2024-02-02 01:19:21'",
    "ts_t BETWEEN '2024-02-02 01:19:21' AND '2024-02-02T01:19:22'",
    "ts_t >= '2024-02-02' AND ts_t < '2024-02-03'",
    "ts_b > '2024-02-02T01:19:21'",
    "ts_b <= '2024-02-03'",
    "ts_b BETWEEN '2024-02-02 01:19:20' AND '2024-02-02 01:19:20'",
    "ts_f > '2024-02-02 01:19:21.25'",
    "ts_f >= '2024-02-02 01:19:21.25'",
    "ts_f < '2024-02-02 01:19:21.2500009'",
    "ts_f BETWEEN '2024-02-02 01:19:21.25' AND '2024-02-02 01:19:21.25'",
    "day > '2024-02-02'",
    "day < '2024-02-03'",
    "day BETWEEN '2024-2-2' AND '2024-02-02'",
    "ok > 'false'",
    "ok BETWEEN 'true' AND 'true'",
    "word > 'b'",
]

REFUSED = [
    ("ts_t > 5", "the TIMESTAMP column 'ts_t' compares with values of its type"),
    ("day BETWEEN 1 AND 2", "the DATE column 'day' compares with values of its type"),
    ("day = 5", "the DATE column 'day' compares with values of its type"),
    ("ts_f < 'tomorrow'", "'tomorrow' is not a value of the TIMESTAMP column 'ts_f'"),
    ("day >= '2024-02-30'", "'2024-02-30' is not a value of the DATE column 'day'"),
    ("ok < 'maybe'", "'maybe' is not a value of the BOOLEAN column 'ok'"),
]


def post_sql(url, statement):
    data = json.dumps({"sql": statement}).encode()
    reply = raw_request(url, request_bytes("POST", "/sql", [("Content-Length", str(len(data)))], data))
    (code, _, body), _ = first_reply(reply)
    return code, json.loads(body)


def types_forgotten(store, key, data):
    """The stored archive of key (of data) rewritten as archives were before they recorded
    their columns' types: a column's type is then learnt from its cells."""
    path = os.path.join(store.root, key + ".qz7")
    streams = dict(QZ7Reader(path)._streams)
    at = streams["index"].rfind(b"types")
    assert at > 0
    streams["index"] = streams["index"][:at]
    body = qz7.pack(streams, 0, qz7.B_XZ, ("blocks",))[0]
    with open(path, "wb") as f:
        f.write(qz7.MAGIC + bytes([qz7.CODEC_ID["qcolumnar"]]) + body + hashlib.sha256(data).digest() + qz7.INTEG_MAGIC)
    assert QZ7Reader(path)._recorded_type(1) is None


@pytest.fixture
def events(service, tmp_path, capsys):
    """(base URL, DuckDB's source of the CSV): events.csv stored, and before.csv, the same
    table stored as archives were before they recorded their columns' types."""
    svc, url = service()
    svc.store.put("events.csv", EVENTS.encode(), "text/csv")
    svc.store.put("before.csv", EVENTS.encode(), "text/csv")
    types_forgotten(svc.store, "before.csv", EVENTS.encode())
    (tmp_path / "events.csv").write_text(EVENTS)
    capsys.readouterr()
    source = f"read_csv('{tmp_path / 'events.csv'}')"
    assert [d[1] for d in duckdb.sql(f"DESCRIBE SELECT * FROM {source}").fetchall()] == [
        "BIGINT", "TIMESTAMP", "TIMESTAMP", "TIMESTAMP", "DATE", "BOOLEAN", "VARCHAR"]
    return url, source


@pytest.mark.parametrize("condition", ANSWERED)
def test_ranges_give_duckdbs_rows(events, condition):
    url, source = events
    want = [str(r[0]) for r in duckdb.sql(f"SELECT id FROM {source} WHERE {condition} ORDER BY id").fetchall()]
    code, doc = post_sql(url, f"SELECT id FROM events.csv WHERE {condition}")
    assert code == 200, doc
    assert sorted(r[0] for r in doc["rows"]) == want


@pytest.mark.parametrize("condition,reason", REFUSED)
def test_a_bound_that_is_no_value_of_the_column_is_refused(events, condition, reason):
    url, source = events
    with pytest.raises(duckdb.Error):
        duckdb.sql(f"SELECT id FROM {source} WHERE {condition}").fetchall()
    code, doc = post_sql(url, f"SELECT id FROM events.csv WHERE {condition}")
    assert (code, doc["error"][:len(reason)]) == (400, reason)


# Texts no date or timestamp is written as, which DuckDB refuses to cast whatever compares
# with them: the service refuses each as it refuses a bound, naming the literal and the
# column's type, and answers the next statement. != and IN are no operators of its
# statements: refused before their literal is read.
NO_VALUES = ["'today'", "'now'", "'xyz'", "'March 5 2024'"]
NAMED = ["{c} = {v}", "{c} < {v}", "{c} BETWEEN '2024-01-01' AND {v}", "id >= 0 AND {c} = {v}"]
NOT_OPERATORS = ["{c} != {v}", "{c} IN ({v})"]


@pytest.mark.parametrize("literal", NO_VALUES)
@pytest.mark.parametrize("column, kind", [("day", "DATE"), ("ts_t", "TIMESTAMP")])
@pytest.mark.parametrize("key", ["events.csv", "before.csv"])
def test_a_literal_that_is_no_value_is_refused_whatever_compares_with_it(events, key, column, kind, literal):
    url, source = events
    for form in NAMED + NOT_OPERATORS:
        condition = form.format(c=column, v=literal)
        with pytest.raises(duckdb.ConversionException):
            duckdb.sql(f"SELECT id FROM {source} WHERE {condition}").fetchall()
        code, doc = post_sql(url, f"SELECT id FROM {key} WHERE {condition}")
        assert code == 400, (condition, doc)
        if form in NAMED:
            assert doc["error"].startswith(f"{literal} is not a value of the {kind} column '{column}'"), condition
    condition = f"{column} = '2024-02-03'"
    want = [[str(r[0])] for r in duckdb.sql(f"SELECT id FROM {source} WHERE {condition}").fetchall()]
    code, doc = post_sql(url, f"SELECT id FROM {key} WHERE {condition}")
    assert (code, doc.get("rows")) == (200, want) and want
