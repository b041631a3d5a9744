"""The servers built on the HTTP frame as the suites here see them: the cloud service,
the S3 gateway, the cold-tier gateway and the desktop program, each serving one object,
and requests to them made byte by byte."""
from __future__ import annotations

import contextlib
import os
import re
import resource
import socket
import subprocess
import sys
import threading
import urllib.request
from pathlib import Path

import boto3
import botocore.auth
import botocore.awsrequest
import botocore.config
import botocore.credentials
import iceberg_front
import qz7_cloud
import s3_front

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "apps" / "desktop"))
from desktop_program import Program  # noqa: E402  (tests/apps/desktop)

AK, SK, TOKEN = "AKIDSLOWCLIENTS", "slow-clients-secret", "slow-clients-token"
# How long a client here waits for an answer before it gives up: longer than a server
# may take by its own rules, on a machine loaded by other work. The cloud service
# compresses an upload for up to its staging wait (QZ7_CLOUD_PUT_WAIT, 20 s) before it
# stores it staged and answers, and any server's work waits its turn at the memory gate.
ANSWER_WAIT = 300
PAYLOAD = b"the object, whole\n" * 20
DESKTOP_MODE = b'{"mode": "dev (no auth, loopback only)"}'


def boto3_client(url):
    return boto3.client("s3", endpoint_url=url, aws_access_key_id=AK, aws_secret_access_key=SK,
                        region_name="us-east-1",
                        config=botocore.config.Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1},
                                                      connect_timeout=10, read_timeout=ANSWER_WAIT))


SERVERS = ["cloud service", "S3 gateway", "cold-tier gateway", "desktop"]


def threads_of(pid):
    """The number of threads of a process."""
    status = open(f"/proc/{pid}/status").read()
    return int(re.search(r"^Threads:\s+(\d+)$", status, re.M)[1])


def desktop(modules, outdir):
    """The desktop program on a free port, as a child process."""
    return Program(modules, "--port", "0", "--outdir", str(outdir), browser=False).banner()


class Server:
    """One started server: its kind, port, the normal request (on a new connection, the
    body it got; boto3 and SigV4 for the S3 services), its thread count, and raw
    requests for its object."""

    def __init__(self, kind, url, get, threads):
        self.kind, self.url, self.get, self.threads = kind, url, get, threads
        self.port = int(url.rsplit(":", 1)[1])

    @property
    def keeps_alive(self):
        """Whether the server keeps a connection for further requests (HTTP/1.1)."""
        return self.kind != "cold-tier gateway"

    @property
    def signs(self):
        return self.kind in ("cloud service", "S3 gateway")

    def request_bytes(self, method="GET", key="object", headers=(), body=b""):
        """A request for the object (the mode query on the desktop), signed for the S3
        services; headers, not signed, come last."""
        path = {"desktop": "/api/mode", "cold-tier gateway": f"/{key}"}.get(self.kind, f"/qz7/{key}")
        names = {"Host": f"127.0.0.1:{self.port}"}
        if self.signs:
            req = botocore.awsrequest.AWSRequest(method, f"http://127.0.0.1:{self.port}{path}", data=body)
            botocore.auth.S3SigV4Auth(botocore.credentials.Credentials(AK, SK), "s3", "us-east-1").add_auth(req)
            names.update(req.headers.items())
        return self._head(method, path, names, len(body), headers) + body

    def body_head(self, length):
        """The head of a request whose body of length bytes the server reads (select on
        the S3 services, signed with an unsigned payload; a query on the desktop),
        without the body."""
        path = "/api/query" if self.kind == "desktop" else "/qz7/object?select"
        names = {"Host": f"127.0.0.1:{self.port}", "Content-Type": "application/json"}
        if self.signs:
            req = botocore.awsrequest.AWSRequest("POST", f"http://127.0.0.1:{self.port}{path}",
                                                 headers={"X-Amz-Content-SHA256": "UNSIGNED-PAYLOAD", **names})
            botocore.auth.SigV4Auth(botocore.credentials.Credentials(AK, SK), "s3", "us-east-1").add_auth(req)
            names = dict(req.headers.items())
        return self._head("POST", path, names, length, ())

    @staticmethod
    def _head(method, path, names, length, unsigned):
        if length:
            names["Content-Length"] = str(length)
        lines = [f"{method} {path} HTTP/1.1"] + [f"{n}: {v}" for n, v in list(names.items()) + list(unsigned)]
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    def expected(self):
        return DESKTOP_MODE if self.kind == "desktop" else PAYLOAD


