"""POST /sql and select compare a literal as a value of its column's type, the type DuckDB
gives the column reading the uploaded file: a quoted number on a number column is the
number DuckDB casts it to, a text column compares text (ranges too), integers past 64
bits compare exactly, NaN is above every number and equal to NaN, a BOOLEAN column takes
the literals DuckDB casts to a truth value, and a literal that is no value of its
column's type is refused with 400 and the reason. The service runs on 127.0.0.1 in the
test; DuckDB on the original files is the oracle."""

import pytest

from literal_tables import (BIG, BIG_CONDITIONS, BOOLEAN_CONDITIONS, BOOLEAN_REFUSALS, NAN_CONDITIONS,
                            READING_CONDITIONS, big_csv, duckdb_ids, flags_csv, nan5_csv, nan_csv, readings_csv)
from s3_helpers import post_json as post


@pytest.fixture
def uploaded(service, tmp_path, capsys):
    """The readings and the integers past 64 bits, stored in the service and kept as
    files for DuckDB: (base URL, {name: source path})."""
    svc, url = service()
    sources = {}
    for name, data in (("readings.csv", readings_csv()), ("big.csv", big_csv()), ("nan5.csv", nan5_csv()),
                       ("nan.csv", nan_csv()), ("flags.csv", flags_csv())):
        svc.store.put(name, data, "text/csv")
        sources[name] = tmp_path / name
        sources[name].write_bytes(data)
    capsys.readouterr()
    return url, sources


@pytest.mark.parametrize("name, condition", [("readings.csv", c) for c in READING_CONDITIONS] +
                         [("readings.csv", "station > '02134'"), ("readings.csv", "station <= '00544'")] +
                         [("big.csv", c) for c in BIG_CONDITIONS])
def test_sql_finds_duckdbs_rows(uploaded, name, condition):
    url, sources = uploaded
    code, doc = post(url, "/sql", {"sql": f"SELECT id FROM {name} WHERE {condition} LIMIT 1000"})
    assert code == 200, doc
    assert [r[0] for r in doc["rows"]] == duckdb_ids(sources[name], condition)


def ids_of(url, name, condition):
    code, doc = post(url, "/sql", {"sql": f"SELECT id FROM {name} WHERE {condition} LIMIT 1000"})
    assert code == 200, doc
    return [r[0] for r in doc["rows"]]


@pytest.mark.parametrize("name, conditions", [("nan5.csv", NAN_CONDITIONS), ("nan.csv", NAN_CONDITIONS),
                                              ("flags.csv", BOOLEAN_CONDITIONS)])
def test_sql_compares_nan_and_truth_values_as_duckdb(uploaded, name, conditions):
    url, sources = uploaded
    assert {c: ids_of(url, name, c) for c in conditions} == {c: duckdb_ids(sources[name], c) for c in conditions}


@pytest.mark.parametrize("literal", list(BOOLEAN_REFUSALS))
def test_sql_refuses_a_text_that_is_no_truth_value(uploaded, literal):
    url, _ = uploaded
    assert post(url, "/sql", {"sql": f"SELECT id FROM flags.csv WHERE ok = {literal}"}) == (
        400, {"error": BOOLEAN_REFUSALS[literal]})


@pytest.mark.parametrize("condition, message", [
    ("id = 'abc'", "'abc' is not a value of the BIGINT column 'id'"),
    ("id >= '1e30'", "'1e30' is outside the range of the BIGINT column 'id'"),
    ("hi < 'warm'", "'warm' is not a value of the DOUBLE column 'hi'"),
])
def test_sql_refuses_a_literal_that_is_no_value_of_its_column(uploaded, condition, message):
    url, _ = uploaded
    assert post(url, "/sql", {"sql": f"SELECT id FROM readings.csv WHERE {condition}"}) == (400, {"error": message})


@pytest.mark.parametrize("name, where, condition", [
    ("readings.csv", {"id": ["=", "05"]}, "id = '05'"),
    ("readings.csv", {"hi": ["30", None]}, "hi >= '30'"),
    ("readings.csv", {"hi": [None, "5"]}, "hi <= '5'"),
    ("readings.csv", {"station": ["=", "00501"]}, "station = '00501'"),
    ("big.csv", {"big": [BIG[1], BIG[2]]}, f"big BETWEEN {BIG[1]} AND {BIG[2]}"),
    ("big.csv", {"big": ["=", BIG[3]]}, f"big = {BIG[3]}"),
    ("big.csv", {"big": ["=", str(BIG[2])]}, f"big = {BIG[2]}"),
    ("nan.csv", {"x": [0, None]}, "x >= 0"),
    ("nan.csv", {"x": ["=", "NaN"]}, "x = 'nan'"),
    ("nan5.csv", {"x": ["0.1", None]}, "x >= 0.1"),
    ("flags.csv", {"ok": ["=", "y"]}, "ok = 'y'"),
    ("flags.csv", {"ok": ["=", True]}, "ok = true"),
    ("flags.csv", {"ok": ["=", 0]}, "ok = 0"),
])
def test_select_finds_duckdbs_rows(uploaded, name, where, condition):
    url, sources = uploaded
    code, doc = post(url, f"/qz7/{name}?select", {"where": where, "select": ["id"]})
    assert code == 200, doc
    assert [r[0] for r in doc["rows"]] == duckdb_ids(sources[name], condition)


def test_select_refuses_a_text_that_is_no_value_of_its_column(uploaded):
    url, _ = uploaded
    code, doc = post(url, "/qz7/readings.csv?select", {"where": {"id": ["=", "five"]}})
    assert (code, doc) == (400, {"error": "query error: 'five' is not a value of the BIGINT column 'id'"})
