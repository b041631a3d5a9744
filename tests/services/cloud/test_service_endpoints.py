"""The cloud service's JSON endpoints (select, POST /sql), the service object's
bind rules, pyarrow's S3 file system on real data, and the qz7-cloud command line."""
import ctypes
import json
import os
import struct
import signal
import socket
import subprocess
import sys
import time

import boto3
import botocore.config
import pytest

import qz7_cloud
from s3_helpers import first_reply, host_port, raw_request, request_bytes

TABLE = "id,city,price\n1,Oslo,10\n2,Bergen,20.5\n3,Oslo,30\n4,\"Trond, heim\",15\n5,Ålesund,5\n"


def post(url, target, body, headers=(), source=None):
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    reply = raw_request(url, request_bytes("POST", target, [("Content-Length", str(len(data))), *headers], data),
                        source=source)
    (code, hs, got), _ = first_reply(reply)
    return code, dict(hs)["Content-Type"], got


@pytest.fixture
def table(service, capsys):
    svc, url = service()
    svc.store.put("t.csv", TABLE.encode(), "text/csv")
    return svc, url


@pytest.mark.parametrize("body,status,expect", [
    ({"where": {"city": ["=", "Oslo"]}, "select": ["id"]}, 200, {"rows": [["1"], ["3"]], "columns": ["id"]}),
    ({"where": {"price": [10, 20]}, "select": ["id", "price"]}, 200, {"rows": [["1", "10"], ["4", "15"]]}),
    ({"where": {"city": ["=", "Ålesund"]}, "select": ["city"]}, 200, {"rows": [["Ålesund"]]}),
    # A value sent as a JSON string is a value of its column's type, as DuckDB casts it.
    ({"where": {"price": ["=", "20.5"]}, "select": ["id"]}, 200, {"rows": [["2"]]}),
    ({"where": {"price": ["=", "20.50"]}, "select": ["id"]}, 200, {"rows": [["2"]]}),
    ({"where": {"price": ["=", 20.50]}, "select": ["id"]}, 200, {"rows": [["2"]]}),
    ({"where": {"city": ["=", "Trond, heim"]}, "select": [0, "city", 0]}, 200,
     {"rows": [["4", "Trond, heim", "4"]], "columns": ["id", "city", "id"]}),
    ({"select": ["id"], "limit": "2"}, 200, {"row_count": 2, "truncated": True}),
    ({"select": ["id"], "limit": 7.9}, 200, {"row_count": 5, "truncated": False}),  # the header row is no row
    ({"select": ["id"], "limit": -3}, 200, {"row_count": 0, "truncated": True}),
    ({"select": [], "where": {}}, 200, {"columns": ["id", "city", "price"]}),
    ({"where": {"nope": ["=", 1]}}, 400, {"error": "bad request: \"unknown column/field 'nope'; available: "
                                                   "['id', 'city', 'price']\""}),
    ({"select": [3]}, 400, {"error": "bad request: column index 3 out of range 0..2"}),
    ({"select": ["-1"]}, 400, {"error": "bad request: column index -1 out of range 0..2"}),
    ([1, 2], 400, {"error": "bad request: the body must be a JSON object"}),
    ({"where": [1]}, 400, {"error": "bad request: where must be an object"}),
    ({"where": {"id": 5}}, 400, {"error": "bad request: a predicate is a non-empty array"}),
    ({"where": {"id": ["="]}}, 400, {"error": "bad request: an \"=\" predicate needs a value"}),
    ({"select": "ab"}, 400, {"error": "bad request: select must be an array"}),
    ({"limit": "x"}, 400, {"error": "bad request: limit must be an integer"}),
    ({"select": [1.5]}, 400, {"error": "bad request: a column is a name or an index, not 1.5"}),
    ({"select": [None, {"a": 1}]}, 400, {"error": "bad request: a column is a name or an index, not null"}),
])
def test_select(table, body, status, expect):
    _, url = table
    code, ctype, got = post(url, "/qz7/t.csv?select", body)
    doc = json.loads(got)
    assert (code, ctype) == (status, "application/json")
    assert {k: doc[k] for k in expect} == expect
    if status == 200:
        assert list(doc) == ["columns", "rows", "row_count", "truncated", "stats"]


PREDICATE_FORMS = "is not a predicate; use [low, high] with numbers (null for an open side) or [\"=\", value]"


