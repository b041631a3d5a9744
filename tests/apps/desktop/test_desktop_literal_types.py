"""The desktop's query API compares a value as a value of its column's type, the type
DuckDB gives the column reading the original file, on local and remote archives alike: a
JSON string on a number column is the number DuckDB casts it to, a text column compares
text, integers past 64 bits compare exactly in tables and NDJSON records, NDJSON
timestamps and dates compare as the instants and days they name (a range of them bounded
by texts), NaN is above every number and equal to NaN, a BOOLEAN column takes the values
DuckDB casts to a truth value, and a value that is no value of its column's type is
refused with the reason. DuckDB is the oracle."""
import sys
from pathlib import Path

import pytest

from literal_tables import BIG, BOOLEAN_REFUSALS, duckdb_ids, write_sources

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "readers"))
from range_server import RangeServer  # noqa: E402  (tests/readers)


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    return write_sources(tmp_path_factory.mktemp("literals"))


@pytest.fixture(scope="module")
def served(sources):
    server = RangeServer()
    for name, (_, archive) in sources.items():
        server.objects["/" + name] = archive.read_bytes()
    yield server
    server.close()


def source_of(pane, sources, served, name):
    return {"path": str(sources[name][1])} if pane == "local" else {"url": served.url("/" + name)}


@pytest.mark.parametrize("pane", ["local", "remote"])
@pytest.mark.parametrize("name, where, condition", [
    ("readings.csv", {"id": ["=", "05"]}, "id = '05'"),
    ("readings.csv", {"id": ["=", "6.5"]}, "id = '6.5'"),
    ("readings.csv", {"hi": ["30", None]}, "hi >= '30'"),
    ("readings.csv", {"hi": [None, "5"]}, "hi <= '5'"),
    ("readings.csv", {"hi": ["=", "3e1"]}, "hi = '3e1'"),
    ("readings.csv", {"station": ["=", "00501"]}, "station = '00501'"),
    ("big.csv", {"big": [BIG[1], BIG[2]]}, f"big BETWEEN {BIG[1]} AND {BIG[2]}"),
    ("big.csv", {"big": ["=", BIG[3]]}, f"big = {BIG[3]}"),
    ("big.csv", {"big": [str(BIG[3]), None]}, f"big >= '{BIG[3]}'"),
    ("big.ndjson", {"big": [None, BIG[1]]}, f"big <= {BIG[1]}"),
    ("big.ndjson", {"big": ["=", str(BIG[2])]}, f"big = '{BIG[2]}'"),
    ("moments.ndjson", {"t": ["=", "2024-01-01 05:00:00"]}, "t = '2024-01-01 05:00:00'"),
    ("moments.ndjson", {"z": ["2024-01-01", "2024-01-02 12:00:00Z"]},
     "z BETWEEN '2024-01-01' AND '2024-01-02 12:00:00Z'"),
    ("moments.ndjson", {"d": ["2024-01-10 05:00:00", None]}, "d >= '2024-01-10 05:00:00'"),
    ("nan5.csv", {"x": [0, None]}, "x >= 0"),
    ("nan5.csv", {"x": [None, "NaN"]}, "x <= 'nan'"),
    ("nan.csv", {"x": ["0.5", None]}, "x >= 0.5"),
    ("nan.csv", {"x": ["inf", None]}, "x >= 'inf'"),
    ("nan.csv", {"x": ["=", "nan"]}, "x = 'nan'"),
    ("nan.ndjson", {"x": [-0.5, None]}, "x >= -0.5"),
    ("flags.csv", {"ok": ["=", "Y"]}, "ok = 'y'"),
    ("flags.csv", {"ok": ["=", 1]}, "ok = 1"),
    ("flags.ndjson", {"ok": ["=", False]}, "ok = false"),
])
def test_queries_find_duckdbs_rows(desktop, cfg, sources, served, pane, name, where, condition):
    r = desktop.query({**source_of(pane, sources, served, name), "where": where,
                       "select": [1 if name == "readings.csv" else 0], "limit": 1000})
    assert r.status == 200, r.json
    assert [row[0] for row in r.json["rows"]] == duckdb_ids(sources[name][0], condition)


@pytest.mark.parametrize("pane", ["local", "remote"])
def test_a_value_that_is_no_value_of_its_column_is_refused(desktop, cfg, sources, served, pane):
    r = desktop.query({**source_of(pane, sources, served, "readings.csv"), "where": {"id": ["=", "five"]}})
    assert (r.status, r.error) == (400, "'five' is not a value of the BIGINT column 'id'")


