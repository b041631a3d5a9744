"""CloudService.run_sql: statements over stored objects."""
import contextlib
import glob
import io
import os
import threading

import pytest

import codec_qcolumnar
import qz7_cloud
import qz7reader
from cloud_tables import headerless_table
from qz7_cloud import SqlError

TABLE = (
    b"a,b,c,code,name\n"
    b"1,5,x,007,mango\n"
    b"2,6,y,7.0,apple\n"
    b"3,7,z,7,zebra\n"
    b"4,n/a,w,8,\xc3\xa9clair\n"
    b'5,4.75,"q ""uoted""",9,\xff\n'
)


@pytest.fixture
def service(tmp_path, capsys):
    svc = qz7_cloud.CloudService(str(tmp_path / "root"))
    svc.store.put("t", TABLE)
    svc.store.put("plain", b"12:00:01 no table here\n" * 20)  # lines of a log
    capsys.readouterr()
    return svc


def rows(svc, sql):
    return svc.run_sql(sql)["rows"]


def test_select_star_returns_every_row_with_names(service):
    r = service.run_sql("SELECT * FROM t")
    assert list(r) == ["columns", "rows", "row_count", "truncated", "object", "stats"]
    assert r["columns"] == ["a", "b", "c", "code", "name"] and r["object"] == "t" and r["row_count"] == 5
    # the header line gives the names and is no row
    assert r["rows"][0] == ["1", "5", "x", "007", "mango"]
    assert r["rows"][3] == ["4", "n/a", "w", "8", "éclair"]
    assert r["rows"][4] == ["5", "4.75", 'q "uoted"', "9", "\ufffd"]
    assert list(r["stats"]) == [
        "groups_scanned", "total_groups", "groups_skipped", "blocks_read", "bytes_read", "total_block_bytes", "matched",
    ]


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("SELECT b, b, a FROM t WHERE a >= 2 AND a <= 3", [["6", "6", "2"], ["7", "7", "3"]]),
        ("SELECT a FROM t WHERE b > 5", [["2"], ["3"]]),
        ("SELECT a FROM t WHERE b >= 5 AND b < 7", [["1"], ["2"]]),
        ("SELECT a FROM t WHERE b BETWEEN 4.75 AND 5", [["1"], ["5"]]),
        ("SELECT a FROM t WHERE b < 5", [["5"]]),
        ("SELECT a FROM t WHERE code = '007'", [["1"]]),
        ("SELECT a FROM t WHERE code = 7", [["1"], ["2"], ["3"]]),
        ("SELECT a FROM t WHERE name >= 'm'", [["1"], ["3"], ["4"], ["5"]]),
        ("SELECT a FROM t WHERE name = 'éclair'", [["4"]]),
        ("SELECT a FROM t WHERE c = 'q \"uoted\"'", [["5"]]),
        ("SELECT a FROM t WHERE a > 3 AND a < 3", []),
        ("SELECT a FROM t WHERE a = 2 AND a = 3", []),
        ('SELECT "2" FROM t WHERE a = 1', [["x"]]),
        ("SELECT name FROM t WHERE a = 1 LIMIT 5", [["mango"]]),
    ],
)
def test_statements(service, sql, expected):
    assert rows(service, sql) == expected


@pytest.mark.parametrize("sql", [
    "SELECT a FROM t WHERE b > 5",
    "SELECT a FROM t WHERE b >= 5 AND b < 7",
    "SELECT a FROM t WHERE code = '007'",
    "SELECT a FROM t WHERE name >= 'm'",
    "SELECT a FROM t WHERE a > 3 AND a < 3",
    "SELECT * FROM t",
])
def test_matched_counts_the_rows_the_statement_answers(service, sql):
    r = service.run_sql(sql)
    assert r["stats"]["matched"] == r["row_count"] == len(r["rows"])
    # A limit cuts the rows, not the count.
    cut = service.run_sql(sql + " LIMIT 1")
    assert cut["stats"]["matched"] == r["row_count"] and cut["row_count"] == min(1, r["row_count"])


