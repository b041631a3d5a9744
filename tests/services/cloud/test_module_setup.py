"""What module qz7_cloud binds and reads when it loads."""
import os
import subprocess
import sys

import pytest

import qz7_cloud

PROBE = "import qz7_cloud as c; print(c._MAX_PUT_BODY, c._MAX_SQL_BODY, c._MAX_SQL_ROWS)"


def load(**env):
    full = {k: v for k, v in os.environ.items() if not k.startswith("QZ7_CLOUD_")}
    full.update(env)
    return subprocess.run([sys.executable, "-c", PROBE], env=full, capture_output=True, text=True)


def test_defaults_and_names():
    assert (qz7_cloud._MAX_PUT_BODY, qz7_cloud._MAX_SQL_BODY, qz7_cloud._MAX_SQL_ROWS) == (536870912, 1048576, 100000)
    import iceberg_front
    import qz7
    import s3_front

    assert qz7_cloud.qz7 is qz7
    assert qz7_cloud.parse_byte_range is iceberg_front.parse_byte_range
    assert qz7_cloud.RangeNotSatisfiable is iceberg_front.RangeNotSatisfiable
    for name in ["SigV4Verifier", "_xml_error", "_csv_cell"]:
        assert getattr(qz7_cloud, name) is getattr(s3_front, name)
    assert qz7_cloud._TOKEN.flags & __import__("re").VERBOSE
    assert issubclass(qz7_cloud.SqlError, Exception) and not issubclass(qz7_cloud.SqlError, ValueError)


@pytest.mark.parametrize(
    "env, expected",
    [
        ({"QZ7_CLOUD_MAX_PUT_MB": "1", "QZ7_CLOUD_MAX_ROWS": "250"}, "1048576 1048576 250"),
        ({"QZ7_CLOUD_MAX_PUT_MB": " 2 ", "QZ7_CLOUD_MAX_ROWS": "0"}, "2097152 1048576 0"),
        ({"QZ7_CLOUD_MAX_PUT_MB": "0", "QZ7_CLOUD_MAX_ROWS": "1_000"}, "0 1048576 1000"),
        ({"QZ7_CLOUD_MAX_PUT_MB": "-1"}, "-1048576 1048576 100000"),
    ],
)
def test_limits_from_the_environment(env, expected):
    done = load(**env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == expected.split()


@pytest.mark.parametrize("env,value", [({"QZ7_CLOUD_MAX_PUT_MB": ""}, "''"), ({"QZ7_CLOUD_MAX_ROWS": "1.5"}, "'1.5'"),
                                       ({"QZ7_CLOUD_MAX_ROWS": "5k"}, "'5k'")])
def test_a_limit_that_is_no_integer_stops_the_load(env, value):
    done = load(**env)
    name = next(iter(env))
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == f"ValueError: the setting {name} is not a whole number: {value}"


def test_limits_are_read_once(monkeypatch):
    monkeypatch.setenv("QZ7_CLOUD_MAX_ROWS", "3")
    assert qz7_cloud._MAX_SQL_ROWS == 100000


def test_service_object(tmp_path):
    svc = qz7_cloud.CloudService(str(tmp_path / "r"))
    assert (svc.bucket, svc.host, svc.port, svc.region) == ("qz7", "127.0.0.1", 0, "us-east-1")
    assert svc.verifier is None and svc.store.root == str(tmp_path / "r")
    signed = qz7_cloud.CloudService(str(tmp_path / "s"), access_key="AK", secret_key="SK", sql_token="tok")
    assert isinstance(signed.verifier, qz7_cloud.SigV4Verifier) and signed.sql_token == "tok"
