"""Routing and object serving: the decision sequence, statuses, header order,
bodies, HEAD, counters, and the checks every request passes first."""
import datetime
import email.utils
import hashlib
import http.client
import os

import pyarrow as pa
import pytest

import s3_front
from s3_helpers import EMPTY_SHA256, amz_date, authorization, first_reply, host_port, raw_request, request_bytes

E = b"0123456789"
STD = ["Server", "Date", "Content-Type", "Content-Length"]
OBJ = STD + ["ETag", "Last-Modified", "Accept-Ranges"]
NS = "http://s3.amazonaws.com/doc/2006-03-01/"
MTIME = 1_700_000_000.75


def err(code, message):
    return s3_front._xml_error(code, message)


@pytest.fixture
def served(gateway, root, tiered):
    (root / "e.bin").write_bytes(E)
    (root / "empty").write_bytes(b"")
    (root / ".hidden").write_bytes(b"h")
    (root / "dir").mkdir()
    (root / "dir" / "file").write_bytes(b"f")
    tiered(pa.table({"n": [1, 2, 3]}), "t")
    for name in ["e.bin", "empty"]:
        os.utime(root / name, (MTIME, MTIME))
    g = gateway(region="eu-&-1")
    return g, g.start()


def exchange(url, method, target, headers=None, body=None, conn=None):
    conn = conn or http.client.HTTPConnection(*host_port(url), timeout=30)
    conn.request(method, target, body=body, headers=headers or {})
    r = conn.getresponse()
    return r.status, r.getheaders(), r.read()


LOCATION = ('<?xml version="1.0" encoding="UTF-8"?>'
            f'<LocationConstraint xmlns="{NS}">eu-&amp;-1</LocationConstraint>').encode()

