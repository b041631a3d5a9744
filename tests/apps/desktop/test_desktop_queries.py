"""The schema and query endpoints on local archives (QZ7Reader) and on remote ones
(RemoteQZ7 against a local range server): where building, name resolution, limits, bad
input and text in and out."""
from __future__ import annotations

import json
import sys
from pathlib import Path

import pytest

import qz7
import qz7_desktop
from desktop_tables import make_table, table_csv
from qz7reader import QZ7Reader
from qz7remote import RemoteQZ7

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "readers"))
from damaged_blocks import XZ, ZSTD, damaged  # noqa: E402  (tests/readers)
from range_server import RangeServer  # noqa: E402  (tests/readers)


def expected(reader_scan, where, select=None, limit=1000):
    """The answer the endpoint must give: the reader's own scan, or its error."""
    try:
        rows, stats = reader_scan(where, select)
    except Exception as e:  # noqa: BLE001 (the answer carries whatever the reader raised)
        return 400, {"error": str(e)}
    text = [[c.encode("latin-1").decode("utf-8", "replace") for c in r] for r in rows[:limit]]
    return 200, {"rows": text, "row_count": min(len(rows), limit), "truncated": len(rows) > limit, "stats": stats}


WHERE = {
    "a column number": ({"0": [10, 20]}, {0: (10, 20)}),
    "a negative number": ({"-1": [None, 5]}, {-1: (None, 5)}),
    "a name": ({"price": ["=", 3]}, {2: ("=", 3)}),
    "every row by a name": ({"id": [0, None]}, {0: (0, None)}),
    "equality keeps one value": ({"1": ["=", "n3", "n4"]}, {1: ("=", "n3")}),
    "names behind a first name": ({"price": [None, 9], "0": [1, 2]}, {2: (None, 9), 0: (1, 2)}),
    "a name behind a number": ({"0": [1, 2], "price": [None, 9]}, {0: (1, 2), "price": (None, 9)}),
    "a later key replaces": ({"0": [1, 900], "00": [5, 6]}, {0: (5, 6)}),
    "a name and its number": ({"id": [1, 900], "0": [5, 6]}, {0: (5, 6)}),
    "open bounds": ({"0": [None, None]}, {0: (None, None)}),
    "fractional bounds": ({"2": [1.25, 2.75]}, {2: (1.25, 2.75)}),
    "text bounds": ({"0": ["10", "12"]}, {0: (10, 12)}),
    "a fraction as text": ({"0": ["9.5", "11.5"]}, {0: (10, 12)}),  # cast to the column's integers, as DuckDB
    "non-ASCII equality": ({"note": ["=", "caf\u00e9"]}, {3: ("=", "caf\u00c3\u00a9")}),
    "an empty where": ({}, None),
    "a null where": (None, None),
    "a false where": (False, None),
    "an out-of-range column": ({"9": [1, 2]}, {9: (1, 2)}),
}


@pytest.mark.parametrize("where,scan_where", WHERE.values(), ids=WHERE.keys())
def test_local_queries_answer_as_the_reader_scans(desktop, cfg, table, where, scan_where):
    reader = QZ7Reader(str(table))
    r = desktop.query({"path": str(table), "where": where})
    status, want = expected(reader.scan, scan_where)
    # Its figures are the scan's: naming the columns adds no pass of its own, and the
    # archive records the types its literals are cast to.
    assert (r.status, r.json) == (status, want)


def test_projection_and_answer_shape(desktop, cfg, table):
    reader = QZ7Reader(str(table))
    r = desktop.query({"path": str(table), "where": {"0": [100, 110]}, "select": [3, 0], "limit": 4})
    assert (r.status, r.json) == expected(reader.scan, {0: (100, 110)}, [3, 0], 4)
    assert list(r.json) == ["rows", "row_count", "truncated", "stats"]
    assert r.json["rows"][1] == ["caf\u00e9", "101"] and r.json["truncated"] is True
    r = desktop.query({"path": str(table), "select": ["note"]})
    assert (r.status, r.error) == (400, '"select" lists column numbers (0, 1, ...), not "note"')


LIMITS = {
    "default with more matches": ({}, 1000, True, 1000),
    "default with fewer matches": ({"where": {"0": [None, 799]}}, 800, False, 800),
    "zero": ({"limit": 0}, 0, True, 0),
    "text": ({"limit": " 7 "}, 7, True, 7),
    "underscores": ({"limit": "1_0"}, 10, True, 10),
    "fraction": ({"limit": 7.9}, 7, True, 7),
    "true": ({"limit": True}, 1, True, 1),
    "above the matches": ({"limit": 5000}, 1500, False, 1500),  # the header row is no row
    "above the cap": ({"limit": 10**30}, 1500, False, 1500),
}


