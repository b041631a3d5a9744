"""Fixtures of the cloud store suites.

Every test runs with tempfile's folder pointed at a fresh empty folder and fails if
anything is left in it afterwards: the store's work folders must never outlive a call.
"""
import sys
from pathlib import Path

import pytest

import qz7_cloud


@pytest.fixture(autouse=True)
def every_test_has_a_private_tmp(private_tmp):
    return private_tmp


@pytest.fixture
def store(tmp_path):
    return qz7_cloud.CloudStore(str(tmp_path / "root"))


# The request helpers of the S3 gateway suites (raw requests, SigV4 signing).
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "s3"))


@pytest.fixture
def service(tmp_path):
    """service(**options): a started CloudService on 127.0.0.1, port 0, over a store
    folder of its own; (service, base URL); every one is stopped after the test."""
    made = []

    def make(**options):
        svc = qz7_cloud.CloudService(str(tmp_path / f"store{len(made)}"), **options)
        made.append(svc)
        return svc, svc.start()

    yield make
    for svc in made:
        svc.stop()
