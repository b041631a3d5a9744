"""Questions on the corpus tables, and on CR LF, LF and all-quoted copies of them, asked
through qz7 sql, qz7 query, qz7 arrow (DuckDB over the Arrow table it writes) and the S3
gateway's select, each answer compared row for row with DuckDB reading the original CSV.

Cells compare as numbers where DuckDB types the column as a number, as texts otherwise;
an empty cell stands for DuckDB's NULL. A front end that cannot state a question (strict
bounds in qz7 query and the select, one-sided ranges in qz7 query) is not asked it."""
from __future__ import annotations

import csv
import datetime
import http.client
import io
import json
import re
import subprocess
import sys
from collections import namedtuple
from urllib.parse import urlsplit

import duckdb
import pyarrow as pa
import pytest

import qz7
import qz7_duckdb
import qz7reader
import s3_front

# name -> (corpus file, how the copy is made)
TABLES = {
    "airports.csv": ("airports.csv", "as is"),
    "airports_quoted.csv": ("airports.csv", "every cell quoted, CR LF"),
    "zipcodes.csv": ("zipcodes.csv", "as is"),
    "sp500.csv": ("sp500-2000.csv", "as is"),
    "sp500_crlf.csv": ("sp500-2000.csv", "CR LF"),
    "birdstrikes_crlf.csv": ("birdstrikes.csv", "as is"),  # the corpus file has CR LF line ends
    "birdstrikes_lf.csv": ("birdstrikes.csv", "LF"),
}
FAMILIES = {
    "airports": ["airports.csv", "airports_quoted.csv"],
    "zipcodes": ["zipcodes.csv"],
    "sp500": ["sp500.csv", "sp500_crlf.csv"],
    "birdstrikes": ["birdstrikes_crlf.csv", "birdstrikes_lf.csv"],
}

Q = namedtuple("Q", "select conds")
SPEED, COST, STATE = "Speed IAS in knots", "Cost Total $", "Origin State"
QUESTIONS = {
    "airports": [
        Q(["iata"], []),
        Q(["iata", "name", "city"], [("state", "=", "GA"), ("latitude", ">", 32.5), ("latitude", "<", 32.6)]),
        Q(["iata", "city"], [("city", "=", "Westport, NY")]),
        Q(["iata", "name"], [("name", "=", 'W. H. "Bud" Barron')]),
        Q(["iata", "latitude", "longitude"], [("latitude", "between", (60, 65)), ("longitude", "<", -150)]),
        Q(["name", "state"], [("latitude", "=", 31.95376472)]),
        Q(["iata", "state"], [("longitude", ">=", -70)]),
    ],
    "zipcodes": [
        Q(["zip_code", "city"], [("state", "=", "NY"), ("latitude", ">=", 44.9)]),
        Q(["zip_code", "latitude", "longitude"], [("longitude", "<", -170)]),
        Q(["zip_code", "county"], [("city", "=", "Holtsville")]),
        Q(["city"], [("latitude", "=", 40.922326), ("longitude", "=", -72.637078)]),
        Q(["state", "city"], [("latitude", ">", 70)]),
        Q(["city", "latitude"], [("latitude", "between", (18.1, 18.2))]),
    ],
    "sp500": [
        Q(["date", "close"], [("close", ">", 1500)]),
        Q(["date", "volume"], [("volume", ">=", 5000000000)]),
        Q(["date", "open"], [("open", "=", 1469.25)]),
        Q(["close"], [("date", "=", "2000-01-03")]),
        Q(["date", "high", "low"], [("high", "<", 1300), ("low", ">", 1250)]),
        Q(["volume"], []),
        Q(["date"], [("volume", "between", (931800000, 1009000000))]),
    ],
    "birdstrikes": [
        Q(["Airport Name", SPEED], [(STATE, "=", "Texas"), (SPEED, ">", 200)]),
        Q(["Airport Name", COST], [(COST, ">=", 500000)]),
        Q(["Wildlife Species"], [("Wildlife Size", "=", "Large"), ("Phase of flight", "=", "Climb")]),
        Q(["Flight Date", SPEED], [(SPEED, "=", 250)]),
        Q(["Aircraft Make Model"], [("Cost Repair", "between", (100000, 200000))]),
        Q(["Effect Amount of damage"], []),
    ],
}
CASES = [(table, family, i) for family, tables in FAMILIES.items() for table in tables
         for i in range(len(QUESTIONS[family]))]