@pytest.mark.parametrize("extra,rows,truncated,count", LIMITS.values(), ids=LIMITS.keys())
def test_limits(desktop, cfg, table, extra, rows, truncated, count):
    r = desktop.query({"path": str(table), **extra})
    assert r.status == 200
    assert (len(r.json["rows"]), r.json["truncated"], r.json["row_count"]) == (rows, truncated, count)


def test_the_limit_is_capped_at_100000(cfg, monkeypatch):
    class Many:
        """An answer of 100,001 rows, given as readers give one: in lists, then its stats."""
        stats = {"matched": 100_001}

        def _scan_batches(self, where=None, select=None):
            return self

        def __iter__(self):
            return iter([[("x",)] * 4096] * 24 + [[("x",)] * 1697])

    monkeypatch.setattr(qz7_desktop, "_reader", lambda path: Many())
    code, answer = qz7_desktop.api_query(json.dumps({"path": "p", "limit": 10**9}).encode())
    assert (code, answer["row_count"], len(answer["rows"]), answer["truncated"]) == (200, 100_000, 100_000, True)


T = "<the table>"
BAD = {
    "invalid JSON": (b"{", "the request body is not JSON: Expecting property name enclosed in double quotes: line 1 "
                           "column 2 (char 1)"),
    "a list": (b"[1]", "the request body must be a JSON object"),
    "a text": (b'"x"', "the request body must be a JSON object"),
    "null": (b"null", "the request body must be a JSON object"),
    "empty body": (b"", 'no "path" or "url" given'),
    "where a list": ({"path": T, "where": [[0, 1]]}, '"where" must be an object of column: [min, max]'),
    "where a text": ({"path": T, "where": "0"}, '"where" must be an object of column: [min, max]'),
    "predicate a number": ({"path": T, "where": {"0": 5}},
                           "the predicate of column '0' must be a list: [min, max] or [\"=\", value]"),
    "predicate an object": ({"path": T, "where": {"0": {"lo": 1}}}, "the predicate of column '0' must be a list: [min, max] or [\"=\", value]"),
    "predicate null": ({"path": T, "where": {"0": None}}, "the predicate of column '0' must be a list: [min, max] or [\"=\", value]"),
    "predicate true": ({"path": T, "where": {"0": True}}, "the predicate of column '0' must be a list: [min, max] or [\"=\", value]"),
    "predicate text": ({"path": T, "where": {"0": "1"}}, "the predicate of column '0' must be a list: [min, max] or [\"=\", value]"),
    "predicate empty": ({"path": T, "where": {"0": []}}, "the predicate of column '0' is an empty list"),
    "equality without value": ({"path": T, "where": {"0": ["="]}},
                               "the predicate of column '0' has \"=\" without a value"),
    "an operator and a value": ({"path": T, "where": {"price": [">", 35.6]}},
                                "column 'price': [\">\", 35.6] is not a predicate; use [low, high] with numbers (null "
                                "for an open side) or [\"=\", value]"),
    "text bounds that are no numbers": ({"path": T, "where": {"name": ["n1", "n3"]}},
                                        "column 'name': [\"n1\", \"n3\"] is not a predicate; use [low, high] with "
                                        "numbers (null for an open side) or [\"=\", value]"),
    "three values": ({"path": T, "where": {"0": [1, 2, 3]}},
                     "column '0': [1, 2, 3] is not a predicate; use [low, high] with numbers (null for an open side) "
                     "or [\"=\", value]"),
    "one value": ({"path": T, "where": {"0": [7]}},
                  "column '0': [7] is not a predicate; use [low, high] with numbers (null for an open side) or "
                  "[\"=\", value]"),
    "two minus signs": ({"path": T, "where": {"--5": [1, 2]}},
                        'the column "--5" is not a column number (0, 1, ... or -1 for the last)'),
    "superscript digit": ({"path": T, "where": {"\u00b2": [1, 2]}},
                          'the column "\u00b2" is not a column number (0, 1, ... or -1 for the last)'),
    "unknown name": ({"path": T, "where": {"nope": [1, 2]}},
                     "\"unknown column/field 'nope'; available: ['id', 'name', 'price', 'note']\""),
    "negative limit": ({"path": T, "limit": -1}, '"limit" must not be negative: -1'),
    "limit text": ({"path": T, "limit": "many"}, '"limit" must be a whole number of rows, not "many"'),
    "limit null": ({"path": T, "limit": None}, '"limit" must be a whole number of rows, not null'),
    "limit infinite": (b'{"limit": Infinity}', '"limit" must be a whole number of rows, not Infinity'),
    "path a number": ({"path": 5}, '"path" must be a text (a file path), not 5'),
    "no path": ({"where": {"0": [1, 2]}}, 'no "path" or "url" given'),
    "a false url and no path": ({"url": ""}, 'no "path" or "url" given'),
}


