"""A local HTTP server on 127.0.0.1, one per test module, whose routes the tests set."""
import http.server
import ssl
import subprocess
import sys
import threading
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from local_http import Handler  # noqa: E402


def start_server(tls_context=None):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.routes, server.requests = {}, []
    if tls_context:
        server.socket = tls_context.wrap_socket(server.socket, server_side=True)
    server.base = f"{'https' if tls_context else 'http'}://127.0.0.1:{server.server_port}"
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


@pytest.fixture(scope="module")
def http_server():
    server = start_server()
    yield server
    server.shutdown()
    server.server_close()


@pytest.fixture(scope="module")
def https_server(tmp_path_factory):
    """An https server with a certificate of its own for 127.0.0.1; server.cert is
    the file a client must trust (SSL_CERT_FILE) to accept it."""
    folder = tmp_path_factory.mktemp("tls")
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(str(cert), str(key))
    server = start_server(context)
    server.cert = cert
    yield server
    server.shutdown()
    server.server_close()


@pytest.fixture
def serve(http_server):
    """serve("/a.log", Route(...)) -> the URL of that path."""
    added = []

    def add(path, route):
        http_server.routes[path] = route
        added.append(path)
        return http_server.base + path

    yield add
    for p in added:
        http_server.routes.pop(p, None)
    http_server.requests.clear()