@contextlib.contextmanager
def running(kind, tmp_path, modules, payload=PAYLOAD):
    """A started server of one of the SERVERS kinds, serving payload as its object (the
    cloud service with the SQL token TOKEN), with its files under tmp_path."""
    root = tmp_path / "root"
    root.mkdir()
    if kind == "desktop":
        d = desktop(modules, tmp_path / "out")

        def get():
            with urllib.request.urlopen(d.url + "/api/mode", timeout=10) as r:
                return r.read()

        try:
            yield Server(kind, d.url, get, lambda: threads_of(d.proc.pid))
        finally:
            d.stop()
        return
    if kind == "cloud service":
        svc = qz7_cloud.CloudService(str(root), access_key=AK, secret_key=SK, sql_token=TOKEN)
        url = svc.start()
        boto3_client(url).put_object(Bucket="qz7", Key="object", Body=payload)
    else:
        (root / "object").write_bytes(payload)
        if kind == "S3 gateway":
            svc = s3_front.S3Gateway(str(root), access_key=AK, secret_key=SK, cache_dir=str(tmp_path / "cache"))
        else:
            svc = iceberg_front.ColdTierGateway(str(root), cache_dir=str(tmp_path / "cache"))
        url = svc.start()
    if kind == "cold-tier gateway":
        def get():
            with urllib.request.urlopen(url + "/object", timeout=ANSWER_WAIT) as r:
                return r.read()
    else:
        def get():
            # A new client: a connection of its own.
            return boto3_client(url).get_object(Bucket="qz7", Key="object")["Body"].read()
    try:
        yield Server(kind, url, get, threading.active_count)
    finally:
        svc.stop()


@contextlib.contextmanager
def cloud_program(modules, store, env=None):
    """The cloud service as its program runs it (qz7-cloud serve, a child process) over
    the folder store, with the key pair AK, SK and the variables env added to its
    environment: (process, base URL)."""
    proc = subprocess.Popen([sys.executable, str(modules / "qz7-cloud"), "serve", str(store),
                             "--port", "0", "--access-key", AK, "--secret-key", SK],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            env={**os.environ, "PYTHONPATH": str(modules), **(env or {})})
    try:
        url = proc.stdout.readline().split(" at ", 1)[1].split(" ", 1)[0]
        # Its later lines are read and dropped, so that it never waits on a full pipe.
        threading.Thread(target=lambda: [None for _ in proc.stdout], daemon=True).start()
        yield proc, url
    finally:
        proc.kill()
        proc.wait()


def rss_mb(pid):
    """The resident memory of a process, in MiB."""
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) / 1024


def read_reply(sock):
    """(status, body) of one reply with a Content-Length, read from sock."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError(f"closed after {data!r}")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"\r\nContent-Length: (\d+)", head, re.I)[1])
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed in the body")
        body += chunk
    return int(head.split()[1]), body


def ask(port, data, timeout=ANSWER_WAIT):
    """(status, body) of the reply to the request bytes data, on a new connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        return read_reply(s)


def gate_bound():
    """The connections the frame keeps open at once, as it fits them to this process's
    descriptors."""
    soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    return 1024 if soft == resource.RLIM_INFINITY else min(1024, max(soft, 192) // 2 - 64)


# A client process that opens connections from 1,200 loopback addresses (127.1.x.y),
# from the 250 of one /24 (127.3.0.y) or from 250 in five /24s (127.2.x.y), sending
# each its first bytes; then, with a rate, opens that many a second more and closes the
# oldest as each new one opens.
FLOOD = """
import collections, socket, sys, time
port, hold, rate, first = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4].encode()
if sys.argv[5] == "one prefix":
    addresses = [f"127.3.0.{i + 1}" for i in range(250)]
elif sys.argv[5] == "five prefixes":
    addresses = [f"127.2.{i // 50}.{i % 50 + 1}" for i in range(250)]
else:
    addresses = [f"127.1.{i // 250}.{i % 250 + 1}" for i in range(1200)]
held, n = collections.deque(), 0
def connect():
    global n
    s = socket.socket()
    s.bind((addresses[n % len(addresses)], 0))
    n += 1
    if first:
        s.connect(("127.0.0.1", port))
        s.sendall(first)
    else:
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
    held.append(s)
    while len(held) > hold:
        held.popleft().close()
for i in range(hold):
    connect()
    if i % 50 == 49:
        time.sleep(0.01)  # within what the server accepts: no connect waits for a second try
print("ready", flush=True)
start = time.monotonic()
while rate:
    while n - hold < (time.monotonic() - start) * rate:
        connect()
    time.sleep(0.005)
sys.stdin.read()
"""


class Flood:
    """n connections to port from many loopback addresses (spread: "many", "one prefix"
    or "five prefixes", as FLOOD says), held by a client process of their own: silent
    ones, or ones that send first; with rate, a churn that opens that many a second and
    closes the oldest. A context manager; ready when entered."""

    def __init__(self, port, n, rate=0, first=b"", spread="many"):
        self.proc = subprocess.Popen([sys.executable, "-c", FLOOD, str(port), str(n), str(rate), first.decode(),
                                      spread],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def __enter__(self):
        assert self.proc.stdout.readline() == "ready\n"
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()