CASES = [
    # (method, target, headers, status, header names (None: not checked), extra headers, body)
    ("GET", "/qz7/e.bin", {}, 200, OBJ, {"Content-Type": "binary/octet-stream", "Content-Length": "10"}, E),
    ("HEAD", "/qz7/e.bin", {}, 200, OBJ, {"Content-Length": "10"}, b""),
    ("GET", "/qz7/e.bin?x=1&y", {}, 200, None, {}, E),
    ("GET", "/qz7/e.bin", {"Range": "bytes=0-0"}, 206, OBJ + ["Content-Range"],
     {"Content-Range": "bytes 0-0/10", "Content-Length": "1"}, b"0"),
    ("HEAD", "/qz7/e.bin", {"Range": "bytes=-4"}, 206, None, {"Content-Range": "bytes 6-9/10", "Content-Length": "4"},
     b""),
    ("GET", "/qz7/e.bin", {"Range": "bytes=-4"}, 206, None, {"Content-Range": "bytes 6-9/10"}, b"6789"),
    ("GET", "/qz7/e.bin", {"Range": "bytes=5-100"}, 206, None, {"Content-Range": "bytes 5-9/10"}, b"56789"),
    ("GET", "/qz7/e.bin", {"Range": "bytes=10-"}, 416, STD + ["Content-Range"],
     {"Content-Range": "bytes */10", "Content-Type": "application/xml"}, err("InvalidRange", "unsatisfiable")),
    ("GET", "/qz7/e.bin", {"Range": "bytes=0-1,4-x"}, 400, STD, {}, err("InvalidRange", "malformed Range")),
    ("GET", "/qz7/e.bin", {"Range": "items=0-1"}, 200, None, {}, E),
    ("GET", "/qz7/empty", {"Range": "bytes=0-"}, 416, None, {"Content-Range": "bytes */0"},
     err("InvalidRange", "unsatisfiable")),
    ("GET", "/qz7/empty", {}, 200, None, {"Content-Length": "0"}, b""),
    ("GET", "/qz7/missing", {}, 404, STD, {"Content-Type": "application/xml"}, err("NoSuchKey", "missing")),
    ("HEAD", "/qz7/missing", {}, 404, STD, {"Content-Length": str(len(err("NoSuchKey", "missing")))}, b""),
    ("GET", "/qz7?location", {}, 200, STD, {"Content-Type": "application/xml"}, LOCATION),
    ("GET", "/other/e.bin", {}, 404, STD, {}, err("NoSuchBucket", "other")),
    ("POST", "/?select", {}, 404, None, {}, err("NoSuchBucket", "")),
    ("GET", "/qz7?max-keys=", {}, 400, None, {}, err("InvalidArgument", "max-keys")),
    ("GET", "/qz7?max-keys=ten", {}, 400, None, {}, err("InvalidArgument", "max-keys")),
    ("GET", "/qz7?list-type=3", {}, 400, None, {}, err("InvalidArgument", "list-type")),
    ("GET", "/qz7?max-keys=-1", {}, 400, None, {}, err("InvalidArgument", "max-keys")),
    ("GET", "/qz7?list-type=2&continuation-token=@@@@", {}, 400, None, {}, err("InvalidArgument", "continuation-token")),
    ("GET", "/qz7/..%2Fe.bin", {}, 403, STD, {}, err("AccessDenied", "path traversal")),
    ("GET", "/qz7/../e.bin", {}, 403, None, {}, err("AccessDenied", "path traversal")),
    ("GET", "/qz7/a:b", {}, 403, None, {}, err("AccessDenied", "path traversal")),
    ("GET", "/qz7/a%5Cb", {}, 403, None, {}, err("AccessDenied", "path traversal")),
    ("GET", "/qz7/dir/file", {}, 200, None, {}, b"f"),
    ("GET", "/qz7/dir%2Ffile", {}, 200, None, {}, b"f"),
    ("GET", "/qz7/dir//file", {}, 404, None, {}, err("NoSuchKey", "dir//file")),
    ("GET", "/qz7/dir/./file", {}, 404, None, {}, err("NoSuchKey", "dir/./file")),
    ("GET", "/qz7/dir/file/", {}, 404, None, {}, err("NoSuchKey", "dir/file/")),
    ("GET", "/qz7/.hidden", {}, 404, None, {}, err("NoSuchKey", ".hidden")),
    ("GET", "/qz7/dir/.h", {}, 404, None, {}, err("NoSuchKey", "dir/.h")),
    ("GET", "/qz7/dir", {}, 404, None, {}, err("NoSuchKey", "dir")),
    ("GET", "/qz7/e.bin?select", {}, 405, STD, {}, err("MethodNotAllowed", "select requires POST")),
    ("HEAD", "/qz7/e.bin?select", {}, 405, None, {"Content-Length": str(len(err("MethodNotAllowed",
                                                                               "select requires POST")))}, b""),
    ("POST", "/qz7/e.bin?select", {"Content-Length": "3"}, 400, None, {}, err("MalformedJSON", "select body")),
    ("POST", "/qz7/e.bin?select", {}, 409, STD, {"Content-Type": "application/json"},
     b'{"error": "object is not backed by a queryable QZ-7 file"}'),
]


@pytest.mark.parametrize("method,target,headers,status,names,extra,body", CASES,
                         ids=[f"{c[0]} {c[1]} {c[2]}" for c in CASES])
def test_answers(served, method, target, headers, status, names, extra, body):
    _, url = served
    data = b"a b" if headers.get("Content-Length") == "3" else None
    got_status, got_headers, got_body = exchange(url, method, target, headers, data)
    assert got_status == status
    if names is not None:
        assert [n for n, _ in got_headers] == names
    got = dict(got_headers)
    for k, v in extra.items():
        assert got[k] == v
    assert got_body == body
    assert got["Content-Length"] == str(len(body)) or method == "HEAD"


def listing_of(body):
    text = body.decode()
    return {tag: text.split(f"<{tag}>")[1].split("<")[0] for tag in ["Prefix", "KeyCount", "MaxKeys", "IsTruncated"]}


