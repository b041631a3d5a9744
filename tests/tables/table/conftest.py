"""Fixtures of the appendable-table suites.

Every test runs with tempfile's folder pointed at a fresh empty folder and fails if
anything is left in it: compaction's scratch files must go on every way out.
"""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

import qz7_table  # noqa: E402  (loaded once, before any test changes the working folder)
from table_helpers import rows_of  # noqa: E402


@pytest.fixture(autouse=True)
def every_test_has_a_private_tmp(private_tmp):
    return private_tmp


@pytest.fixture
def batch(tmp_path):
    """batch(data, name=None): a CSV batch file holding data (bytes, or rows of ints
    given as a list of tuples), in a folder of batches beside the tables."""
    folder = tmp_path / "batches"
    folder.mkdir()
    count = [0]

    def make(data, name=None):
        count[0] += 1
        if not isinstance(data, bytes):
            data = "".join(",".join(str(c) for c in row) + "\n" for row in data).encode()
        path = folder / (name or f"b{count[0]}.csv")
        path.write_bytes(data)
        return str(path)

    return make


@pytest.fixture
def new_table(tmp_path):
    """new_table(name="t", row_group=None): an AppendableTable on a fresh folder."""

    def make(name="t", row_group=None):
        return qz7_table.AppendableTable(str(tmp_path / name), row_group)

    return make


@pytest.fixture
def three(new_table, batch):
    """A table of three appended batches of 10 rows of ints each, without header lines:
    first cells 0-9, 100-109 and 200-209 (the other cells 10 and 100 times the first)."""
    t = new_table()
    for start in (0, 100, 200):
        t.append_csv(batch(rows_of(start, 10)))
    return t
