import subprocess
from pathlib import Path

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


@pytest.fixture(scope="session")
def old_boto3():
    """The interpreter of the virtual environment that scripts/setup.sh makes with a boto3
    from before conditional writes (1.34); it sees the modules under test as this one
    does (installed, or through PYTHONPATH)."""
    python = Path(__file__).resolve().parents[3] / "build" / "venvs" / "boto3-1.34" / "bin" / "python"
    got = subprocess.run([str(python), "-c", "import boto3; print(boto3.__version__)"], capture_output=True, text=True)
    if got.stdout.strip() != "1.34.162":
        pytest.fail(f"no boto3 1.34 environment at {python.parent.parent}: run scripts/setup.sh")
    return python