@pytest.mark.parametrize("where,status,expect", [
    ({"price": [">", 35.6]}, 400, {"error": "query error: column 'price': [\">\", 35.6] " + PREDICATE_FORMS}),
    ({"city": ["2024-01-01", "2024-12-31"]}, 400,
     {"error": "query error: column 'city': [\"2024-01-01\", \"2024-12-31\"] " + PREDICATE_FORMS}),
    ({"id": [1, 2, 3]}, 400, {"error": "query error: column 'id': [1, 2, 3] " + PREDICATE_FORMS}),
    ({"id": [[1], 2]}, 400, {"error": "query error: column 'id': [[1], 2] " + PREDICATE_FORMS}),
    ({"id": ["1.5", "3"]}, 200, {"rows": [["2"], ["3"]]}),       # texts that are numbers are numbers
    ({"price": ["20.5", None]}, 200, {"rows": [["2"], ["3"]]}),
])
def test_select_predicates_are_ranges_of_numbers_or_equalities(table, where, status, expect):
    _, url = table
    code, _, got = post(url, "/qz7/t.csv?select", {"where": where, "select": ["id"]})
    doc = json.loads(got)
    assert (code, {k: doc[k] for k in expect}) == (status, expect)


def test_select_refuses_a_name_two_columns_bear(service, capsys):
    svc, url = service()
    svc.store.put("k.csv", b"k,v,k\na,1,b\nc,2,d\n", "text/csv")
    code, _, got = post(url, "/qz7/k.csv?select", {"where": {"k": ["=", "a"]}, "select": ["v"]})
    assert code == 400 and "column name 'k' is ambiguous: it names columns 0 and 2" in json.loads(got)["error"]
    code, _, got = post(url, "/qz7/k.csv?select", {"where": {"v": [1, 1]}, "select": [0, 2]})
    assert code == 200 and json.loads(got)["rows"] == [["a", "b"]]


@pytest.mark.parametrize("target,body,status,got", [
    ("/qz7/t.csv?select=1", b"{nope", 400, qz7_cloud._xml_error("MalformedJSON", "select body")),
    ("/qz7/missing?select", b"{nope", 409, b'{"error": "object is not a queryable QZ-7"}'),
])
def test_select_refusals(table, target, body, status, got):
    _, url = table
    code, _, answer = post(url, target, body)
    assert (code, answer) == (status, got)


@pytest.mark.parametrize("body,status,expect", [
    ({"sql": "SELECT city FROM t.csv WHERE price >= 15 LIMIT 2"}, 200,
     {"columns": ["city"], "rows": [["Bergen"], ["Oslo"]], "row_count": 2, "object": "t.csv"}),
    ({"sql": "SELECT id FROM t.csv WHERE city = 'Ålesund'", "x": 1}, 200, {"rows": [["5"]]}),
    ({"sql": ""}, 400, {"error": "query must start with SELECT"}),
    ({"sql": "SELECT * FROM t.csv WHERE id <> 1"}, 400, {"error": "the <> / != operator is not supported in v1"}),
    ({"sql": "select max(price) from t.csv"}, 400,
     {"error": "'max' is a function: functions and aggregates are not supported; the SELECT list takes * or column "
               "names"}),
    ({"sql": 'SELECT * FROM "a/../b"'}, 400, {"error": "invalid key"}),
    ({"SQL": "SELECT 1"}, 400, {"error": 'body must be {"sql": "..."}'}),
    (None, 400, {"error": 'body must be {"sql": "..."}'}),
    (b"", 400, {"error": 'body must be {"sql": "..."}'}),
    (b"\xff\xfe\x00", 400, {"error": 'body must be {"sql": "..."}'}),
])
def test_sql_endpoint(table, body, status, expect):
    svc, url = table
    code, ctype, got = post(url, "/sql?x", body)
    doc = json.loads(got)
    assert (code, ctype) == (status, "application/json")
    assert {k: doc[k] for k in expect} == expect
    assert svc.store.stats["sql"] == (1 if status == 200 else 0)


@pytest.mark.parametrize("auth,ok", [(None, False), ("Bearer tok", True), ("bearer tok", False),
                                     ("Bearer  tok", False), ("Bearer tok ", False), ("Bearer tök", False)])
def test_sql_bearer_token(service, auth, ok, capsys):
    svc, url = service(sql_token="tok")
    svc.store.put("t.csv", TABLE.encode())
    headers = [("Authorization", auth)] if auth else []
    code, _, got = post(url, "/sql", b"", headers=[(k, v.encode("utf-8").decode("latin-1")) for k, v in headers])
    assert code == (400 if ok else 401)
    if not ok:
        assert json.loads(got) == {"error": "missing or invalid bearer token"}


