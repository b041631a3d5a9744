"""Memory of the cloud HTTP service (qz7-cloud serve) after rounds of load.

    python3 bench/cloud_memory_bench.py [--rounds 3] [--clients 48] [--seconds 120] [--idle 20]

The service runs as a child process over a store holding the corpus tables, logs and
NDJSON files. Each round, --clients clients (threads of this script, each with its own
boto3 client and connections) run for --seconds: whole GETs, 64 KiB ranged GETs,
listings, PUTs of corpus files (each client over a key of its own), select on the
stored tables and POST /sql. After each round the service is left idle for --idle
seconds and its resident set (VmRSS) is read; the CPU time the service spent a
request is shown beside it. Goals: the idle RSS does not grow round over round (the
last round within 10 % of the first), and memory comes back after load (the idle RSS
after every round within twice the RSS at the start).
"""
import argparse
import http.client
import json
import random
import tempfile
import threading
import time
from pathlib import Path

import boto3
import botocore.auth
import botocore.awsrequest
import botocore.config
import botocore.credentials

from common import CORPUS, cpu_seconds, rss_mb, start_cloud_service

AK, SK, TOKEN = "AKIDMEMORY", "memory-bench-secret", "memory-bench-token"
RANGE = 65536
TABLES = ["csv/zipcodes.csv", "csv/airports.csv", "csv/birdstrikes.csv", "csv/sp500-2000.csv"]
OTHERS = ["json/earthquakes.ndjson", "json/amazon_cellphones.ndjson", "logs/Apache_2k.log", "logs/HDFS_2k.log",
          "logs/Linux_2k.log", "logs/OpenSSH_2k.log"]
# A question per table: (SQL, select body).
QUESTIONS = {
    "csv/zipcodes.csv": ("SELECT city, county FROM \"csv/zipcodes.csv\" WHERE state = 'NY' LIMIT 50",
                         {"where": {"state": ["=", "NY"]}, "select": ["city", "county"], "limit": 50}),
    "csv/airports.csv": ("SELECT name FROM \"csv/airports.csv\" WHERE latitude >= 40 LIMIT 100",
                         {"where": {"latitude": [40, None]}, "select": ["name"], "limit": 100}),
    "csv/birdstrikes.csv": ("SELECT * FROM \"csv/birdstrikes.csv\" LIMIT 200", {"limit": 200}),
    "csv/sp500-2000.csv": ("SELECT date, close FROM \"csv/sp500-2000.csv\" WHERE volume >= 1000000000",
                           {"where": {"volume": [">=", 1000000000]}, "select": ["date", "close"]}),
}


def s3_client(url):
    return boto3.client("s3", endpoint_url=url, aws_access_key_id=AK, aws_secret_access_key=SK,
                        region_name="us-east-1",
                        config=botocore.config.Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1},
                                                      read_timeout=300, max_pool_connections=2))


class Client:
    """One client: a boto3 client and a connection of its own for select and SQL."""

    def __init__(self, url, n, stop, counts):
        self.url, self.n, self.stop, self.counts = url, n, stop, counts
        self.s3 = s3_client(url)
        host, port = url.removeprefix("http://").rsplit(":", 1)
        self.host, self.port = host, int(port)
        self.conn = http.client.HTTPConnection(host, self.port, timeout=300)
        self.signer = botocore.auth.SigV4Auth(botocore.credentials.Credentials(AK, SK), "s3", "us-east-1")
        self.rng = random.Random(n)

    def post(self, path, body, headers):
        try:
            self.conn.request("POST", path, body, headers)
            r = self.conn.getresponse()
            r.read()
            return r.status
        except (OSError, http.client.HTTPException):
            self.conn.close()
            self.conn = http.client.HTTPConnection(self.host, self.port, timeout=300)
            return None

    def select(self, key, request):
        body = json.dumps(request).encode()
        req = botocore.awsrequest.AWSRequest("POST", f"{self.url}/qz7/{key}?select", data=body)
        req.headers["x-amz-content-sha256"] = botocore.auth.UNSIGNED_PAYLOAD
        self.signer.add_auth(req)
        return self.post(f"/qz7/{key}?select", body, dict(req.headers.items()))

    def sql(self, statement):
        return self.post("/sql", json.dumps({"sql": statement}).encode(),
                         {"Authorization": f"Bearer {TOKEN}", "Content-Type": "application/json"})

    def step(self, sizes):
        op = self.rng.choices(["get", "range", "list", "put", "select", "sql"], [3, 4, 1, 1, 2, 2])[0]
        key = self.rng.choice(TABLES + OTHERS)
        if op == "get":
            self.s3.get_object(Bucket="qz7", Key=key)["Body"].read()
        elif op == "range":
            start = self.rng.randrange(max(1, sizes[key] - RANGE))
            self.s3.get_object(Bucket="qz7", Key=key, Range=f"bytes={start}-{start + RANGE - 1}")["Body"].read()
        elif op == "list":
            self.s3.list_objects_v2(Bucket="qz7", Prefix=self.rng.choice(["", "csv/", "put/"]))
        elif op == "put":
            self.s3.put_object(Bucket="qz7", Key=f"put/client{self.n}/{Path(key).name}",
                               Body=(CORPUS / key).read_bytes())
        elif op == "select":
            table = self.rng.choice(TABLES)
            self.select(table, QUESTIONS[table][1])
        else:
            self.sql(QUESTIONS[self.rng.choice(TABLES)][0])
        self.counts[op] = self.counts.get(op, 0) + 1

    def run(self, sizes, errors):
        while not self.stop.is_set():
            try:
                self.step(sizes)
            except Exception as e:  # noqa: BLE001 (counted, the round goes on)
                errors.append(type(e).__name__)
        self.conn.close()


