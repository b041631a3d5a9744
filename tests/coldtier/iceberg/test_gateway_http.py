"""The cold-tier HTTP service: statuses, headers, bodies, refused keys, failures."""
import email.utils
import hashlib
import os
import socket
import threading
import time
import urllib.parse
import urllib.request

import iceberg_front
import pyarrow.parquet as pq
import pytest

from coldtier_helpers import exchange, raw_exchange, table_of

ENTITY = bytes(range(256)) * 4  # 1000 bytes once cut below
ENTITY = ENTITY[:1000]
STD = ["Server", "Date"]
ERR = STD + ["Connection", "Content-Type", "Content-Length"]


@pytest.fixture
def served(gateway, cold_root):
    (cold_root / "e.bin").write_bytes(ENTITY)
    (cold_root / "empty").write_bytes(b"")
    (cold_root / "a%2Fb").write_bytes(b"pct")
    (cold_root / "sub" / "deeper").mkdir(parents=True)
    (cold_root / "sub" / "deeper" / "e.bin").write_bytes(ENTITY[::-1])
    g = gateway()
    url = g.start()
    return g, url


CASES = [
    # (method, target, headers, status, reason, header names in order, extra headers, body)
    ("GET", "/e.bin", {}, 200, "OK", STD + ["Content-Length", "Accept-Ranges", "ETag", "Last-Modified"],
     {"Content-Length": "1000", "Accept-Ranges": "bytes"}, ENTITY),
    ("GET", "/e.bin?x=1", {}, 200, "OK", None, {}, ENTITY),
    ("GET", "//e.bin", {}, 200, "OK", None, {}, ENTITY),
    ("GET", "/e.bin", {"Range": "bytes=10-19"}, 206, "Partial Content",
     STD + ["Content-Range", "Accept-Ranges", "Content-Length", "ETag", "Last-Modified"],
     {"Content-Range": "bytes 10-19/1000", "Content-Length": "10"}, ENTITY[10:20]),
    ("HEAD", "/e.bin", {"Range": "bytes=0-99"}, 206, "Partial Content", None,
     {"Content-Range": "bytes 0-99/1000", "Content-Length": "100"}, b""),
    ("GET", "/e.bin", {"Range": "bytes=-5"}, 206, "Partial Content", None, {}, ENTITY[-5:]),
    ("GET", "/e.bin", {"Range": "Bytes=0-9"}, 200, "OK", None, {"Content-Length": "1000"}, ENTITY),
    ("GET", "/e.bin", {"Range": "bytes=0-1,5-x"}, 400, "malformed Range", ERR, {}, None),
    ("GET", "/e.bin", {"Range": "bytes=2000-"}, 416, "Requested Range Not Satisfiable",
     STD + ["Content-Range", "Content-Length"], {"Content-Range": "bytes */1000", "Content-Length": "0"}, b""),
    ("HEAD", "/e.bin", {"Range": "bytes=2000-"}, 416, "Requested Range Not Satisfiable", None,
     {"Content-Range": "bytes */1000"}, b""),
    ("GET", "/empty", {}, 200, "OK", None, {"Content-Length": "0"}, b""),
    ("GET", "/empty", {"Range": "bytes=0-"}, 416, "Requested Range Not Satisfiable", None,
     {"Content-Range": "bytes */0"}, b""),
    ("GET", "/sub/deeper/e.bin", {"Range": "bytes=0-9"}, 206, "Partial Content", None, {}, ENTITY[::-1][:10]),
    ("GET", "//sub/deeper/e.bin?x=1", {}, 200, "OK", None, {}, ENTITY[::-1]),
    ("GET", "/dir/e.bin", {}, 404, "Not Found", ERR, {}, None),
    ("GET", "/sub", {}, 404, "Not Found", None, {}, None),
    ("GET", "/sub/../e.bin", {}, 403, "Forbidden", None, {}, None),
    ("GET", "/a..b.parquet", {}, 403, "Forbidden", None, {}, None),
    ("GET", "/c:x", {}, 403, "Forbidden", None, {}, None),
    ("GET", "/a\\b", {}, 403, "Forbidden", None, {}, None),
    ("HEAD", "/sub/deeper/e.bin", {}, 200, "OK", None, {"Content-Length": "1000"}, b""),
    ("GET", "/a%252Fb", {}, 200, "OK", None, {}, b"pct"),
    ("GET", "/a%2Fb", {}, 403, "Forbidden", None, {}, None),
    ("GET", "/sub%2Fdeeper/e.bin", {}, 403, "Forbidden", None, {}, None),
    ("GET", "/sub/%2E%2E/e.bin", {}, 403, "Forbidden", None, {}, None),
    ("GET", "/s%75b/deeper/%65.bin", {}, 200, "OK", None, {}, ENTITY[::-1]),
    ("GET", "/", {}, 404, "Not Found", None, {}, None),
    ("GET", "/nothing.parquet", {}, 404, "Not Found", None, {}, None),
    ("POST", "/e.bin", {}, 501, "Unsupported method ('POST')", None, {}, None),
]