def make_copy(src: bytes, how: str) -> bytes:
    if how == "as is":
        return src
    if how == "CR LF":
        return src.replace(b"\n", b"\r\n")
    if how == "LF":
        return src.replace(b"\r\n", b"\n")
    rows = list(csv.reader(io.StringIO(src.decode("utf-8"), newline="")))
    out = io.StringIO(newline="")
    csv.writer(out, quoting=csv.QUOTE_ALL).writerows(rows)  # lines end in CR LF
    return out.getvalue().encode("utf-8")


class Run:
    """The command lines under test, started as processes in a folder of their own."""

    def __init__(self, modules, folder):
        self.modules, self.folder = modules, folder

    def __call__(self, *args):
        done = subprocess.run([sys.executable, str(self.modules / "qz7"), *map(str, args)], cwd=self.folder,
                              capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        return done


@pytest.fixture(scope="module")
def world(modules, corpus, tmp_path_factory):
    """The tables, their archives, their Arrow tables and an S3 gateway serving them."""
    folder = tmp_path_factory.mktemp("agreement")
    root = folder / "root"
    root.mkdir()
    run = Run(modules, folder)
    tables = {}
    for name, (source, how) in TABLES.items():
        csv_path = folder / name
        csv_path.write_bytes(make_copy((corpus / "csv" / source).read_bytes(), how))
        archive = root / f"{name}.qz7"
        run("compress", "qcolumnar", csv_path, archive, "--preset", "0", "--backend", "zstd", "--keep-queryable",
            "--block-backend", "zstd", "--row-group", "1000")
        run("arrow", archive, folder / f"{name}.arrow")
        described = duckdb.sql(f"DESCRIBE SELECT * FROM read_csv('{csv_path}')").fetchall()
        names = [d[0] for d in described]
        numeric = [d[1] in ("BIGINT", "DOUBLE", "INTEGER") for d in described]
        with pa.memory_map(str(folder / f"{name}.arrow")) as source:
            arrow = pa.ipc.open_stream(source).read_all().rename_columns(names)
        tables[name] = {"csv": csv_path, "archive": archive, "names": names, "numeric": dict(zip(names, numeric)),
                        "types": {d[0]: d[1] for d in described}, "arrow": arrow}
    gateway = s3_front.S3Gateway(str(root), cache_dir=str(folder / "cache"))
    url = gateway.start()
    yield run, tables, url
    gateway.stop()


def ident(name):
    return '"' + name.replace('"', '""') + '"'


def literal(v):
    return "'" + v.replace("'", "''") + "'" if isinstance(v, str) else repr(v)


def duck_where(conds):
    """DuckDB's form of the conditions: numbers compare with the column read as a number,
    texts with the column read as text (so a date is its ISO text)."""
    parts = []
    for col, op, v in conds:
        if op == "between":
            parts.append(f"TRY_CAST({ident(col)} AS DOUBLE) BETWEEN {v[0]!r} AND {v[1]!r}")
        elif isinstance(v, str):
            parts.append(f"CAST({ident(col)} AS VARCHAR) {op} {literal(v)}")
        else:
            parts.append(f"TRY_CAST({ident(col)} AS DOUBLE) {op} {v!r}")
    return " WHERE " + " AND ".join(parts) if parts else ""


def duck_answer(con, source, q):
    return con.sql(f"SELECT {', '.join(map(ident, q.select))} FROM {source}{duck_where(q.conds)}").fetchall()


def normal(value, numeric):
    """A cell as the comparison sees it: a number where DuckDB types one, else text."""
    if value is None or value == "":
        return None
    if isinstance(value, (datetime.date, datetime.datetime)):
        return value.isoformat()
    if numeric:
        return float(value)
    return str(value)


def normal_rows(rows, q, numeric):
    return [tuple(normal(v, numeric[c]) for v, c in zip(row, q.select)) for row in rows]


def sql_ref(name, names):
    """A column as a statement names it: its name when the grammar takes it, else its index."""
    return name if re.fullmatch(r"[A-Za-z_][\w.]*", name) else str(names.index(name))


def sql_statement(q, names):
    def ref(c):
        return sql_ref(c, names)

    conds = []
    for col, op, v in q.conds:
        if op == "between":
            conds.append(f"{ref(col)} BETWEEN {v[0]!r} AND {v[1]!r}")
        else:
            conds.append(f"{ref(col)} {op} {literal(v)}")
    return "SELECT " + ", ".join(map(ref, q.select)) + (" WHERE " + " AND ".join(conds) if conds else "")


def extracted(path, tmp_path):
    """The header and rows of an extract, read back as CSV text."""
    out = tmp_path / (path.name + ".csv")
    qz7.decompress(str(path), str(out))
    rows = list(csv.reader(io.StringIO(out.read_bytes().decode("utf-8"), newline="")))
    return rows[0], rows[1:]


def query_args(q):
    """qz7 query's options for a question it can state (equalities and closed ranges)."""
    args = ["--select", ",".join(q.select)]
    for col, op, v in q.conds:
        if op == "=":
            args += ["--eq", f"{col}:{v if isinstance(v, str) else repr(v)}"]
        elif op == "between":
            args += ["--where", f"{col}:{v[0]!r}:{v[1]!r}"]
        else:
            return None
    return args


def select_request(q):
    """The select's request for a question it can state (no strict bound)."""
    where = {}
    for col, op, v in q.conds:
        lo, hi = where.get(col, [None, None])
        if op == "=":
            lo = hi = v
        elif op == "between":
            lo, hi = v
        elif op == ">=":
            lo = v
        elif op == "<=":
            hi = v
        else:
            return None
        where[col] = ["=", lo] if op == "=" else [lo, hi]
    return {"where": where, "select": q.select, "limit": 100000}


def select_answer(url, key, body):
    u = urlsplit(url)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=60)
    conn.request("POST", f"/qz7/{key}?select", body=json.dumps(body).encode())
    reply = conn.getresponse()
    answer = json.loads(reply.read())
    assert reply.status == 200, answer
    return answer