def test_limits_and_the_row_cap(service, monkeypatch):
    assert rows(service, "SELECT a FROM t WHERE a > 1 LIMIT 2") == [["2"], ["3"]]
    for limit in ["0", "-1"]:
        r = service.run_sql(f"SELECT a FROM t LIMIT {limit}")
        assert r["rows"] == [] and r["row_count"] == 0 and r["stats"]["matched"] == 5
    monkeypatch.setattr(qz7_cloud, "_MAX_SQL_ROWS", 3)
    r = service.run_sql("SELECT a FROM t LIMIT 100")
    assert r["rows"] == [["1"], ["2"], ["3"]] and r["stats"]["matched"] == 5
    assert len(rows(service, "SELECT a FROM t")) == 3
    monkeypatch.setattr(qz7_cloud, "_MAX_SQL_ROWS", -5)
    assert rows(service, "SELECT a FROM t") == []


@pytest.mark.parametrize(
    "sql, error, message",
    [
        ("SELECT nope FROM t WHERE bad > 1", SqlError, "unknown column 'bad'"),
        ("SELECT nope FROM t", SqlError, "unknown column 'nope'"),
        ('SELECT "7" FROM t', SqlError, "unknown column '7'"),
        ('SELECT "-1" FROM t', SqlError, "unknown column '-1'"),
        ("SELECT * FROM missing", SqlError, "object 'missing' not found or not queryable"),
        ("SELECT * FROM plain WHERE nope = 1", SqlError, "object 'plain' not found or not queryable"),
        ('SELECT * FROM "a/../b"', ValueError, "invalid key"),
        ("SELECT * FROM t WHERE a != 1", SqlError, "the <> / != operator is not supported in v1"),
    ],
)
def test_failures_change_no_counter(service, sql, error, message):
    before = service.store.stats
    with pytest.raises(error) as info:
        service.run_sql(sql)
    assert str(info.value) == message and type(info.value) is error
    assert service.store.stats == before


def test_counters_add_for_each_successful_statement(service):
    one = service.run_sql("SELECT a FROM t WHERE a <= 2")
    two = service.run_sql("SELECT * FROM t")
    s = service.store.stats
    assert s["sql"] == 2 and s["sql_rows"] == len(one["rows"]) + len(two["rows"]) == 7
    assert s["sql_bytes_read"] == one["stats"]["bytes_read"] + two["stats"]["bytes_read"]
    assert s["sql_block_bytes"] == 2 * two["stats"]["total_block_bytes"] > 0


def test_scan_failures_are_query_errors(service, monkeypatch):
    # opening the reader reads the names: a failure there passes unchanged
    monkeypatch.setattr(codec_qcolumnar, "_MAX_BLOCK_OUT", 1)
    with pytest.raises(ValueError, match="exceeds decode ceiling"):
        service.run_sql("SELECT * FROM t")
    monkeypatch.undo()
    service.store.reader_for("t")
    monkeypatch.setattr(codec_qcolumnar, "_MAX_BLOCK_OUT", 1)
    with pytest.raises(SqlError) as e:
        service.run_sql("SELECT * FROM t")
    assert str(e.value) in ("query error: zstd block exceeds decode ceiling",
                            "query error: qcolumnar block exceeds decode ceiling")
    assert service.store.stats["sql"] == 0


def test_names_listed_twice_and_missing_names(tmp_path, capsys, monkeypatch):
    svc = qz7_cloud.CloudService(str(tmp_path / "r"))
    svc.store.put("dup", b"k,v,k,2\n1,2,3,4\n5,6,7,8\n")
    # the first line names the columns (k is no number): it is no row; k names two of them
    assert rows(svc, "SELECT v FROM dup") == [["2"], ["6"]]
    with pytest.raises(SqlError, match="^column name 'k' is ambiguous: it names columns 0 and 2"):
        svc.run_sql("SELECT k FROM dup")
    # a column named "2" is found by name, before the index rule
    assert rows(svc, 'SELECT "2" FROM dup') == [["4"], ["8"]]
    monkeypatch.setattr(qz7reader.QZ7Reader, "column_names", lambda self: None)
    svc.store.put("nameless", b"".join(b"%d,%d\n" % (i, 2 * i) for i in range(30)))
    r = svc.run_sql('SELECT * FROM nameless WHERE "0" < 2')
    assert r["columns"] == ["c0", "c1"] and r["rows"] == [["0", "0"], ["1", "2"]]
    assert svc.run_sql('SELECT "1" FROM nameless')["columns"] == ["c1"]


