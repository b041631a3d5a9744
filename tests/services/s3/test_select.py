"""Select pushdown: the reader memo, request semantics, answers (written as json.dumps
writes them) and the select counters."""
import csv
import http.client
import io
import json
import os
import random
import sys
from pathlib import Path

import pyarrow as pa
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import s3_front

from s3_helpers import host_port

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "readers"))
from damaged_blocks import XZ, ZSTD, damaged  # noqa: E402  (tests/readers)

N = 1500
TABLE = "id,name,price,qty\n" + "".join(f"{i},n{i},{i % 50},{i % 7}\n" for i in range(N))


@pytest.fixture
def served(gateway, root, container):
    container(TABLE.encode(), "t.csv.qz7", row_group=256)
    g = gateway()
    return g, g.start()


def post(url, key, body):
    """(status, parsed answer) of a select; the answer's bytes must be what json.dumps
    writes for it."""
    conn = http.client.HTTPConnection(*host_port(url), timeout=60)
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    conn.request("POST", f"/qz7/{key}?select", body=data)
    r = conn.getresponse()
    raw = r.read()
    assert r.getheader("Content-Type") == "application/json"
    parsed = json.loads(raw)
    assert raw == json.dumps(parsed).encode()
    return r.status, parsed


def ids(answer):
    return [int(r[0]) for r in answer["rows"]]