@pytest.mark.parametrize("method,target,expect", [
    ("GET", "/qz7?list-type=2", {"Prefix": "", "KeyCount": "4", "MaxKeys": "1000"}),
    ("GET", "/qz7/?list-type=2", {"KeyCount": "4"}),
    ("HEAD", "/qz7", {}),
    ("POST", "/qz7?list-type=2&select", {"KeyCount": "4"}),
    ("GET", "/qz7?list-type=2&max-keys=0", {"KeyCount": "0", "MaxKeys": "0", "IsTruncated": "true"}),
    ("GET", "/qz7?list-type=2&max-keys=5000", {"MaxKeys": "1000"}),
    ("GET", "/qz7?list-type=2&max-keys=+7", {"MaxKeys": "7"}),
    ("GET", "/qz7?list-type=2&max-keys=2", {"KeyCount": "2", "IsTruncated": "true"}),
    ("GET", "/qz7?list-type=2&prefix=a%2Fb", {"Prefix": "a/b", "KeyCount": "0"}),
    ("GET", "/qz7?list-type=2&prefix=e", {"Prefix": "e", "KeyCount": "2"}),
    ("GET", "/qz7?list-type=2&start-after=e.bin", {"KeyCount": "2"}),
])
def test_bucket_listing(served, method, target, expect):
    _, url = served
    status, headers, body = exchange(url, method, target)
    assert status == 200 and dict(headers)["Content-Type"] == "application/xml"
    if method == "HEAD":
        assert body == b"" and int(dict(headers)["Content-Length"]) > 0
        return
    assert {k: listing_of(body)[k] for k in expect} == expect


def test_object_headers_and_counters(served, root):
    g, url = served
    conn = http.client.HTTPConnection(*host_port(url), timeout=30)
    _, h1, _ = exchange(url, "GET", "/qz7/e.bin", conn=conn)
    _, h2, _ = exchange(url, "HEAD", "/qz7/e.bin", {"Range": "bytes=2-4"}, conn=conn)
    exchange(url, "GET", "/qz7/missing", conn=conn)
    exchange(url, "GET", "/qz7/e.bin", {"Range": "bytes=99-"}, conn=conn)
    h1, h2 = dict(h1), dict(h2)
    assert h1["ETag"] == h2["ETag"] == f'"{hashlib.md5(E).hexdigest()}"'
    # Last-Modified is the backing file's, whole seconds.
    assert h1["Last-Modified"] == email.utils.formatdate(int(MTIME), usegmt=True)
    archive = dict(exchange(url, "HEAD", "/qz7/t.parquet")[1])
    assert archive["Last-Modified"] == email.utils.formatdate(int(os.stat(root / "t.parquet.qz7").st_mtime),
                                                              usegmt=True)
    size = int(archive["Content-Length"])
    assert g.stats == {"objects_served": 3, "bytes_served": 10 + 3 + size, "selects": 0, "select_bytes_read": 0,
                       "select_block_bytes_total": 0, "select_rows": 0}


@pytest.mark.parametrize("method", ["GET", "HEAD"])
def test_the_root_lists_the_bucket(served, method):
    g, url = served
    created = datetime.datetime.fromtimestamp(int(g.t0), datetime.timezone.utc)
    doc = ('<?xml version="1.0" encoding="UTF-8"?>\n'
           f'<ListAllMyBucketsResult xmlns="{NS}"><Buckets><Bucket><Name>qz7</Name><CreationDate>'
           f'{created:%Y-%m-%dT%H:%M:%S}.000Z</CreationDate></Bucket></Buckets></ListAllMyBucketsResult>').encode()
    status, headers, body = exchange(url, method, "/")
    assert (status, dict(headers)["Content-Length"]) == (200, str(len(doc)))
    assert body == (doc if method == "GET" else b"")


def test_failures_answer_500_and_keep_the_connection(served, root, tiered):
    g, url = served
    (root / "bad.parquet.qz7").write_bytes(b"QZ7\x02\x07 not really an archive")  # a table's head, then junk
    archive = tiered(pa.table({"n": [1]}), "s")
    (root / "s.parquet.qz7.schema.json").write_text("{not json")
    conn = http.client.HTTPConnection(*host_port(url), timeout=30)
    for method, target in [("GET", "/qz7/bad.parquet"), ("HEAD", "/qz7/bad.parquet"),
                           ("POST", "/qz7/s.parquet?select")]:
        status, headers, body = exchange(url, method, target, conn=conn)
        assert status == 500, target
        assert body == (b"" if method == "HEAD" else err("InternalError", "internal error"))
        assert dict(headers).get("Connection") != "close"
    assert exchange(url, "GET", "/qz7/e.bin", conn=conn)[2] == E
    assert archive.exists()
    assert g.stats["objects_served"] == 1 and g.stats["selects"] == 0


