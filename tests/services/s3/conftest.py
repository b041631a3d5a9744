"""Fixtures of the S3 gateway suites.

Every test runs with tempfile's folder pointed at a fresh empty folder, and fails if
anything is left in it afterwards; every gateway gets a cache folder of its own and is
stopped after the test.
"""
import itertools
import shutil
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

import iceberg_front  # noqa: E402
import qz7  # noqa: E402
import s3_front  # noqa: E402,F401


@pytest.fixture(autouse=True)
def every_test_has_a_private_tmp(private_tmp):
    return private_tmp


@pytest.fixture
def root(tmp_path):
    """The gateway's cold-tier folder (empty)."""
    d = tmp_path / "root"
    d.mkdir()
    return d


@pytest.fixture
def gateway(tmp_path, root):
    """gateway(**options): an S3Gateway over root with a cache folder of its own; every
    one made is stopped afterwards."""
    made = []
    count = itertools.count()

    def make(folder=None, **options):
        options.setdefault("cache_dir", str(tmp_path / f"cache{next(count)}"))
        g = s3_front.S3Gateway(str(folder or root), **options)
        made.append(g)
        return g

    yield make
    for g in made:
        g.stop()


@pytest.fixture
def tiered(tmp_path, root, capsys):
    """tiered(table, name, row_group=None): name.parquet.qz7 and its sidecar in root,
    made from an Arrow table by the cold tier's verified conversion."""
    import pyarrow.parquet as pq

    count = itertools.count()

    def make(table, name, row_group=None):
        stage = tmp_path / f"stage{next(count)}"
        stage.mkdir()
        pq.write_table(table, stage / f"{name}.parquet")
        assert iceberg_front.tier_dir_to_qz7(str(stage), row_group=row_group)["files"] == 1
        for f in stage.iterdir():
            shutil.move(str(f), root / f.name)
        capsys.readouterr()
        return root / f"{name}.parquet.qz7"

    return make


@pytest.fixture
def container(tmp_path, root):
    """container(data, name, domain="qcolumnar", **options): the container of data as
    root/name (xz preset 0), as the pipeline writes it."""

    def make(data, name, domain="qcolumnar", **options):
        src = tmp_path / f"{name}.src"
        src.write_bytes(data)
        options.setdefault("keep_queryable", True)
        qz7.compress(domain, str(src), str(root / name), preset=0, quiet=True, **options)
        src.unlink()
        return root / name

    return make
