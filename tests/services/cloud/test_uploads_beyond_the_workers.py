"""More uploads at once than the service has workers for, under an address-space limit
(ulimit -v), where the room of the address space takes no worker's thread more: every
upload is answered, 200 or 503 SlowDown with Retry-After, never a connection closed
with no answer while its client sends its body or waits; an upload refused so and sent
again as Retry-After says is stored within two minutes, and every object reads back
byte for byte. An upload waits for its compression only while no other request waits
for a worker, so that clients that send again as their own retries say all get through.

The service runs in a program (qz7_cloud.main), whose allocator keeps its arenas as the
program set it, so that few workers fit the limit. Its clients keep their time-outs (60 s
without progress) and send their bodies a second after an unanswered "Expect:
100-continue", so that a head left waiting for a worker without an answer holds a body
that cannot move. QZ7_CLOUD_PUT_WAIT (how long an upload's compression may keep its
answer) is 10 s, so that each upload holds its worker half the usual time and a burst
ends sooner, while the last uploads of 16 still wait longer than the clients' time-out
for a worker when nothing answers them."""
import time
from concurrent.futures import ThreadPoolExecutor

import boto3
import botocore
import botocore.config
import botocore.exceptions
import pytest

from cloud_tables import one_long_line
from s3_helpers import aws_command

LIMIT = 1_500_000 * 1024
# How long an upload refused with 503 may take to be stored once sent again as told.
STORED_WITHIN = 120


def one_attempt_client(url, connections):
    """boto3 as an application makes it (its time-outs and the Expect header it sends),
    one attempt a call."""
    return boto3.client("s3", endpoint_url=url, region_name="us-east-1",
                        config=botocore.config.Config(signature_version=botocore.UNSIGNED,
                                                      s3={"addressing_style": "path"},
                                                      retries={"total_max_attempts": 1},
                                                      max_pool_connections=connections))


def boto3_put(url, uploads, folder):
    """put(key, body): one PutObject; 200, (503, Retry-After) or (status, Retry-After)
    of a refusal, or the name of the error that ended it without an answer."""
    c = one_attempt_client(url, uploads)

    def put(key, body):
        try:
            c.put_object(Bucket="qz7", Key=key, Body=body)
            return 200
        except botocore.exceptions.ClientError as e:
            meta = e.response["ResponseMetadata"]
            return meta["HTTPStatusCode"], meta["HTTPHeaders"].get("retry-after")
        except botocore.exceptions.BotoCoreError as e:  # a closed connection, a time-out
            return type(e).__name__

    return put


def aws_cli_put(url, uploads, folder):
    """put(key, body): `aws s3 cp` of the body at the command line's defaults (its own
    retries included); 200 when it succeeds, else (status, "1") for a copy that ended
    on 503 SlowDown (the command line does not show the Retry-After of the service's
    SlowDown, which is 1 s), else its standard error."""
    aws = aws_command(url, "AKIDEXAMPLE", "secret", folder)

    def put(key, body):
        (folder / key).write_bytes(body)
        code, _, err = aws("s3", "cp", key, f"s3://qz7/{key}")
        if code == 0:
            return 200
        return (503, "1") if "(SlowDown)" in err else err.strip()[-300:]

    return put


def put_as_told(put, key, body):
    """Sends body under key, and again as each 503's Retry-After says: every answer,
    and the seconds from the first 503 to the 200 (0 without a 503; None when it was
    not stored within STORED_WITHIN of the first 503, or an answer was no 200 or 503
    with Retry-After)."""
    answers, refused_at = [], None
    while True:
        answers.append(put(key, body))
        if answers[-1] == 200:
            return answers, time.monotonic() - refused_at if refused_at else 0
        if not (isinstance(answers[-1], tuple) and answers[-1][0] == 503 and answers[-1][1]):
            return answers, None
        refused_at = refused_at or time.monotonic()
        if time.monotonic() - refused_at > STORED_WITHIN:
            return answers, None
        time.sleep(float(answers[-1][1]))


@pytest.mark.parametrize("client, uploads", [(boto3_put, 8), (boto3_put, 16), (aws_cli_put, 8)],
                         ids=["8 boto3 clients", "16 boto3 clients", "8 aws s3 cp"])
def test_every_upload_beyond_the_workers_is_answered_and_stored(server, tmp_path, client, uploads):
    p, url = server(env={"QZ7_CLOUD_PUT_WAIT": "10"}, address_space=LIMIT, embedded=True)
    base = one_long_line()
    bodies = {f"up{n}.log": base.replace(b"upload0000", b"upload%04d" % n, 1) for n in range(uploads)}
    put = client(url, uploads, tmp_path)
    with ThreadPoolExecutor(uploads) as pool:
        done = dict(zip(bodies, pool.map(lambda key: put_as_told(put, key, bodies[key]), bodies)))
    assert p.poll() is None
    # Every answer is 200 or 503 with Retry-After, and every upload is stored within
    # STORED_WITHIN of its first 503.
    wrong = {key: answers for key, (answers, took) in done.items() if took is None or took > STORED_WITHIN}
    assert wrong == {}, wrong
    check = one_attempt_client(url, 1)
    for key, body in bodies.items():
        assert check.get_object(Bucket="qz7", Key=key)["Body"].read() == body, key


def test_uploads_waiting_for_a_worker_are_not_held_behind_compressions(server):
    """16 boto3 clients at their defaults (their own retries, no resending of the test's)
    each PUT a 7.6 MB log line at once, twice over: an upload waits for its compression only
    while no other request waits for a worker, so every upload is stored and reads back
    byte for byte, none ending on SlowDown after the client's retries."""
    p, url = server(address_space=LIMIT, embedded=True)
    base = one_long_line()
    clients = [boto3.client("s3", endpoint_url=url, region_name="us-east-1",
                            config=botocore.config.Config(signature_version=botocore.UNSIGNED,
                                                          s3={"addressing_style": "path"}))
               for _ in range(16)]

    def put(args):
        c, key, body = args
        try:
            c.put_object(Bucket="qz7", Key=key, Body=body)
            return "stored"
        except (botocore.exceptions.ClientError, botocore.exceptions.BotoCoreError) as e:
            return repr(e)[:200]

    for rnd in range(2):
        bodies = {f"r{rnd}/up{n}.log": base.replace(b"upload0000", b"upload%d%03d" % (rnd, n), 1) for n in range(16)}
        with ThreadPoolExecutor(16) as pool:
            done = dict(zip(bodies, pool.map(put, [(c, k, b) for c, (k, b) in zip(clients, bodies.items())])))
        assert p.poll() is None
        assert {k: v for k, v in done.items() if v != "stored"} == {}
        for key, body in bodies.items():
            assert clients[0].get_object(Bucket="qz7", Key=key)["Body"].read() == body, key
