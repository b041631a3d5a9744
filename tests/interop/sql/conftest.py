"""Fixtures of the SQL front-end suites: small queryable archives in the test's folder."""
import pytest

import qz7
import qz7_sql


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


# n (integer), p (decimal), s (text) in three groups of four rows; s holds numbers
# among words, so its ranges compare the cells that read as numbers.
TYPED = (b"1,0.5,abc\n2,1.5,10\n3,2.5,10.5\n4,3.5,11\n"
         b"5,4.5,Z\xc3\xbcrich\n6,5.5,-3\n7,6.5,9.99\n8,7.5,1e3\n"
         b"9,8.5,x\n10,9.5,10.0\n11,10.5,\n12,11.5,0\n")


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
