"""The servers built on the HTTP frame as the suites here see them: the cloud service,
the S3 gateway, the cold-tier gateway and the desktop program, each serving one object,
and requests to them made byte by byte."""
from __future__ import annotations

import re
import socket
import sys
from pathlib import Path

import boto3
import botocore.auth
import botocore.awsrequest
import botocore.config
import botocore.credentials

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "apps" / "desktop"))
from desktop_program import Program  # noqa: E402  (tests/apps/desktop)

AK, SK, TOKEN = "AKIDSLOWCLIENTS", "slow-clients-secret", "slow-clients-token"
PAYLOAD = b"the object, whole\n" * 20
DESKTOP_MODE = b'{"mode": "dev (no auth, loopback only)"}'


def boto3_client(url):
    return boto3.client("s3", endpoint_url=url, aws_access_key_id=AK, aws_secret_access_key=SK,
                        region_name="us-east-1",
                        config=botocore.config.Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1},
                                                      connect_timeout=10, read_timeout=10))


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
        if body:
            names["Content-Length"] = str(len(body))
        lines = [f"{method} {path} HTTP/1.1"] + [f"{n}: {v}" for n, v in list(names.items()) + list(headers)]
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body

    def expected(self):
        return DESKTOP_MODE if self.kind == "desktop" else PAYLOAD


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


def ask(port, data, timeout=10):
    """(status, body) of the reply to the request bytes data, on a new connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        return read_reply(s)