@pytest.mark.parametrize("body,error", BAD.values(), ids=BAD.keys())
def test_bad_requests_are_400_with_a_message(desktop, cfg, table, body, error):
    if isinstance(body, dict):
        body = json.dumps(body).replace(json.dumps(T), json.dumps(str(table))).encode()
    r = desktop.post("/api/query", body)
    assert (r.status, r.error) == (400, error)


@pytest.mark.parametrize("kind", ["missing", "a folder", "not a container", "another codec"])
def test_files_that_cannot_be_queried_are_404(desktop, cfg, tmp_path, kind):
    path = tmp_path / "x.qz7"
    if kind == "a folder":
        path.mkdir()
    elif kind == "not a container":
        path.write_bytes(b"id,name\n1,a\n")
    elif kind == "another codec":
        import qz7

        (tmp_path / "log.txt").write_bytes(b"a line\n" * 50)
        qz7.compress("log", str(tmp_path / "log.txt"), str(path), 0, quiet=True)
    for r in (desktop.query({"path": str(path)}), desktop.get(f"/api/schema?path={path}")):
        assert r.status == 404
        if kind in ("missing", "a folder"):
            assert r.error == str(path)
        else:
            assert r.error.startswith(f"'{path}' is not a queryable QZ-7 file; re-compress with")


def test_text_in_and_out_is_utf8(desktop, cfg, tmp_path):
    data = ("id,pr\u00eax \u20ac,note\n1,5,\u2713 ok\n2,6,bad \xff byte\n").encode("utf-8").replace(b"\xc3\xbf", b"\xff")
    container = make_table(tmp_path, "u.qz7", data=data, row_group=10)
    r = desktop.get(f"/api/schema?path={container}")
    assert r.json["columns"] == ["id", "pr\u00eax \u20ac", "note"]
    r = desktop.query({"path": str(container), "where": {"pr\u00eax \u20ac": ["=", 6]}})
    assert r.json["rows"] == [["2", "6", "bad \ufffd byte"]]
    r = desktop.query({"path": str(container), "where": {"note": ["=", "\u2713 ok"]}})
    assert r.json["rows"] == [["1", "5", "\u2713 ok"]]


# A header row whose middle column's name takes two lines, over bodies that do too.
SPANNING_HEADER = b'id,"full\r\nname",note\r\n' + b"".join(b'%d,"n%d\nx",t%d\r\n' % (i, i, i % 3) for i in range(30))


@pytest.mark.parametrize("pane", ["local", "remote"])
def test_a_header_row_spanning_lines_names_the_columns_and_is_no_row(desktop, cfg, remote, tmp_path, pane):
    container = make_table(tmp_path, "h.qz7", data=SPANNING_HEADER, row_group=10)
    remote.objects["/h.qz7"] = container.read_bytes()
    source = {"path": str(container)} if pane == "local" else {"url": remote.url("/h.qz7")}
    if pane == "local":
        r = desktop.get(f"/api/schema?path={container}")
        assert r.json["columns"] == ["id", "full\r\nname", "note"] and r.json["schema"]["rows"] == 30
    r = desktop.query({**source, "where": {"full\r\nname": ["=", "n7\nx"]}})
    assert r.json["rows"] == [["7", "n7\nx", "t1"]]
    r = desktop.query({**source, "where": {"note": ["=", "note"]}})
    assert r.json["rows"] == []
    r = desktop.query({**source, "where": {"id": [None, None]}})
    assert r.json["row_count"] == 30


def test_local_schema(desktop, cfg, table, events):
    reader = QZ7Reader(str(table))
    r = desktop.get(f"/api/schema?path={table}&url=")
    assert r.json == {"schema": reader.schema, "columns": ["id", "name", "price", "note"], "remote": False}
    assert list(r.json["schema"]) == list(reader.schema)
    r = desktop.get(f"/api/schema?path={events}")
    assert r.json["schema"]["kind"] == "qjson" and r.json["columns"] == ["t", "kind", "v"]
    assert r.json["schema"]["fields"] == ["t", "kind", "v"]
    r = desktop.get("/api/schema")
    assert (r.status, r.error) == (400, 'no "path" or "url" given')
    assert qz7_desktop.api_schema({"path": str(table)}) == (200, r_json(desktop, table))