@pytest.mark.parametrize("table,family,i", CASES, ids=[f"{t}-{i}" for t, _, i in CASES])
def test_every_front_end_answers_like_duckdb(world, tmp_path, table, family, i):
    run, tables, url = world
    t = tables[table]
    q = QUESTIONS[family][i]
    con = duckdb.connect()
    want = normal_rows(duck_answer(con, f"read_csv('{t['csv']}')", q), q, t["numeric"])
    assert want, "every question has an answer"
    # The header line gives the names, read as a SQL engine reads them.
    assert qz7reader.QZ7Reader(str(t["archive"])).column_names() == [n.encode().decode("latin-1")
                                                                     for n in t["names"]]

    # qz7 sql: every matching row, through its extract.
    run("sql", t["archive"], sql_statement(q, t["names"]), "--extract", tmp_path / "s.qz7")
    header, rows = extracted(tmp_path / "s.qz7", tmp_path)
    assert header == [sql_ref(c, t["names"]) for c in q.select] and normal_rows(rows, q, t["numeric"]) == want

    # qz7 query, where it can state the question.
    args = query_args(q)
    if args is not None:
        done = run("query", t["archive"], *args, "--extract", tmp_path / "q.qz7")
        assert done.stderr.startswith(f"# matched {len(want):,} rows")
        header, rows = extracted(tmp_path / "q.qz7", tmp_path)
        assert header == q.select and normal_rows(rows, q, t["numeric"]) == want

    # qz7 arrow: DuckDB over the Arrow table of the archive. A column the table holds as
    # a number is one DuckDB reads as that number (zip codes with leading zeros stay
    # text, integers stay integers).
    arrow = t["arrow"]
    con.register("archive", arrow)
    assert arrow.num_rows == con.sql(f"SELECT count(*) FROM read_csv('{t['csv']}')").fetchall()[0][0]
    for c in t["names"]:
        kind = arrow.schema.field(c).type
        assert t["types"][c] == ("BIGINT" if pa.types.is_integer(kind) else "DOUBLE" if pa.types.is_floating(kind)
                                 else t["types"][c]), (c, kind)
    assert normal_rows(duck_answer(con, "archive", q), q, t["numeric"]) == want

    # The S3 gateway's select, where it can state the question.
    body = select_request(q)
    if body is not None:
        answer = select_answer(url, table, body)
        assert answer["columns"] == q.select and answer["truncated"] is False
        assert normal_rows(answer["rows"], q, t["numeric"]) == want


