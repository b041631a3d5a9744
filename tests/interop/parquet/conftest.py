"""Fixtures of the Parquet bridge suites.

Every test runs with tempfile's folder pointed at a fresh empty folder, and fails if
anything is left in it afterwards: no temporary CSV may outlive a call, whatever its
outcome.
"""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

import parquet_bridge  # noqa: E402,F401  (loaded once, before any test changes the environment)


@pytest.fixture(autouse=True)
def every_test_has_a_private_tmp(private_tmp):
    return private_tmp
