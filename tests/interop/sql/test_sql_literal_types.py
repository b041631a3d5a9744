"""qz7 sql compares a literal as a value of its column's type, the type DuckDB gives the
column reading the original file: a quoted number on a number column is the number
DuckDB casts it to ('05' is 5 on a BIGINT column, '30' is 30.0 on a DOUBLE one), a text
column compares text, integers past 64 bits compare exactly in tables and NDJSON records
(also where the zone maps hold them as rounded doubles), NDJSON timestamps and dates
compare as the instants and days they name (a literal cast to the column's type), NaN is
above every number and equal to NaN (also where a zone map passed over it), a BOOLEAN
column takes the literals DuckDB casts to a truth value, and a literal that is no value
of its column's type is refused with the reason. DuckDB runs on the files as the
oracle."""
import json
import subprocess
import sys

import duckdb
import pytest

import qz7_sql
from literal_tables import (BIG_CONDITIONS, BOOLEAN_CONDITIONS, BOOLEAN_REFUSALS, MOMENT_CONDITIONS,
                            MOMENTS_TYPES, NAN_CONDITIONS, READING_CONDITIONS, READINGS_TYPES, UUID_CONDITIONS,
                            UUID_REFUSALS, UUID_TYPES, WORD_CONDITIONS, duckdb_ids, duckdb_types, write_sources)


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    return write_sources(tmp_path_factory.mktemp("literals"))


def ids_of(archive, condition):
    (rows, _), reader = qz7_sql.run_sql(str(archive), f"SELECT id WHERE {condition}")
    reader.close()
    return [r[0] for r in rows]


def test_duckdb_types_the_columns_as_the_cases_assume(sources):
    assert duckdb_types(sources["readings.csv"][0]) == READINGS_TYPES
    assert duckdb_types(sources["big.csv"][0]) == duckdb_types(sources["big.ndjson"][0]) == ["BIGINT", "HUGEINT"]
    assert duckdb_types(sources["moments.ndjson"][0]) == MOMENTS_TYPES
    for name in ("nan5.csv", "nan.csv", "nan.ndjson"):
        assert duckdb_types(sources[name][0]) == ["BIGINT", "DOUBLE"]
    assert duckdb_types(sources["flags.csv"][0]) == duckdb_types(sources["flags.ndjson"][0]) == ["BIGINT", "BOOLEAN"]
    assert duckdb_types(sources["words.ndjson"][0]) == ["BIGINT", "VARCHAR"]
    assert duckdb_types(sources["uuids.ndjson"][0]) == UUID_TYPES


@pytest.mark.parametrize("name, condition", [("readings.csv", c) for c in READING_CONDITIONS] +
                         [(n, c) for n in ("big.csv", "big.ndjson") for c in BIG_CONDITIONS] +
                         [("moments.ndjson", c) for c in MOMENT_CONDITIONS] +
                         [("uuids.ndjson", c) for c in UUID_CONDITIONS])
def test_literals_find_duckdbs_rows(sources, name, condition):
    source, archive = sources[name]
    assert ids_of(archive, condition) == duckdb_ids(source, condition)


@pytest.mark.parametrize("name, conditions", [(n, NAN_CONDITIONS) for n in ("nan5.csv", "nan.csv", "nan.ndjson")] +
                         [(n, BOOLEAN_CONDITIONS) for n in ("flags.csv", "flags.ndjson")] +
                         [("words.ndjson", WORD_CONDITIONS)])
def test_nan_and_truth_values_compare_as_duckdb_compares_them(sources, name, conditions):
    source, archive = sources[name]
    assert {c: ids_of(archive, c) for c in conditions} == {c: duckdb_ids(source, c) for c in conditions}


@pytest.mark.parametrize("name", ["flags.csv", "flags.ndjson"])
@pytest.mark.parametrize("literal", list(BOOLEAN_REFUSALS))
def test_a_text_duckdb_cannot_cast_to_a_truth_value_is_refused(modules, sources, name, literal):
    source, archive = sources[name]
    with pytest.raises(duckdb.ConversionException):
        duckdb_ids(source, f"ok = {literal}")
    done = subprocess.run([sys.executable, str(modules / "qz7"), "sql", str(archive), f"SELECT id WHERE ok = {literal}"],
                          capture_output=True, text=True)
    assert (done.returncode, done.stdout, done.stderr) == (2, "", f"error: {BOOLEAN_REFUSALS[literal]}\n")


