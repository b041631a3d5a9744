"""Fixtures of the reader suites: containers and files in the test's folder."""
import pytest

import qz7
from reader_containers import container_bytes, encode


@pytest.fixture
def make(tmp_path):
    """make(kind, data, trailer=True, **codec options) -> path of a queryable container."""
    count = iter(range(10**6))

    def build(kind, data, trailer=True, **kw):
        streams, _ = encode(tmp_path, kind, data, **kw)
        path = tmp_path / f"c{next(count)}.qz7"
        path.write_bytes(container_bytes(streams, qz7.CODEC_ID[kind], data, trailer))
        return str(path)

    return build


@pytest.fixture
def write(tmp_path):
    """write(bytes) -> path of a file holding them."""
    count = iter(range(10**6))

    def put(data, name=None):
        path = tmp_path / (name or f"f{next(count)}.qz7")
        path.write_bytes(data)
        return str(path)

    return put
