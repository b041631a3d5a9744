"""Fixtures of the SQL front-end suites: small queryable archives in the test's folder."""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

import qz7  # noqa: E402
import qz7_sql  # noqa: E402
from sql_tables import TYPED  # noqa: E402


@pytest.fixture
def archive(tmp_path):
    """archive(data, row_group=None) -> path of a queryable archive of the CSV bytes."""
    count = iter(range(10**6))

    def build(data, row_group=None):
        n = next(count)
        src, out = tmp_path / f"t{n}.csv", tmp_path / f"t{n}.qz7"
        src.write_bytes(data)
        qz7.compress("qcolumnar", str(src), str(out), preset=0, row_group=row_group, quiet=True,
                     keep_queryable=True)
        return str(out)

    return build


@pytest.fixture
def typed(archive):
    """The TYPED table (no header row) in row groups of four."""
    return archive(TYPED, row_group=4)


class Tracked(qz7_sql.RangeReader):
    """The seek reader, remembering every instance and its scans."""

    made = []

    def __init__(self, path):
        Tracked.made.append(self)
        self.scans = 0
        super().__init__(path)

    def scan(self, where=None, select=None):
        self.scans += 1
        return super().scan(where=where, select=select)


@pytest.fixture
def tracked(monkeypatch):
    """qz7_sql.RangeReader replaced by Tracked; returns the list of readers it makes."""
    Tracked.made = []
    monkeypatch.setattr(qz7_sql, "RangeReader", Tracked)
    return Tracked.made
