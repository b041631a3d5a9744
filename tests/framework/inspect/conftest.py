"""A local HTTP server on 127.0.0.1, one per test module, whose routes the tests set."""
import http.server
import sys
import threading
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from local_http import Handler  # noqa: E402


@pytest.fixture(scope="module")
def http_server():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.routes, server.requests = {}, []
    server.base = f"http://127.0.0.1:{server.server_port}"
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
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