@pytest.mark.parametrize("req,row_count,truncated,first", [
    ({"where": {"id": [0, N - 1]}, "select": ["id"]}, 1000, True, 0),
    ({"where": {"id": [0, 999]}, "select": ["id"]}, 1000, False, 0),
    ({"where": {"id": [0, 9]}, "limit": 0}, 0, True, None),
    ({"where": {"id": [N, None]}, "limit": 0}, 0, False, None),
    ({"where": {"id": [0, N]}, "select": ["id"], "limit": 200000}, N, False, 0),
    ({"where": {"id": [0, 9]}, "limit": -5}, 0, True, None),
    ({"where": {"id": [0, 99]}, "select": ["id"], "limit": "25"}, 25, True, 0),
    ({"where": {"id": [0, 99]}, "select": ["id"], "limit": " -3 "}, 0, True, None),
    ({"where": {"id": [0, 99]}, "select": ["id"], "limit": 7.9}, 7, True, 0),
    ({"where": {"id": [0, 99]}, "select": ["id"], "limit": True}, 1, True, 0),
    ({"where": {"id": ["=", 7]}, "select": ["id"]}, 1, False, 7),
    ({"where": {"id": [None, 3]}, "select": ["id"]}, 4, False, 0),
    ({"where": {"id": [5, 10], "0": [20, 21]}, "select": ["id"]}, 2, False, 20),
    ({"where": {"price": [49, 49], "qty": ["=", "0"]}, "select": ["id"]}, N // 350 + 1, False, 49),
])
def test_limits_and_predicates(served, req, row_count, truncated, first):
    g, url = served
    status, a = post(url, "t.csv", req)
    assert status == 200
    assert list(a) == ["columns", "rows", "row_count", "truncated", "stats"]
    assert (a["row_count"], a["truncated"], len(a["rows"])) == (row_count, truncated, row_count)
    if first is not None:
        assert ids(a)[0] == first
    assert list(a["stats"]) == ["groups_scanned", "total_groups", "groups_skipped", "blocks_read", "bytes_read",
                                "total_block_bytes", "matched"]


CODES = ["00501", "501", "501.0", "5.01e2", "0501", "502"]


@pytest.mark.parametrize("value", ["501", "00501", "501.0", 501, 501.0, "x"])
def test_a_value_sent_as_text_compares_as_text_on_a_number_column(gateway, container, value):
    container(("id,zip\n" + "".join(f"{i},{c}\n" for i, c in enumerate(CODES))).encode(), "z.csv.qz7")
    # The zip column reads as decimals: a number compares by value, a text as text.
    status, a = post(gateway().start(), "z.csv", {"where": {"zip": ["=", value]}, "select": ["id"]})
    want = [i for i, c in enumerate(CODES) if (c == value if isinstance(value, str) else float(c) == value)]
    assert status == 200 and ids(a) == want


@pytest.mark.parametrize("req,error", [
    ({"where": {"price": [5]}}, "bad predicate for 'price': [lo,hi] or ['=',v]"),
    ({"where": {"id": [1, 2], "price": [1, 2, 3], "qty": "x"}}, "bad predicate for 'price': [lo,hi] or ['=',v]"),
    ({"where": {"it's": "x"}}, "bad predicate for \"it's\": [lo,hi] or ['=',v]"),
    ({"where": {"nope": [1, 2]}},
     "\"unknown column/field 'nope'; available: ['id', 'name', 'price', 'qty']\""),
    ({"select": ["id", "nope"]}, "\"unknown column/field 'nope'; available: ['id', 'name', 'price', 'qty']\""),
    ({"limit": None}, "limit must be an integer"),
    ({"limit": "ten"}, "limit must be an integer"),
    ({"limit": [1]}, "limit must be an integer"),
    ({"limit": 1e400}, "limit must be an integer"),
    ({"where": [1, 2]}, "bad request"),
    ({"select": "id"}, "bad request"),
    ({"select": [True]}, "bad request"),
    ({"select": [None]}, "bad request"),
    ({"where": {"id": [3, "="]}}, "bad predicate for 'id': [lo,hi] or ['=',v]"),
    ({"where": {"id": [">", 3]}}, "bad predicate for 'id': [lo,hi] or ['=',v]"),
    ({"where": {"name": ["n1", "n3"]}}, "bad predicate for 'name': [lo,hi] or ['=',v]"),
    ({"select": [9]}, "query error: qcolumnar: projection column 9 is outside 0..3 (the table has 4 columns)"),
    ({"where": {"-1": [1, 2]}}, "query error: qcolumnar: predicate column -1 is outside 0..3 (the table has 4 "
                                "columns)"),
])
def test_refused_requests(served, req, error):
    g, url = served
    status, a = post(url, "t.csv", req)
    assert (status, a) == (400, {"error": error})
    assert g.stats["selects"] == 0


def test_projections_and_names(served, root, container):
    g, url = served
    status, a = post(url, "t.csv", {"where": {"id": ["=", 3]}, "select": ["name", 0, "name"]})
    assert (a["columns"], a["rows"]) == (["name", "id", "name"], [["n3", "3", "n3"]])
    assert post(url, "t.csv", {"where": {"id": ["=", 3]}, "select": []})[1]["rows"] == [[]]
    # The header row gives the names and is no row; every column is listed.
    a = post(url, "t.csv", {"limit": 2})[1]
    assert (a["columns"], a["rows"]) == (["id", "name", "price", "qty"], [["0", "n0", "0", "0"],
                                                                         ["1", "n1", "1", "1"]])
    # A name wins over the index its text spells; a sidecar names columns of a table
    # without a header row only; columns beyond the names are c<i>, which names them.
    container(b"5,6,7,8\n1,2,3,4\n", "h.csv.qz7")
    (root / "h.csv.qz7.schema.json").write_text(json.dumps({"header": False, "columns": [{"name": "3"}]}))
    a = post(url, "h.csv", {"where": {"3": ["=", 5]}})[1]
    assert (a["columns"], a["rows"]) == (["3", "c1", "c2", "c3"], [["5", "6", "7", "8"]])
    assert post(url, "h.csv", {"where": {"3": [8, 8]}, "select": ["3"]})[1]["row_count"] == 0
    assert post(url, "h.csv", {"where": {"c3": [8, 8]}})[1]["rows"] == [["5", "6", "7", "8"]]
    container(b"5,6,7,8\n1,2,3,4\n", "k.csv.qz7")
    for sidecar in [{"header": True, "columns": [{"name": "x"}]}, {"columns": [{"name": "x"}]}, {"header": 0}]:
        (root / "k.csv.qz7.schema.json").write_text(json.dumps(sidecar))
        os.utime(root / "k.csv.qz7", ns=(1, os.stat(root / "k.csv.qz7").st_mtime_ns + 10**9))
        a = post(url, "k.csv", {"where": {"3": [4, 4]}})[1]
        # Such a sidecar names nothing, and the table's first line is data: no names.
        assert (a["columns"], a["rows"]) == (["c0", "c1", "c2", "c3"], [["1", "2", "3", "4"]])


def test_tiered_parquet_names_from_the_sidecar(served, tiered):
    g, url = served
    tiered(pa.table({"zip": [501, 600, 10001, 10002], "city": ["Holtsville", None, "New York", 'a "q", b']}),
           "z", row_group=2)
    a = post(url, "z.parquet", {"where": {"zip": [10000, 10999]}, "select": ["city", "zip"]})[1]
    assert a["columns"] == ["city", "zip"]
    assert a["rows"] == [["New York", "10001"], ['a "q", b', "10002"]]
    assert a["stats"]["groups_skipped"] == 1


def test_text_leaves_as_utf8_and_predicates_meet_it(served, container):
    g, url = served
    container("nom,prix\u20ac\n\u00e9t\u00e9,1\nhiver,2\n\"a \"\"\u00e9\"\"\",3\nbad\xff,4\n".encode("utf-8")
              .replace(b"bad\xc3\xbf", b"bad\xff"), "u.csv.qz7")
    a = post(url, "u.csv", {"where": {"nom": ["=", "\u00e9t\u00e9"]}, "select": ["prix\u20ac", "nom"]})[1]
    assert (a["columns"], a["rows"]) == (["prix\u20ac", "nom"], [["1", "\u00e9t\u00e9"]])
    a = post(url, "u.csv", {"where": {"prix\u20ac": [3, 4]}})[1]
    assert a["rows"] == [['a "\u00e9"', "3"], ["bad\ufffd", "4"]]
    status, a = post(url, "u.csv", {"where": {"caf\u00e9": [1, 1]}})
    assert status == 400 and a["error"].startswith("\"unknown column/field 'caf\u00e9'; available: ['nom', 'prix\u20ac']")


def test_ndjson_cells_keep_their_escapes(served, container):
    g, url = served
    container(b'{"s": "a\\"b\\u00e9", "n": 1.5, "t": true, "z": null}\n{"s": "x", "n": 2, "t": false, "z": null}\n',
              "j.ndjson.qz7", domain="qjson")
    a = post(url, "j.ndjson", {"where": {"n": [1, 1.9]}})[1]
    assert (a["columns"], a["rows"]) == (["s", "n", "t", "z"], [['a\\"b\\u00e9', "1.5", "true", "null"]])


def test_nested_fields_by_path_and_a_name_two_columns_bear(served, container):
    g, url = served
    container(b'{"id":1,"o":{"code":"SEA"},"d":{"code":"LAX"}}\n{"id":2,"o":{"code":"LAX"},"d":{"code":"SEA"}}\n',
              "n.ndjson.qz7", domain="qjson")
    a = post(url, "n.ndjson", {"where": {"d.code": ["=", "LAX"]}, "select": ["id", "o.code"]})[1]
    assert (a["columns"], a["rows"]) == (["id", "o.code"], [["1", "SEA"]])
    container(b"k,v,k\na,1,b\nc,2,d\n", "k.csv.qz7")
    status, a = post(url, "k.csv", {"where": {"k": ["=", "a"]}})
    assert status == 400 and a["error"].startswith("column name 'k' is ambiguous: it names columns 0 and 2")
    assert post(url, "k.csv", {"where": {"v": [1, 1]}, "select": [0, 2]})[1]["rows"] == [["a", "b"]]


def test_wide_text_round_trips(served, container):
    rng = random.Random(7)
    alphabet = [chr(c) for c in range(1, 0x250)] + ["\u2028", "\u20ac", "\U0001f600", "\ud7ff", "\ufffd"]
    values = ["".join(rng.choice(alphabet) for _ in range(rng.randint(0, 12))).replace("\r", "").replace("\n", "")
              for _ in range(300)]
    out = io.StringIO()
    w = csv.writer(out, lineterminator="\n")
    for i, v in enumerate(values):
        w.writerow([i, v])
    container(out.getvalue().encode("utf-8"), "w.csv.qz7", quote_aware=True)
    g, url = served
    rows = post(url, "w.csv", {"limit": 1000})[1]["rows"]
    expected = [r for r in csv.reader(io.StringIO(out.getvalue()))]
    assert rows == expected


def test_reader_memo(served, root, container, gateway):
    g, url = served
    post(url, "t.csv", {"limit": 1})
    first = g._readers["t.csv"][1]
    post(url, "t.csv", {"limit": 1})
    assert g._readers["t.csv"][1] is first
    st = os.stat(root / "t.csv.qz7")
    os.utime(root / "t.csv.qz7", ns=(st.st_atime_ns, st.st_mtime_ns + 1))
    post(url, "t.csv", {"limit": 1})
    assert g._readers["t.csv"][1] is not first
    assert g._readers["t.csv"][0] == os.stat(root / "t.csv.qz7").st_mtime
    # Not queryable: 409 and no entry; a plain file or nothing at all: 409 too.
    container(TABLE.encode(), "c.csv.qz7", domain="columnar", keep_queryable=False)
    (root / "p.csv").write_text("a,b\n")
    for key in ["c.csv", "p.csv", "nothing.csv"]:
        assert post(url, key, {}) == (409, {"error": "object is not backed by a queryable QZ-7 file"})
    assert set(g._readers) == {"t.csv"}


@pytest.mark.parametrize("req, rows", [({}, [["1", "a"], ["2", "b"]]), ({"where": {"name": ["=", "b"]}}, [["2", "b"]]),
                                       ({"where": {"id": [2, 9]}, "select": ["name"]}, [["b"]])])
def test_an_answer_reads_each_block_once(gateway, container, req, rows):
    """The gateway names a table's columns when it opens its archive: its first answer,
    which needs both columns' one block each, still says it read each block once."""
    container(b"id,name\n1,a\n2,b\n", "small.csv.qz7")
    status, a = post(gateway().start(), "small.csv", req)
    s = a["stats"]
    assert (status, a["rows"]) == (200, rows)
    assert (s["blocks_read"], s["bytes_read"]) == (2, s["total_block_bytes"])


def test_select_counters_and_bodies(served):
    g, url = served
    a = post(url, "t.csv", {"where": {"id": [0, 1199]}, "select": ["id"], "limit": 3})[1]
    post(url, "t.csv", {"where": {"nope": [0, 1]}})
    post(url, "nothing", {})
    for body in [b"", b"[1, 2]", b'"text"', b"null", json.dumps({"limit": 2}).encode("utf-16")]:
        status, answer = post(url, "t.csv", body)
        assert status == 200 and answer["row_count"] == (2 if body.startswith(b"\xff\xfe") else 1000)
    s = a["stats"]
    assert g.stats["selects"] == 6
    assert g.stats["select_rows"] == s["matched"] + 5 * N
    assert s["matched"] == 1200
    assert g.stats["select_bytes_read"] >= s["bytes_read"]
    assert g.stats["objects_served"] == 0


@pytest.mark.parametrize("body", [b"{", b"\xff\xfe\x00", b"[" * 100000, b'{"a": 1e99999999999}', b"NaN", b"nan"])
def test_bodies_that_are_not_json(served, body):
    _, url = served
    conn = http.client.HTTPConnection(*host_port(url), timeout=60)
    conn.request("POST", "/qz7/t.csv?select", body=body)
    r = conn.getresponse()
    got = r.read()
    if body == b"NaN" or body.startswith(b'{"a"'):
        assert r.status == 200  # json.loads reads NaN and an infinite float; a non-object is an empty request
    else:
        assert (r.status, got) == (400, s3_front._xml_error("MalformedJSON", "select body"))


JSON_VALUES = st.recursive(
    st.none() | st.booleans() | st.integers(-2**70, 2**70) | st.floats() | st.text(max_size=8)
    | st.sampled_from(["id", "name", "=", "3", "-1", "price"]),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=5), inner, max_size=3),
    max_leaves=8)
