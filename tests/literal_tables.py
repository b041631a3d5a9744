"""Tables whose literals compare as values of their columns' types, and DuckDB's answers
on the original files: the oracle the front ends' suites (qz7 sql, qz7 query, the cloud
service, the desktop) hold their answers to.

- readings: daily readings with a DOUBLE column hi, a BIGINT id and a VARCHAR station
  (codes with leading zeros, which DuckDB keeps as text);
- big: ids 0-3 beside the integers 9223372036854775807 .. 9223372036854775810, which
  DuckDB reads as HUGEINT from a CSV file and from NDJSON records alike;
- moments: NDJSON events whose strings DuckDB's read_json types TIMESTAMP (written with
  "T", and with a blank and a fraction of a second), TIMESTAMP WITH TIME ZONE (Z and
  offsets), DATE, and VARCHAR where timestamps mix with other text.
"""
import datetime
import json
import random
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


SOURCES = {"readings.csv": readings_csv, "big.csv": big_csv, "big.ndjson": big_ndjson,
           "moments.ndjson": moments_ndjson}


def write_sources(folder: Path, row_group=64) -> dict:
    """Each source file in folder and its queryable archive (row groups of row_group
    rows, two for the big tables so that their zone maps take part): {name: (source,
    archive)}."""
    made = {}
    for name, data in SOURCES.items():
        src = folder / name
        src.write_bytes(data())
        out = folder / (name + ".qz7")
        codec = "qjson" if name.endswith(".ndjson") else "qcolumnar"
        qz7.compress(codec, str(src), str(out), 0, quiet=True, keep_queryable=True,
                     row_group=2 if name.startswith("big") else row_group)
        made[name] = (src, out)
    return made


def duckdb_ids(source: Path, condition: str) -> list:
    """The ids DuckDB's read_csv / read_json gives for the condition on source, as texts
    in file order (the order of the ids)."""
    reader = "read_json" if source.suffix == ".ndjson" else "read_csv"
    rows = utc_duckdb().sql(f"SELECT id FROM {reader}('{source}') WHERE {condition} ORDER BY id").fetchall()
    return [str(r[0]) for r in rows]


def utc_duckdb():
    """A DuckDB connection whose time zone is UTC, as the archives read a timestamp
    without an offset compared with a column with a time zone."""
    con = duckdb.connect()
    con.execute("SET TimeZone = 'UTC'")
    return con


def duckdb_types(source: Path) -> list:
    reader = "read_json" if source.suffix == ".ndjson" else "read_csv"
    return [d[1] for d in duckdb.sql(f"DESCRIBE SELECT * FROM {reader}('{source}')").fetchall()]
