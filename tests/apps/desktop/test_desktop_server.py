"""The desktop server's request handling: Host, origin and key checks, framing, routes,
the error guard and the reply format."""
from __future__ import annotations

import json
import sys
import threading

import pytest

import qz7
import qz7_desktop
import qz7reader

MODE_DEV = {"mode": "dev (no auth, loopback only)"}


@pytest.fixture
def answer(monkeypatch):
    """Replaces api_query and api_schema by a stand-in answering with what a test sets,
    and records what they were given."""
    got = []
    state = {"result": (200, {"ok": True})}

    def stand_in(*args):
        got.append(args)
        result = state["result"]
        if isinstance(result, BaseException):
            raise result
        return result

    monkeypatch.setattr(qz7_desktop, "api_query", stand_in)
    monkeypatch.setattr(qz7_desktop, "api_schema", stand_in)
    state["got"] = got
    return state


def test_module_state_at_load():
    import os

    assert qz7_desktop.HERE == os.path.dirname(os.path.abspath(qz7_desktop.__file__))
    assert qz7_desktop.HERE in sys.path
    assert type(qz7_desktop.CFG) is dict and set(qz7_desktop.CFG) == {"key", "outdir", "dev"}
    assert qz7_desktop.MAX_UPLOAD == 2**31
    assert qz7_desktop.PAGE.startswith("<!doctype html>") and "</html>" in qz7_desktop.PAGE


HOSTS_ACCEPTED = ["127.0.0.1:8181", "LOCALHOST", "  localhost  ", "[::1]:8181", "::1", "[::1", "localhost:abc",
                  "127.0.0.1", "LocalHost:1"]
HOSTS_REFUSED = ["127.0.0.2", "localhost.", "[0:0:0:0:0:0:0:1]", "127.0.0.1:8181:1", "evil.example", "",
                 "127.0.0.1.evil.example", "localhost@evil", "127.0.0.1:8181@evil", "127.0.0.1:8181 evil",
                 "127.0.0.1:8181.evil", "localhost:8181/evil", "[::1]:8181@evil", "[::1]evil"]


@pytest.mark.parametrize("host", HOSTS_ACCEPTED)
def test_loopback_host_names_are_accepted(desktop, cfg, host):
    assert desktop.get("/api/mode", host=host).json == MODE_DEV
    assert desktop.get("/", host=host).status == 200


@pytest.mark.parametrize("host", HOSTS_REFUSED + [None])
@pytest.mark.parametrize("method,path", [("GET", "/"), ("GET", "/api/mode"), ("GET", "/api/schema"),
                                         ("POST", "/api/query")])
def test_other_host_names_are_refused_on_every_route(desktop, cfg, host, method, path):
    r = desktop.request(method, path, host=host)
    assert (r.status, r.json) == (403, {"error": "bad Host header"})


OWN_ORIGINS = ["http://127.0.0.1:{port}", "http://localhost:{port}", "http://[::1]:{port}", "HTTP://LOCALHOST:{port}"]
FOREIGN_ORIGINS = ["http://evil.example", "null", "", "http://127.0.0.1:1", "https://127.0.0.1:{port}",
                   "http://127.0.0.1:{port}.evil.example", "http://127.0.0.1:{port}/"]


@pytest.mark.parametrize("origin", OWN_ORIGINS)
@pytest.mark.parametrize("site", [None, "same-origin", "none"])
def test_requests_from_the_own_page_reach_the_api(desktop, cfg, answer, origin, site):
    headers = [("Origin", origin.format(port=desktop.port))] + ([("Sec-Fetch-Site", site)] if site else [])
    assert desktop.post("/api/query", b"{}", headers=headers).json == {"ok": True}
    assert desktop.get("/api/schema?path=x", headers=headers).json == {"ok": True}


@pytest.mark.parametrize("headers", [[("Origin", o)] for o in FOREIGN_ORIGINS]
                         + [[("Sec-Fetch-Site", s)] for s in ("cross-site", "same-site", "")]
                         + [[("Origin", "http://127.0.0.1:{port}"), ("Sec-Fetch-Site", "cross-site")]])