@pytest.mark.parametrize("host,status", [
    ("127.0.0.1", 200), ("localhost:9000", 200), ("LOCALHOST", 200), ("[::1]:80", 200), ("127.0.0.1:", 403),
    ("evil.example", 403), ("127.0.0.1.evil.example", 403), ("localhost:80x", 403), (None, 403),
])
def test_anonymous_requests_need_a_loopback_host(served, host, status):
    _, url = served
    headers = [] if host is None else [("Host", host)]
    for target in ["/qz7/e.bin", "/_qz7/stats"]:
        (got, _, body), _ = first_reply(raw_request(url, request_bytes("GET", target, headers, host=None)))
        assert got == status
        if status == 403:
            assert body == err("AccessDenied", "host not allowed")


@pytest.mark.parametrize("name", ["Range", "Host", "Authorization", "X-Amz-Date", "x-amz-content-sha256"])
def test_repeated_headers_are_refused(served, name):
    _, url = served
    headers = [(name, "localhost"), (name, "localhost")]
    (got, _, body), _ = first_reply(raw_request(url, request_bytes("GET", "/qz7/e.bin", headers, host=None
                                                                   if name == "Host" else "127.0.0.1")))
    assert got == 400
    assert body == err("InvalidArgument", f"repeated header '{name.lower()}'")


@pytest.fixture
def signed(gateway, root):
    (root / "e.bin").write_bytes(E)
    g = gateway(access_key="AK", secret_key="SK")
    return g, g.start()


def signed_request(url, method, target, body=b"", payload=None, extra=None):
    path, _, query = target.partition("?")
    h = {"host": url.removeprefix("http://"), "x-amz-date": amz_date()}
    if payload is not None:
        h["x-amz-content-sha256"] = payload
    h.update(extra or {})
    h["authorization"] = authorization(method, path, query, h, sorted(k for k in h), "AK", "SK")
    return exchange(url, method, target, h, body or None)


def test_signed_requests_and_the_payload_hash(signed):
    g, url = signed
    assert signed_request(url, "GET", "/qz7/e.bin")[2] == E
    assert signed_request(url, "GET", "/qz7/e.bin", payload=EMPTY_SHA256)[2] == E
    assert signed_request(url, "GET", "/qz7/e.bin", payload="")[2] == E
    assert signed_request(url, "HEAD", "/qz7/e.bin", payload="UNSIGNED-PAYLOAD")[0] == 200
    refused = signed_request(url, "GET", "/qz7/e.bin", payload=EMPTY_SHA256.upper())
    assert refused[0] == 403 and refused[2] == err("AccessDenied", "payload hash mismatch")
    assert signed_request(url, "GET", "/qz7/e.bin", payload="STREAMING-AWS4-HMAC-SHA256-PAYLOAD")[0] == 403
    body = b'{"limit": 1}'
    ok = signed_request(url, "POST", "/qz7/e.bin?select", body, payload=hashlib.sha256(body).hexdigest())
    assert ok[0] == 409
    changed = signed_request(url, "POST", "/qz7/e.bin?select", b'{"limit": 2}',
                             payload=hashlib.sha256(body).hexdigest())
    assert changed[2] == err("AccessDenied", "payload hash mismatch")
    unsigned = exchange(url, "GET", "/qz7/e.bin")
    assert unsigned[0] == 403 and unsigned[2] == err("AccessDenied", "missing SigV4 Authorization header")
    # The service paths need no signature, but a loopback Host even with a key pair.
    assert exchange(url, "GET", "/_qz7/stats", {"Host": "localhost"})[0] == 200
    assert exchange(url, "GET", "/_qz7/stats", {"Host": "evil.example"})[0] == 403
    # With a key pair, other hosts may sign requests.
    assert signed_request(url, "GET", "/qz7/e.bin", extra={"host": "s3.example"})[2] == E
    assert g.stats["objects_served"] == 5
