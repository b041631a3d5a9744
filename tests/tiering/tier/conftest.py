import pytest

import qz7_cloud
from tier_helpers import AK, BUCKET, SK, client


@pytest.fixture(autouse=True)
def every_test_has_a_private_tmp(private_tmp):
    return private_tmp


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    """The project's cloud service on 127.0.0.1 (port 0) with a key pair, one per test
    module (stopping it takes a while); its URL."""
    svc = qz7_cloud.CloudService(str(tmp_path_factory.mktemp("cloud") / "store"), access_key=AK, secret_key=SK)
    url = svc.start()
    yield url
    svc.stop()


@pytest.fixture
def cloud(service):
    """(url, client) over an empty bucket, emptied again after the test."""
    s3 = client(service)
    yield service, s3
    s3 = client(service)  # without the test's event hooks
    for o in s3.list_objects_v2(Bucket=BUCKET).get("Contents", []):
        s3.delete_object(Bucket=BUCKET, Key=o["Key"])