@pytest.mark.parametrize("table", list(TABLES))
def test_the_duckdb_bridge_registers_every_row_and_no_header(world, table):
    import qz7_duckdb

    _, tables, _ = world
    t = tables[table]
    con = duckdb.connect()
    qz7_duckdb.attach_qz7(con, "archive", str(t["archive"]), names=t["names"])
    want = con.sql(f"SELECT * FROM read_csv('{t['csv']}')").fetchall()
    got = con.sql("SELECT * FROM archive").fetchall()
    q = Q(t["names"], [])
    assert normal_rows(got, q, t["numeric"]) == normal_rows(want, q, t["numeric"])


# Statements as people type them: the same SQL text runs in DuckDB (FROM the CSV) and in
# qz7 sql (FROM any name: the archive is the table).
SQL_TEXTS = {
    "sp500": [
        "SELECT date, close FROM sp500 WHERE close > 1500",
        "SELECT date, close FROM sp500 WHERE close > 1500 AND close BETWEEN 1505.6 AND 1520",
        "SELECT date, close FROM sp500 WHERE close BETWEEN 1400 AND 1420 AND close > 1400 AND close < 1420",
        "SELECT date FROM sp500 WHERE low >= 1400 AND low > 1400 AND high < 1450",
        "SELECT date, volume FROM sp500 WHERE volume >= 1.5e9",
        "SELECT date, volume FROM sp500 WHERE volume BETWEEN 9.3e8 AND 1e9",
        'select "date", "close" from sp500 where "open" = 1469.25',
        "SELECT close FROM sp500 WHERE date = '2000-01-03'",
        "SELECT date FROM sp500 WHERE close = 1455.219971 AND close > 1400",
        "SELECT date FROM sp500 WHERE close = 1455.219971 AND close > 1500",
        "SELECT date FROM sp500 WHERE close = 1455.219971 AND close = 1455.22",
    ],
    "birdstrikes": [
        'SELECT "Airport Name", "Speed IAS in knots" FROM birdstrikes WHERE "Origin State" = \'Texas\' '
        'AND "Speed IAS in knots" > 200',
        'SELECT "Aircraft Make Model" FROM birdstrikes WHERE "Cost Repair" BETWEEN 1e5 AND 2e5',
        'SELECT "Flight Date" FROM birdstrikes WHERE "Speed IAS in knots" > 250 '
        'AND "Speed IAS in knots" BETWEEN 250 AND 300',
        'SELECT "Wildlife Species" FROM birdstrikes WHERE "Wildlife Size" = \'Large\' AND "Wildlife Size" = \'Small\'',
    ],
    "airports": [
        "SELECT iata, name FROM airports WHERE name = 'W. H. \"Bud\" Barron'",
        "SELECT iata, city FROM airports WHERE city = 'Westport, NY'",
        "SELECT iata FROM airports WHERE latitude > 60 AND latitude BETWEEN 60 AND 61 AND longitude < -150",
        "SELECT iata, name FROM airports WHERE name = 'Chicago O''Hare International'",
        "SELECT iata, city FROM airports WHERE city = 'St. Mary''s' AND state = 'AK'",
    ],
    "zipcodes": [
        "SELECT zip_code, city FROM zipcodes WHERE zip_code = '00501'",
        "SELECT zip_code, city FROM zipcodes WHERE zip_code = '501'",
        "SELECT zip_code FROM zipcodes WHERE city = 'Holtsville' AND zip_code = '00544'",
        "SELECT city FROM zipcodes WHERE latitude = 40.922326 AND longitude = -72.637078",
    ],
}
SQL_CASES = [(table, sql) for family, texts in SQL_TEXTS.items() for table in FAMILIES[family] for sql in texts]


def duck_typed(con, csv_path, sql):
    """DuckDB's answer to a statement over the CSV: its rows and whether each of its
    columns is a number."""
    rel = con.sql(re.sub(r"(?i)\bFROM \w+", f"FROM read_csv('{csv_path}')", sql, count=1))
    numeric = [str(t) in ("BIGINT", "DOUBLE", "INTEGER") for t in rel.types]
    return rel.fetchall(), numeric


def typed_rows(rows, numeric):
    return [tuple(normal(v, n) for v, n in zip(row, numeric)) for row in rows]


