"""Fixtures of the cloud store suites.

Every test runs with tempfile's folder pointed at a fresh empty folder and fails if
anything is left in it afterwards: the store's work folders must never outlive a call.
"""
import pytest

import qz7_cloud


@pytest.fixture(autouse=True)
def every_test_has_a_private_tmp(private_tmp):
    return private_tmp


@pytest.fixture
def store(tmp_path):
    return qz7_cloud.CloudStore(str(tmp_path / "root"))


def headerless_table(rows, start=0):
    """rows lines of id,amount,name,code,flag: a clustered integer first column."""
    lines = []
    for i in range(start, start + rows):
        lines.append(f"{i},{(i * 37) % 1000}.{i % 100:02d},name{i % 50},{i % 7:03d},{'yes' if i % 3 else 'no'}")
    return ("\n".join(lines) + "\n").encode()
