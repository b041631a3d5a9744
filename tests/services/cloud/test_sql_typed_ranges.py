"""POST /sql compares ranges on the columns DuckDB's read_csv types as TIMESTAMP, DATE or
BOOLEAN by value, as it compares =: timestamps written with a T, with a blank or with a
fraction, dates and booleans give DuckDB's rows over the same CSV, and a bound that is
no value of the column's type is refused with 400 and a reason. DuckDB runs on the CSV
inside the test as the oracle."""
import json

import duckdb
import pytest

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
    ("ts_f < 'tomorrow'", "'tomorrow' is not a value of the TIMESTAMP column 'ts_f'"),
    ("day >= '2024-02-30'", "'2024-02-30' is not a value of the DATE column 'day'"),
    ("ok < 'maybe'", "'maybe' is not a value of the BOOLEAN column 'ok'"),
]


def post_sql(url, statement):
    data = json.dumps({"sql": statement}).encode()
    reply = raw_request(url, request_bytes("POST", "/sql", [("Content-Length", str(len(data)))], data))
    (code, _, body), _ = first_reply(reply)
    return code, json.loads(body)


@pytest.fixture
def events(service, tmp_path, capsys):
    svc, url = service()
    svc.store.put("events.csv", EVENTS.encode(), "text/csv")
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