@pytest.mark.parametrize("table,sql", SQL_CASES, ids=[f"{t}-{i}" for i, (t, _) in enumerate(SQL_CASES)])
def test_sql_as_people_type_it_answers_like_duckdb(world, tmp_path, table, sql):
    run, tables, _ = world
    t = tables[table]
    want, numeric = duck_typed(duckdb.connect(), t["csv"], sql)
    done = run("sql", t["archive"], sql)
    # The total of an answer longer than the rows shown comes first, off the rows.
    total = [f"... ({len(want):,} rows total; showing 50)"] if len(want) > 50 else []
    lines = done.stderr.splitlines()
    assert lines[:len(total)] == total and lines[len(total)].startswith(f"# matched {len(want):,} |")
    if want:
        run("sql", t["archive"], sql, "--extract", tmp_path / "s.qz7")
        _, rows = extracted(tmp_path / "s.qz7", tmp_path)
        assert typed_rows(rows, numeric) == typed_rows(want, numeric)
    else:
        assert done.stdout == ""


@pytest.mark.parametrize("sql,token", [
    ("SELECT * FROM sp500 WHERE close > 1500 OR close < 1300", "OR"),
    ("SELECT date FROM sp500 WHERE close > 1500 LIMIT 3", "LIMIT"),
    ("SELECT date FROM sp500 ORDER BY close", "ORDER"),
    ("SELECT date FROM sp500 WHERE close <> 1500", "<>"),
    ("SELECT date FROM sp500 WHERE close != 1500", "!="),
    ("SELECT date FROM sp500 WHERE close > 1500 please", "please"),
    ("SELECT date AS d FROM sp500", "AS"),
    ("SELECT date FROM sp500 WHERE close > high", "high"),
    ("SELECT * FROM sp500 WHERE close >", ">"),
])
def test_sql_it_cannot_answer_exactly_is_refused_naming_the_token(world, sql, token):
    run, tables, _ = world
    done = subprocess.run([sys.executable, str(run.modules / "qz7"), "sql", tables["sp500.csv"]["archive"], sql],
                          cwd=run.folder, capture_output=True, text=True)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.startswith("error: ") and done.stderr.count("\n") == 1 and repr(token) in done.stderr


@pytest.mark.parametrize("value", ["501", "00501", "544", "00544", "35004", "5.01e2"])
def test_a_quoted_literal_compares_as_text_through_every_front_end(world, tmp_path, value):
    import qz7_desktop

    run, tables, url = world
    t = tables["zipcodes.csv"]
    sql = f"SELECT zip_code, city FROM zipcodes WHERE zip_code = '{value}'"
    want, numeric = duck_typed(duckdb.connect(), t["csv"], sql)
    want = typed_rows(want, numeric)

    done = run("sql", t["archive"], sql)
    assert done.stderr.startswith(f"# matched {len(want):,} |")
    assert typed_rows(list(csv.reader(io.StringIO(done.stdout))), numeric) == want

    done = run("query", t["archive"], "--select", "zip_code,city", "--eq", f"zip_code:'{value}'")
    assert typed_rows(list(csv.reader(io.StringIO(done.stdout))), numeric) == want

    answer = select_answer(url, "zipcodes.csv", {"where": {"zip_code": ["=", value]}, "select": ["zip_code", "city"]})
    assert typed_rows(answer["rows"], numeric) == want

    status, answer = qz7_desktop.api_query(json.dumps(
        {"path": str(t["archive"]), "where": {"zip_code": ["=", value]}, "select": [0, 3]}).encode())
    assert status == 200 and typed_rows(answer["rows"], numeric) == want


