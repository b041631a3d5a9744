"""The service under an address-space limit (ulimit -v) through a burst of every
operation from many clients: every answer is one the service documents (a lack of a
thread, memory or descriptor of its own is 503 with Retry-After, never a 400, a 408 for
a body sent at once or a cut connection), the service lives, every acknowledged object
is whole, and once the burst is over the service has its room back: every object reads,
the staged uploads are compressed again and a query answers."""
import json
import os
import random
import threading
import time
import urllib.error
import urllib.request
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import boto3
import botocore
import botocore.config
from botocore.exceptions import ClientError

from cloud_tables import headerless_table, log_bytes

# What the README lists for the requests of the burst: stored, read, a range, deleted,
# not there, a staged table not to be queried yet, a condition, and busy (ask again).
DOCUMENTED = {200, 204, 206, 404, 409, 412, 503}


def table(rows, salt=0):
    return b"id,amount,name,code,flag\n" + headerless_table(rows, start=salt)


def client(url, connections):
    return boto3.client("s3", endpoint_url=url, region_name="us-east-1",
                        config=botocore.config.Config(signature_version=botocore.UNSIGNED,
                                                      s3={"addressing_style": "path"}, retries={"max_attempts": 1},
                                                      max_pool_connections=connections, read_timeout=120))


def post(url, path, body):
    """(status, Retry-After, JSON or text body) of a POST of body as JSON."""
    request = urllib.request.Request(url + path, data=json.dumps(body).encode(), method="POST")
    try:
        with urllib.request.urlopen(request, timeout=120) as r:
            return r.status, r.headers.get("Retry-After"), r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Retry-After"), e.read()


def stats(url):
    with urllib.request.urlopen(url + "/_qz7/stats", timeout=60) as r:
        return json.loads(r.read())


