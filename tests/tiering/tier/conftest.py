import pytest

import qz7_cloud
from tier_helpers import AK, SK, client


@pytest.fixture(autouse=True)
def every_test_has_a_private_tmp(private_tmp):
    return private_tmp


@pytest.fixture
def cloud(tmp_path):
    """The project's cloud service on 127.0.0.1 (port 0) with a key pair: (url, client)."""
    svc = qz7_cloud.CloudService(str(tmp_path / "store"), access_key=AK, secret_key=SK)
    url = svc.start()
    try:
        yield url, client(url)
    finally:
        svc.stop()