@pytest.mark.parametrize("name, condition, message", [
    ("readings.csv", "id = 'abc'", "'abc' is not a value of the BIGINT column 'id'"),
    ("readings.csv", "id > '9223372036854775808'", "'9223372036854775808' is outside the range of the BIGINT column 'id'"),
    ("readings.csv", "hi < 'warm'", "'warm' is not a value of the DOUBLE column 'hi'"),
    ("big.csv", "big = '1x'", "'1x' is not a value of the HUGEINT column 'big'"),
    ("big.ndjson", "big BETWEEN '1' AND 'two'", "'two' is not a value of the HUGEINT column 'big'"),
    ("moments.ndjson", "t > 'soon'", "'soon' is not a value of the TIMESTAMP column 't' (write a date YYYY-MM-DD, "
                                     "optionally followed by a time HH:MM[:SS[.ffffff]] and a zone offset such as Z or "
                                     "+02:00)"),
    ("moments.ndjson", "d = '2024-02-30'", "'2024-02-30' is not a value of the DATE column 'd'"),
    ("moments.ndjson", "z BETWEEN '2024-01-01' AND '2024-13-01'",
     "'2024-13-01' is not a value of the TIMESTAMP WITH TIME ZONE column 'z'"),
    ("moments.ndjson", "t = 5", "the TIMESTAMP column 't' compares with values of its type, written in quotes, not "
                                "with the number 5"),
    *(("uuids.ndjson", f"u = {literal}", message) for literal, message in UUID_REFUSALS.items()),
])
def test_a_literal_that_is_no_value_of_its_column_is_refused_as_duckdb_refuses_it(modules, sources, name, condition,
                                                                                  message):
    source, archive = sources[name]
    with pytest.raises(duckdb.ConversionException):
        duckdb_ids(source, condition)
    done = subprocess.run([sys.executable, str(modules / "qz7"), "sql", str(archive), f"SELECT id WHERE {condition}"],
                          capture_output=True, text=True)
    assert (done.returncode, done.stdout) == (2, "") and done.stderr.startswith(f"error: {message}")
    assert done.stderr.count("\n") == 1


def test_a_quoted_bound_of_a_range_on_a_text_column_is_refused(sources):
    with pytest.raises(ValueError, match="^'00501' compares as text with the VARCHAR column 'station', and ranges "
                                         "here compare numbers"):
        ids_of(sources["readings.csv"][1], "station > '00501'")


def test_ndjson_timestamps_print_as_the_file_writes_them(modules, sources):
    source, archive = sources["moments.ndjson"]
    done = subprocess.run([sys.executable, str(modules / "qz7"), "sql", str(archive),
                           "SELECT t, b, z, d WHERE t BETWEEN '2024-01-01 05:00:00' AND '2024-01-01 08:00:00'"],
                          capture_output=True, text=True)
    written = [json.loads(line) for line in source.read_text().splitlines()[:2]]
    assert done.stdout.splitlines() == [f"{r['t']},{r['b']},{r['z']},{r['d']}" for r in written]


def test_ndjson_uuids_print_as_the_file_writes_them(modules, sources):
    # Written in lower, upper and mixed case; asked in another case each.
    source, archive = sources["uuids.ndjson"]
    written = [json.loads(line)["u"] for line in source.read_text().splitlines()[:3]]
    for u, asked in zip(written, [written[0].upper(), written[1].lower(), written[2].swapcase()]):
        done = subprocess.run([sys.executable, str(modules / "qz7"), "sql", str(archive),
                               f"SELECT u WHERE u = '{asked}'"], capture_output=True, text=True)
        assert (done.returncode, done.stdout) == (0, u + "\n"), done.stderr


def test_an_archive_written_before_compares_its_uuids_by_value(tmp_path):
    # Written by the previous version from uuids_ndjson() in row groups of 8: the type
    # comes from the values when the archive is read, and no filter built over the text
    # rules a row group out.
    from pathlib import Path

    import qz7
    from literal_tables import uuids_ndjson
    archive = Path(__file__).parents[1] / "ndjson_written_before" / "uuids.qz7"
    source = tmp_path / "uuids.ndjson"
    source.write_bytes(uuids_ndjson())
    qz7.decompress(str(archive), str(tmp_path / "back"), quiet=True)
    assert (tmp_path / "back").read_bytes() == source.read_bytes()
    assert {c: ids_of(archive, c) for c in UUID_CONDITIONS} == {c: duckdb_ids(source, c) for c in UUID_CONDITIONS}
