"""Tables whose literals compare as values of their columns' types, and DuckDB's answers
on the original files: the oracle the front ends' suites (qz7 sql, qz7 query, the cloud
service, the desktop) hold their answers to.

- readings: daily readings with a DOUBLE column hi, a BIGINT id and a VARCHAR station
  (codes with leading zeros, which DuckDB keeps as text);
- big: ids 0-3 beside the integers 9223372036854775807 .. 9223372036854775810, which
  DuckDB reads as HUGEINT from a CSV file and from NDJSON records alike;
- moments: NDJSON events whose strings DuckDB's read_json types TIMESTAMP (written with
  "T", and with a blank and a fraction of a second), TIMESTAMP WITH TIME ZONE (Z and
  offsets), DATE, and VARCHAR where timestamps mix with other text;
- nan5: the five rows 1,NaN / 2,0.5 / 3,inf / 4, / 5,-1 as numpy and R write missing
  and undefined values: a DOUBLE column x with a NaN, an infinity and a blank (NULL);
- nan: 200 readings x with NaN cells (NaN, nan, -nan; NaN, nan, -NaN and Infinity in
  the NDJSON records) spread over row groups of 25, some of which start with one, and
  infinities, which DuckDB reads as DOUBLE and orders NaN above every number;
- flags: a BOOLEAN column ok of true and false (and a blank, a null in the records),
  which DuckDB compares with the literals it casts to a truth value;
- uuids: NDJSON records whose field u holds UUIDs in lower, upper and mixed case (and
  nulls), which DuckDB's read_json types UUID and compares by value, beside fields of
  UUIDs mixed with other text and of UUIDs in braces, which stay VARCHAR.
"""
import datetime
import json
import random
import uuid
from pathlib import Path

import duckdb

import qz7

READINGS_TYPES = ["DATE", "BIGINT", "DOUBLE", "DOUBLE", "VARCHAR"]

# Quoted literals on each kind of column, as users ask them.
READING_CONDITIONS = [
    "hi > '30'",
    "hi < '5'",
    "hi >= '30.5'",
    "hi = '3e1'",
    "hi BETWEEN '10' AND '10.5'",
    "id > '5'",
    "id = '05'",
    "id <= ' 7 '",
    "id = '6.5'",          # cast to 7 (rounded half away from zero)
    "id < '3.5'",
    "station = '00501'",   # text: the leading zeros count
    "station = '501'",
]

BIG = [9223372036854775807 + i for i in range(4)]

BIG_CONDITIONS = [
    "big = 9223372036854775810",
    "big = 9223372036854775808",
    "big > 9223372036854775809",
    "big > 9223372036854775806",
    "big >= 9223372036854775808",
    "big < 9223372036854775808",
    "big < 9223372036854775810",
    "big <= 9223372036854775808",
    "big BETWEEN 9223372036854775808 AND 9223372036854775809",
    "big BETWEEN 9223372036854775810 AND 9223372036854775812",
    "big = '9223372036854775809'",
    "big > '9223372036854775808'",
    "big > 9223372036854775808.5",
]


MOMENTS_TYPES = ["BIGINT", "TIMESTAMP", "TIMESTAMP", "TIMESTAMP WITH TIME ZONE", "DATE", "VARCHAR"]

# Literals of every form on each kind of column, as users ask them. A timestamp without
# an offset compared with a column with a time zone is read in UTC (the oracle's zone).
MOMENT_CONDITIONS = [
    "t = '2024-01-01 05:00:00'",             # the cells write it 2024-01-01T05:00:00
    "t = '2024-01-01T08:00:00'",
    "t = '2024-01-01 08:00:00.000001'",      # no such instant
    "t > '2024-01-03 12:00:00'",
    "t >= '2024-01-03T11:00:00'",
    "t BETWEEN '2024-01-02' AND '2024-01-03'",  # a date is the timestamp of its midnight
    "t < '2024-01-01T10:00:00+05:00'",       # a TIMESTAMP column ignores the offset
    "b = '2024-01-01 06:30:00.25'",
    "b >= '2024-1-2 0:0:0.5'",
    "b < '2024-01-01T12:00:00'",
    "z = '2024-01-01 03:00:00'",             # the cell writes it 2024-01-01T05:00:00+02:00
    "z = '2024-01-01T05:00:00+02:00'",
    "z > '2024-01-02T00:00:00+02:00'",
    "z BETWEEN '2024-01-01' AND '2024-01-02 12:00:00Z'",
    "d = '2024-01-05'",
    "d = '2024-01-05 23:59:59'",             # cast to the date it names
    "d > '2024-01-10 05:00:00'",
    "d BETWEEN '2024-01-03' AND '2024-01-07'",
    "mixed = '2024-01-01T05:00:00'",         # text: equal texts alone
    "mixed = '2024-01-01 05:00:00'",
]


