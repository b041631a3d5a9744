"""A time without an offset, a literal compared with a TIMESTAMP WITH TIME ZONE column or
a cell of such a column, is read in the session's zone, as DuckDB's default TimeZone
reads it: the TZ variable of the process. Every front end (qz7 sql, qz7 query,
qz7_duckdb, the exports, the desktop's query API, the cloud service's /sql and select)
answers the zoned CSV, a CSV column mixing cells with and without an offset, and an
NDJSON field of "...Z" texts with the rows DuckDB finds on the source file, and the
exports carry DuckDB's instants, under UTC, Europe/Berlin and America/New_York; a
wall-clock time the zone skips or passes twice reads as DuckDB reads it. Each front end
and DuckDB, the oracle, run in child processes with TZ set."""
import csv
import datetime
import io
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import qz7
from session_zone_probe import STATEMENTS

PROBE = Path(__file__).with_name("session_zone_probe.py")
ZONES = ["UTC", "Europe/Berlin", "America/New_York"]
OFFSETS = [("Z", 0), ("+01", 60), ("+00:00", 0), ("-05:30", -330)]


def instants():
    """Every hour at half past from 2024-01-01 00:30 UTC for a week, and the hours around
    the summer-time changes of Berlin and New York (2024-03-10, -03-31, -10-27, -11-03)."""
    week = [datetime.datetime(2024, 1, 1, 0, 30) + datetime.timedelta(hours=h) for h in range(24 * 7)]
    changes = [datetime.datetime(*day, h, 30) for day in ((2024, 3, 10), (2024, 3, 31), (2024, 10, 27),
                                                          (2024, 11, 3)) for h in range(9)]
    return week + changes


def zoned_csv():
    """Each instant written with one of four offsets."""
    lines = ["id,ts"]
    for i, at in enumerate(instants()):
        text, minutes = OFFSETS[i % len(OFFSETS)]
        lines.append(f"{i},{(at + datetime.timedelta(minutes=minutes)):%Y-%m-%d %H:%M:%S}{text}")
    return "\n".join(lines) + "\n"


def mixed_csv():
    """Every third cell without an offset (a wall-clock time of the session's zone), the
    others in UTC, and cells without one at wall-clock times Berlin and New York skip or
    pass twice."""
    lines = ["id,ts"]
    for i, at in enumerate(instants()):
        lines.append(f"{i},{at:%Y-%m-%d %H:%M:%S}{'' if i % 3 == 0 else 'Z'}")
    n = len(lines) - 1
    for j, wall in enumerate(["2024-03-31 02:30:00", "2024-10-27 02:30:00", "2024-03-10 02:30:00",
                              "2024-11-03 01:30:00"]):
        lines.append(f"{n + j},{wall}")
    return "\n".join(lines) + "\n"


def events_ndjson():
    return "".join(json.dumps({"id": i, "ts": f"{at:%Y-%m-%dT%H:%M:%S}Z"}) + "\n" for i, at in enumerate(instants()))


@pytest.fixture(scope="module")
def tables(tmp_path_factory):
    """{name: {"src", "archive"}}: each source and its queryable archive in row groups of
    32 rows (the zone maps take part)."""
    folder = tmp_path_factory.mktemp("zones")
    made = {}
    for name, text in (("zoned.csv", zoned_csv()), ("mixed.csv", mixed_csv()), ("events.ndjson", events_ndjson())):
        src, archive = folder / name, folder / f"{name}.qz7"
        src.write_text(text)
        qz7.compress("qjson" if name.endswith(".ndjson") else "qcolumnar", str(src), str(archive), 0, quiet=True,
                     keep_queryable=True, block_backend="zstd", row_group=32)
        made[name] = {"src": str(src), "archive": str(archive)}
    return made


def run(zone, *args):
    done = subprocess.run([sys.executable, *map(str, args)], capture_output=True, text=True,
                          env={**os.environ, "TZ": zone})
    assert done.returncode == 0, (args, done.stderr)
    return done


