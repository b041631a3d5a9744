"""Every server built on the HTTP frame, started for a test (frame_servers.py holds what
the suites use of them)."""
from __future__ import annotations

import pytest

from frame_servers import SERVERS, running


def pytest_configure(config):
    config.addinivalue_line("markers", "server_env(**variables): environment variables the server starts with")


@pytest.fixture(params=SERVERS)
def server(request, tmp_path, modules, monkeypatch):
    """One server of each kind, serving PAYLOAD (the cloud service with the SQL token
    TOKEN), started with the variables of the test's server_env mark."""
    mark = request.node.get_closest_marker("server_env")
    for name, value in (mark.kwargs if mark else {}).items():
        monkeypatch.setenv(name, value)
    with running(request.param, tmp_path, modules) as s:
        yield s