def moments_ndjson(rows=80) -> bytes:
    """id, t (YYYY-MM-DDTHH:MM:SS), b (a blank and a fraction of a second), z (Z or an
    offset), d (a date; left out of every ninth record), mixed (t's text, and "soon" in
    every seventh record): an event every three hours from 2024-01-01 05:00."""
    lines = []
    for i in range(rows):
        at = datetime.datetime(2024, 1, 1, 5) + datetime.timedelta(hours=3 * i)
        t = at.strftime("%Y-%m-%dT%H:%M:%S")
        record = {"id": i, "t": t, "b": (at + datetime.timedelta(minutes=90)).strftime("%Y-%m-%d %H:%M:%S.")
                  + ("25", "5", "123456")[i % 3],
                  "z": t + ("+02:00", "Z", "-05:30", ".5Z")[i % 4], "d": (at.date() + datetime.timedelta(days=i % 11)).isoformat(),
                  "mixed": "soon" if i % 7 == 3 else t}
        if i % 9 == 4:
            del record["d"]
        lines.append(json.dumps(record))
    return ("\n".join(lines) + "\n").encode()


# Comparisons of a DOUBLE column holding NaN: NaN is above every number, infinities
# included, and equal to NaN.
NAN_CONDITIONS = [
    "x > 0",
    "x > 0.0232",
    "x >= -1",
    "x < 0.5",
    "x <= 0",
    "x BETWEEN -0.5 AND 0.5",
    "x > '-inf'",
    "x > 'inf'",
    "x >= 'inf'",
    "x < '-inf'",
    "x = 'NaN'",
    "x = '-nan'",
    "x >= 'nan'",
    "x > 'nan'",
    "x < 'nan'",
    "x <= 'NaN'",
    "x BETWEEN 0.9 AND 'nan'",
    "x BETWEEN 'nan' AND 1",
]

# Literals on a BOOLEAN column: each the truth DuckDB casts it to; another number
# matches no row.
BOOLEAN_CONDITIONS = [
    "ok = 1", "ok = 0", "ok = 2", "ok = '1'", "ok = '0'", "ok = 'y'", "ok = 'N'", "ok = 'yes'", "ok = 'No'",
    "ok = 't'", "ok = 'F'", "ok = 'TRUE'", "ok = 'false'", "ok > 0", "ok < 2", "ok >= 'y'",
    "ok BETWEEN 'n' AND 'Y'",
]

# NDJSON strings that spell truth values stay text, as read_json reads them: the
# literals compare as texts.
WORD_CONDITIONS = ["ok = 'true'", "ok = 'yes'", "ok = 'y'", "ok = 'no'"]

# Texts DuckDB cannot cast to a truth value: refused with the reason.
BOOLEAN_REFUSALS = {
    literal: f"{literal} is not a value of the BOOLEAN column 'ok' (true, false, t, f, yes, no, y, n, 1 and 0 are, "
             "in any letter case)" for literal in ("'on'", "' true'", "'2'")
}


def readings_csv(rows=400) -> bytes:
    """day,id,hi,lo,station: a day each from 2020-01-01, readings with one decimal."""
    r = random.Random(7)
    lines = ["day,id,hi,lo,station"]
    for i in range(rows):
        hi = round(r.uniform(-5, 40), 1)
        day = datetime.date(2020, 1, 1) + datetime.timedelta(days=i)
        lines.append(f"{day},{i},{hi},{round(hi - r.uniform(2, 12), 1)},{r.choice(['00501', '00544', '10001', '02134'])}")
    return ("\n".join(lines) + "\n").encode()


def big_csv() -> bytes:
    return ("id,big\n" + "".join(f"{i},{v}\n" for i, v in enumerate(BIG))).encode()


def big_ndjson() -> bytes:
    return "".join(json.dumps({"id": i, "big": v}) + "\n" for i, v in enumerate(BIG)).encode()


