"""The limits of the HTTP frame's gate as the environment sets them: a value that is no
number, or a count that is no whole number from 1 on, stops a service program before it
serves, with one error line naming the variable."""
from __future__ import annotations

import os
import subprocess
import sys

import pytest


@pytest.mark.parametrize("name,value,reason", [
    ("QZ7_HTTP_MAX_WORKERS", "abc", "not a number of seconds or a count"),
    ("QZ7_HTTP_MAX_WORKERS_PER_ADDRESS", "0", "not a whole number from 1 on"),
    ("QZ7_HTTP_MAX_OPEN_PER_PREFIX", "2.5", "not a whole number from 1 on"),
    ("QZ7_HTTP_MAX_HEAD", "-1", "not a number of seconds or a count"),
    ("QZ7_HTTP_READ_TIMEOUT", "10s", "not a number of seconds or a count"),
    ("QZ7_HTTP_GIVE_WAY_AFTER", "nan", "not a number of seconds or a count"),
    ("QZ7_HTTP_ROOM_WAIT", "-5", "not a number of seconds or a count"),
])
def test_a_limit_that_is_no_number_stops_the_service_before_it_serves(tmp_path, modules, name, value, reason):
    r = subprocess.run([sys.executable, str(modules / "qz7-cloud"), "serve", str(tmp_path / "store"), "--port", "0"],
                       capture_output=True, text=True, timeout=20, env={**os.environ, name: value})
    assert (r.returncode, r.stderr) == (1, f"error: {reason}: {name}={value}\n")