def test_cross_site_requests_are_refused_before_the_key_and_the_body(desktop, keyed, answer, headers):
    headers = [(k, v.format(port=desktop.port)) for k, v in headers]
    refused = {"error": "cross-site request refused"}
    r = desktop.get("/api/schema?path=x", headers=headers)
    assert (r.status, r.json) == (403, refused)
    # A POST is refused with its body unread, and the connection ends: the body (here a
    # request of its own) is never taken for a request.
    smuggled = b"GET /api/mode HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    head = "".join(f"{k}: {v}\r\n" for k, v in headers)
    out = desktop.raw(f"POST /api/query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {len(smuggled)}\r\n{head}"
                      "\r\n".encode() + smuggled)
    assert out.startswith(b"HTTP/1.1 403 ") and b"cross-site request refused" in out
    assert out.count(b"HTTP/1.1") == 1 and b"Connection: close" in out
    assert answer["got"] == []
    # The page and the mode answer whatever the origin.
    assert desktop.get("/", headers=headers).status == 200
    assert desktop.get("/api/mode", headers=headers).json == {"mode": "key"}


def test_a_configured_key_guards_the_api_but_not_the_page(desktop, keyed, answer):
    assert desktop.get("/").status == 200
    assert desktop.get("/api/mode").json == {"mode": "key"}
    refused = (401, {"error": "missing or invalid QZ-7 key"})
    for path in ("/api/schema?path=x", "/no/such/route", "/api/mode/"):
        r = desktop.get(path)
        assert (r.status, r.json) == refused, path
    # The key test comes before the size test: no 413 for a wrong key.
    r = desktop.post("/api/query", headers=[("X-QZ7-Key", "wrong")], length=str(2**40))
    assert (r.status, r.json) == refused and r.headers["Connection"] == "close"
    r = desktop.post("/api/query", b"{}", headers=[("X-QZ7-Key", "s3cret")])
    assert (r.status, r.json) == (200, {"ok": True})
    assert desktop.get("/no/such/route", headers=[("X-QZ7-Key", "s3cret")]).status == 404


@pytest.mark.parametrize("key,sent,ok", [
    ("s3cret", b"s3cret", True),
    ("s3cret", b"s3cre", False),
    ("s3cret", b"s3cretX", False),
    ("s3cret", b"s3creT", False),
    ("s3cret", b"", False),
    ("s3cret", b"s3cr\xe9t", False),
    ("cl\u00e9\u20ac", "cl\u00e9\u20ac".encode("utf-8"), True),
    ("cl\u00e9\u20ac", "cl\u00e9".encode("latin-1"), False),
    ("cl\u00e9", b"cl\xe9", False),
])
def test_keys_compare_as_bytes_and_non_ascii_never_drops_a_request(desktop, keyed, answer, monkeypatch, key, sent, ok):
    monkeypatch.setitem(keyed, "key", key)
    r = desktop.post("/api/query", b"{}", headers=[("X-QZ7-Key", sent)])
    assert r.status == (200 if ok else 401)


def test_key_check_without_a_request(keyed, monkeypatch):
    assert qz7_desktop._key_ok({"X-QZ7-Key": "s3cret"})
    assert not qz7_desktop._key_ok({})
    monkeypatch.setitem(keyed, "key", "")
    assert not qz7_desktop._key_ok({"X-QZ7-Key": ""}), "no dev mode and no key: nothing passes"
    monkeypatch.setitem(keyed, "dev", True)
    assert qz7_desktop._key_ok({})


