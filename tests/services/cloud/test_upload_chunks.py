"""What an aws-chunked upload holds does not grow with its chunks: the service keeps no
state per chunk (a signed chunk is checked as it ends, against the running signature),
so millions of one-byte chunks take what one large chunk of the same bytes takes."""
import base64
import hashlib
import hmac
import os
import re
import socket
import subprocess
import sys
import time
import zlib

import pytest

import qz7_cloud

from s3_helpers import amz_date, authorization, first_reply, host_port, request_bytes

AK, SK = "AKIDCHUNKS", "chunks-secret"
MiB = 1 << 20
EMPTY = hashlib.sha256(b"").hexdigest()


def serve(modules, root, env):
    """The qz7-cloud command line in a process of its own; (process, base URL)."""
    environment = {k: v for k, v in os.environ.items() if not k.startswith(("QZ7_CLOUD_", "QZ7_MEMORY"))}
    environment.update(env)
    log = root.parent / (root.name + ".out")
    p = subprocess.Popen([sys.executable, str(modules / "qz7-cloud"), "serve", str(root), "--port", "0"],
                         stdout=open(log, "w"), stderr=subprocess.STDOUT, env=environment)
    deadline = time.monotonic() + 60
    while not (found := re.search(r" at (http://127\.0\.0\.1:\d+) ", log.read_text())):
        assert p.poll() is None and time.monotonic() < deadline
        time.sleep(0.05)
    return p, found[1]


def peak_kb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise AssertionError("VmHWM")


def unsigned_body(data, size):
    """data in aws-chunked chunks of size bytes, then the CRC32 trailer."""
    if size == 1:  # five bytes of framing around each byte, laid out at once
        n = len(data)
        out = bytearray(6 * n)
        for at, byte in enumerate(b"1\r\n"):
            out[at::6] = bytes([byte]) * n
        out[3::6] = data
        out[4::6] = b"\r" * n
        out[5::6] = b"\n" * n
        chunks = bytes(out)
    else:
        chunks = b"".join(b"%x\r\n" % len(data[i:i + size]) + data[i:i + size] + b"\r\n"
                          for i in range(0, len(data), size))
    crc = base64.b64encode(zlib.crc32(data).to_bytes(4, "big")).decode()
    return chunks + b"0\r\nx-amz-checksum-crc32:" + crc.encode() + b"\r\n\r\n"


def signed_body(data, size, seed, date, scope):
    """data in aws-chunked chunks of size bytes, each signed after the one before it."""
    key = ("AWS4" + SK).encode()
    for part in scope.split("/"):  # the standard key chain, once
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    head = f"AWS4-HMAC-SHA256-PAYLOAD\n{date}\n{scope}\n"
    digests = {}  # of the data of each one-byte chunk
    out, prev = [], seed
    for at in range(0, len(data) + size, size):
        chunk = data[at:at + size]
        if chunk not in digests:
            digests[chunk] = hashlib.sha256(chunk).hexdigest()
        prev = hmac.new(key, f"{head}{prev}\n{EMPTY}\n{digests[chunk]}".encode(), hashlib.sha256).hexdigest()
        out.append(b"%x;chunk-signature=%s\r\n" % (len(chunk), prev.encode()) + chunk + b"\r\n")
    return b"".join(out)


def put(url, data, body, signed=False):
    """PUTs body (data in aws-chunked framing) as key k; the reply's status."""
    if signed:
        h = {"host": "127.0.0.1", "x-amz-date": amz_date(), "x-amz-content-sha256": "STREAMING-AWS4-HMAC-SHA256-PAYLOAD",
             "content-encoding": "aws-chunked", "x-amz-decoded-content-length": str(len(data))}
        auth = authorization("PUT", "/qz7/k", "", h, sorted(h), AK, SK)
        seed = auth.rsplit("Signature=", 1)[1]
        scope = auth.split("Credential=")[1].split(",")[0].split("/", 1)[1]
        body = body(seed, h["x-amz-date"], scope)
        headers = list(h.items()) + [("Authorization", auth)]
    else:
        headers = [("x-amz-content-sha256", "STREAMING-UNSIGNED-PAYLOAD-TRAILER"), ("Content-Encoding", "aws-chunked"),
                   ("x-amz-decoded-content-length", str(len(data))), ("x-amz-trailer", "x-amz-checksum-crc32")]
    request = request_bytes("PUT", "/qz7/k", headers + [("Content-Length", str(len(body)))], body,
                            host=None if signed else "127.0.0.1")
    with socket.create_connection(host_port(url), timeout=300) as s:
        s.sendall(request)
        s.shutdown(socket.SHUT_WR)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    return first_reply(answer)[0][0]


@pytest.mark.parametrize("signed, chunks", [(False, 5_000_000), (True, 1_000_000)], ids=["unsigned", "signed"])
def test_an_upload_of_many_tiny_chunks_holds_what_one_of_large_chunks_holds(modules, tmp_path, signed, chunks):
    data = bytes(b"0123456789abcdef\n"[i % 17] for i in range(chunks))
    env = {"QZ7_MEMORY_BUDGET": "256M"}
    if signed:
        env.update(QZ7_CLOUD_ACCESS_KEY=AK, QZ7_CLOUD_SECRET_KEY=SK)
    peaks = {}
    for size in (MiB, 1):
        root = tmp_path / f"root{size}"
        p, url = serve(modules, root, env)
        try:
            if signed:
                body = lambda seed, date, scope, size=size: signed_body(data, size, seed, date, scope)  # noqa: E731
            else:
                body = unsigned_body(data, size)
            assert put(url, data, body, signed) == 200
            peaks[size] = peak_kb(p.pid) * 1024
        finally:
            p.terminate()
            p.wait(timeout=60)
        assert qz7_cloud.CloudStore(str(root)).get("k") == data
    # The tiny chunks cost no more than a few MB beyond the large ones, within the budget.
    assert peaks[1] - peaks[MiB] < 16 * MiB, peaks
    assert peaks[1] < 256 * MiB, peaks
