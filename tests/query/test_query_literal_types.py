"""qz7 query compares its values as values of their columns' types, the types DuckDB gives
the columns reading the original file: a quoted --eq value on a number column is the
number DuckDB casts it to, a text column compares text, and --where and --eq bounds on
integers past 64 bits compare exactly, in tables and NDJSON records alike, NDJSON
timestamps and dates compare as the instants and days they name, NaN is above every
number and equal to NaN (a --where bound of NaN included), and a BOOLEAN column takes
the values DuckDB casts to a truth value. A value that is no value of its column's type
is refused with the reason. DuckDB is the oracle."""
import pytest

import qz7
from literal_tables import BIG, BOOLEAN_REFUSALS, duckdb_ids, write_sources


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    return write_sources(tmp_path_factory.mktemp("literals"))


def ids_of(archive, where=None, eq=None):
    rows, _ = qz7.query(str(archive), where, eq, "id", 0)
    return [r[0] for r in rows]


@pytest.mark.parametrize("eq, condition", [
    ("id:'05'", "id = '05'"),
    ("id:'6.5'", "id = '6.5'"),
    ('hi:"3e1"', "hi = '3e1'"),
    ("hi:'30.0'", "hi = '30.0'"),
    ("station:'00501'", "station = '00501'"),
    ("station:00501", "CAST(station AS INTEGER) = 501"),  # a number: the cells that spell it
])
def test_equalities_find_duckdbs_rows(sources, capsys, eq, condition):
    source, archive = sources["readings.csv"]
    assert ids_of(archive, eq=[eq]) == duckdb_ids(source, condition)


@pytest.mark.parametrize("name", ["big.csv", "big.ndjson"])
@pytest.mark.parametrize("where, eq, condition", [
    ([f"big:{BIG[1]}:{BIG[2]}"], None, f"big BETWEEN {BIG[1]} AND {BIG[2]}"),
    ([f"big:{BIG[3]}:{BIG[3]}"], None, f"big = {BIG[3]}"),
    ([f"big:{BIG[0] - 1}:{BIG[1]}"], None, f"big BETWEEN {BIG[0] - 1} AND {BIG[1]}"),
    ([f"big:{BIG[2]}.5:{BIG[3]}.5"], None, f"big BETWEEN {BIG[2]}.5 AND {BIG[3]}.5"),
    (None, [f"big:{BIG[2]}"], f"big = {BIG[2]}"),
    (None, [f"big:'{BIG[3]}'"], f"big = '{BIG[3]}'"),
    ([f"big:=:{BIG[1]}"], None, f"big = {BIG[1]}"),
])
def test_integers_past_64_bits_compare_exactly(sources, capsys, name, where, eq, condition):
    source, archive = sources[name]
    assert ids_of(archive, where, eq) == duckdb_ids(source, condition)


@pytest.mark.parametrize("eq, message", [
    ("id:abc", "'abc' is not a value of the BIGINT column 'id'"),
    ("id:'4x'", "'4x' is not a value of the BIGINT column 'id'"),
    ("hi:warm", "'warm' is not a value of the DOUBLE column 'hi'"),
])
def test_a_value_that_is_no_value_of_its_column_is_refused(sources, capsys, eq, message):
    with pytest.raises(ValueError) as e:
        ids_of(sources["readings.csv"][1], eq=[eq])
    assert str(e.value) == message


# Timestamps hold colons, which part a --where bound from the next: --eq takes them,
# --where takes dates.
@pytest.mark.parametrize("where, eq, condition", [
    (None, ["t:2024-01-01 05:00:00"], "t = '2024-01-01 05:00:00'"),
    (None, ["z:'2024-01-01 03:00:00'"], "z = '2024-01-01 03:00:00'"),
    (None, ["b:2024-01-01T06:30:00.25"], "b = '2024-01-01 06:30:00.25'"),
    (["t:2024-01-02:2024-01-03"], None, "t BETWEEN '2024-01-02' AND '2024-01-03'"),
    (["d:2024-01-03:2024-01-07"], None, "d BETWEEN '2024-01-03' AND '2024-01-07'"),
    (["z:2024-01-02:2024-01-02"], None, "z BETWEEN '2024-01-02' AND '2024-01-02'"),
    (None, ["mixed:2024-01-01T05:00:00"], "mixed = '2024-01-01T05:00:00'"),  # text
])
def test_timestamps_and_dates_compare_as_duckdb_compares_them(sources, capsys, where, eq, condition):
    source, archive = sources["moments.ndjson"]
    assert ids_of(archive, where, eq) == duckdb_ids(source, condition)