@pytest.mark.parametrize("length", ["-1", "abc", "1.5", "+5", "0x10", "1 2", "\u0661", "99999999999999999999x"])
def test_a_content_length_that_is_no_plain_decimal_is_refused_and_ends_the_connection(desktop, cfg, answer, length):
    out = desktop.raw(f"POST /api/query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {length}\r\n\r\n"
                      "GET /api/mode HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode("utf-8"))
    assert out.startswith(b"HTTP/1.1 400 ") and out.endswith(b'{"error": "bad Content-Length"}')
    assert out.count(b"HTTP/1.1") == 1 and answer["got"] == []


def test_body_size_limit(desktop, cfg, answer, monkeypatch):
    # Above MAX_UPLOAD: 413 at once, nothing of the body read (none is sent at all, and
    # the connection stays open), and the connection ends.
    out = desktop.raw(b"POST /api/query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2147483649\r\n\r\n",
                      half_close=False)
    assert out.startswith(b"HTTP/1.1 413 ") and out.endswith(b'{"error": "too large"}')
    # Exactly MAX_UPLOAD passes the test: the server waits for the body, and when the
    # client gives up before sending it, closes without an answer.
    assert desktop.raw(b"POST /api/query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2147483648\r\n\r\n"
                       b"{}") == b""
    assert answer["got"] == []
    # MAX_UPLOAD is read at every request.
    monkeypatch.setattr(qz7_desktop, "MAX_UPLOAD", 10)
    assert desktop.post("/api/query", b"0123456789").status == 200
    assert answer["got"][-1] == (b"0123456789",)
    r = desktop.post("/api/query", b"0123456789A")
    assert (r.status, r.json) == (413, {"error": "too large"})


@pytest.mark.parametrize("length", [None, "", "0"])
def test_a_post_without_a_length_has_an_empty_body(desktop, cfg, answer, length):
    assert desktop.post("/api/query", length=length).status == 200
    assert answer["got"] == [(b"",)]


def test_a_chunked_body_is_decoded_and_not_taken_for_the_next_request(desktop, cfg, answer):
    inner = b"GET /api/mode HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    out = desktop.raw(b"POST /api/query HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                      b"2b\r\n" + inner + b"\r\n0\r\n\r\n")
    assert out.startswith(b"HTTP/1.1 200 ") and out.count(b"HTTP/1.1") == 1
    assert answer["got"] == [(inner,)]


def test_routes(desktop, cfg, answer):
    page = desktop.get("/?x=1#top")
    assert page.status == 200 and page.headers["Content-Type"] == "text/html; charset=utf-8"
    assert page.body == qz7_desktop.PAGE.encode("utf-8")
    assert int(page.headers["Content-Length"]) == len(page.body)
    for path in ("/api/mode/", "/API/MODE", "/index.html", "/api/schema/"):
        r = desktop.get(path)
        assert (r.status, r.json) == (404, {"error": "not found"}), path
    for path in ("/", "/api/mode", "/api/compress/", "/API/QUERY"):
        r = desktop.post(path, b"x" * 100)
        assert (r.status, r.json) == (404, {"error": "not found"}), path
    assert desktop.post("/api/query?x=1", b"{}").status == 200
    assert answer["got"] == [(b"{}",)]
    for method in ("PUT", "HEAD", "OPTIONS", "DELETE"):
        assert desktop.request(method, "/api/query").status == 501


def test_schema_parameters_are_the_first_value_of_each_name(desktop, cfg, answer):
    desktop.get("/api/schema?path=a&path=b&empty=&bare&x=%ff%41&+y=1+2&=z&url=h%3A%2F%2Fq#frag&url=no")
    assert answer["got"] == [({"path": "a", "x": "\ufffdA", " y": "1 2", "": "z", "url": "h://q"},)]
    assert list(answer["got"][0][0]) == ["path", "x", " y", "", "url"]


def test_a_persistent_connection_carries_several_requests(desktop, cfg, answer):
    import http.client

    conn = http.client.HTTPConnection("127.0.0.1", desktop.port, timeout=30)
    for body in (b"{}", b"[]", b'{"a": 1}'):
        assert desktop.post("/api/query", body, conn=conn).status == 200
    assert desktop.get("/api/mode", conn=conn).json == MODE_DEV
    conn.close()
    assert [g[0] for g in answer["got"]] == [b"{}", b"[]", b'{"a": 1}']
    out = desktop.raw(b"GET /api/mode HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", half_close=False)
    assert out.startswith(b"HTTP/1.1 200 ") and out.endswith(json.dumps(MODE_DEV).encode())