def test_pushdown_prunes_row_groups_of_a_numeric_table(tmp_path, capsys):
    svc = qz7_cloud.CloudService(str(tmp_path / "r"))
    svc.store.put("big", headerless_table(50000))
    r = svc.run_sql('SELECT "0", "2" FROM big WHERE "0" BETWEEN 20000 AND 20009 AND "3" > 2')
    assert r["stats"]["total_groups"] == 4 and r["stats"]["groups_scanned"] == 1
    want = [[str(i), f"name{i % 50}"] for i in range(20000, 20010) if i % 7 > 2]
    # the first line is data: no names, the columns are numbered
    assert r["rows"] == want and r["columns"] == ["c0", "c2"]
    # the same statement on the headered table: its header row takes no part in the
    # column types, so the zone maps prune alike
    svc.store.put("headed", b"id,amount,name,code,flag\n" + headerless_table(50000))
    h = svc.run_sql("SELECT id, name FROM headed WHERE id BETWEEN 20000 AND 20009 AND code > 2")
    assert h["rows"] == want and h["stats"]["groups_scanned"] == 1


def test_statements_scan_one_reader_at_once(service):
    expected = service.run_sql("SELECT a, name FROM t WHERE b > 4")
    reader = service.store.reader_for("t")[0]
    results, errors = [], []

    def run():
        try:
            for _ in range(20):
                results.append(service.run_sql("SELECT a, name FROM t WHERE b > 4"))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=run) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and all(r == expected for r in results) and len(results) == 120
    assert service.store.reader_for("t")[0] is reader
    assert service.store.stats["sql"] == 121


def decode(cell):
    """A reader's value (Latin-1 text of its bytes) as the text the service answers."""
    return cell.encode("latin-1").decode("utf-8", "replace")


def as_number(text):
    try:
        return int(text)
    except ValueError:
        try:
            return float(text)
        except ValueError:
            return None


@pytest.fixture(scope="module")
def corpus_service(tmp_path_factory, corpus):
    """Every corpus table and its copy without the header line, stored by concurrent puts."""
    from concurrent.futures import ThreadPoolExecutor

    svc = qz7_cloud.CloudService(str(tmp_path_factory.mktemp("corpus")))
    jobs = []
    for path in sorted(glob.glob(str(corpus / "csv" / "*.csv"))):
        data = open(path, "rb").read()
        name = os.path.basename(path)
        jobs += [(name, data), ("headerless/" + name, data.split(b"\n", 1)[1])]
    with contextlib.redirect_stdout(io.StringIO()), ThreadPoolExecutor(4) as pool:
        list(pool.map(lambda job: svc.store.put(*job), jobs))
    return svc, [key for key, _ in jobs]


def test_corpus_tables_answer_like_a_plain_filter(corpus_service):
    svc, keys = corpus_service
    for key in keys:
        reader, _ = svc.store.reader_for(key)
        table = [[decode(c) for c in row] for row in reader.scan(None, None)[0]]
        assert svc.run_sql(f'SELECT * FROM "{key}"')["rows"] == table
        # columns named once, without a double quote: each is named by its name
        # a table without names: its columns by number
        names = [decode(n) for n in reader.column_names() or [str(i) for i in range(len(table[0]))]]
        usable = [c for c in range(len(names)) if names.count(names[c]) == 1 and '"' not in names[c] and names[c]]
        # a numeric range on the first column that holds numbers, and a text equality
        num_col = next(c for c in usable if as_number(table[1][c]) is not None)
        values = sorted(v for v in (as_number(r[num_col]) for r in table) if v is not None)
        lo_t, hi_t = (f"{v:.3f}" if isinstance(v, float) else str(v) for v in (values[len(values) // 4], values[-1]))
        lo, hi = as_number(lo_t), as_number(hi_t)
        sql = f'SELECT * FROM "{key}" WHERE "{names[num_col]}" >= {lo_t} AND "{names[num_col]}" < {hi_t}'
        want = [r for r in table if (v := as_number(r[num_col])) is not None and lo <= v < hi]
        assert svc.run_sql(sql)["rows"] == want and want
        text_col = next(c for c in usable if as_number(table[1][c]) is None)
        value = table[len(table) // 2][text_col]
        sql = f"""SELECT * FROM "{key}" WHERE "{names[text_col]}" = '{value.replace("'", "''")}'"""
        got = svc.run_sql(sql)["rows"]
        assert got == [r for r in table if r[text_col] == value] and got