@pytest.mark.parametrize("where, eq, message", [
    (None, ["t:soon"], "'soon' is not a value of the TIMESTAMP column 't'"),
    (["d:2024-01-03:later"], None, "'later' is not a value of the DATE column 'd'"),
    (["t:1:5"], None, "the TIMESTAMP column 't' compares with values of its type, written in quotes, not with the "
                      "number 1"),
])
def test_a_value_that_is_no_timestamp_or_date_is_refused(sources, capsys, where, eq, message):
    with pytest.raises(ValueError) as e:
        ids_of(sources["moments.ndjson"][1], where, eq)
    assert str(e.value).startswith(message)


@pytest.mark.parametrize("name", ["nan5.csv", "nan.csv", "nan.ndjson"])
@pytest.mark.parametrize("where, eq, condition", [
    (["x:nan:nan"], None, "x BETWEEN 'nan' AND 'nan'"),
    (["x:0:nan"], None, "x BETWEEN 0 AND 'nan'"),
    (["x:-1:inf"], None, "x BETWEEN -1 AND 'inf'"),
    (["x:inf:NaN"], None, "x BETWEEN 'inf' AND 'nan'"),
    (["x:0.5:0.9"], None, "x BETWEEN 0.5 AND 0.9"),
    (["x:=:-nan"], None, "x = 'nan'"),
    (None, ["x:NaN"], "x = 'nan'"),
    (None, ["x:'-nan'"], "x = 'nan'"),
])
def test_nan_is_above_every_number(sources, capsys, name, where, eq, condition):
    source, archive = sources[name]
    assert ids_of(archive, where, eq) == duckdb_ids(source, condition)


@pytest.mark.parametrize("name", ["flags.csv", "flags.ndjson"])
@pytest.mark.parametrize("where, eq, condition", [
    (None, ["ok:1"], "ok = 1"),
    (None, ["ok:0"], "ok = 0"),
    (None, ["ok:2"], "ok = 2"),
    (None, ["ok:'1'"], "ok = '1'"),
    (None, ["ok:y"], "ok = 'y'"),
    (None, ["ok:'N'"], "ok = 'n'"),
    (None, ["ok:No"], "ok = 'no'"),
    (None, ["ok:TRUE"], "ok = 'true'"),
    (["ok:0:1"], None, "ok BETWEEN 0 AND 1"),
    (["ok:1:5"], None, "ok BETWEEN 1 AND 5"),
])
def test_a_boolean_column_takes_the_values_duckdb_casts(sources, capsys, name, where, eq, condition):
    source, archive = sources[name]
    assert ids_of(archive, where, eq) == duckdb_ids(source, condition)


@pytest.mark.parametrize("name", ["flags.csv", "flags.ndjson"])
@pytest.mark.parametrize("literal", list(BOOLEAN_REFUSALS))
def test_a_text_that_is_no_truth_value_is_refused(sources, capsys, name, literal):
    with pytest.raises(ValueError) as e:
        ids_of(sources[name][1], eq=[f"ok:{literal}"])
    assert str(e.value) == BOOLEAN_REFUSALS[literal]


@pytest.fixture(scope="module")
def moment_files(tmp_path_factory):
    """{form: (CSV path, archive)} of the CSV files of dates, timestamps and times."""
    from literal_tables import CSV_MOMENT_FORMS, moments_csv
    folder = tmp_path_factory.mktemp("moments")
    made = {}
    for form in CSV_MOMENT_FORMS:
        src, archive = folder / f"{form}.csv", folder / f"{form}.qz7"
        src.write_bytes(moments_csv(form))
        qz7.compress("qcolumnar", str(src), str(archive), 0, quiet=True, keep_queryable=True, row_group=50)
        made[form] = (src, archive)
    return made