def r_json(desktop, table):
    return desktop.get(f"/api/schema?path={table}").json


def test_the_reader_is_looked_up_per_request_and_names_its_path(cfg, table, monkeypatch):
    with pytest.raises(FileNotFoundError) as e:
        qz7_desktop._reader(str(table) + ".missing")
    assert str(e.value) == str(table) + ".missing"
    assert qz7_desktop._reader(table).schema == QZ7Reader(str(table)).schema
    opened = []
    monkeypatch.setattr(qz7_desktop, "_reader", lambda p: opened.append(p) or QZ7Reader(p))
    qz7_desktop.api_query(json.dumps({"path": str(table), "url": None}).encode())
    assert opened == [str(table)]


# Remote archives, served by a local range server.

@pytest.fixture(scope="module")
def remote(tmp_path_factory):
    folder = tmp_path_factory.mktemp("remote")
    server = RangeServer()
    server.objects["/t.qz7"] = make_table(folder, rows=1500, row_group=200).read_bytes()
    server.objects["/notes.txt"] = b"not a container\n" * 10
    yield server
    server.close()


def test_remote_schema_counts_the_header_bytes(desktop, cfg, remote):
    url = remote.url("/t.qz7")
    del remote.requests[:]
    r = desktop.get(f"/api/schema?url={url}&path=/ignored")
    fetched = sum(min(last, len(remote.objects["/t.qz7"]) - 1) - first + 1 for first, last in remote.ranges())
    reader = RemoteQZ7(url)
    assert r.json == {"schema": reader.schema, "remote": True, "header_bytes_fetched": reader.http_bytes}
    assert r.json["header_bytes_fetched"] == fetched


REMOTE = {
    "a range": ({"0": [100, 420]}, {0: (100, 420)}),
    "equality": ({"1": ["=", "n3"]}, {1: ("=", "n3")}),
    "no where": ({}, None),
    "a negative number": ({"-1": [None, 5]}, {-1: (None, 5)}),
}


@pytest.mark.parametrize("where,query_where", REMOTE.values(), ids=REMOTE.keys())
def test_remote_queries_answer_as_the_remote_reader_queries(desktop, cfg, remote, where, query_where):
    url = remote.url("/t.qz7")
    r = desktop.query({"url": url, "path": "/ignored", "where": where, "limit": 50})
    assert (r.status, r.json) == expected(RemoteQZ7(url).query, query_where, limit=50)
    if r.status == 200:
        assert {"http_bytes_fetched", "http_requests", "file_bytes"} <= set(r.json["stats"])


@pytest.mark.parametrize("where", [
    {"price": [None, 3]},
    {"name": ["=", "n3"]},
    {"price": [None, 9], "0": [1, 2]},
    {"0": [1, 2], "price": [None, 9]},
    {"nope": [1, 2]},
], ids=["a name", "an equality by name", "a name then a number", "a number then a name", "an unknown name"])
def test_the_remote_pane_takes_names_as_the_local_pane_does(desktop, cfg, remote, tmp_path, where):
    local = tmp_path / "t.qz7"
    local.write_bytes(remote.objects["/t.qz7"])
    answers = [desktop.query({**source, "where": where}) for source in ({"path": str(local)},
                                                                       {"url": remote.url("/t.qz7")})]
    (local_status, local_json), (remote_status, remote_json) = [(a.status, a.json) for a in answers]
    assert remote_status == local_status
    if local_status == 200:
        assert local_json["rows"] and {**remote_json, "stats": None} == {**local_json, "stats": None}
    else:
        assert remote_json == local_json


@pytest.mark.parametrize("value", [3, 3.0, "3.0", "3", "03.0", " 3.0"])
@pytest.mark.parametrize("pane", ["local", "remote"])
def test_a_value_sent_as_text_compares_as_a_value_of_a_number_column(desktop, cfg, table, remote, pane, value):
    source = {"path": str(table)} if pane == "local" else {"url": remote.url("/t.qz7")}
    r = desktop.query({**source, "where": {"price": ["=", value]}, "select": [0]})
    # The prices are i * 0.5 (DOUBLE, as DuckDB reads them): a text is the number it spells.
    assert r.status == 200 and [row[0] for row in r.json["rows"]] == ["6"]