def test_typed_timestamps_compare_as_timestamps_like_duckdb(tmp_path):
    import pyarrow.parquet as pq

    import parquet_bridge
    import qz7_sql

    moments = [datetime.datetime(2010, 7, 4, 12), datetime.datetime(2010, 7, 4),
               datetime.datetime(2010, 7, 5, 0, 0, 1, 500), None, datetime.datetime(2010, 7, 4, 12)]
    table = pa.table({"id": pa.array(range(len(moments)), pa.int64()),
                      **{name: pa.array(moments, pa.timestamp(unit)) for name, unit in
                         [("ts", "us"), ("ts_ms", "ms"), ("ts_ns", "ns")]}})
    parquet = tmp_path / "t.parquet"
    pq.write_table(table, parquet)
    parquet_bridge.to_qz7(str(parquet), str(tmp_path / "t.qz7"))
    for condition in ["ts = '2010-07-04T12:00:00'", "ts = '2010-07-04 12:00:00'", "ts = '2010-07-04'",
                      "ts = '2010-07-04 12:00'", "ts = '2010-07-05 00:00:01.0005'", "ts = '2010-7-4 12:0:0'",
                      "ts_ms = '2010-07-04T12:00:00.000'", "ts_ms = '2010-07-05 00:00:01.0005'",
                      "ts_ns = '2010-07-04 12:00'", "ts_ns = '2010-07-05T00:00:01.000500000'",
                      "ts = '2010-07-04T12:00:00' AND id > 0", "ts = '2010-07-04T12:00:00' AND ts = '2010-07-04'"]:
        sql = f"SELECT id FROM t WHERE {condition}"
        want = duckdb.sql(sql.replace("FROM t", f"FROM '{parquet}'")).fetchall()
        (rows, _), reader = qz7_sql.run_sql(str(tmp_path / "t.qz7"), sql)
        reader.close()
        assert [int(r[0]) for r in rows] == [w[0] for w in want], condition




# Small tables of the shapes people export, each answered like the corpus tables and
# compared with DuckDB reading the file: its header decision, names and types included.
def _rows(n, make):
    return "".join(make(i) for i in range(n))


SHAPES = {
    "headerless.csv": _rows(60, lambda i: f"{i},{1000 + i},{(i * 37) % 101}.25,w{i % 7}\n").encode(),
    "codes.csv": (b"county_id,zip_code,county,population\n"
                  + _rows(60, lambda i: f"{1001 + i:05d},{(501 + 43 * i) % 100000:05d},"
                                        f"County {i % 9},{53000 + 250 * i}\n").encode()),
    "bom.csv": b"\xef\xbb\xbfid,name,score\r\n" + _rows(40, lambda i: f"{i},n{i % 5},{i / 4}\r\n").encode(),
    "pandas_index.csv": b",name,score\n" + _rows(40, lambda i: f"{i},ann{i % 3},{i * 1.5}\n").encode(),
    "single_column.csv": b"name\n" + _rows(30, lambda i: f"city {i % 6}\n").encode(),
    "trailing_empty_name.csv": b"a,b,\n" + _rows(30, lambda i: f"{i},{i * i},{i % 4}\n").encode(),
    "nan_names.csv": b"NaN,inf,x\n" + _rows(30, lambda i: f"{i},{2 * i},{3 * i}\n").encode(),
    "ragged.csv": (b"id,name,score\n" + _rows(40, lambda i: f"{i},n{i % 4},{i}.5\n").encode()
                   + b"40,n0,40.5,extra\n41,n1\n42,\"a, b\",42.5,x,y\n43,n3,43.5\n"),
}
# DuckDB skips the ragged lines only when told to; the archive stores them verbatim.
DUCK_OPTIONS = {"ragged.csv": ", ignore_errors=true"}
SHAPE_QUESTIONS = {
    "headerless.csv": [Q(["column0", "column1"], [("column1", ">=", 1019), ("column1", "<", 1040)]),
                       Q(["column3", "column2"], [("column3", "=", "w3")]),
                       Q(["column1"], [("column1", ">", 5000)])],
    "codes.csv": [Q(["county_id", "zip_code", "population"], [("county_id", "=", "01001")]),
                  Q(["zip_code", "county"], [("population", "between", (60000, 61000))]),
                  Q(["county_id"], [("county", "=", "County 4")]),
                  Q(["county", "population"], [("county_id", "=", "99999")])],
    "bom.csv": [Q(["id", "name"], [("id", "between", (3, 9))]), Q(["id", "score"], [("name", "=", "n2")])],
    "pandas_index.csv": [Q(["column0", "name", "score"], [("score", ">", 30)]), Q(["score"], [("name", "=", "ann1")])],
    "single_column.csv": [Q(["name"], [("name", "=", "city 2")]), Q(["name"], [("name", "=", "nowhere")])],
    "trailing_empty_name.csv": [Q(["a", "column2"], [("b", "between", (100, 400))])],
    "nan_names.csv": [Q(["NaN", "x"], [("inf", "=", 20)]), Q(["inf"], [("x", ">=", 80)])],
    "ragged.csv": [Q(["id", "name"], [("score", "between", (10, 20))]), Q(["id"], [("name", "=", "n1")]),
                   Q(["name"], [("id", "=", 41)])],
}
SHAPE_CASES = [(table, i) for table in SHAPES for i in range(len(SHAPE_QUESTIONS[table]))]
ARROW_KIND = {"BIGINT": pa.types.is_integer, "DOUBLE": pa.types.is_floating}


