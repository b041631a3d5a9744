"""Run as a program in a process whose TZ the caller sets: one front end's answers to
the zone tables' statements, as JSON on standard output.

    python3 session_zone_probe.py FRONT_END TABLES_JSON OUT_JSON

TABLES_JSON maps a table's name to {"src": its source file, "archive": its queryable
archive}. FRONT_END is "duckdb" (DuckDB at its default zone on the source files: the
oracle), "exports" (qz7_arrow's Arrow table, pandas and Polars frames), "desktop" (the
desktop's query API), "cloud_sql" or "cloud_select" (the cloud service's POST /sql and
select, the service started in this process; of the CSV tables, which it stores
queryable; select takes the equalities alone, its ranges being of numbers). The answer, written to OUT_JSON, maps a table's name to
{condition: ids matched, in file order} and, for "duckdb" and "exports", "values" (the
instants of ts, microseconds since 1970-01-01 UTC, in file order; one list per export).
"""
import json
import sys
import tempfile
import urllib.error
import urllib.request
from pathlib import Path

# The statements every front end answers: a SQL condition, and the same as a where of
# the desktop's query API and the service's select (a missing side of a range is open;
# no row lies on a local midnight of the zones tested, so "<" a date is "<=" it).
STATEMENTS = [
    ("ts = '2024-01-01 03:30:00'", {"ts": ["=", "2024-01-01 03:30:00"]}),
    ("ts < '2024-01-02'", {"ts": [None, "2024-01-02"]}),
    ("ts BETWEEN '2024-01-05' AND '2024-01-06'", {"ts": ["2024-01-05", "2024-01-06"]}),
    ("ts = '2024-03-31 02:30:00'", {"ts": ["=", "2024-03-31 02:30:00"]}),  # skipped in Berlin
    ("ts = '2024-11-03 01:30:00'", {"ts": ["=", "2024-11-03 01:30:00"]}),  # passed twice in New York
]


def duckdb_answers(tables):
    import duckdb
    out = {}
    for name, t in tables.items():
        src = Path(t["src"])
        source = f"read_{'json' if src.suffix == '.ndjson' else 'csv'}('{src}')"
        con = duckdb.connect()  # the default TimeZone: the process's zone
        answer = {c: [str(i) for (i,) in con.sql(f"SELECT id FROM {source} WHERE {c} ORDER BY id").fetchall()]
                  for c, _ in STATEMENTS}
        answer["type"] = con.sql(f"SELECT typeof(ts) FROM {source} LIMIT 1").fetchall()[0][0]
        answer["values"] = [v for (v,) in con.sql(f"SELECT epoch_us(ts) FROM {source}").fetchall()]
        out[name] = answer
    return out


def export_answers(tables):
    import pyarrow as pa
    import qz7_arrow

    def instants(column):
        return pa.array(column).cast(pa.int64()).to_pylist()

    out = {}
    for name, t in tables.items():
        archive = t["archive"]
        arrow = qz7_arrow.to_arrow(archive)
        out[name] = {"values": {
            "arrow": instants(arrow.column("ts").combine_chunks()),
            "pandas": instants(pa.Table.from_pandas(qz7_arrow.to_pandas(archive)).column("ts").combine_chunks()),
            "polars": instants(qz7_arrow.to_polars(archive).to_arrow().column("ts").combine_chunks()),
        }}
    return out


def desktop_answers(tables):
    import qz7_desktop
    out = {}
    for name, t in tables.items():
        out[name] = {}
        for condition, where in STATEMENTS:
            status, doc = qz7_desktop.api_query(
                json.dumps({"path": t["archive"], "where": where, "select": [0], "limit": 1000}).encode())
            out[name][condition] = [r[0] for r in doc["rows"]] if status == 200 else doc
    return out


def cloud_answers(tables, how):
    import qz7_cloud
    with tempfile.TemporaryDirectory() as folder:
        svc = qz7_cloud.CloudService(str(Path(folder) / "store"))
        url = svc.start()
        try:
            out = {}
            for name, t in tables.items():
                src = Path(t["src"])
                if src.suffix != ".csv":
                    continue
                svc.store.put(src.name, src.read_bytes(), "text/csv")
                out[name] = {}
                for condition, where in STATEMENTS:
                    if how == "cloud_select" and where["ts"][0] != "=":
                        continue
                    if how == "cloud_sql":
                        target, body = "/sql", {"sql": f"SELECT id FROM {src.name} WHERE {condition} LIMIT 1000"}
                    else:
                        target, body = f"/qz7/{src.name}?select", {"where": where, "select": ["id"], "limit": 1000}
                    request = urllib.request.Request(url + target, data=json.dumps(body).encode(), method="POST")
                    try:
                        with urllib.request.urlopen(request) as reply:
                            out[name][condition] = [str(r[0]) for r in json.loads(reply.read())["rows"]]
                    except urllib.error.HTTPError as e:
                        out[name][condition] = e.read().decode()
            return out
        finally:
            svc.stop()


def main():
    front_end, tables = sys.argv[1], json.loads(sys.argv[2])
    answer = {"duckdb": duckdb_answers, "exports": export_answers, "desktop": desktop_answers,
              "cloud_sql": lambda t: cloud_answers(t, "cloud_sql"),
              "cloud_select": lambda t: cloud_answers(t, "cloud_select")}[front_end](tables)
    Path(sys.argv[3]).write_text(json.dumps(answer))


if __name__ == "__main__":
    main()
