"""What floods of hostile or careless clients cost the served clients of the cloud
service (qz7-cloud serve, a child process): the HTTP frame's connection gate at work.

    python3 bench/gate_flood_bench.py [--seconds 20] [--floods none,churn,...]

Each flood runs from a process of its own for --seconds while a real client on
127.0.0.1 (a probe every 50 ms, each a signed GET of a small object on a new
connection, 30 s allowed) and one on a kept-alive connection ask for an object. For
each flood: the probes answered of those sent, the median and 95th percentile of their
time, the same for the kept-alive client, the service's CPU time and its resident set
at the end. The floods, as the service's limits (README, "Limits of the HTTP services")
meet them:

  none        no flood
  churn       silent connect-and-close churn from 1,200 loopback addresses, 4,000
              connects a second, 1,124 open at a time
  one-byte    1,124 connections from 1,200 loopback addresses, each sending "G"
  drip        1,124 connections from 1,200 loopback addresses sending a head one byte
              a second
  bodies      256 signed POST ?select of 1,000,000 bytes at 1,200 B/s from 127.0.0.1
              and 127.1.0.1 (each sent again when answered); the probes from 127.2.0.1
  readers     48 clients that GET a 20 MiB object and read 1 KiB every 10 s

Then, on each of the three object servers (the cloud service, the S3 gateway and the
cold-tier gateway, started in this process with their default limits), the transfers:

  slow        three GETs of a 20 MiB object read at 4, 12 and 64 KiB/s for
              --slow-seconds (180): how long each kept going, and what it took
  office      --crowd (250) readers spread four to a /24 that read the object at 1 KiB/s
              through a 4 KiB window (asking again when cut), with --crowd + 6 workers, then an office of
              --office (100) clients behind one address that download it at 1 MiB/s:
              the office's downloads whole, the time the last took, and how often the
              crowd's readers were cut

Run it with PYTHONPATH (or QZ7_MODULE_DIR) pointing at other builds of the modules to
compare them.
"""
import argparse
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import boto3
import botocore.auth
import botocore.awsrequest
import botocore.config
import botocore.credentials

from common import cpu_seconds, rss_mb, start_cloud_service

AK, SK = "AKIDFLOODBENCH", "flood-bench-secret"
SMALL = b"the object, whole\n" * 20
LARGE_MB = 20

# One flood, in a process of its own: argv is the mode, the port and the signing key.
FLOOD = r'''
import socket, sys, threading, time, collections
import botocore.auth, botocore.awsrequest, botocore.credentials
mode, port, ak, sk = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
addresses = [f"127.1.{i // 250}.{i % 250 + 1}" for i in range(1200)]
n = 0
def connect(source=None, blocking=True):
    global n
    s = socket.socket()
    s.bind((source or addresses[n % len(addresses)], 0))
    n += 1
    if blocking:
        s.connect(("127.0.0.1", port))
        return s
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    return s
def signed(method, path, headers):
    req = botocore.awsrequest.AWSRequest(method, f"http://127.0.0.1:{port}{path}", headers=headers)
    botocore.auth.SigV4Auth(botocore.credentials.Credentials(ak, sk), "s3", "us-east-1").add_auth(req)
    return req.headers
def head(method, path, headers, length=0):
    lines = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{port}"]
    lines += [f"{k}: {v}" for k, v in signed(method, path, headers).items()]
    if length:
        lines.append(f"Content-Length: {length}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()
def fill(count, first=b""):
    held = []
    for i in range(count):
        s = connect(blocking=bool(first))
        if first:
            s.sendall(first)
        held.append(s)
        if i % 50 == 49:
            time.sleep(0.01)
    return held
if mode == "churn":
    held = collections.deque(fill(1124))
    start, opened = time.monotonic(), 0
    while True:
        while opened < (time.monotonic() - start) * 4000:
            held.append(connect(blocking=False))
            held.popleft().close()
            opened += 1
        time.sleep(0.005)
elif mode == "one-byte":
    held = fill(1124, b"G")
    time.sleep(3600)
elif mode == "drip":
    text = b"GET /qz7/object HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + b"slow" * 1000
    held, sent = fill(1124, text[:1]), 1
    while True:
        time.sleep(1)
        for i, s in enumerate(held):
            try:
                s.send(text[sent:sent + 1])
            except OSError:
                held[i] = connect()
        sent += 1
elif mode == "bodies":
    request = head("POST", "/qz7/small?select", {"X-Amz-Content-SHA256": "UNSIGNED-PAYLOAD",
                                                   "Content-Type": "application/json"}, 1_000_000)
    def sender(source):
        s = connect(source)
        s.sendall(request)
        s.setblocking(False)
        while True:
            time.sleep(0.5)
            try:
                try:
                    s.recv(65536, socket.MSG_PEEK)
                    raise OSError("answered, or closed")
                except BlockingIOError:
                    s.send(b" " * 600)
            except OSError:
                s.close()
                s = connect(source)
                s.sendall(request)
                s.setblocking(False)
    for source in ["127.0.0.1", "127.1.0.1"]:
        for _ in range(128):
            threading.Thread(target=sender, args=(source,), daemon=True).start()
    time.sleep(3600)
elif mode == "readers":
    request = head("GET", "/qz7/large", {"X-Amz-Content-SHA256": "UNSIGNED-PAYLOAD"})
    def reader():
        while True:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", port))
            s.sendall(request)
            try:
                while s.recv(1024):
                    time.sleep(10)
            except OSError:
                pass
            s.close()
    for _ in range(48):
        threading.Thread(target=reader, daemon=True).start()
    time.sleep(3600)
'''


