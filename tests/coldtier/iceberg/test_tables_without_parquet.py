"""An archive whose records are not all rows of its table makes no Parquet file: both
gateways refuse it for good, 409 with the reason naming the records (as a query of the
archive names them), to a plain HTTP client and to boto3 at its defaults, which asks
once; the gateway stays up and serves its other tables."""
import random

import botocore.exceptions
import pytest

import qz7
from coldtier_helpers import PREFIX, exchange, s3_client, started, table_of

ROWS, RAGGED = 3000, 64


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    """A folder holding ragged.csv.qz7 (a CSV of ROWS rows, RAGGED of them with a field
    too many, archived queryable by the codec named qcolumnar) and good.csv.qz7 (the
    same rows, none ragged)."""
    root, sources = tmp_path_factory.mktemp("root"), tmp_path_factory.mktemp("csv")
    rng = random.Random(7)
    ragged = set(rng.sample(range(ROWS), RAGGED))
    for name, extra in (("ragged", ragged), ("good", set())):
        with open(sources / f"{name}.csv", "w") as f:
            f.write("id,city,amount\n")
            for i in range(ROWS):
                f.write(f"{i},city {rng.randrange(100)},{rng.randrange(10**6) / 100}"
                        + (",Paris, France" if i in extra else "") + "\n")
        qz7.compress("qcolumnar", str(sources / f"{name}.csv"), str(root / f"{name}.csv.qz7"), preset=0,
                     quiet=True, keep_queryable=True)
    return root


REASON = f"no Parquet file can be made of ragged.csv: {RAGGED} records stored verbatim could not be read as " \
         "rows of the table"


@pytest.mark.parametrize("program", ["iceberg_front", "s3_front"])
def test_a_table_that_makes_no_parquet_is_refused_naming_its_records(root, tmp_path, program):
    gateway, _, url = started(program, root, tmp_path / "cache")
    prefix = PREFIX[program]
    try:
        # Asked again, the same refusal: nothing was cached, nothing ended.
        for method in ("GET", "HEAD", "GET"):
            status, _, headers, body = exchange(url, method, prefix + "ragged.csv")
            assert status == 409, (method, status, body[:300])
            assert "Retry-After" not in dict(headers)
            if method == "GET":
                assert REASON in body.decode(), body
        status, _, _, body = exchange(url, "GET", prefix + "good.csv")
        assert status == 200 and table_of(body).num_rows == ROWS
        assert [p.name for p in (tmp_path / "cache").iterdir() if not p.name.endswith(".parquet")] == []
        if program == "s3_front":
            s3 = s3_client(url)
            for ask in (s3.get_object, s3.head_object):
                with pytest.raises(botocore.exceptions.ClientError) as refused:
                    ask(Bucket="qz7", Key="ragged.csv")
                answer = refused.value.response
                # One request: boto3 retries nothing of a refusal for good.
                assert answer["ResponseMetadata"]["RetryAttempts"] == 0, answer
                assert answer["ResponseMetadata"]["HTTPStatusCode"] == 409, answer
                if ask is s3.get_object:
                    assert answer["Error"]["Code"] == "InvalidObjectState" and REASON in answer["Error"]["Message"]
            assert table_of(s3.get_object(Bucket="qz7", Key="good.csv")["Body"].read()).num_rows == ROWS
    finally:
        gateway.stop()
