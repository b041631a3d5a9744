"""Every front end against DuckDB reading the original file.

    python3 bench/duckdb_compare.py [--json OUT]

Inputs: the corpus CSV tables (corpus/csv) and NDJSON files (corpus/json/*.ndjson),
and two generated files whose records the queryable codecs keep verbatim: a CSV of 30
records, 10 of them with a line break inside a quoted field (CR LF line ends), four CSV
files of 30 records with line breaks in the quoted fields of their first or last column
(CR LF and LF, the first and last record among them), and an
NDJSON file of 80 records with optional keys, keys in another order and values of mixed
kinds. Each is compressed `qcolumnar` (CSV) or `qjson` (NDJSON) `--keep-queryable`
and read through every front end:

- counts: qz7_arrow.to_arrow, to_pandas, to_polars, `qz7 arrow` (the IPC file it writes),
  `qz7-tool qz7_duckdb` (SELECT count(*)), the Parquet bridge (from_qz7 as a table),
  `qz7 sql` (its matched count), `qz7 info` (rows) and the cloud service's POST /sql
  (row_count; CSV tables, which it stores queryable);
- values: every row of to_arrow, to_polars and the Parquet bridge, and the rows `qz7 sql`
  prints (its first 50), against DuckDB's rows (read_csv / read_json, nested objects by
  their paths, numbers within 1e-9, JSON texts by what they hold);
- equalities: for every column DuckDB types BOOLEAN, DATE or TIMESTAMP and for the first
  text column, three of its values written as DuckDB prints them, asked through
  `qz7 sql`, `qz7 query --eq` and /sql; the count of matching rows compared.
- ranges of /sql: for every column DuckDB types TIMESTAMP, DATE or BOOLEAN in the corpus
  tables and in a generated table of timestamps written with a T, with a blank and with
  fractions, dates and booleans, >, >=, <, <= and BETWEEN x AND x of three of its values
  (written as DuckDB prints them, and as the cells write them), a bound that is no value
  of the type and one that is a number; the count of matching rows compared.

Live tables (qz7_live): a file of lines of other numbers of fields than the first and the
corpus logs, piped into a table in batches of 500 lines; its scan (short lines padded),
a scan with a predicate, its stats and `qz7-tool qz7_table DIR scan` against DuckDB's
read_csv of the same lines (header=false, null_padding=true, all varchar): every line a
row.

NDJSON records of other keys: three generated files whose records do not all hold the
same keys (a key in every other record, a key of a nested object in one record of three,
film records whose null keys are left out; tests/interop/keyed_records.py) go through the comparisons above, their
column names against DuckDB's too, and through the cloud service's /sql and select (the
object's container made the queryable archive of the same bytes: the store keeps NDJSON
with its document codec); a file with a line cut before its closing brace, which
read_json refuses, must be refused by every front end ("agree"), never answered.

Each comparison is "agree", "refused" (the front end failed with a reason: a non-zero
exit, an exception or an HTTP error) or "wrong" (an answer other than DuckDB's, given as
a success). Goal: no wrong answer.
"""
import argparse
import contextlib
import csv
import datetime
import decimal
import io
import json
import math
import os
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request
from collections import Counter
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import CORPUS, REPO  # noqa: E402

sys.path.insert(0, str(REPO / "tests" / "interop"))
from keyed_records import FILES as KEYED_FILES, cut_record  # noqa: E402

import duckdb  # noqa: E402
import pyarrow as pa  # noqa: E402

import parquet_bridge  # noqa: E402
import qz7  # noqa: E402
import qz7_arrow  # noqa: E402
import qz7_cloud  # noqa: E402
import qz7_table  # noqa: E402
import qz7reader  # noqa: E402


def multiline_csv():
    rows = ["id,name,ts,flag,amount"]
    for i in range(30):
        name = f'"line1\nline2 {i}"' if i % 3 == 0 else f"name{i}"
        rows.append(f"{i},{name},2024-05-08T21:19:{i:02d},{'true' if i % 2 else 'false'},{i * 1.5}")
    return ("\r\n".join(rows) + "\r\n").encode()