def start_service(root):
    """qz7-cloud serve on a free port: (process, port)."""
    proc, url = start_cloud_service(root, "--access-key", AK, "--secret-key", SK)
    return proc, int(url.rsplit(":", 1)[1])


def get_request(port):
    req = botocore.awsrequest.AWSRequest("GET", f"http://127.0.0.1:{port}/qz7/small")
    botocore.auth.S3SigV4Auth(botocore.credentials.Credentials(AK, SK), "s3", "us-east-1").add_auth(req)
    lines = ["GET /qz7/small HTTP/1.1", f"Host: 127.0.0.1:{port}"] + [f"{k}: {v}" for k, v in req.headers.items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def answered(sock, request):
    """Sends request on sock and reads its reply: True for 200 with the object."""
    sock.sendall(request)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return False
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    while len(body) < len(SMALL):
        chunk = sock.recv(65536)
        if not chunk:
            return False
        body += chunk
    return head.split()[1] == b"200" and body == SMALL


def probe(port, source, seconds):
    """Probes on new connections and on one kept-alive connection for seconds: the times
    of those answered, and the number sent, for each."""
    request = get_request(port)
    fresh, kept = ([], [0]), ([], [0])
    stop = time.monotonic() + seconds

    def one_fresh():
        t = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0)) as s:
                if answered(s, request):
                    fresh[0].append(time.monotonic() - t)
        except OSError:
            pass

    def kept_alive():
        s = None
        while time.monotonic() < stop:
            kept[1][0] += 1
            t = time.monotonic()
            try:
                if s is None:
                    s = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0))
                if answered(s, request):
                    kept[0].append(time.monotonic() - t)
                else:
                    s.close()
                    s = None
            except OSError:
                s = None
            time.sleep(0.05)

    keeper = threading.Thread(target=kept_alive)
    keeper.start()
    threads = []
    while time.monotonic() < stop:
        fresh[1][0] += 1
        threads.append(threading.Thread(target=one_fresh))
        threads[-1].start()
        time.sleep(0.05)
    for t in threads + [keeper]:
        t.join()
    return fresh, kept


def figures(times, sent):
    if not times:
        return f"   0 of {sent:4d}"
    times = sorted(times)
    p95 = times[min(len(times) - 1, int(len(times) * 0.95))]
    return f"{len(times):4d} of {sent:4d}, median {statistics.median(times) * 1000:7.1f} ms, p95 {p95 * 1000:7.1f} ms"


# ---- the transfers on the three object servers ----------------------------------------

SERVERS = ["cloud service", "S3 gateway", "cold-tier gateway"]


