"""Every server built on the HTTP frame, started for a test (frame_servers.py holds what
the suites use of them)."""
from __future__ import annotations

import pytest

from frame_servers import SERVERS, running


@pytest.fixture(params=SERVERS)
def server(request, tmp_path, modules):
    """One server of each kind, serving PAYLOAD (the cloud service with the SQL token
    TOKEN)."""
    with running(request.param, tmp_path, modules) as s:
        yield s