def start_with_corpus(tmp):
    """qz7-cloud serve over a new store in tmp, with credentials and a SQL token, holding
    the corpus tables and the other files: (process, base URL)."""
    proc, url = start_cloud_service(Path(tmp) / "store", "--access-key", AK, "--secret-key", SK, "--sql-token", TOKEN)
    s3 = s3_client(url)
    for key in TABLES + OTHERS:
        s3.put_object(Bucket="qz7", Key=key, Body=(CORPUS / key).read_bytes())
    return proc, url


def load_round(url, clients, seconds, sizes):
    stop = threading.Event()
    counts, errors = {}, []
    workers = [Client(url, n, stop, counts) for n in range(clients)]
    threads = [threading.Thread(target=w.run, args=(sizes, errors), daemon=True) for w in workers]
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    return counts, errors


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--clients", type=int, default=48)
    ap.add_argument("--seconds", type=float, default=120)
    ap.add_argument("--idle", type=float, default=20)
    args = ap.parse_args()
    sizes = {k: (CORPUS / k).stat().st_size for k in TABLES + OTHERS}
    with tempfile.TemporaryDirectory() as tmp:
        proc, url = start_with_corpus(tmp)
        try:
            time.sleep(args.idle)
            figures = [rss_mb(proc.pid)]
            print(f"cloud service, {args.clients} clients, {args.seconds:g} s a round, idle RSS after {args.idle:g} s")
            print(f"  start (corpus stored)  {figures[0]:8.1f} MB")
            for r in range(1, args.rounds + 1):
                t, cpu = time.monotonic(), cpu_seconds(proc.pid)
                counts, errors = load_round(url, args.clients, args.seconds, sizes)
                peak, cpu = rss_mb(proc.pid), cpu_seconds(proc.pid) - cpu
                time.sleep(args.idle)
                figures.append(rss_mb(proc.pid))
                done = sum(counts.values())
                print(f"  round {r}: {done:6d} requests ({', '.join(f'{k} {v}' for k, v in sorted(counts.items()))})"
                      f" in {time.monotonic() - t - args.idle:.0f} s, {len(errors)} failed"
                      + (f" ({', '.join(sorted(set(errors)))})" if errors else ""))
                print(f"           service CPU {cpu:.0f} s, {cpu / max(done, 1) * 1000:.1f} ms a request")
                print(f"           RSS at the end {peak:8.1f} MB, idle {figures[-1]:8.1f} MB")
        finally:
            proc.terminate()
            proc.wait()
    growth = figures[-1] / figures[1] if figures[1] else float("nan")
    back = max(figures[1:]) / figures[0] if figures[0] else float("nan")
    print(f"idle RSS by round: {', '.join(f'{f:.1f}' for f in figures[1:])} MB; "
          f"last / first round {growth:.2f} (goal <= 1.10): {'met' if growth <= 1.10 else 'MISSED'}; "
          f"highest / start {back:.2f} (goal <= 2): {'met' if back <= 2 else 'MISSED'}")


if __name__ == "__main__":
    main()