def test_sql_without_token_is_loopback_only(table):
    _, url = table
    code, _, got = post(url, "/sql", {"sql": "SELECT * FROM t.csv"}, source=("127.0.0.2", 0))
    assert (code, json.loads(got)) == (401, {"error": "missing or invalid bearer token"})


def test_sql_says_when_the_row_cap_cut_its_answer(server):
    # A service whose row cap is 3 (QZ7_CLOUD_MAX_ROWS), over a table of five rows.
    _, url = server(env={"QZ7_CLOUD_MAX_ROWS": "3"})
    put = request_bytes("PUT", "/qz7/t.csv", [("Content-Length", str(len(TABLE.encode())))], TABLE.encode())
    assert first_reply(raw_request(url, put))[0][0] == 200
    for where, rows, truncated, matched in [
        ("", 3, True, 5),                                 # cut at the cap
        (" WHERE price >= 10 LIMIT 50", 3, True, 4),      # a limit above the cap is the cap
        (" WHERE price >= 10 LIMIT 2", 2, True, 4),       # cut at the limit
        (" WHERE id <= 3", 3, False, 3),                  # exactly the cap
        (" WHERE city = 'Oslo'", 2, False, 2),
    ]:
        code, _, got = post(url, "/sql", {"sql": "SELECT id FROM t.csv" + where})
        doc = json.loads(got)
        assert code == 200 and list(doc) == ["columns", "rows", "row_count", "truncated", "object", "stats"]
        assert (len(doc["rows"]), doc["row_count"], doc["truncated"], doc["stats"]["matched"]) == \
            (rows, rows, truncated, matched), where


# ---- the service object -------------------------------------------------------------

@pytest.mark.parametrize("host,options", [("0.0.0.0", {}), ("", {}), ("127.0.0.2", {}), ("LOCALHOST", {}),
                                          ("0.0.0.0", {"sql_token": "tok"})])
def test_non_loopback_needs_keys(tmp_path, host, options):
    svc = qz7_cloud.CloudService(str(tmp_path / "s"), host=host, **options)
    with pytest.raises(RuntimeError, match="^refusing to bind non-loopback host without credentials$"):
        svc.start()
    assert svc._httpd is None and svc._thread is None


@pytest.mark.parametrize("keys", [{"access_key": "AK"}, {"secret_key": "SK"}, {"access_key": "AK", "secret_key": ""}])
def test_half_a_key_pair(tmp_path, keys):
    with pytest.raises(ValueError, match="^access_key and secret_key must be set together$"):
        qz7_cloud.CloudService(str(tmp_path / "s"), **keys)


@pytest.mark.parametrize("host", ["localhost", "::1", "127.0.0.2"])
def test_bind_and_url(service, host):
    keys = {"access_key": "AK", "secret_key": "SK"} if host == "127.0.0.2" else {}
    svc, url = service(host=host, **keys)
    shown = f"[{host}]" if ":" in host else host
    assert url == f"http://{shown}:{svc.port}" and svc.port != 0


def test_pyarrow_file_system_on_real_data(service, corpus, capsys):
    import pyarrow.csv as pacsv
    import pyarrow.fs as pafs
    import pyarrow.parquet as pq

    svc, url = service(access_key="AK", secret_key="SK")
    fs = pafs.S3FileSystem(access_key="AK", secret_key="SK", endpoint_override=url.removeprefix("http://"),
                           scheme="http", region="us-east-1", allow_delayed_open=True)
    table = pacsv.read_csv(corpus / "csv" / "airports.csv")
    pq.write_table(table, "qz7/air/airports.parquet", filesystem=fs, row_group_size=1000)
    raw = (corpus / "csv" / "sp500-2000.csv").read_bytes()
    with fs.open_output_stream("qz7/sp500.csv") as f:
        f.write(raw)
    assert pq.read_table("qz7/air/airports.parquet", filesystem=fs).equals(table)
    with fs.open_input_file("qz7/sp500.csv") as f:
        f.seek(1000)
        assert f.read(500) == raw[1000:1500]
    infos = fs.get_file_info(pafs.FileSelector("qz7", recursive=True))
    assert {i.path: i.size for i in infos if i.type == pafs.FileType.File}["qz7/sp500.csv"] == len(raw)
    assert svc.store.get("sp500.csv") == raw


# ---- the command line ---------------------------------------------------------------

