"""The desktop server in-process on 127.0.0.1 (port 0), a client that controls every
header and byte it sends, and tables the suites query.

The server is the module's own Handler under http.server.ThreadingHTTPServer (main()
serves the same Handler through the services' HTTP frame, which test_desktop_cli and
tests/framework/http run); CFG, MAX_UPLOAD and the endpoints are read per request, so a
test sets them with monkeypatch while the server runs.
"""
from __future__ import annotations

import http.client
import http.server
import json
import socket
import threading
from pathlib import Path

import pytest

import qz7
import qz7_desktop
from desktop_tables import make_table


@pytest.fixture(autouse=True)
def every_test_has_a_private_tmp(private_tmp):
    return private_tmp


@pytest.fixture
def cfg(monkeypatch, tmp_path):
    """CFG of a start without options: no key, and the output folder tmp_path/out."""
    monkeypatch.setitem(qz7_desktop.CFG, "key", None)
    monkeypatch.setitem(qz7_desktop.CFG, "outdir", str(tmp_path / "out"))
    monkeypatch.setitem(qz7_desktop.CFG, "dev", True)
    return qz7_desktop.CFG


@pytest.fixture
def keyed(cfg, monkeypatch):
    """CFG with the access key "s3cret"."""
    monkeypatch.setitem(cfg, "key", "s3cret")
    monkeypatch.setitem(cfg, "dev", False)
    return cfg


class Reply:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    @property
    def json(self):
        return json.loads(self.body)

    @property
    def error(self):
        return self.json["error"]


class Desktop:
    """The server, and requests to it."""

    def __init__(self):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), qz7_desktop.Handler)
        self.port = self.httpd.server_address[1]
        self.origin = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def request(self, method, path, body=b"", headers=(), host="own", length="auto", conn=None) -> Reply:
        """One request; headers a sequence of (name, str or raw bytes). host None sends no
        Host header; length "auto" sends Content-Length for a POST, None sends none."""
        c = conn or http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        c.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        if host is not None:
            c.putheader("Host", f"127.0.0.1:{self.port}" if host == "own" else host)
        for name, value in headers:
            c.putheader(name, value)
        if length == "auto" and method == "POST":
            c.putheader("Content-Length", str(len(body)))
        elif length not in ("auto", None):
            c.putheader("Content-Length", length)
        c.endheaders(body or None)
        r = c.getresponse()
        reply = Reply(r.status, r.headers, r.read())
        if conn is None:
            c.close()
        return reply

    def get(self, path, **kw) -> Reply:
        return self.request("GET", path, **kw)

    def post(self, path, body=b"", **kw) -> Reply:
        return self.request("POST", path, body, **kw)

    def query(self, request: dict, **kw) -> Reply:
        return self.post("/api/query", json.dumps(request).encode(), **kw)

    def raw(self, data: bytes, half_close=True, timeout=10.0) -> bytes:
        """Sends data on a new connection and returns everything the server sends until it
        closes the connection."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(data)
            if half_close:
                s.shutdown(socket.SHUT_WR)
            out = b""
            while chunk := s.recv(65536):
                out += chunk
            return out

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture(scope="session")
def desktop():
    server = Desktop()
    yield server
    server.close()


@pytest.fixture(scope="session")
def table(tmp_path_factory) -> Path:
    return make_table(tmp_path_factory.mktemp("table"))


@pytest.fixture(scope="session")
def events(tmp_path_factory) -> Path:
    """A queryable NDJSON container (qjson) of 300 events."""
    folder = tmp_path_factory.mktemp("events")
    src = folder / "events.ndjson"
    lines = [json.dumps({"t": 1000 + i, "kind": ["a", "b", "\u00e9t\u00e9"][i % 3], "v": i * 2}, ensure_ascii=False)
             for i in range(300)]
    src.write_text("\n".join(lines) + "\n", encoding="utf-8")
    out = folder / "events.qz7"
    qz7.compress("qjson", str(src), str(out), 0, quiet=True, keep_queryable=True)
    return out