def nan5_csv() -> bytes:
    return b"id,x\n1,NaN\n2,0.5\n3,inf\n4,\n5,-1\n"


def nan_values(rows=200) -> list:
    """x of each row: a reading, NaN (every 25th row starts a row group with one),
    or an infinity."""
    r = random.Random(11)
    values = []
    for i in range(rows):
        k = r.random()
        if i % 25 == 0 or k < 0.2:
            values.append(r.choice(["NaN", "nan", "-nan"]))
        elif k < 0.24:
            values.append(r.choice(["inf", "-inf"]))
        else:
            values.append(f"{r.uniform(-1, 1):.4f}")
    return values


def nan_csv() -> bytes:
    return ("id,x\n" + "".join(f"{i},{x}\n" for i, x in enumerate(nan_values()))).encode()


def nan_ndjson() -> bytes:
    """The same readings as NDJSON records, NaN and the infinities written as JSON
    readers other than the strict ones take them."""
    spelled = {"nan": "nan", "-nan": "-NaN", "inf": "Infinity", "-inf": "-Infinity"}
    return "".join(f'{{"id":{i},"x":{spelled.get(x, x)}}}\n' for i, x in enumerate(nan_values())).encode()


def flags_csv() -> bytes:
    return ("id,ok\n" + "".join(f"{i},{'' if i == 7 else 'true' if i % 3 == 0 else 'false'}\n"
                                 for i in range(30))).encode()


def flags_ndjson() -> bytes:
    return "".join(json.dumps({"id": i, "ok": None if i == 7 else i % 3 == 0}) + "\n" for i in range(30)).encode()


def words_ndjson() -> bytes:
    words = ["yes", "no", "true", "t", "false"]
    return "".join(json.dumps({"id": i, "ok": words[i % 5]}) + "\n" for i in range(30)).encode()


UUID_TYPES = ["BIGINT", "UUID", "VARCHAR", "VARCHAR"]


def _uuid(i: int) -> str:
    return str(uuid.UUID(int=(i * 0x9E3779B97F4A7C15F39CC0605CEDC835) % 2 ** 128))


def _in_case(text: str, i: int) -> str:
    """text in lower case, upper case, or every other letter upper."""
    if i % 3 == 0:
        return text
    if i % 3 == 1:
        return text.upper()
    return "".join(c.upper() if k % 2 else c for k, c in enumerate(text))


def uuids_ndjson(rows=40) -> bytes:
    """id, u (a UUID in the case of _in_case; null in every eleventh record), mixed (u's
    text, and "none" in every seventh record), braced (u's text in braces)."""
    lines = []
    for i in range(rows):
        u = _in_case(_uuid(i), i)
        lines.append(json.dumps({"id": i, "u": None if i % 11 == 5 else u, "mixed": "none" if i % 7 == 3 else u,
                                 "braced": "{" + u + "}"}))
    return ("\n".join(lines) + "\n").encode()


# Literals in every spelling DuckDB casts to UUID, on the UUID field and the text ones:
# the UUID field compares values (letter case aside), the text ones texts.
UUID_CONDITIONS = [
    f"u = '{_uuid(1)}'",                          # the cell writes it in upper case
    f"u = '{_uuid(2).upper()}'",                  # ... in mixed case
    f"u = '{_uuid(3).upper()}'",                  # ... in lower case
    f"u = '{{{_uuid(4)}}}'",                      # braces
    f"u = '{_uuid(6).replace('-', '')}'",         # no hyphens
    f"u = '{_uuid(7)[:4]}-{_uuid(7)[4:].replace('-', '')}'",  # a hyphen anywhere
    f"u = '{_uuid(5)}'",                          # the record of a null
    f"u > '{_uuid(8).upper()}'",
    f"u >= '{_uuid(9)}'",
    f"u < '{_uuid(10).upper()}'",
    f"u <= '80000000-0000-0000-0000-000000000000'",  # the middle of the order
    f"u < '00000000-0000-0000-0000-000000000000'",  # below the least
    f"u > 'FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF'",   # above the greatest
    f"u BETWEEN '{_uuid(13)}' AND '{_uuid(12).upper()}'",
    f"u BETWEEN '00000000-0000-0000-0000-000000000000' AND '7FFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF'",
    f"mixed = '{_uuid(1)}'",                      # text: equal texts alone
    f"mixed = '{_uuid(1).upper()}'",
    f"braced = '{{{_uuid(0)}}}'",
    f"braced = '{{{_uuid(1)}}}'",
]