def broken_field_csv(at, eol):
    """30 records in the file's own line ends; every third, the first and the last hold a
    line break of those line ends in a quoted field of the first or last column (at)."""
    names = ["id", "ts", "flag", "amount"]
    rows = [",".join(["name", *names] if at == "first" else [*names, "name"])]
    for i in range(30):
        name = f'"line1{eol}line2 {i}"' if i % 3 == 0 or i == 29 else f"name{i}"
        cells = [str(i), f"2024-05-08T21:19:{i:02d}", "true" if i % 2 else "false", str(i * 1.5)]
        rows.append(",".join([name, *cells] if at == "first" else [*cells, name]))
    return eol.join(rows).encode()


def optional_keys_ndjson():
    kinds = [1, "two", 3.5, None, True, "café", "a\\b", "日本", 'x"y']
    lines = []
    for i in range(80):
        d = {"id": i, "name": kinds[i % 9] if i % 4 else f"n{i}", "v": kinds[i * 5 % 9], "o": {"code": i * 3},
             "b": i % 3 == 0, "ts": f"2024-05-08T21:19:{i % 60:02d}"}
        if i % 16 >= 7:
            for k, key in enumerate(("name", "v", "o", "b")):
                if (i >> k) & 1:
                    del d[key]
            if i % 5 == 0:
                d = dict(reversed(list(d.items())))
        lines.append(json.dumps(d, ensure_ascii=i % 2 == 0))
    return ("\n".join(lines) + "\n").encode()


MODULES = Path(qz7.__file__).resolve().parent


def run(*args):
    start = ["qz7"] if args[0] == "qz7" else ["qz7-tool", args[0]]
    return subprocess.run([sys.executable, str(MODULES / start[0]), *start[1:], *map(str, args[1:])],
                          capture_output=True, text=True)


# ---- normalising values ---------------------------------------------------------------

def norm(v):
    if v is None:
        return None
    if isinstance(v, float):
        return None if math.isnan(v) else round(v, 9)
    if isinstance(v, decimal.Decimal):
        return round(float(v), 9)
    if isinstance(v, bool) or isinstance(v, int):
        return v
    if isinstance(v, (datetime.datetime, datetime.date)):
        return v.isoformat()
    if isinstance(v, str):
        s = v.strip()
        if s[:1] in "[{\"" or s in ("true", "false", "null"):
            try:
                return norm(json.loads(s))
            except ValueError:
                pass
        return v
    if isinstance(v, list):
        return [norm(x) for x in v]
    if isinstance(v, dict):
        return {k: norm(x) for k, x in v.items()}
    return v


def flatten(row, names):
    """A DuckDB row (structs as dicts) as a dict of path -> value."""
    out = {}

    def walk(prefix, v):
        if isinstance(v, dict) and v and all(isinstance(k, str) for k in v):
            for k, x in v.items():
                walk(f"{prefix}.{k}", x)
        else:
            out[prefix] = v

    for n, v in zip(names, row):
        walk(n, v)
    return out


def text_of(v):
    """A value as qz7 sql prints it (CSV field text)."""
    v = norm(v)
    if v is None:
        return ""
    if v is True or v is False:
        return "true" if v else "false"
    if isinstance(v, (list, dict)):
        return json.dumps(v, separators=(",", ":"))
    return str(v)


# ---- the comparison ----------------------------------------------------------------------

class Tally:
    def __init__(self):
        self.counts = Counter()
        self.wrong = []

    def add(self, source, what, outcome, detail=""):
        self.counts[outcome] += 1
        if outcome != "agree" and os.environ.get("VERBOSE"):
            print(f"  {outcome}: {what}: {detail}"[:400])
        if outcome == "wrong":
            self.wrong.append(f"{source}: {what}: {detail if len(detail) < 400 else detail[:400] + ' ...'}")