@pytest.mark.parametrize("form, where, eq, condition", [
    ("zoned", None, ["v:2024-01-01 03:00:00"], "v = '2024-01-01 03:00:00'"),
    ("zoned", None, ["v:2024-01-02T08:35:00-05:30"], "v = '2024-01-02T08:35:00-05:30'"),
    ("zoned", ["v:2024-01-10:2024-01-20"], None, "v BETWEEN '2024-01-10' AND '2024-01-20'"),
    ("mdy", None, ["v:2024-02-01"], "v = '2024-02-01'"),
    ("mdy", ["v:2024-01-10:2024-01-12"], None, "v BETWEEN '2024-01-10' AND '2024-01-12'"),
    ("dmy_dash", None, ["v:'2024-01-13'"], "v = '2024-01-13'"),
    ("plain", None, ["v:2024-01-01 03:00:00Z"], "v = '2024-01-01 03:00:00Z'"),
    ("clock", None, ["v:03:00"], "v = '03:00'"),
])
def test_csv_dates_timestamps_and_times_compare_as_duckdb_types_them(moment_files, capsys, form, where, eq,
                                                                     condition):
    source, archive = moment_files[form]
    assert ids_of(archive, where, eq) == duckdb_ids(source, condition)


@pytest.mark.parametrize("form, eq, message", [
    ("plain", "v:2024-02-30", "'2024-02-30' is not a value of the TIMESTAMP column 'v'"),
    ("mdy", "v:'20240201'", "'20240201' is not a value of the DATE column 'v'"),
    ("clock", "v:25:00:00", "'25:00:00' is not a value of the TIME column 'v'"),
])
def test_a_csv_literal_that_is_no_date_timestamp_or_time_is_refused(moment_files, capsys, form, eq, message):
    with pytest.raises(ValueError) as e:
        ids_of(moment_files[form][1], eq=[eq])
    assert str(e.value).startswith(message)


def _uuid_of(source, i):
    import json
    return json.loads(source.read_text().splitlines()[i])["u"]


@pytest.mark.parametrize("asked", [
    lambda u: u.lower(), lambda u: u.upper(), lambda u: "{" + u.swapcase() + "}", lambda u: "'" + u.replace("-", "") + "'",
    lambda u: f"'{u.upper()}'",
], ids=["lower", "upper", "braces", "no_hyphens", "quoted"])
@pytest.mark.parametrize("row", [0, 1, 2])
def test_uuids_compare_by_value_in_any_letter_case(sources, capsys, asked, row):
    source, archive = sources["uuids.ndjson"]
    literal = asked(_uuid_of(source, row))
    assert ids_of(archive, eq=[f"u:{literal}"]) == duckdb_ids(source, f"u = '{literal.strip(chr(39))}'")


@pytest.mark.parametrize("low, high", [(13, 12), (1, 1), (0, 21)])
def test_a_range_of_uuids_compares_as_duckdb_orders_them(sources, capsys, low, high):
    source, archive = sources["uuids.ndjson"]
    lo, hi = _uuid_of(source, low).upper(), _uuid_of(source, high).lower()
    assert ids_of(archive, where=[f"u:{lo}:{hi}"]) == duckdb_ids(source, f"u BETWEEN '{lo}' AND '{hi}'")


def test_a_text_that_is_no_uuid_is_refused(sources, capsys):
    with pytest.raises(ValueError) as e:
        ids_of(sources["uuids.ndjson"][1], eq=["u:12345-abc"])
    assert str(e.value).startswith("'12345-abc' is not a value of the UUID column 'u'")


def test_a_field_of_uuids_and_other_text_compares_text(sources, capsys):
    source, archive = sources["uuids.ndjson"]
    u = _uuid_of(source, 1)
    for literal in (u, u.lower()):
        assert ids_of(archive, eq=[f"mixed:{literal}"]) == duckdb_ids(source, f"mixed = '{literal}'")