# Literals DuckDB cannot cast to UUID, and the reason the front ends give.
UUID_REFUSALS = {
    "'nope'": "'nope' is not a value of the UUID column 'u' (write a UUID of 32 hex digits, such as "
              "123e4567-e89b-12d3-a456-426614174000)",
    f"' {_uuid(1)}'": f"' {_uuid(1)}' is not a value of the UUID column 'u' (write a UUID of 32 hex digits, such as "
                      "123e4567-e89b-12d3-a456-426614174000)",
    f"'{_uuid(1)}}}'": f"'{_uuid(1)}}}' is not a value of the UUID column 'u' (write a UUID of 32 hex digits, such as "
                       "123e4567-e89b-12d3-a456-426614174000)",
    f"'{_uuid(1)}0'": f"'{_uuid(1)}0' is not a value of the UUID column 'u' (write a UUID of 32 hex digits, such as "
                      "123e4567-e89b-12d3-a456-426614174000)",
}


SOURCES = {"readings.csv": readings_csv, "big.csv": big_csv, "big.ndjson": big_ndjson, "nan5.csv": nan5_csv,
           "nan.csv": nan_csv, "nan.ndjson": nan_ndjson, "flags.csv": flags_csv, "flags.ndjson": flags_ndjson,
           "words.ndjson": words_ndjson, "moments.ndjson": moments_ndjson, "uuids.ndjson": uuids_ndjson}

# Row groups small enough that the zone maps of the big integers and of the readings
# with NaN take part.
ROW_GROUPS = {"big.csv": 2, "big.ndjson": 2, "nan.csv": 25, "nan.ndjson": 25, "uuids.ndjson": 8}


def write_sources(folder: Path, row_group=64) -> dict:
    """Each source file in folder and its queryable archive (row groups of row_group
    rows but for those of ROW_GROUPS): {name: (source, archive)}."""
    made = {}
    for name, data in SOURCES.items():
        src = folder / name
        src.write_bytes(data())
        out = folder / (name + ".qz7")
        codec = "qjson" if name.endswith(".ndjson") else "qcolumnar"
        qz7.compress(codec, str(src), str(out), 0, quiet=True, keep_queryable=True,
                     row_group=ROW_GROUPS.get(name, row_group))
        made[name] = (src, out)
    return made


def duckdb_ids(source: Path, condition: str) -> list:
    """The ids DuckDB's read_csv / read_json gives for the condition on source, as texts
    in file order (the order of the ids)."""
    reader = "read_json" if source.suffix == ".ndjson" else "read_csv"
    rows = session_duckdb().sql(f"SELECT id FROM {reader}('{source}') WHERE {condition} ORDER BY id").fetchall()
    return [str(r[0]) for r in rows]


def session_duckdb():
    """A DuckDB connection at its default time zone, the process's (TZ), in which the
    archives read a timestamp without an offset compared with a column with a time zone."""
    return duckdb.connect()


def duckdb_types(source: Path) -> list:
    reader = "read_json" if source.suffix == ".ndjson" else "read_csv"
    return [d[1] for d in duckdb.sql(f"DESCRIBE SELECT * FROM {reader}('{source}')").fetchall()]