@pytest.mark.parametrize("error,status,text", [
    (KeyError("path"), 400, "'path'"),
    (KeyError("it's"), 400, "\"it's\""),
    (ValueError("bad"), 400, "bad"),
    (qz7.QZ7Error("truncated container"), 400, "truncated container"),
    (qz7reader.NotQueryable("x.qz7 is not queryable"), 404, "x.qz7 is not queryable"),
    (FileNotFoundError("/no/such.qz7"), 404, "/no/such.qz7"),
    # the error's class, its errno and a path of the server's are never part of an answer
    (IsADirectoryError(21, "Is a directory", "/tmp"), 400, "a file could not be read or written: Is a directory"),
    (OSError(36, "File name too long", "/tmp/tmpk2j_x.csv"), 400,
     "a file could not be read or written: File name too long"),
    (FileNotFoundError(2, "No such file or directory", "/tmp/qz7desktop_k2j/x.csv"), 404,
     "a file could not be read or written: No such file or directory"),
    (MemoryError(), 400, "not enough memory for this request"),
    (RuntimeError("movies.json is a JSON document"), 400, "movies.json is a JSON document"),
])
def test_endpoint_errors_become_json_answers(desktop, cfg, answer, error, status, text):
    answer["result"] = error
    for r in (desktop.post("/api/query", b"{}"), desktop.get("/api/schema?path=p")):
        assert (r.status, r.json) == (status, {"error": text})


def test_an_answer_that_is_no_json_is_a_400(desktop, cfg, answer):
    answer["result"] = (200, {"x": object()})
    r = desktop.post("/api/query", b"{}")
    assert (r.status, r.error) == (400, "Object of type object is not JSON serializable")


def test_an_exit_request_ends_only_its_own_request(desktop, cfg, answer, monkeypatch):
    # It passes the error guard and ends the request's thread, as it ends any thread.
    ended = threading.Event()
    kinds = []
    monkeypatch.setattr(threading, "excepthook", lambda args: (kinds.append(args.exc_type), ended.set()))
    answer["result"] = SystemExit(2)
    assert desktop.raw(b"POST /api/query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}") == b""
    answer["result"] = (200, {"ok": True})
    assert desktop.post("/api/query", b"{}").json == {"ok": True}
    assert ended.wait(10) and kinds == [SystemExit]


def test_replies_are_json_with_ascii_escapes_and_exact_lengths(desktop, cfg, answer, capfd):
    value = {"t": "caf\u00e9 \U0001F600 <&>", "f": 3.0, "small": 1e-05, "big": 2**70, "none": None, "list": (1, "a")}
    answer["result"] = (207, value)
    r = desktop.post("/api/query", b"{}")
    assert r.status == 207 and r.headers["Content-Type"] == "application/json"
    assert r.body == (b'{"t": "caf\\u00e9 \\ud83d\\ude00 <&>", "f": 3.0, "small": 1e-05, '
                      b'"big": 1180591620717411303424, "none": null, "list": [1, "a"]}')
    assert int(r.headers["Content-Length"]) == len(r.body)
    # The server writes no log lines.
    out, err = capfd.readouterr()
    assert (out, err) == ("", "")


def test_send_writes_bytes_unchanged():
    assert qz7_desktop.Handler.protocol_version == "HTTP/1.1"
    sent = []

    class Fake:
        wfile = type("W", (), {"write": lambda self, b: sent.append(b)})()

        def send_response(self, code):
            sent.append(code)

        def send_header(self, k, v):
            sent.append((k, v))

        def end_headers(self):
            sent.append("end")

    qz7_desktop.Handler._send(Fake(), 200, b"\x00raw\xff", "application/octet-stream")
    assert sent == [200, ("Content-Type", "application/octet-stream"), ("Content-Length", "5"), "end", b"\x00raw\xff"]
