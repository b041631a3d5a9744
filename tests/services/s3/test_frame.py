"""The HTTP frame: where a gateway may bind, replies, the select intake and its
limits, connections that close after a body is left unread, and silence."""
import http.client
import socket

import pytest

import s3_front
from s3_helpers import first_reply, host_port, raw_request, request_bytes

MiB = 1048576


@pytest.mark.parametrize("host", ["0.0.0.0", "", "127.0.0.2", "LOCALHOST"])
def test_non_loopback_host_needs_a_key_pair(gateway, host):
    g = gateway(host=host)
    with pytest.raises(RuntimeError, match="^refusing to bind non-loopback host without credentials$"):
        g.start()
    assert g._httpd is None and g._thread is None


@pytest.mark.parametrize("host,keys", [("localhost", {}), ("127.0.0.1", {}), ("::1", {}),
                                       ("127.0.0.2", {"access_key": "AK", "secret_key": "SK"})])
def test_bind_and_url(gateway, host, keys):
    g = gateway(host=host, **keys)
    url = g.start()
    assert g.port != 0
    shown = f"[{host}]" if ":" in host else host
    assert url == f"http://{shown}:{g.port}"
    conn = http.client.HTTPConnection(host, g.port, timeout=10)
    conn.request("GET", "/_qz7/nothing", headers={"Host": "localhost"})
    assert conn.getresponse().status in (403, 404)
    g.stop()
    g.stop()


def test_stop_before_start(gateway):
    g = gateway()
    g.stop()
    g.stop()


@pytest.fixture
def served(gateway, root):
    (root / "e.bin").write_bytes(b"0123456789")
    g = gateway()
    return g, g.start()


def exchange(url, method, target, headers=None, body=None):
    conn = http.client.HTTPConnection(*host_port(url), timeout=30)
    conn.request(method, target, body=body, headers=headers or {})
    r = conn.getresponse()
    return r.status, r.getheaders(), r.read()


def xml_error(code, message):
    return s3_front._xml_error(code, message)


@pytest.mark.parametrize("method,target,headers,body,status,doc", [
    ("PUT", "/qz7/e.bin", {}, b"abc", 405, ("MethodNotAllowed", "this gateway is a read-only cold tier")),
    ("DELETE", "/qz7/e.bin", {}, None, 405, ("MethodNotAllowed", "this gateway is a read-only cold tier")),
    ("POST", "/qz7/e.bin", {}, b"{}", 405, ("MethodNotAllowed", "this gateway is a read-only cold tier")),
    ("POST", "/qz7/e.bin?selection", {"Content-Length": "abc"}, None, 400, ("InvalidArgument", "content-length")),
    ("POST", "/qz7/e.bin?select", {"Content-Length": "1.5"}, None, 400, ("InvalidArgument", "content-length")),
    ("POST", "/qz7/e.bin?select", {"Content-Length": "-1"}, None, 413, ("EntityTooLarge", "select body")),
    ("POST", "/qz7/e.bin?select", {"Content-Length": str(MiB + 1)}, None, 413, ("EntityTooLarge", "select body")),
])
def test_intake_refusals(served, method, target, headers, body, status, doc):
    _, url = served
    got = exchange(url, method, target, headers, body)
    assert got[0] == status
    assert dict(got[1])["Content-Type"] == "application/xml"
    assert got[2] == xml_error(*doc)


def test_select_body_limits(served):
    _, url = served
    # Exactly 1 MiB is read; no Content-Length is an empty body. Both reach select
    # (409: no queryable archive behind the key).
    body = b"{" + b" " * (MiB - 2) + b"}"
    for b in [body, None]:
        status, headers, reply = exchange(url, "POST", "/qz7/e.bin?select", {}, b)
        assert status == 409 and dict(headers)["Content-Type"] == "application/json"
        assert reply == b'{"error": "object is not backed by a queryable QZ-7 file"}'


def test_unsupported_method_gets_the_framework_page(served):
    _, url = served
    for method in ["PATCH", "OPTIONS"]:
        status, headers, body = exchange(url, method, "/qz7/e.bin")
        assert status == 501 and dict(headers)["Content-Type"].startswith("text/html")


@pytest.mark.parametrize("data,status,doc", [
    (request_bytes("PUT", "/qz7/e.bin", [("Content-Length", "3")], b"abc"), 405,
     ("MethodNotAllowed", "this gateway is a read-only cold tier")),
    (request_bytes("POST", "/qz7/e.bin?select", [("Content-Length", str(MiB + 1))]), 413,
     ("EntityTooLarge", "select body")),
    (request_bytes("POST", "/qz7/e.bin?select", [("Transfer-Encoding", "chunked")], b"2\r\n{}\r\n0\r\n\r\n"), 501,
     ("NotImplemented", "Transfer-Encoding")),
    (request_bytes("GET", "/qz7/e.bin", [("Content-Length", "2"), ("Content-Length", "3")], b"abc"), 400,
     ("InvalidArgument", "content-length")),
    (request_bytes("GET", "/qz7/e.bin", [("Content-Length", "4")], b"GET "), 200, None),
])
def test_a_body_left_unread_closes_the_connection(served, data, status, doc):
    # A second request follows on the same connection: it must never be read as one.
    _, url = served
    second = request_bytes("GET", "/qz7/e.bin")
    (got, headers, body), rest = first_reply(raw_request(url, data + second))
    assert got == status
    assert ("Connection", "close") in headers
    if doc:
        assert body == xml_error(*doc)
    assert rest == b""


