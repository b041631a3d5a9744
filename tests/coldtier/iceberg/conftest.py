"""Fixtures of the cold-tier gateway suites.

Every test runs with tempfile's folder pointed at a fresh empty folder, and fails if
anything is left in it afterwards (the gateway's default cache folder is made there
and is removed by the fixture that made the gateway).
"""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

import iceberg_front  # noqa: E402,F401  (loaded once, before any test changes the environment)
from coldtier_helpers import sample_table  # noqa: E402


@pytest.fixture(autouse=True)
def every_test_has_a_private_tmp(private_tmp):
    return private_tmp


@pytest.fixture
def table():
    return sample_table(300)


@pytest.fixture
def cold_root(tmp_path, table, capsys):
    """A folder holding t.parquet.qz7 (the archive of `table`) and nothing else."""
    import pyarrow.parquet as pq

    root = tmp_path / "root"
    root.mkdir()
    pq.write_table(table, root / "t.parquet")
    summary = iceberg_front.tier_dir_to_qz7(str(root))
    assert summary["files"] == 1
    capsys.readouterr()
    return root


@pytest.fixture
def gateway(tmp_path, cold_root):
    """gateway(**options): a gateway over cold_root with a cache folder of its own; every one
    started is stopped afterwards."""
    made = []

    def make(root=cold_root, cache_dir=None, **options):
        g = iceberg_front.ColdTierGateway(str(root), cache_dir=str(cache_dir or tmp_path / "cache"), **options)
        made.append(g)
        return g

    yield make
    for g in made:
        g.stop()