@pytest.mark.parametrize("url,error", [
    ("{base}/t.qz7", None),
    ("{base}/notes.txt", "{base}/notes.txt: not a"),
    ("{base}/missing.qz7", "HTTP Error 404: Not Found"),
    ("file:///etc/passwd", "file:///etc/passwd: only http and https URLs can be read"),
    ("data:text/plain,QZ7", "data:text/plain,QZ7: only http and https URLs can be read"),
    ("ftp://127.0.0.1/t.qz7", "ftp://127.0.0.1/t.qz7: only http and https URLs can be read"),
    ("http://user:pw@{host}/t.qz7?sig=s3", "HTTP Error 404: Not Found"),
    ("http://user:pw@127.0.0.1:1/t.qz7?sig=s3", "the server could not be reached: Connection refused"),
])
def test_remote_refusals(desktop, cfg, remote, url, error):
    base = remote.url("").rstrip("/")
    url = url.format(base=base, host=base.removeprefix("http://"))
    error = error and error.format(base=base)
    del remote.requests[:]
    r = desktop.query({"url": url, "where": {"price": [None, 3]}})
    if error is None:
        assert r.status == 200 and r.json["rows"]
    else:
        assert r.status == 400 and r.error.startswith(error), r.error
        s = desktop.get(f"/api/schema?url={url}")
        assert s.status == 400 and s.error.startswith(error)
        if not url.startswith("http"):
            assert remote.requests == [] and "root:" not in r.error + s.error
        # Credentials and query strings of a URL never appear in an answer.
        assert "pw" not in r.error + s.error and "s3" not in r.error + s.error


@pytest.mark.parametrize("select,error", [
    ([0] * 30000, "the projection lists 30000 columns; at most 4096 are allowed"),
    ([1] * 1000, "the answer would hold up to 1500 rows of 1000 cells; at most 1048576 cells are "
                 "allowed when columns repeat"),
    ([0, 1, 0] * 200, None),
])
@pytest.mark.parametrize("where", ["local", "remote"])
def test_answers_are_bounded_before_the_scan(desktop, cfg, table, remote, where, select, error):
    source = {"path": str(table)} if where == "local" else {"url": remote.url("/t.qz7")}
    r = desktop.query({**source, "where": {"0": [5, 6]}, "select": select})
    if error:
        assert (r.status, r.error) == (400, error)
    else:
        assert r.status == 200 and r.json["rows"] == [["5", "n5", "5"] * 200, ["6", "n6", "6"] * 200]


@pytest.mark.parametrize("remote_archive", [False, True], ids=["local", "remote"])
@pytest.mark.parametrize("block_backend,tag,error", [("auto", XZ, "corrupt qcolumnar block (LZMAError)"),
                                                     ("zstd", ZSTD, "corrupt zstd block")])
def test_a_damaged_block_is_an_error_answer(desktop, cfg, tmp_path, remote_archive, block_backend, tag, error):
    src = tmp_path / "t.csv"
    src.write_bytes(table_csv(600))
    path = tmp_path / "t.qz7"
    qz7.compress("qcolumnar", str(src), str(path), 0, quiet=True, keep_queryable=True, row_group=200,
                 block_backend=block_backend)
    path.write_bytes(damaged(path.read_bytes(), tag))
    server = RangeServer()
    try:
        server.objects["/t.qz7"] = path.read_bytes()
        r = desktop.query({"url": server.url("/t.qz7")} if remote_archive else {"path": str(path)})
    finally:
        server.close()
    assert (r.status, r.json) == (400, {"error": error})


@pytest.mark.parametrize("remote_archive", [False, True], ids=["local", "remote"])
@pytest.mark.parametrize("where", [None, {"0": [0, 5]}, {"1": ["=", "n3"]}], ids=["all", "range", "equality"])
def test_an_answer_without_some_records_is_refused_naming_how_many(desktop, cfg, tmp_path, remote_archive, where):
    # Records of another number of fields: no row of the table holds them.
    path = make_table(tmp_path, "ragged.qz7", data=table_csv(40) + b"a ragged, line\n# a note\n", row_group=10)
    server = RangeServer()
    try:
        server.objects["/t.qz7"] = path.read_bytes()
        source = {"url": server.url("/t.qz7")} if remote_archive else {"path": str(path)}
        r = desktop.query({**source, "where": where} if where else source)
    finally:
        server.close()
    assert (r.status, r.json) == (400, {"error": "2 records stored verbatim could not be read as rows of the table"})
