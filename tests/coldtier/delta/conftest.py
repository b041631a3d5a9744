"""Fixtures of the Delta tiering suites: tables the Delta reader library writes, and
hand-made commit logs. Every test has a private temporary folder that must be empty
afterwards."""
import sys

import pyarrow as pa
import pytest

import delta_qz7  # noqa: F401  (loaded once, before any test changes the environment)
from delta_rows import rows


@pytest.fixture(autouse=True)
def every_test_has_a_private_tmp(private_tmp):
    return private_tmp


@pytest.fixture
def delta_table(tmp_path):
    """A table with partitions "a b", "50%" and "c" over three versions: a write, an
    append, and an overwrite of partition c, so older versions keep files of their own."""
    from deltalake import write_deltalake

    path = tmp_path / "table"
    write_deltalake(str(path), pa.concat_tables([rows(40, "a b"), rows(30, "50%", 40), rows(20, "c", 70)]),
                    partition_by=["p"])
    write_deltalake(str(path), rows(25, "a b", 100), mode="append")
    write_deltalake(str(path), rows(5, "c", 200), mode="overwrite", predicate="p = 'c'")
    return path


@pytest.fixture
def no_library(monkeypatch):
    """The Delta reader library cannot be loaded: the commit log is replayed."""
    monkeypatch.setitem(sys.modules, "deltalake", None)