def reference(path, kind):
    reader = "read_csv" if kind == "qcolumnar" else "read_json"
    rel = duckdb.sql(f"SELECT * FROM {reader}('{path}')")
    names, types = rel.columns, [str(t) for t in rel.types]
    rows = rel.fetchall()
    # A JSON[] column holds JSON texts: their values, as a parsed array gives them.
    lists = [i for i, t in enumerate(types) if t == "JSON[]"]
    if lists:
        rows = [tuple([json.loads(x) for x in v] if i in lists and v is not None else v for i, v in enumerate(r))
                for r in rows]
    return names, types, rows


def all_paths(flat_rows):
    """The paths of flattened rows, in order of first appearance (a NULL object has no
    paths of its own in its row)."""
    paths = {}
    for r in flat_rows:
        for p in r:
            paths.setdefault(p, None)
    # A path whose object is NULL in one row and an object in another: the object's paths.
    return [p for p in paths if not any(q.startswith(p + ".") for q in paths)]


def compare_values(tally, source, what, got_rows, got_names, want_rows, want_names):
    want = [flatten(r, want_names) for r in want_rows]
    paths = all_paths(want)
    if len(got_rows) != len(want):
        tally.add(source, what, "wrong", f"{len(got_rows)} rows, DuckDB {len(want)}")
        return
    if got_names and len(got_names) == len(paths):
        order = list(range(len(paths)))
    else:
        tally.add(source, what, "wrong", f"columns {got_names} against {paths}")
        return
    for i, (g, w) in enumerate(zip(got_rows, want)):
        gv = [norm(g[k]) for k in order]
        wv = [norm(w.get(p)) for p in paths]
        if gv != wv:
            tally.add(source, what, "wrong", f"row {i}: {gv} against {wv}")
            return
    tally.add(source, what, "agree")


def attempt(tally, source, what, call, want):
    try:
        got = call()
    except (Exception, SystemExit) as e:  # a refusal with a reason
        tally.add(source, what, "refused", str(e).splitlines()[0] if str(e) else type(e).__name__)
        return None
    if got is None:
        tally.add(source, what, "refused")
    elif got == want:
        tally.add(source, what, "agree")
    else:
        tally.add(source, what, "wrong", f"{got!r} against DuckDB {want!r}")
    return got


def cli_value(done, parse):
    if done.returncode != 0:
        raise RuntimeError(done.stderr.strip().splitlines()[-1] if done.stderr.strip() else f"exit {done.returncode}")
    return parse(done)


def sql_post(url, statement):
    req = urllib.request.Request(url + "/sql", data=json.dumps({"sql": statement}).encode(), method="POST")
    try:
        with urllib.request.urlopen(req) as reply:
            return json.loads(reply.read())
    except urllib.error.HTTPError as e:
        raise RuntimeError(f"HTTP {e.code}: {e.read()[:200]!r}")


def literal(v, duck_type):
    if duck_type == "BOOLEAN":
        return "true" if v else "false"
    if isinstance(v, datetime.datetime):
        return v.strftime("%Y-%m-%d %H:%M:%S") + (f".{v.microsecond:06d}" if v.microsecond else "")
    if isinstance(v, datetime.date):
        return v.isoformat()
    return str(v)