@pytest.mark.parametrize("pane", ["local", "remote"])
def test_a_text_that_is_no_timestamp_is_refused(desktop, cfg, sources, served, pane):
    r = desktop.query({**source_of(pane, sources, served, "moments.ndjson"), "where": {"t": ["soon", None]}})
    assert r.status == 400 and r.error.startswith("'soon' is not a value of the TIMESTAMP column 't'")


@pytest.mark.parametrize("pane", ["local", "remote"])
def test_uuids_compare_by_value_in_any_letter_case(desktop, cfg, sources, served, pane):
    import json
    source = sources["uuids.ndjson"][0]
    written = [json.loads(line)["u"] for line in source.read_text().splitlines()[:14]]
    for where, condition in [
        ({"u": ["=", written[1].lower()]}, f"u = '{written[1].lower()}'"),
        ({"u": ["=", "{" + written[3].upper() + "}"]}, f"u = '{{{written[3].upper()}}}'"),
        ({"u": [written[13].upper(), written[12]]}, f"u BETWEEN '{written[13].upper()}' AND '{written[12]}'"),
        ({"mixed": ["=", written[1].lower()]}, f"mixed = '{written[1].lower()}'"),  # text
    ]:
        r = desktop.query({**source_of(pane, sources, served, "uuids.ndjson"), "where": where, "select": [0],
                           "limit": 1000})
        assert r.status == 200, r.json
        assert [row[0] for row in r.json["rows"]] == duckdb_ids(source, condition), where
    r = desktop.query({**source_of(pane, sources, served, "uuids.ndjson"), "where": {"u": ["=", "nope"]}})
    assert r.status == 400 and r.error.startswith("'nope' is not a value of the UUID column 'u'")


@pytest.mark.parametrize("pane", ["local", "remote"])
def test_a_text_that_is_no_truth_value_is_refused(desktop, cfg, sources, served, pane):
    r = desktop.query({**source_of(pane, sources, served, "flags.ndjson"), "where": {"ok": ["=", "on"]}})
    assert (r.status, r.error) == (400, BOOLEAN_REFUSALS["'on'"])


@pytest.fixture(scope="module")
def moment_files(tmp_path_factory, served):
    """{form: (CSV path, archive)} of the CSV files of dates, timestamps and times, the
    archives served too (as /<form>.csv.qz7)."""
    import qz7
    from literal_tables import moments_csv
    folder = tmp_path_factory.mktemp("moments")
    made = {}
    for form in ("zoned", "mdy", "clock", "plain"):
        src, archive = folder / f"{form}.csv", folder / f"{form}.csv.qz7"
        src.write_bytes(moments_csv(form))
        qz7.compress("qcolumnar", str(src), str(archive), 0, quiet=True, keep_queryable=True, row_group=50)
        served.objects[f"/{form}.csv"] = archive.read_bytes()
        made[form] = (src, archive)
    return made


@pytest.mark.parametrize("pane", ["local", "remote"])
@pytest.mark.parametrize("form, where, condition", [
    ("zoned", {"v": ["=", "2024-01-01 03:00:00"]}, "v = '2024-01-01 03:00:00'"),
    ("zoned", {"v": ["2024-01-10", "2024-01-20 12:00:00+02"]},
     "v BETWEEN '2024-01-10' AND '2024-01-20 12:00:00+02'"),
    ("mdy", {"v": ["=", "2024-02-01"]}, "v = '2024-02-01'"),
    ("mdy", {"v": ["2024-02-15", None]}, "v >= '2024-02-15'"),
    ("clock", {"v": ["=", "03:00"]}, "v = '03:00'"),
    ("plain", {"v": ["=", "2024-01-01 03:00:00Z"]}, "v = '2024-01-01 03:00:00Z'"),
])
def test_csv_dates_timestamps_and_times_answer_as_duckdb_types_them(desktop, cfg, moment_files, served, pane, form,
                                                                    where, condition):
    source = {"path": str(moment_files[form][1])} if pane == "local" else {"url": served.url(f"/{form}.csv")}
    r = desktop.query({**source, "where": where, "select": [0], "limit": 1000})
    assert r.status == 200, r.json
    assert [row[0] for row in r.json["rows"]] == duckdb_ids(moment_files[form][0], condition)


@pytest.mark.parametrize("form, where, reason", [
    ("plain", {"v": ["=", "2024-02-30"]}, "'2024-02-30' is not a value of the TIMESTAMP column 'v'"),
    ("mdy", {"v": ["=", "20240201"]}, "'20240201' is not a value of the DATE column 'v'"),
])
def test_a_csv_text_that_is_no_date_or_timestamp_is_refused(desktop, cfg, moment_files, form, where, reason):
    r = desktop.query({"path": str(moment_files[form][1]), "where": where})
    assert r.status == 400 and r.error.startswith(reason)