def duck_source(path, reader="read_csv"):
    return f"{reader}('{path}'{DUCK_OPTIONS.get(path.name, '')})"


@pytest.fixture(scope="module")
def shapes(modules, tmp_path_factory):
    """The small tables, their archives (made as a user makes them) and what DuckDB reads."""
    folder = tmp_path_factory.mktemp("shapes")
    run = Run(modules, folder)
    tables = {}
    for name, data in SHAPES.items():
        csv_path = folder / name
        csv_path.write_bytes(data)
        archive = folder / f"{name}.qz7"
        run("compress", "qcolumnar", csv_path, archive, "--preset", "0", "--keep-queryable")
        described = duckdb.sql(f"DESCRIBE SELECT * FROM {duck_source(csv_path)}").fetchall()
        count = duckdb.sql(f"SELECT count(*) FROM {duck_source(csv_path)}").fetchall()[0][0]
        header = duckdb.sql(f"SELECT HasHeader FROM {duck_source(csv_path, 'sniff_csv')}").fetchall()[0][0]
        # An export gives every row or fails naming the records it cannot give.
        arrow_run = subprocess.run([sys.executable, str(modules / "qz7"), "arrow", archive, folder / f"{name}.arrow"],
                                   cwd=folder, capture_output=True, text=True)
        arrow = None
        if arrow_run.returncode == 0:
            with pa.memory_map(str(folder / f"{name}.arrow")) as source:
                arrow = pa.ipc.open_stream(source).read_all()
        tables[name] = {"csv": csv_path, "archive": archive, "names": [d[0] for d in described],
                        "types": {d[0]: d[1] for d in described},
                        "numeric": {d[0]: d[1] in ("BIGINT", "DOUBLE") for d in described},
                        "header": header, "count": count, "skipped": len(data.splitlines()) - count - header,
                        "arrow": arrow, "arrow_err": arrow_run.stderr}
    return run, tables


def shape_refs(t, header):
    """How qz7 sql and qz7 query name each column: its name, or its number where the
    table has no names (c<N> in a statement) or the name is not one a statement takes."""
    refs = {}
    for i, name in enumerate(t["names"]):
        plain = header and re.fullmatch(r"[A-Za-z_]\w*", name) and not re.fullmatch(r"column\d+", name)
        refs[name] = (name, name) if plain else (f"c{i}", str(i))
    return refs