def compare_source(tally, source, path, kind, folder, cloud):
    names, types, rows = reference(path, kind)
    archive = folder / (path.name + ".qz7")
    qz7.compress(kind, str(path), str(archive), preset=0, keep_queryable=True, quiet=True, block_backend="zstd")
    reader = qz7reader.QZ7Reader(str(archive))
    got_names = list(reader.column_names() or []) if kind == "qjson" else None
    n = len(rows)
    flat_rows = [flatten(r, names) for r in rows]

    # Counts.
    attempt(tally, source, "to_arrow count", lambda: qz7_arrow.to_arrow(str(archive)).num_rows, n)
    attempt(tally, source, "to_pandas count", lambda: len(qz7_arrow.to_pandas(str(archive))), n)
    attempt(tally, source, "to_polars count", lambda: qz7_arrow.to_polars(str(archive)).height, n)

    def ipc_rows():
        out = folder / (path.name + ".arrow")
        cli_value(run("qz7_arrow", archive, "--to", "ipc", "--out", out), lambda d: None)
        with pa.OSFile(str(out)) as f:
            return pa.ipc.open_stream(f).read_all().num_rows
    attempt(tally, source, "qz7 arrow count", ipc_rows, n)
    attempt(tally, source, "qz7_duckdb count",
            lambda: cli_value(run("qz7_duckdb", archive, "SELECT count(*) FROM t"),
                              lambda d: None if "not searched" in d.stderr else d.stdout.splitlines()[-1]),
            f"[({n},)]")
    attempt(tally, source, "parquet bridge count",
            lambda: parquet_bridge.from_qz7(str(archive), as_table=True).num_rows, n)
    attempt(tally, source, "qz7 sql count",
            lambda: cli_value(run("qz7", "sql", archive, "SELECT *"),
                              lambda d: None if "not searched" in d.stderr
                              else int(d.stderr.split("# matched ")[1].split()[0].replace(",", ""))), n)
    attempt(tally, source, "qz7 info rows",
            lambda: cli_value(run("qz7", "info", archive),
                              lambda d: int(next(line for line in d.stdout.splitlines() if line.startswith("rows"))
                                            .split(":")[1].split()[0].replace(",", ""))), n)
    key = None
    if cloud and kind == "qcolumnar":
        svc, url = cloud
        key = f"{source}".replace("/", "_")
        svc.store.put(key, path.read_bytes(), "text/csv")
        attempt(tally, source, "cloud /sql count",
                lambda: sql_post(url, f"SELECT * FROM {key} LIMIT {n + 1}")["row_count"], n)

    # Values.
    def arrow_values(table, what):
        try:
            t = table()
        except Exception as e:
            tally.add(source, what, "refused", str(e).splitlines()[0])
            return
        compare_values(tally, source, what, [list(r.values()) for r in t.to_pylist()], got_names or t.column_names,
                       rows, names)
    arrow_values(lambda: qz7_arrow.to_arrow(str(archive)), "to_arrow values")
    arrow_values(lambda: qz7_arrow.to_polars(str(archive)).to_arrow(), "to_polars values")
    arrow_values(lambda: parquet_bridge.from_qz7(str(archive), as_table=True), "parquet bridge values")
    done = run("qz7", "sql", archive, "SELECT *")
    if done.returncode != 0:
        tally.add(source, "qz7 sql values", "refused", done.stderr.strip())
    else:
        printed = list(csv.reader(io.StringIO(done.stdout, newline="")))
        want = [[text_of(r.get(p)) for p in all_paths(flat_rows)] for r in flat_rows[:50]]
        got = [[text_of(c) if c else "" for c in r] for r in printed]
        if kind == "qcolumnar":
            # A table's cells print as written: numbers keep their digits, timestamps their
            # form; compare the texts DuckDB's values write, by value where they are typed.
            got = [[text_of(norm_cell(c, t)) for c, t in zip(r, types)] for r in printed]
            want = [[text_of(norm_cell(v, t)) for v, t in zip(r, types)] for r in rows[:50]]
        else:
            got = [[number_text(c) for c in r] for r in got]
            want = [[number_text(c) for c in r] for r in want]
        got = [[c.replace("\r\n", "\n") for c in r] for r in got]
        want = [[c.replace("\r\n", "\n") for c in r] for r in want]
        tally.add(source, "qz7 sql values", "agree" if got == want else "wrong",
                  "" if got == want else next(f"row {i}: {g} against {w}" for i, (g, w) in
                                              enumerate(zip(got + [None] * 50, want + [None] * 50)) if g != w))

    # Equalities on typed columns and on the first text column.
    flat_names = all_paths(flat_rows)
    flat_types = {}
    for name, t in zip(names, types):
        flat_types[name] = t
    picked = [(i, c) for i, c in enumerate(flat_names) if flat_types.get(c) in ("BOOLEAN", "DATE", "TIMESTAMP")]
    text_cols = [(i, c) for i, c in enumerate(flat_names) if flat_types.get(c) == "VARCHAR"]
    picked += text_cols[:1]
    for i, col in picked:
        values = [r.get(col) for r in flat_rows]
        seen = []
        for v in values:
            if v is not None and v not in seen and "'" not in str(v) and "\n" not in str(v):
                seen.append(v)
            if len(seen) == 3:
                break
        for v in seen:
            lit = literal(v, flat_types[col])
            want = sum(1 for x in values if x == v)
            ref = '"' + col.replace('"', '""') + '"'
            attempt(tally, source, f"qz7 sql {col} = '{lit}'",
                    lambda: cli_value(run("qz7", "sql", archive, f"SELECT * WHERE {ref} = '{lit}'"),
                                      lambda d: int(d.stderr.split("# matched ")[1].split()[0].replace(",", ""))),
                    want)
            attempt(tally, source, f"qz7 query --eq {col}:{lit}",
                    lambda: cli_value(run("qz7", "query", archive, "--eq", f"{col}:{lit}", "--limit", "0"),
                                      lambda d: int(d.stderr.split("# matched ")[1].split()[0].replace(",", ""))),
                    want)
            if key:
                attempt(tally, source, f"cloud /sql {col} = '{lit}'",
                        lambda: sql_post(cloud[1], f"SELECT * FROM {key} WHERE {ref} = '{lit}' LIMIT {n + 1}")
                        ["row_count"], want)