def test_command_line_serves_until_interrupted_and_prints_nothing_per_request(tmp_path, modules):
    env = dict(os.environ, QZ7_CLOUD_TOKEN="", QZ7_CLOUD_ACCESS_KEY="AK", QZ7_CLOUD_SECRET_KEY="SK")
    p = subprocess.Popen([sys.executable, str(modules / "qz7-cloud"), "serve", str(tmp_path / "r"), "--port", "0",
                          "--bucket", "data"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
    try:
        first = p.stdout.readline()
        assert first.startswith(f"QZ-7 cloud: bucket 'data' over {tmp_path / 'r'} at http://127.0.0.1:")
        assert first.endswith(" (S3 auth=SigV4, SQL auth=OFF)\n")
        assert p.stdout.readline() == "  PUT  s3://data/<key>   (writes land compressed+verified)\n"
        assert p.stdout.readline() == '  POST /sql  {"sql": "SELECT ... FROM <key> WHERE ... LIMIT ..."}\n'
        c = boto3.client("s3", endpoint_url=first.split(" at ")[1].split(" ")[0], aws_access_key_id="AK",
                         aws_secret_access_key="SK", region_name="us-east-1",
                         config=botocore.config.Config(s3={"addressing_style": "path"}))
        c.put_object(Bucket="data", Key="t.csv", Body=b"a,b\n1,2\n")
        assert c.get_object(Bucket="data", Key="t.csv")["Body"].read() == b"a,b\n1,2\n"
        time.sleep(0.2)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=20)
    finally:
        p.kill()
    assert (p.returncode, out, err) == (0, "\nstopped\n", "")


@pytest.mark.parametrize("args,code,text", [
    (["serve", "r", "--host", "0.0.0.0"], 1, "refusing to bind non-loopback host without credentials"),
    (["serve", "r", "--access-key", "AK"], 1, "access_key and secret_key must be set together"),
    ([], 2, "the following arguments are required: cmd"),
])
def test_command_line_refusals(tmp_path, modules, args, code, text):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QZ7_CLOUD_")}
    r = subprocess.run([sys.executable, str(modules / "qz7-cloud"), *args], capture_output=True, text=True,
                       cwd=tmp_path, env=env, timeout=60)
    assert r.returncode == code and text in r.stderr and r.stdout == ""


class Creations:
    """The names of the files and folders made in a folder from now on (inotify)."""
    IN_CREATE = 0x100

    def __init__(self, folder):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        assert self.fd >= 0 and libc.inotify_add_watch(self.fd, os.fsencode(folder), self.IN_CREATE) >= 0

    def names(self):
        found = []
        while True:
            try:
                events = os.read(self.fd, 65536)
            except BlockingIOError:
                return found
            at = 0
            while at < len(events):
                _, _, _, size = struct.unpack_from("iIII", events, at)
                found.append(events[at + 16:at + 16 + size].rstrip(b"\0").decode())
                at += 16 + size

    def close(self):
        os.close(self.fd)


def test_a_killed_upload_leaves_no_plaintext(tmp_path, modules):
    tmp, root = tmp_path / "tmp", tmp_path / "store"
    tmp.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith("QZ7_CLOUD_")}
    env["TMPDIR"] = str(tmp)

    def serve():
        p = subprocess.Popen([sys.executable, str(modules / "qz7-cloud"), "serve", str(root), "--port", "0"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
        return p, p.stdout.readline().split(" at ")[1].split(" ")[0]

    def files_under(*folders):
        return [os.path.join(d, n) for f in folders for d, _, names in os.walk(f) for n in names]

    body = b"".join(b"%d,name%d,%d\n" % (i, i % 97, i * 13 % 1000) for i in range(200000))
    p, url = serve()
    made = Creations(tmp)
    try:
        with socket.create_connection(host_port(url)) as s:
            s.sendall(request_bytes("PUT", "/qz7/big.csv", [("Content-Length", str(len(body)))], body))
            # Killed while the upload is being compressed: its plaintext is on disk.
            deadline = time.time() + 60
            while not any(os.path.basename(f) == "in" and os.path.getsize(f) == len(body)
                          for f in files_under(tmp, root)):
                assert time.time() < deadline and p.poll() is None
                time.sleep(0.005)
            p.kill()
            p.wait(timeout=20)
        # The upload made nothing in the temporary folder: no moment of a kill leaves
        # anything there (the folder was settled when the service started).
        assert made.names() == []
        p, _ = serve()
        assert files_under(tmp, root) == [] and os.listdir(root) == []
    finally:
        made.close()
        p.kill()
        p.wait(timeout=20)