# Files of one column v in a form DuckDB's read_csv types as a date, a timestamp or a
# time (DuckDB keeps one date and one timestamp format per file), beside an id: the
# type, and the conditions users ask of them; a literal is cast to the column's type.
CSV_MOMENT_FORMS = {
    "zoned": ("TIMESTAMP WITH TIME ZONE", [
        "v = '2024-01-01 03:00:00'",             # written 2024-01-01 03:00:00+00:00
        "v = '2024-01-02T08:35:00-05:30'",
        "v > '2024-03-01 00:00:00Z'",
        "v BETWEEN '2024-01-10' AND '2024-01-20 12:00:00+02'",
        "v < '2024-01-05'"]),
    "plain": ("TIMESTAMP", [
        "v = '2024-01-01 03:00:00Z'",            # a zoned literal cast to TIMESTAMP
        "v = '2024-01-01 10:01:00+01:00'",
        "v > '2024-02-01T00:00:00'",
        "v BETWEEN '2024-01-10' AND '2024-01-11'"]),
    "mdy": ("DATE", ["v = '2024-02-01'", "v > '2024-02-15'", "v < '2024-01-15'",
                     "v BETWEEN '2024-01-10' AND '2024-01-12'"]),
    "dmy": ("DATE", ["v = '2024-02-01'", "v >= '2024-03-13'"]),
    "ymd": ("DATE", ["v = '2024-02-01'", "v > '2024-02-15'"]),
    "dmy_dash": ("DATE", ["v = '2024-01-13'", "v BETWEEN '2024-02-01' AND '2024-02-03'"]),
    "dmy_dot": ("DATE", ["v < '2024-01-15'", "v = '2024-03-01 10:00:00'"]),
    "mdy_short": ("DATE", ["v = '2024-03-01'", "v > '2024-04-01'"]),
    "clock": ("TIME", ["v = '3:00:00'", "v = '03:00'", "v > '20:30:00'", "v BETWEEN '1:00' AND '2:30:00'"]),
    "am_pm": ("TIMESTAMP", ["v = '2024-01-01 17:02:00'", "v < '2024-01-03 00:00:00'"]),
    "dmy_time": ("TIMESTAMP", ["v = '2024-01-12 19:40:00'", "v >= '2024-04-01'"]),
}

# Literals that are no value of their column's type: DuckDB refuses them (a conversion
# error), and so does every front end, with the reason.
CSV_MOMENT_REFUSALS = [
    ("plain", "v = '2024-02-30'"),
    ("plain", "v = '2024-01-01 05:00:60'"),
    ("mdy", "v = '2024-02-30'"),
    ("mdy", "v = '20240201'"),
    ("clock", "v = '25:00:00'"),
    ("zoned", "v > 'soon'"),
]

_ZONES = [("+00:00", 0), ("Z", 0), ("+0000", 0), ("+01", 60), ("-05:30", -330), ("Z", 0)]


def _moment_text(form: str, i: int, at: datetime.datetime) -> str:
    if form == "zoned":
        text, minutes = _ZONES[i % len(_ZONES)]
        local = at + datetime.timedelta(minutes=minutes)
        return local.strftime("%Y-%m-%dT%H:%M:%S" if i % 6 == 5 else "%Y-%m-%d %H:%M:%S") + text
    if form == "clock":
        return f"{at.hour}:{at.minute:02d}:{at.second:02d}"
    return at.strftime({"plain": "%Y-%m-%d %H:%M:%S", "mdy": "%m/%d/%Y", "dmy": "%d/%m/%Y", "ymd": "%Y/%m/%d",
                        "dmy_dash": "%d-%m-%Y", "dmy_dot": "%d.%m.%Y", "mdy_short": "%m/%d/%y",
                        "am_pm": "%m/%d/%Y %I:%M:%S %p", "dmy_time": "%d/%m/%Y %H:%M:%S"}[form])


def moments_csv(form: str, rows=400) -> bytes:
    """id,v: an event every 7 hours and a minute from 2024-01-01 03:00, v in form
    (zoned: written with six kinds of offset, each the same instant)."""
    lines = ["id,v"]
    for i in range(rows):
        at = datetime.datetime(2024, 1, 1, 3) + datetime.timedelta(hours=7 * i, minutes=i)
        lines.append(f"{i},{_moment_text(form, i, at)}")
    return ("\n".join(lines) + "\n").encode()


# A date column that gains times after DuckDB's sniffed rows (TIMESTAMP), and one that
# gains them among those rows (VARCHAR, compared as text).
LATE_TYPES = ["BIGINT", "TIMESTAMP", "VARCHAR"]

LATE_CONDITIONS = [
    "late = '2024-01-05 00:00:00'",
    "late = '2024-01-05 10:00:00'",
    "late > '2024-01-27 05:00:00'",
    "late BETWEEN '2024-01-02' AND '2024-01-03'",
    "early = '2024-01-05'",
    "early = '2024-01-05 10:00:00'",
]


def late_csv(rows=3000) -> bytes:
    lines = ["id,late,early"]
    for i in range(rows):
        day = f"2024-01-{i % 28 + 1:02d}"
        lines.append(f"{i},{day}{' 10:00:00' if i >= 2600 else ''},{day}{' 10:00:00' if i >= 100 else ''}")
    return ("\n".join(lines) + "\n").encode()