# ---- ranges of the cloud service's /sql on typed columns ----------------------------------

def typed_ranges_csv():
    """60 rows: timestamps written with a T, with a blank and with fractions, dates,
    booleans, some cells blank; values repeat and come out of order."""
    rows = ["id,ts_t,ts_b,ts_f,day,ok"]
    for i in range(60):
        k = i * 7 % 23
        blank = i % 11 == 5
        rows.append(",".join([
            str(i),
            "" if blank else f"2024-02-{1 + k % 5:02d}T{k % 24:02d}:19:{k % 60:02d}",
            "" if blank else f"2024-02-{1 + k % 5:02d} {k % 24}:19:{k % 60:02d}",
            "" if blank else f"2024-02-02 01:19:21.{(k * 125) % 1000:03d}{'5' if k % 4 == 0 else ''}",
            "" if blank else f"2024-{1 + k % 3}-{1 + k % 28}",
            "" if blank else ("true", "F", "yes", "f", "TRUE")[k % 5],
        ]))
    return ("\n".join(rows) + "\n").encode()


def range_conditions(ref, duck_type, values, written):
    """The ranges asked of one column: each operator and BETWEEN x AND x on three of its
    values (as DuckDB prints them, and as a cell writes the value), a bound that is no
    value of the type and a number."""
    picked = sorted(set(values), key=str)
    picked = [picked[0], picked[len(picked) // 2], picked[-1]] if picked else []
    out = []
    for v in picked:
        for lit in dict.fromkeys([literal(v, duck_type), written.get(v, literal(v, duck_type))]):
            out += [f"{ref} {op} '{lit}'" for op in (">", ">=", "<", "<=")]
            out.append(f"{ref} BETWEEN '{lit}' AND '{lit}'")
    out += [f"{ref} > 'no such value'", f"{ref} < 5"]
    return out


def compare_sql_ranges(tally, folder, cloud, only=None):
    """Ranges through POST /sql against DuckDB's count of the same condition over the CSV."""
    svc, url = cloud
    (folder / "typed_ranges.csv").write_bytes(typed_ranges_csv())
    sources = sorted((CORPUS / "csv").glob("*.csv")) + [folder / "typed_ranges.csv"]
    for path in sources:
        if only and only not in path.name:
            continue
        before = Counter(tally.counts)
        source = f"read_csv('{path}')"
        names, types, rows = reference(path, "qcolumnar")
        key = "ranges_" + path.name
        svc.store.put(key, path.read_bytes(), "text/csv")
        cells = list(csv.reader(io.StringIO(path.read_bytes().decode("utf-8", "replace"), newline="")))[1:]
        for i, (name, duck_type) in enumerate(zip(names, types)):
            if duck_type not in ("TIMESTAMP", "DATE", "BOOLEAN"):
                continue
            values = [r[i] for r in rows if r[i] is not None]
            written = {}
            for r, c in zip(rows, cells):
                if r[i] is not None and i < len(c):
                    written.setdefault(r[i], c[i].strip())
            ref = '"' + name.replace('"', '""') + '"'
            for cond in range_conditions(ref, duck_type, values, written):
                try:
                    want = duckdb.sql(f"SELECT count(*) FROM {source} WHERE {cond}").fetchall()[0][0]
                except duckdb.Error:
                    want = None  # DuckDB refuses it too: only a refusal agrees
                attempt(tally, path.name, f"cloud /sql range {cond}",
                        lambda: sql_post(url, f"SELECT * FROM {key} WHERE {cond} LIMIT 1")["stats"]["matched"],
                        want)
        got = tally.counts - before
        print(f"{'/sql ranges ' + path.name:32s} agree {got['agree']:4d}  refused {got['refused']:3d}  "
              f"wrong {got['wrong']:3d}")


def number_text(text):
    """A printed number by its value (JSON writes 2 where an engine's DOUBLE prints 2.0),
    in an array too."""
    if text.startswith("["):
        try:
            return json.dumps([float(x) if isinstance(x, (int, float)) and not isinstance(x, bool) else x
                               for x in json.loads(text)])
        except ValueError:
            return text
    try:
        return repr(float(text)) if text.strip() and text.strip()[0] in "-0123456789" else text
    except ValueError:
        return text


def norm_cell(v, duck_type):
    """A table cell or a DuckDB value, as the value DuckDB's type gives it."""
    if isinstance(v, str):
        if v == "":
            return None
        try:
            if duck_type in ("BIGINT", "INTEGER", "HUGEINT"):
                return int(v)
            if duck_type == "DOUBLE":
                return float(v)
            if duck_type == "BOOLEAN":
                return v.lower() == "true"
            if duck_type == "TIMESTAMP":
                return datetime.datetime.fromisoformat(v.replace(" ", "T"))
            if duck_type == "DATE":
                return datetime.date.fromisoformat(v)
        except ValueError:
            return v
        return v
    if isinstance(v, str) is False and duck_type == "VARCHAR" and v is not None:
        return str(v)
    return v


# ---- NDJSON records of other keys ------------------------------------------------------------

def keyed_ndjson():
    """name -> bytes: NDJSON files whose records do not all hold the same keys (the files
    the test suites compare too)."""
    return {f"{name}.ndjson": make() for name, make in KEYED_FILES.items()}


def compare_keyed_names(tally, source, path, archive):
    names, types, rows = reference(path, "qjson")
    want = all_paths([flatten(r, names) for r in rows])
    attempt(tally, source, "column names", lambda: list(qz7reader.QZ7Reader(str(archive)).column_names()), want)


def compare_keyed_cloud(tally, source, path, archive, cloud):
    """/sql and select of the cloud service on the object whose container is archive."""
    svc, url = cloud
    names, types, rows = reference(path, "qjson")
    flat = [flatten(r, names) for r in rows]
    key = source.replace("/", "_")
    svc.store.put(key, path.read_bytes(), "application/x-ndjson")
    os.replace(archive, svc.store._path(key))
    n = len(rows)
    attempt(tally, source, "cloud /sql count", lambda: sql_post(url, f"SELECT * FROM {key} LIMIT {n + 1}")["row_count"], n)

    def select(doc):
        req = urllib.request.Request(f"{url}/qz7/{key}?select", data=json.dumps(doc).encode(), method="POST")
        try:
            with urllib.request.urlopen(req) as reply:
                return json.loads(reply.read())
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"HTTP {e.code}: {e.read()[:200]!r}")
    attempt(tally, source, "cloud select count", lambda: select({"limit": n + 1})["row_count"], n)
    # The key only some records hold: the rows that hold it.
    some = next(p for p in all_paths(flat) if 0 < sum(r.get(p) is not None for r in flat) < n)
    held = sum(1 for r in flat if r.get(some) is not None and not isinstance(r.get(some), str))
    if held:
        ref = '"' + some.replace('"', '""') + '"'
        attempt(tally, source, f"cloud /sql {some} >= 0",
                lambda: sql_post(url, f"SELECT * FROM {key} WHERE {ref} >= 0 LIMIT {n + 1}")["row_count"],
                sum(1 for r in flat if isinstance(r.get(some), (int, float)) and r.get(some) >= 0))
        attempt(tally, source, f"cloud select {some} >= 0",
                lambda: select({"where": {some: [0, None]}, "limit": n + 1})["row_count"],
                sum(1 for r in flat if isinstance(r.get(some), (int, float)) and r.get(some) >= 0))


def compare_refusals(tally, source, path, folder):
    """A file read_json refuses: every front end refuses it too ("agree"); an answer is wrong."""
    archive = folder / (path.name + ".qz7")
    qz7.compress("qjson", str(path), str(archive), preset=0, keep_queryable=True, quiet=True, block_backend="zstd")

    def refused(what, call):
        try:
            got = call()
        except (Exception, SystemExit) as e:
            tally.add(source, what, "agree", str(e).splitlines()[0] if str(e) else type(e).__name__)
            return
        tally.add(source, what, "wrong", f"answered {got!r} where read_json refuses the file")

    def cli(*args):
        done = run(*args)
        if done.returncode != 0:
            raise RuntimeError(done.stderr.strip().splitlines()[-1])
        return done.stdout.strip()[-200:]
    refused("to_arrow", lambda: qz7_arrow.to_arrow(str(archive)).num_rows)
    refused("to_pandas", lambda: len(qz7_arrow.to_pandas(str(archive))))
    refused("parquet bridge", lambda: parquet_bridge.from_qz7(str(archive), as_table=True).num_rows)
    refused("qz7 arrow", lambda: cli("qz7_arrow", archive, "--to", "ipc", "--out", folder / "refused.arrow"))
    refused("qz7_duckdb", lambda: cli("qz7_duckdb", archive, "SELECT count(*) FROM t"))
    refused("qz7 sql", lambda: cli("qz7", "sql", archive, "SELECT * WHERE id >= 0"))
    refused("qz7 query", lambda: cli("qz7", "query", archive, "--where", "id:0:100000"))
    refused("qz7 page", lambda: cli("qz7", "page", path, folder / "refused.html"))


def compare_keyed(tally, folder, cloud, only):
    """The NDJSON files of other keys and the file read_json refuses, each a line of the report."""
    files = keyed_ndjson()
    files["cut_record.ndjson"] = cut_record()
    for name, data in files.items():
        if only and only not in name:
            continue
        path = folder / name
        path.write_bytes(data)
        before = Counter(tally.counts)
        if name == "cut_record.ndjson":
            compare_refusals(tally, name, path, folder)
        else:
            compare_source(tally, name, path, "qjson", folder, cloud)
            archive = folder / (name + ".qz7")
            compare_keyed_names(tally, name, path, archive)
            compare_keyed_cloud(tally, name, path, archive, cloud)
        got = tally.counts - before
        print(f"{name:32s} agree {got['agree']:4d}  refused {got['refused']:3d}  wrong {got['wrong']:3d}")


# ---- live tables: every line of a batch is a row ------------------------------------

RAGGED = b"1,a\n2,b\n40\n3,c,d\n"


def compare_live(tally, folder, only):
    """Lines of other numbers of fields than the first, piped through qz7_live into a
    table: its scan, a scan with a predicate, `qz7_table scan` and its stats against
    DuckDB's read_csv of the same lines (a comma between fields, short lines padded with
    NULL), every line a row."""
    sources = [("ragged.csv", RAGGED)] + [(p.name, p.read_bytes()) for p in sorted((CORPUS / "logs").glob("*.log"))]
    for name, data in sources:
        if only and only not in name:
            continue
        before = Counter(tally.counts)
        source = "live " + name
        path = folder / ("live_" + name)
        path.write_bytes(data)
        rel = duckdb.sql(f"SELECT * FROM read_csv('{path}', delim=',', header=false, null_padding=true, "
                         "all_varchar=true, strict_mode=false)")
        want = [tuple(v for v in r) for r in rel.fetchall()]
        width = len(rel.columns)
        table = folder / ("live_table_" + name)
        done = subprocess.run([sys.executable, str(MODULES / "qz7-tool"), "qz7_live", str(table), "--batch-lines",
                               "500"], input=data, capture_output=True)
        if done.returncode != 0:
            tally.add(source, "qz7_live", "refused", done.stderr.decode(errors="replace").strip()[-200:])
            continue
        t = qz7_table.AppendableTable(str(table))

        def padded(rows):
            return [tuple(list(r) + [None] * (width - len(r))) for r in rows]

        attempt(tally, source, "scan", lambda: padded(t.scan()[0]), want)
        first = want[0][0]
        attempt(tally, source, "scan where c0 = first", lambda: padded(t.scan({0: ("=", first)})[0]),
                [r for r in want if r[0] == first])
        attempt(tally, source, "stats rows", lambda: t.stats()["rows"], len(want))
        attempt(tally, source, "qz7_table scan",
                lambda: cli_value(run("qz7_table", str(table), "scan"), lambda d: int(d.stdout.split(" rows;")[0])),
                len(want))
        got = tally.counts - before
        print(f"{source:32s} agree {got['agree']:4d}  refused {got['refused']:3d}  wrong {got['wrong']:3d}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--json", help="write the counts and the wrong answers there")
    ap.add_argument("--only", help="only the inputs whose name holds this text")
    args = ap.parse_args()
    tally = Tally()
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        (folder / "multiline.csv").write_bytes(multiline_csv())
        broken = {f"{at}_field_{name}.csv": broken_field_csv(at, eol) for at in ("first", "last")
                  for name, eol in (("crlf", "\r\n"), ("lf", "\n"))}
        for name, data in broken.items():
            (folder / name).write_bytes(data)
        (folder / "optional_keys.ndjson").write_bytes(optional_keys_ndjson())
        sources = [(p, "qcolumnar") for p in sorted((CORPUS / "csv").glob("*.csv"))]
        sources += [(p, "qjson") for p in sorted((CORPUS / "json").glob("*.ndjson"))]
        sources += [(folder / "multiline.csv", "qcolumnar"), (folder / "optional_keys.ndjson", "qjson")]
        sources += [(folder / name, "qcolumnar") for name in broken]
        svc = qz7_cloud.CloudService(str(folder / "store"))
        url = svc.start()
        try:
            for path, kind in sources:
                if args.only and args.only not in path.name:
                    continue
                before = Counter(tally.counts)
                try:
                    compare_source(tally, path.name, path, kind, folder, (svc, url))
                except duckdb.Error as e:
                    print(f"{path.name}: DuckDB does not read it ({str(e).splitlines()[0]}): no reference")
                    continue
                got = tally.counts - before
                print(f"{path.name:32s} agree {got['agree']:4d}  refused {got['refused']:3d}  wrong {got['wrong']:3d}")
            compare_sql_ranges(tally, folder, (svc, url), args.only)
            compare_keyed(tally, folder, (svc, url), args.only)
            compare_live(tally, folder, args.only)
        finally:
            svc.stop()
    total = sum(tally.counts.values())
    print(f"\n{total} comparisons: {tally.counts['agree']} agree, {tally.counts['refused']} refused with a reason, "
          f"{tally.counts['wrong']} wrong")
    for w in tally.wrong:
        print("  WRONG " + w)
    if args.json:
        Path(args.json).write_text(json.dumps({"counts": dict(tally.counts), "wrong": tally.wrong}, indent=1))
    print("goal (no wrong answer):", "met" if not tally.wrong else "NOT met")


if __name__ == "__main__":
    main()
