"""POST /sql and select answer the string fields of NDJSON uploads as their values, as
DuckDB's read_json reads them: whatever JSON escapes the writer chose (\\uXXXX for
non-ASCII, a surrogate pair for an emoji, \\" \\\\ \\/ \\t \\n ...), a record's strings
are compared and returned decoded, never as the text between their quotes. Records are
written by Python's json.dumps, uploaded with boto3 to a service the test starts, and
every answer is checked against DuckDB on the same file."""
import json

import boto3
import botocore.config
import duckdb
import pytest
from s3_helpers import post_json as post

CITIES = ["São Paulo", "Zürich", "Oslo", "東京", "Ålesund"]
NOTES = ['say "hi"', "back\\slash", "tab\there", "a/b", "emoji 👽", "line\nbreak", "feed\f bell\b", "plain"]
RECORDS = [{"id": i, "city": CITIES[i % len(CITIES)], "note": NOTES[i % len(NOTES)]} for i in range(300)]


def lines(escaped):
    """The records one a line, escaped(i) telling whether record i is written with
    json.dumps's ASCII escapes (its default) or with its characters as they are."""
    return "".join(json.dumps(r, ensure_ascii=escaped(i)) + "\n" for i, r in enumerate(RECORDS)).encode()


FILES = {
    "ascii.ndjson": lambda: lines(lambda i: True),
    "utf8.ndjson": lambda: lines(lambda i: False),
    # The escaped slash some writers put in every string ("a\/b"): there is no slash
    # outside the strings.
    "slashes.ndjson": lambda: lines(lambda i: True).replace(b"/", b"\\/"),
    "half.ndjson": lambda: lines(lambda i: i % 2 == 0),
}


def quoted(text):
    return "'" + text.replace("'", "''") + "'"


def conditions():
    out = []
    for column, values in (("city", CITIES), ("note", NOTES)):
        for v in values:
            out += [f"{column} = {quoted(v)}", f"{column} > {quoted(v)}", f"{column} <= {quoted(v)}"]
    return out


@pytest.fixture(params=list(FILES))
def uploaded(request, service, tmp_path, capsys):
    """One of the files put with boto3 into a started service, and kept for DuckDB:
    (base URL, key, source path)."""
    _, url = service()
    s3 = boto3.client("s3", endpoint_url=url, aws_access_key_id="AK", aws_secret_access_key="SK",
                      region_name="us-east-1", config=botocore.config.Config(s3={"addressing_style": "path"}))
    key, data = request.param, FILES[request.param]()
    s3.put_object(Bucket="qz7", Key=key, Body=data)
    (tmp_path / key).write_bytes(data)
    capsys.readouterr()
    return url, key, tmp_path / key


def duckdb_rows(source, condition=None):
    where = f" WHERE {condition}" if condition else ""
    rows = duckdb.sql(f"SELECT * FROM read_json('{source}'){where} ORDER BY id").fetchall()
    return [[str(cell) for cell in row] for row in rows]


def sql_rows(url, key, condition=None):
    where = f" WHERE {condition}" if condition else ""
    code, doc = post(url, "/sql", {"sql": f'SELECT * FROM "{key}"{where} LIMIT 1000'})
    assert code == 200, doc
    assert doc["columns"] == ["id", "city", "note"]
    return doc["rows"]


def test_sql_compares_and_returns_string_values_as_duckdb_reads_them(uploaded):
    url, key, source = uploaded
    assert sql_rows(url, key) == duckdb_rows(source)
    got = {c: sql_rows(url, key, c) for c in conditions()}
    assert got == {c: duckdb_rows(source, c) for c in conditions()}
    assert all(got[f"city = {quoted(city)}"] for city in CITIES) and all(got[f"note = {quoted(n)}"] for n in NOTES)


def test_select_compares_and_returns_string_values_as_duckdb_reads_them(uploaded):
    url, key, source = uploaded
    for column, values in (("city", CITIES), ("note", NOTES)):
        for v in values:
            code, doc = post(url, f"/qz7/{key}?select", {"where": {column: ["=", v]}, "limit": 1000})
            assert code == 200, doc
            assert doc["rows"] == duckdb_rows(source, f"{column} = {quoted(v)}") != [], (column, v)
