"""Archives for the Arrow and DuckDB suites, compressed from bytes in the test's folder."""
import itertools

import pytest

import qz7


@pytest.fixture
def archive(tmp_path):
    """archive(data, domain="qcolumnar", row_group=None, name=None, header=None) -> path of
    a queryable archive of data (xz preset 0, zstd blocks: fast to make, same layout)."""
    count = itertools.count()

    def make(data, domain="qcolumnar", row_group=None, name=None, header=None):
        stem = name or f"a{next(count)}"
        src = tmp_path / f"{stem}.src"
        src.write_bytes(data)
        out = tmp_path / f"{stem}.qz7"
        qz7.compress(domain, str(src), str(out), preset=0, row_group=row_group, keep_queryable=True, quiet=True,
                     block_backend="zstd", header=header)
        src.unlink()
        return str(out)

    return make