REQUESTS = st.fixed_dictionaries({}, optional={
    "where": JSON_VALUES | st.dictionaries(st.sampled_from(["id", "name", "qty", "0", "9", "x"]),
                                           st.lists(JSON_VALUES, min_size=0, max_size=3), max_size=3),
    "select": JSON_VALUES | st.lists(st.sampled_from(["id", "name", 0, 3, 4, -1, "x", "2"]), max_size=4),
    "limit": JSON_VALUES,
})


@settings(max_examples=150, deadline=None, suppress_health_check=list(HealthCheck))
@given(req=REQUESTS)
def test_fuzzed_requests_are_answered_200_or_400(served, req):
    g, _ = served
    status, answer = g.select("t.csv", req)
    assert status in (200, 400)
    assert status == 200 or list(answer) == ["error"]
    assert g.select("nothing", req)[0] == 409


@pytest.mark.parametrize("req,status,error", [
    ({"select": ["id"] * 30000}, 400, "bad request: the projection lists 30000 columns; at most 4096 are allowed"),
    ({"select": ["name"] * 1000, "limit": 1}, 400,
     "bad request: the answer would hold up to 1500 rows of 1000 cells; at most 1048576 cells are allowed when "
     "columns repeat"),
    ({"where": {"id": [5, 6]}, "select": ["id", "name", "id"] * 200}, 200, None),
])
def test_answers_are_bounded_before_the_scan(served, req, status, error):
    g, url = served
    code, answer = post(url, "t.csv", req)
    assert code == status
    if error:
        assert answer == {"error": error}
    else:
        assert answer["rows"] == [["5", "n5", "5"] * 200, ["6", "n6", "6"] * 200]


@pytest.mark.parametrize("block_backend,tag,error", [("auto", XZ, "corrupt qcolumnar block (LZMAError)"),
                                                     ("zstd", ZSTD, "corrupt zstd block")])
def test_a_damaged_block_is_a_query_error_not_an_answer(gateway, container, block_backend, tag, error):
    path = container(TABLE.encode(), "t.csv.qz7", row_group=256, block_backend=block_backend)
    path.write_bytes(damaged(path.read_bytes(), tag))
    g = gateway()
    status, answer = post(g.start(), "t.csv", {"where": {"id": [0, N]}, "select": ["id", "name", "price", "qty"]})
    assert (status, answer) == (400, {"error": f"query error: {error}"})
