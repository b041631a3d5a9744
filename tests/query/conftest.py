"""Fixtures of the query suites: small containers compressed by the real pipeline."""
import itertools

import pytest

import qz7


@pytest.fixture
def container(tmp_path):
    """container(domain, data, **compress options) -> path of a new container of data."""
    count = itertools.count()

    def build(domain, data, **kw):
        n = next(count)
        src, out = tmp_path / f"src{n}", tmp_path / f"c{n}.qz7"
        src.write_bytes(data)
        kw.setdefault("keep_queryable", domain in ("qcolumnar", "qjson"))
        qz7.compress(domain, str(src), str(out), preset=0, quiet=True, **kw)
        return str(out)

    return build


@pytest.fixture
def rebuilt(tmp_path, capsys):
    """rebuilt(container path) -> the bytes the container decompresses to."""
    count = itertools.count()

    def run(path):
        out = tmp_path / f"rebuilt{next(count)}"
        qz7.decompress(str(path), str(out))
        capsys.readouterr()
        return out.read_bytes()

    return run
