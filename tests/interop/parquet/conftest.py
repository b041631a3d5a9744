"""Fixtures of the Parquet bridge suites.

Every test runs with TMPDIR pointed at a fresh empty folder, and fails if anything is
left in it afterwards: no temporary CSV may outlive a call, whatever its outcome.
"""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

import parquet_bridge  # noqa: E402,F401  (loaded once, before any test changes the environment)


@pytest.fixture(autouse=True)
def private_tmp(tmp_path, monkeypatch):
    folder = tmp_path / "_tmp"
    folder.mkdir()
    monkeypatch.setenv("TMPDIR", str(folder))
    yield folder
    left = sorted(p.name for p in folder.iterdir())
    assert left == [], f"temporary files left behind: {left}"