def background_cpu(pid):
    """Processor seconds spent by the service's threads that run nicer than its first
    thread: its background compression and the threads that compression starts."""
    def fields(stat):
        return stat[stat.rindex(")") + 2:].split()

    tasks = Path(f"/proc/{pid}/task")
    base = int(fields((tasks / str(pid) / "stat").read_text())[16])
    seconds = 0
    for task in tasks.iterdir():
        try:
            f = fields((task / "stat").read_text())
        except (FileNotFoundError, ProcessLookupError):  # a thread that ended meanwhile
            continue
        if int(f[16]) > base:
            seconds += (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")
    return seconds


class Burst:
    """Clients that each, for a while, send a random mix of every operation: PUTs of
    small and larger tables and of logs large enough to be stored staged, GETs whole and
    ranged, HEAD, listings, deletes, select and POST /sql. Every answer is kept, with
    what it was (a status, or the error that ended the request), and every object whose
    PUT was acknowledged."""

    def __init__(self, url, c, seed_key):
        self.url, self.c, self.seed_key = url, c, seed_key
        self.answers, self.acknowledged, self.lock = [], {}, threading.Lock()

    def note(self, op, status, body=b"", retry_after=None):
        with self.lock:
            self.answers.append((op, status, body[:200], retry_after))

    def one(self, r, w, i):
        key = f"w{w}/k{r.randrange(4)}"
        op = r.choice(["put", "put", "put_log", "get", "range", "head", "list", "delete", "select", "sql", "sql"])
        try:
            if op in ("put", "put_log"):
                body = table(r.choice([500, 60000]), salt=w * 1000 + i) if op == "put" else log_bytes(9 << 20, w * 1000 + i)
                key += ".csv" if op == "put" else ".log"
                with self.lock:  # a PUT racing a delete of the same key
                    self.acknowledged.pop(key, None)
                self.c.put_object(Bucket="qz7", Key=key, Body=body)
                with self.lock:
                    self.acknowledged[key] = body
                return self.note(op, 200)
            if op == "delete":
                with self.lock:
                    self.acknowledged.pop(key + ".csv", None)
                self.c.delete_object(Bucket="qz7", Key=key + ".csv")
                return self.note(op, 204)
            if op == "get":
                self.c.get_object(Bucket="qz7", Key=self.seed_key)["Body"].read()
                return self.note(op, 200)
            if op == "range":
                self.c.get_object(Bucket="qz7", Key=self.seed_key, Range="bytes=1000-60000")["Body"].read()
                return self.note(op, 206)
            if op == "head":
                self.c.head_object(Bucket="qz7", Key=self.seed_key)
                return self.note(op, 200)
            if op == "list":
                self.c.list_objects_v2(Bucket="qz7")
                return self.note(op, 200)
            path, query = (f"/qz7/{self.seed_key}?select", {"where": {"id": [10, 20]}, "select": ["id"]}) \
                if op == "select" else ("/sql", {"sql": f"SELECT name, amount FROM {self.seed_key} WHERE code = '003'"})
            status, retry_after, body = post(self.url, path, query)
            return self.note(op, status, body, retry_after)
        except ClientError as e:
            meta = e.response["ResponseMetadata"]
            return self.note(op, meta["HTTPStatusCode"], e.response["Error"].get("Message", "").encode(),
                             meta["HTTPHeaders"].get("retry-after"))
        except Exception as e:  # a cut connection, a time-out
            return self.note(op, type(e).__name__)

    def run(self, clients, seconds):
        def worker(w):
            r, end, i = random.Random(w), time.monotonic() + seconds, 0
            while time.monotonic() < end:
                i += 1
                self.one(r, w, i)

        with ThreadPoolExecutor(clients) as pool:
            list(pool.map(worker, range(clients)))


def test_every_answer_to_a_burst_is_one_the_service_documents(server):
    """A program that runs the service (qz7_cloud.main) under ulimit -v 1500000, and 12
    clients sending every operation for 20 s."""
    clients = 12
    p, url = server(address_space=1_500_000 * 1024, embedded=True)
    c = client(url, clients + 2)
    seed = table(60000)  # 1.7 MB, stored compressed
    c.put_object(Bucket="qz7", Key="seed.csv", Body=seed)
    assert int(c.head_object(Bucket="qz7", Key="seed.csv")["ContentLength"]) == len(seed)
    burst = Burst(url, c, "seed.csv")
    burst.run(clients, 20)
    assert p.poll() is None
    # During the burst: only documented answers, 503 with Retry-After, no 400 naming a
    # resource, no 408 and no cut connection.
    wrong = [a for a in burst.answers if a[1] not in DOCUMENTED or (a[1] == 503 and not a[3])]
    assert wrong == [], wrong[:10]
    # The burst is over: the room it took comes back and the staged uploads are compressed
    # again (the backlog shrinks). The compressor runs niced below the requests, so on a
    # machine busy with other work it may take long: what is waited on is its work, not
    # the clock. It fails when the compressor stays off the processor for a minute (held
    # back although the burst is over) or spends two minutes of processor time on
    # nothing it finishes.
    backlog = ("staged_waiting", "staged_compressed")
    staged = {k: stats(url)[k] for k in backlog}
    assert staged["staged_waiting"] > 0, staged
    spent, moved = background_cpu(p.pid), time.monotonic()
    start = spent
    while (now := {k: stats(url)[k] for k in backlog})["staged_compressed"] == staged["staged_compressed"]:
        if (cpu := background_cpu(p.pid)) > spent:
            spent, moved = cpu, time.monotonic()
        assert time.monotonic() - moved < 60, ("the compressor is held back after the burst", staged, now)
        assert spent - start < 120, ("two minutes of compression finished nothing", staged, now)
        time.sleep(1)
    assert now["staged_waiting"] < staged["staged_waiting"], (staged, now)
    # ... every acknowledged object reads whole at the first asking (no 503 any more),
    # and a query of the compressed table answers.
    for key, body in burst.acknowledged.items():
        assert c.get_object(Bucket="qz7", Key=key)["Body"].read() == body, key
    status, _, answer = post(url, "/sql", {"sql": "SELECT name, amount FROM seed.csv WHERE code = '003'"})
    assert status == 200 and json.loads(answer)["row_count"] == len([i for i in range(60000) if i % 7 == 3])
    assert p.poll() is None