def test_keep_alive_serves_requests_in_turn(served):
    _, url = served
    conn = http.client.HTTPConnection(*host_port(url), timeout=30)
    for _ in range(3):
        conn.request("GET", "/qz7/e.bin")
        r = conn.getresponse()
        assert (r.status, r.read(), r.getheader("Connection")) == (200, b"0123456789", None)
    conn.request("HEAD", "/qz7/nothing.bin")
    r = conn.getresponse()
    assert r.status == 404 and r.read() == b""
    assert r.getheader("Content-Length") == str(len(xml_error("NoSuchKey", "nothing.bin")))
    conn.request("GET", "/qz7/e.bin")
    assert conn.getresponse().read() == b"0123456789"


def test_reply_never_sends_a_body_to_head(served):
    g, url = served
    handler_class = g._httpd.RequestHandlerClass
    assert handler_class.protocol_version == "HTTP/1.1"
    assert handler_class.gateway is g
    status, headers, body = exchange(url, "HEAD", "/qz7/e.bin?x=1")
    assert (status, body) == (200, b"")
    assert dict(headers)["Content-Length"] == "10"


def test_reply_head_is_the_frameworks(served, root):
    # Status line, Server and Date as http.server writes them, then the reply's own
    # headers; a body past the one-write size arrives whole.
    import email.utils
    import http.server
    import time
    _, url = served
    (root / "big.bin").write_bytes(bytes(range(256)) * 400)
    for target, status, reason, n in [("/qz7/e.bin", 200, "OK", 10), ("/qz7/missing", 404, "Not Found", None),
                                      ("/qz7/big.bin", 200, "OK", 102400)]:
        data = raw_request(url, request_bytes("GET", target, [("Connection", "close")]))
        top = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        assert top[0] == f"HTTP/1.1 {status} {reason}"
        names = [line.split(": ", 1)[0] for line in top[1:]]
        assert names[:4] == ["Server", "Date", "Content-Type", "Content-Length"]
        h = dict(line.split(": ", 1) for line in top[1:])
        base = http.server.BaseHTTPRequestHandler
        assert h["Server"] == f"{base.server_version} {base.sys_version}"
        sent = email.utils.parsedate_to_datetime(h["Date"]).timestamp()
        assert abs(sent - time.time()) < 5 and h["Date"].endswith(" GMT")
        assert h["Date"] == email.utils.formatdate(sent, usegmt=True)
        (got, _, body), _ = first_reply(data)
        if n is not None:
            assert body == (root / target.rsplit("/", 1)[1]).read_bytes()


@pytest.mark.parametrize("length", ["2", " +2 ", "0_2", "02", "2_", "_2", "1__0", "+-2", "2 2", "0x2"])
def test_content_length_is_read_as_int_reads_it(served, length):
    _, url = served
    try:
        valid = int(length) == 2
    except ValueError:
        valid = False
    data = raw_request(url, request_bytes("POST", "/qz7/e.bin?select", [("Content-Length", length),
                                                                          ("Connection", "close")], b"{}"))
    (status, _, body), _ = first_reply(data)
    assert status == (409 if valid else 400)
    if not valid:
        assert body == xml_error("InvalidArgument", "content-length")


def test_a_flood_of_connections_displaces_its_oldest_and_shuts_nobody_out(served):
    _, url = served
    idle = [socket.create_connection(host_port(url), timeout=10) for _ in range(300)]
    try:
        # A new connection from the same address is served at once.
        assert exchange(url, "GET", "/qz7/e.bin")[0] == 200
        # One address may keep fewer than 300 open: those that waited longest were closed,
        # the newest are still open.
        idle[0].settimeout(5)
        try:
            assert idle[0].recv(100) == b""
        except ConnectionResetError:
            pass
        idle[-1].settimeout(0.2)
        with pytest.raises(socket.timeout):
            idle[-1].recv(100)
    finally:
        for s in idle:
            s.close()


def test_nothing_is_printed(served, capfd):
    _, url = served
    exchange(url, "GET", "/qz7/e.bin")
    exchange(url, "GET", "/qz7/missing")
    exchange(url, "PATCH", "/qz7/e.bin")
    raw_request(url, b"GARBAGE\r\n\r\n")
    raw_request(url, request_bytes("GET", "/qz7/e.bin", [("Range", "bytes=0-0")])[:-4])  # cut short, then closed
    s = socket.create_connection(host_port(url))
    s.sendall(request_bytes("GET", "/qz7/e.bin"))
    s.close()  # gone before the answer
    exchange(url, "GET", "/qz7/e.bin")
    out, err = capfd.readouterr()
    assert (out, err) == ("", "")