def probe(zone, front_end, tables):
    out = Path(tables["zoned.csv"]["src"]).with_name(f"{front_end}-{zone.replace('/', '-')}.json")
    run(zone, PROBE, front_end, json.dumps(tables), out)
    return json.loads(out.read_text())


_oracles = {}


def oracle(zone, tables):
    """DuckDB's answers at its default zone in a process under zone (once per zone)."""
    if zone not in _oracles:
        _oracles[zone] = probe(zone, "duckdb", tables)
    return _oracles[zone]


def first_column(stdout):
    return [r[0] for r in csv.reader(io.StringIO(stdout, newline=""))]


def qz7_sql(zone, modules, tables):
    return {name: {c: first_column(run(zone, modules / "qz7", "sql", t["archive"],
                                       f"SELECT id WHERE {c}").stdout) for c, _ in STATEMENTS}
            for name, t in tables.items()}


def qz7_query_options(where):
    """The qz7 query options of a select where: --eq, or --where with dates as bounds."""
    (op, value) = where["ts"]
    if op == "=":
        return ["--eq", f"ts:{value}"]
    return ["--where", f"ts:{op or '-infinity'}:{value or 'infinity'}"]


def qz7_query(zone, modules, tables):
    return {name: {c: first_column(run(zone, modules / "qz7", "query", t["archive"], *qz7_query_options(w),
                                       "--select", "id", "--limit", "1000").stdout) for c, w in STATEMENTS}
            for name, t in tables.items()}


def qz7_duckdb(zone, modules, tables):
    ids = ", ".join(f"list(id ORDER BY id) FILTER (WHERE {c})" for c, _ in STATEMENTS)
    out = {}
    for name, t in tables.items():
        done = run(zone, modules / "qz7-tool", "qz7_duckdb", t["archive"], f"SELECT {ids} FROM t")
        lists = eval(done.stdout.splitlines()[-1])[0]  # noqa: S307  (a row of lists of ints that DuckDB printed)
        out[name] = {c: [str(i) for i in got or []] for (c, _), got in zip(STATEMENTS, lists)}
    return out


FRONT_ENDS = {
    "qz7 sql": qz7_sql,
    "qz7 query": qz7_query,
    "qz7_duckdb": qz7_duckdb,
    **{name: (lambda name: lambda zone, modules, tables: probe(zone, name, tables))(name)
       for name in ("desktop", "cloud_sql", "cloud_select")},
}


def test_duckdb_reads_the_tables_as_zoned_instants(tables):
    # The oracle itself: every ts column is TIMESTAMP WITH TIME ZONE, and a wall-clock
    # time means another instant in each zone.
    answers = [oracle(zone, tables) for zone in ZONES]
    for name in tables:
        assert {a[name]["type"] for a in answers} == {"TIMESTAMP WITH TIME ZONE"}, name
        for condition, _ in STATEMENTS:
            if name != "mixed.csv":
                assert len({tuple(a[name][condition]) for a in answers}) == 3, (name, condition)
    assert len({tuple(a["mixed.csv"]["values"]) for a in answers}) == 3


@pytest.mark.parametrize("zone", ZONES)
@pytest.mark.parametrize("front_end", FRONT_ENDS)
def test_every_front_end_finds_duckdbs_rows(tables, modules, front_end, zone):
    want = oracle(zone, tables)
    got = FRONT_ENDS[front_end](zone, modules, tables)
    assert got and set(got) <= set(tables)
    for name, answers in got.items():
        assert answers and set(answers) <= {c for c, _ in STATEMENTS}
        for condition, ids in answers.items():
            assert ids == want[name][condition], (name, condition)


@pytest.mark.parametrize("zone", ZONES)
def test_the_exports_carry_duckdbs_instants(tables, zone):
    want = oracle(zone, tables)
    got = probe(zone, "exports", tables)
    for name in tables:
        for export, values in got[name]["values"].items():
            assert values == want[name]["values"], (name, export)
