"""POST /sql compares CSV columns of zoned timestamps, of dates in every form DuckDB's
read_csv detects, of times and of timestamps with AM/PM or day first as values of the
type read_csv gives them: a literal is cast to that type (a zoned literal against a
TIMESTAMP column included), and one that is no value of it is refused with 400 and
the reason. The service runs on 127.0.0.1 in the test; DuckDB on the uploaded files is
the oracle."""
import json

import duckdb
import pytest

from literal_tables import CSV_MOMENT_FORMS, CSV_MOMENT_REFUSALS, LATE_CONDITIONS, duckdb_ids, late_csv, moments_csv
from s3_helpers import first_reply, raw_request, request_bytes


def post_sql(url, statement):
    data = json.dumps({"sql": statement}).encode()
    reply = raw_request(url, request_bytes("POST", "/sql", [("Content-Length", str(len(data)))], data))
    (code, _, body), _ = first_reply(reply)
    return code, json.loads(body)


@pytest.fixture(scope="module")
def uploaded(tmp_path_factory):
    """Every form's file and the late one, stored in a service and kept for DuckDB:
    (base URL, {name: source path})."""
    import qz7_cloud
    folder = tmp_path_factory.mktemp("moments")
    svc = qz7_cloud.CloudService(str(folder / "store"))
    url = svc.start()
    sources = {}
    for name, data in [*((f, moments_csv(f)) for f in CSV_MOMENT_FORMS), ("late", late_csv())]:
        svc.store.put(f"{name}.csv", data, "text/csv")
        sources[name] = folder / f"{name}.csv"
        sources[name].write_bytes(data)
    yield url, sources
    svc.stop()


@pytest.mark.parametrize("name", [*CSV_MOMENT_FORMS, "late"])
def test_sql_finds_the_rows_read_csv_finds(uploaded, name):
    url, sources = uploaded
    for condition in LATE_CONDITIONS if name == "late" else CSV_MOMENT_FORMS[name][1]:
        code, doc = post_sql(url, f"SELECT id FROM {name}.csv WHERE {condition}")
        assert code == 200, (condition, doc)
        assert [r[0] for r in doc["rows"]] == duckdb_ids(sources[name], condition), condition


@pytest.mark.parametrize("name, condition", CSV_MOMENT_REFUSALS)
def test_sql_refuses_a_literal_read_csv_cannot_cast(uploaded, name, condition):
    url, sources = uploaded
    with pytest.raises(duckdb.ConversionException):
        duckdb_ids(sources[name], condition)
    code, doc = post_sql(url, f"SELECT id FROM {name}.csv WHERE {condition}")
    literal = condition.split(" ", 2)[2]
    assert code == 400
    assert f"{literal} is not a value of the {CSV_MOMENT_FORMS[name][0]} column 'v'" in doc["error"]