@pytest.mark.parametrize("method,target,headers,status,reason,names,extra,body", CASES)
def test_answers(served, method, target, headers, status, reason, names, extra, body):
    g, url = served
    got_status, got_reason, got_headers, got_body = exchange(url, method, target, headers)
    assert (got_status, got_reason) == (status, reason)
    if names is not None:
        assert [k for k, _ in got_headers] == names
    assert {k: v for k, v in got_headers if k in extra} == extra
    assert not any(k == "Cache-Control" for k, _ in got_headers)
    if body is not None:
        assert got_body == body
    if status in (403, 501):
        assert (g.hits, g.misses) == (0, 0)


@pytest.mark.parametrize("target", [b"/e\x00.bin", b"/e\x01.bin", b"/e\x7f.bin"])
def test_control_characters_are_refused(served, target, monkeypatch):
    g, url = served
    called = []
    monkeypatch.setattr(g, "_materialize", lambda key: called.append(key))
    answer = raw_exchange(url, b"GET " + target + b" HTTP/1.0\r\n\r\n")
    assert answer.startswith(b"HTTP/1.0 403 ") and called == []


def test_start_reports_the_bound_port_and_stop_is_idempotent(gateway):
    g = gateway()
    g.stop()  # never started: nothing happens
    url = g.start()
    assert url == f"http://127.0.0.1:{g.port}" and g.port > 0 and g._thread.daemon
    g.stop()
    g.stop()
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", g.port), timeout=5)


def test_the_materialised_table_is_served_whole_and_in_ranges(served, table):
    g, url = served
    status, _, headers, whole = exchange(url, "GET", "/t.parquet")
    assert status == 200 and table_of(whole).equals(table)
    tail = exchange(url, "GET", "/t.parquet", {"Range": "bytes=-8"})[3]
    assert tail == whole[-8:] and tail.endswith(b"PAR1")
    assert (g.hits, g.misses) == (1, 1)


def test_failed_requests_end_alone(served, cold_root):
    g, url = served
    (cold_root / "bad.parquet.qz7").write_bytes(b"QZ7\x02\x07garbage")  # a table's head, then junk
    assert raw_exchange(url, b"GET /bad.parquet HTTP/1.0\r\n\r\n") == b""
    assert b"Error code: 400" in raw_exchange(url, b"GET /e.bin HTTP/1.x\r\n\r\n")
    # a client that leaves in the middle of a large body
    (cold_root / "big.bin").write_bytes(b"z" * (8 << 20))
    s = socket.create_connection(("127.0.0.1", g.port))
    s.sendall(b"GET /big.bin HTTP/1.0\r\n\r\n")
    s.recv(1000)
    s.close()
    errors = []

    def fetch():
        try:
            assert exchange(url, "GET", "/e.bin")[3] == ENTITY
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=fetch) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_ranges_name_one_version_across_a_tier_step(gateway, tmp_path, table, capsys):
    """Each answer carries the ETag (MD5 of its bytes) and Last-Modified of the version
    it serves; If-Match and If-Range of a version that a tier step replaced fail: 412,
    or the new version whole."""
    root = tmp_path / "tier"
    root.mkdir()
    pq.write_table(table, root / "x.parquet", compression="none")  # the tier writes the table otherwise
    hour_ago = time.time() - 3600
    os.utime(root / "x.parquet", (hour_ago, hour_ago))
    url = gateway(root=root).start()
    _, _, headers, old = exchange(url, "GET", "/x.parquet")
    etag, modified = dict(headers)["ETag"], dict(headers)["Last-Modified"]
    assert etag == f'"{hashlib.md5(old).hexdigest()}"' and modified == email.utils.formatdate(hour_ago, usegmt=True)
    assert [v for k, v in exchange(url, "HEAD", "/x.parquet")[2] if k in ("ETag", "Last-Modified")] == [etag, modified]
    for conditions in [{"If-Match": etag}, {"If-Range": etag}, {"If-Range": modified}]:
        status, _, _, part = exchange(url, "GET", "/x.parquet", {"Range": "bytes=0-99", **conditions})
        assert (status, part) == (206, old[:100])

    iceberg_front.tier_dir_to_qz7(str(root))
    status, _, headers, new = exchange(url, "GET", "/x.parquet")
    assert new != old and table_of(new).equals(table)
    assert dict(headers)["ETag"] == f'"{hashlib.md5(new).hexdigest()}"' != etag
    assert exchange(url, "GET", "/x.parquet", {"If-Match": etag, "Range": "bytes=0-99"})[0] == 412
    for stale in [etag, modified]:
        status, _, headers, whole = exchange(url, "GET", "/x.parquet", {"Range": "bytes=0-99", "If-Range": stale})
        assert (status, whole, dict(headers)["ETag"]) == (200, new, f'"{hashlib.md5(new).hexdigest()}"')


@pytest.mark.parametrize("rel", ["a/x y/été.parquet", "a/b/c/plus+sign.parquet", "100%.csv", "q?.txt"])
def test_percent_encoded_paths_reach_their_files(gateway, cold_root, rel):
    """Every HTTP client percent-encodes a path: the path is decoded before it names a file."""
    (cold_root / rel).parent.mkdir(parents=True, exist_ok=True)
    (cold_root / rel).write_bytes(rel.encode())
    url = gateway().start()
    target = "/" + urllib.parse.quote(rel)
    assert exchange(url, "HEAD", target)[0] == 200
    assert urllib.request.urlopen(url + target).read() == rel.encode()