@pytest.mark.parametrize("table,i", SHAPE_CASES, ids=[f"{t}-{i}" for t, i in SHAPE_CASES])
def test_tables_of_every_shape_answer_like_duckdb(shapes, tmp_path, table, i):
    run, tables = shapes
    t = tables[table]
    q = SHAPE_QUESTIONS[table][i]
    header = t["header"]
    want = normal_rows(duck_answer(duckdb.connect(), duck_source(t["csv"]), q), q, t["numeric"])
    # The archive made the header decision DuckDB makes, names and all (an empty name
    # is the column DuckDB calls column<N>); the header line is no row.
    reader = qz7reader.QZ7Reader(str(t["archive"]))
    names = reader.column_names()
    assert reader._meta["header"] == header and reader.schema["rows"] == t["count"] + t["skipped"]
    assert names is None if not header else [n or f"column{k}" for k, n in enumerate(names)] == t["names"]
    refs = shape_refs(t, header)

    # qz7 sql: exactly the matching rows in its extract, under a names line only where
    # the table has one.
    conds = [f"{refs[c][0]} BETWEEN {v[0]!r} AND {v[1]!r}" if op == "between" else f"{refs[c][0]} {op} {literal(v)}"
             for c, op, v in q.conds]
    statement = "SELECT " + ", ".join(refs[c][0] for c in q.select) + " WHERE " + " AND ".join(conds)
    message = f"{t['skipped']} records stored verbatim could not be read as rows of the table"
    if t["skipped"]:
        # Records no row of the table can hold (DuckDB reads them only when told to skip
        # them): every front end refuses, naming how many, and writes nothing.
        for args in (["sql", t["archive"], statement, "--extract", tmp_path / "s.qz7"], ["sql", t["archive"], statement],
                     ["arrow", t["archive"], tmp_path / "t.arrow"]):
            done = subprocess.run([sys.executable, str(run.modules / "qz7"), *map(str, args)], cwd=run.folder,
                                  capture_output=True, text=True)
            assert (done.returncode, done.stdout, done.stderr) == (2, "", f"error: {message}\n"), args
        assert t["arrow"] is None and t["arrow_err"] == f"error: {message}\n"
        assert not (tmp_path / "s.qz7").exists()
        return
    done = run("sql", t["archive"], statement, "--extract", tmp_path / "s.qz7")
    assert f"extracted {len(want):,} matching rows" in done.stdout
    qz7.decompress(str(tmp_path / "s.qz7"), str(tmp_path / "s.csv"))
    records = list(csv.reader(io.StringIO((tmp_path / "s.csv").read_bytes().decode("utf-8"), newline="")))
    if header:
        assert records[0] == [refs[c][0] for c in q.select]
        records = records[1:]
    assert normal_rows(records, q, t["numeric"]) == want
    assert qz7reader.QZ7Reader(str(tmp_path / "s.qz7")).schema["rows"] == len(want)

    # qz7 query, where it can state the question.
    args = query_args(Q([refs[c][1] for c in q.select], [(refs[c][1], op, v) for c, op, v in q.conds]))
    if args is not None:
        run("query", t["archive"], *args, "--extract", tmp_path / "q.qz7")
        qz7.decompress(str(tmp_path / "q.qz7"), str(tmp_path / "q.csv"))
        got = list(csv.reader(io.StringIO((tmp_path / "q.csv").read_bytes().decode("utf-8"), newline="")))
        assert normal_rows(got[1:] if header else got, q, t["numeric"]) == want

    # qz7 arrow: every row DuckDB reads, each column of the kind DuckDB gives it (a code
    # with leading zeros stays text, an integer an integer), and the same answer.
    arrow = t["arrow"].rename_columns(t["names"])
    assert arrow.num_rows == t["count"]
    for name in t["names"]:
        kind = ARROW_KIND.get(t["types"][name], pa.types.is_string)
        assert kind(arrow.schema.field(name).type), (name, arrow.schema.field(name).type, t["types"][name])
    con = duckdb.connect()
    con.register("archive", arrow)
    assert normal_rows(duck_answer(con, "archive", q), q, t["numeric"]) == want
    assert t["arrow_err"] == ""


@pytest.mark.parametrize("table", list(SHAPES))
def test_the_duckdb_bridge_registers_the_rows_duckdb_reads(modules, shapes, table):
    _, tables = shapes
    t = tables[table]
    con = duckdb.connect()
    message = f"{t['skipped']} records stored verbatim could not be read as rows of the table"
    if t["skipped"]:
        # Records no row of the table can hold: never fewer rows in silence.
        with pytest.raises(ValueError, match=f"^{message}$"):
            qz7_duckdb.attach_qz7(con, "archive", str(t["archive"]), names=t["names"])
        done = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_duckdb", str(t["archive"])],
                              capture_output=True, text=True)
        assert done.returncode != 0 and done.stderr == f"error: {message}\n"
        return
    qz7_duckdb.attach_qz7(con, "archive", str(t["archive"]), names=t["names"])
    assert con.sql("DESCRIBE archive").fetchall() == con.sql(f"DESCRIBE SELECT * FROM {duck_source(t['csv'])}").fetchall()
    q = Q(t["names"], [])
    assert (normal_rows(con.sql("SELECT * FROM archive").fetchall(), q, t["numeric"])
            == normal_rows(con.sql(f"SELECT * FROM {duck_source(t['csv'])}").fetchall(), q, t["numeric"]))
    # The demonstration counts every row.
    done = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_duckdb", str(t["archive"])],
                          capture_output=True, text=True)
    assert done.returncode == 0 and done.stdout.rstrip().endswith(f"[({t['count']},)]")
    assert "not searched" not in done.stderr