def object_server(kind, root, cache, data):
    """One of SERVERS, started in this process, serving data as "large": (server, port)."""
    import iceberg_front
    import qz7_cloud
    import s3_front

    root.mkdir()
    if kind == "cloud service":
        svc = qz7_cloud.CloudService(str(root), access_key=AK, secret_key=SK)
        url = svc.start()
        boto3.client("s3", endpoint_url=url, aws_access_key_id=AK, aws_secret_access_key=SK, region_name="us-east-1",
                     config=botocore.config.Config(s3={"addressing_style": "path"}, read_timeout=300)).put_object(
            Bucket="qz7", Key="large", Body=data)
    else:
        (root / "large").write_bytes(data)
        svc = (s3_front.S3Gateway(str(root), access_key=AK, secret_key=SK, cache_dir=str(cache))
               if kind == "S3 gateway" else iceberg_front.ColdTierGateway(str(root), cache_dir=str(cache)))
        url = svc.start()
    return svc, int(url.rsplit(":", 1)[1])


def large_request(kind, port):
    path = "/large" if kind == "cold-tier gateway" else "/qz7/large"
    lines = [f"GET {path} HTTP/1.1", f"Host: 127.0.0.1:{port}"]
    if kind != "cold-tier gateway":
        req = botocore.awsrequest.AWSRequest("GET", f"http://127.0.0.1:{port}{path}")
        botocore.auth.S3SigV4Auth(botocore.credentials.Credentials(AK, SK), "s3", "us-east-1").add_auth(req)
        lines += [f"{k}: {v}" for k, v in req.headers.items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def read_at(port, request, rate, seconds, source="127.0.0.1", stop=None, rcvbuf=None):
    """A GET read at rate bytes a second for at most seconds, or until its body is
    whole: (bytes of the reply taken, seconds it went on, whole, the error that ended
    it or None). rcvbuf: the socket's receive buffer (a slow link's small window)."""
    start, got, length = time.monotonic(), 0, None
    chunk = 1024 if rate < 65536 else 65536
    try:
        with socket.socket() as s:
            if rcvbuf:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            s.settimeout(120)
            s.bind((source, 0))
            s.connect(("127.0.0.1", port))
            s.sendall(request)
            head = b""
            while time.monotonic() - start < seconds and not (stop and stop.is_set()):
                data = s.recv(chunk)
                if not data:
                    return got, time.monotonic() - start, False, "closed"
                got += len(data)
                if length is None:
                    head += data
                    if b"\r\n\r\n" in head:
                        h = head.split(b"\r\n\r\n")[0]
                        length = len(h) + 4 + int(h.lower().split(b"content-length:")[1].split(b"\r\n")[0])
                if length is not None and got >= length:
                    return got, time.monotonic() - start, True, None
                time.sleep(max(0.0, start + got / rate - time.monotonic()))
    except OSError as e:
        return got, time.monotonic() - start, False, type(e).__name__
    return got, time.monotonic() - start, False, None


def slow_readers(tmp, data, seconds):
    print(f"slow readers of a {len(data) >> 20} MiB object, {seconds:g} s each (default limits: 60 s without "
          "progress)")
    results = {}

    def run(kind, rate):
        results[kind, rate] = read_at(ports[kind], large_request(kind, ports[kind]), rate, seconds)

    servers, ports = [], {}
    try:
        for i, kind in enumerate(SERVERS):
            svc, ports[kind] = object_server(kind, tmp / f"slow{i}", tmp / f"slowcache{i}", data)
            servers.append(svc)
        threads = [threading.Thread(target=run, args=(kind, rate)) for kind in SERVERS for rate in (4096, 12288, 65536)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        for svc in servers:
            svc.stop()
    for kind in SERVERS:
        for rate in (4096, 12288, 65536):
            got, went, whole, error = results[kind, rate]
            how = "whole" if whole else f"ended: {error}" if error else "still going"
            print(f"  {kind:17s} {rate >> 10:3d} KiB/s: went on {went:6.1f} s, took {got / 1e6:6.2f} MB, {how}")


def office_beside_crowd(tmp, data, crowd, office):
    print(f"an office of {office} clients behind 127.0.0.1 (1 MiB/s each) beside {crowd} readers at 1 KiB/s, "
          f"four to a /24, with {crowd + 6} workers")
    import os
    os.environ["QZ7_HTTP_MAX_WORKERS"] = str(crowd + 6)
    try:
        for i, kind in enumerate(SERVERS):
            svc, port = object_server(kind, tmp / f"office{i}", tmp / f"officecache{i}", data)
            request = large_request(kind, port)
            stop, cut, done = threading.Event(), [0], []

            def reader(source):
                while not stop.is_set():
                    if read_at(port, request, 1024, 3600, source, stop, rcvbuf=4096)[3] is not None:
                        cut[0] += 1

            def worker_of_the_office():
                done.append(read_at(port, request, 1 << 20, 600))

            crowd_threads = [threading.Thread(target=reader, args=(f"127.{10 + i // 1000}.{i // 4 % 250}.{i % 4 + 1}",))
                             for i in range(crowd)]
            try:
                for t in crowd_threads:
                    t.start()
                time.sleep(12)  # the crowd holds its workers, longer than the 10 s grace
                began = time.monotonic()
                threads = [threading.Thread(target=worker_of_the_office) for _ in range(office)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                took = time.monotonic() - began
            finally:
                stop.set()
                for t in crowd_threads:
                    t.join()
                svc.stop()
            whole = sum(1 for r in done if r[2])
            ended = sorted(r[1] for r in done if not r[2])
            first = f", the first cut after {ended[0]:.1f} s" if ended else ""
            print(f"  {kind:17s} office downloads whole {whole} of {office} in {took:5.1f} s{first}; "
                  f"crowd readers cut {cut[0]}")
    finally:
        os.environ.pop("QZ7_HTTP_MAX_WORKERS", None)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--floods", default="none,churn,one-byte,drip,bodies,readers")
    ap.add_argument("--transfers", default="slow,office", help="slow,office, or none")
    ap.add_argument("--slow-seconds", type=float, default=180)
    ap.add_argument("--crowd", type=int, default=250)
    ap.add_argument("--office", type=int, default=100)
    args = ap.parse_args()
    if args.floods != "none":
        floods(args)
    transfers = [t for t in args.transfers.split(",") if t and t != "none"]
    if transfers:
        data = bytes(range(256)) * (LARGE_MB << 12)
        with tempfile.TemporaryDirectory() as tmp:
            if "slow" in transfers:
                slow_readers(Path(tmp), data, args.slow_seconds)
            if "office" in transfers:
                office_beside_crowd(Path(tmp), data, args.crowd, args.office)


def floods(args):
    with tempfile.TemporaryDirectory() as tmp:
        proc, port = start_service(Path(tmp) / "store")
        try:
            s3 = boto3.client("s3", endpoint_url=f"http://127.0.0.1:{port}", aws_access_key_id=AK,
                              aws_secret_access_key=SK, region_name="us-east-1",
                              config=botocore.config.Config(s3={"addressing_style": "path"}))
            s3.put_object(Bucket="qz7", Key="small", Body=SMALL)
            s3.put_object(Bucket="qz7", Key="large", Body=bytes(LARGE_MB << 20))
            print(f"cloud service, each flood {args.seconds:g} s; probes: GETs of a {len(SMALL)}-byte object "
                  "answered of those sent")
            for flood in args.floods.split(","):
                time.sleep(2)
                cpu = cpu_seconds(proc.pid)
                child = None
                if flood != "none":
                    child = subprocess.Popen([sys.executable, "-c", FLOOD, flood, str(port), AK, SK])
                    time.sleep(1)  # the flood is under way
                source = "127.2.0.1" if flood == "bodies" else "127.0.0.1"
                fresh, kept = probe(port, source, args.seconds)
                rss, cpu = rss_mb(proc.pid), cpu_seconds(proc.pid) - cpu
                if child:
                    child.kill()
                    child.wait()
                print(f"  {flood:9s} new connections {figures(fresh[0], fresh[1][0])}")
                print(f"  {'':9s} kept-alive      {figures(kept[0], kept[1][0])}")
                print(f"  {'':9s} service CPU {cpu:5.1f} s, RSS {rss:7.1f} MB")
        finally:
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
