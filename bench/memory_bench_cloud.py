"""Memory and read latency of the cloud service (qz7-cloud serve) under concurrent clients.

    python3 bench/memory_bench_cloud.py [--cases gets,puts,range,bigputs,put200,putload,beside,distinct,listing,
                                                 tinychunks,trickle,mixed,ulimit,pauses,diskroom,
                                                 longline]
                                        [--get-clients 48] [--put-clients 32] [--rounds 3]

Each case runs against a service process of its own over a fresh store (the modules on
PYTHONPATH, else the installed ones):
  gets   48 concurrent GETs of a 20 MB object: growth of the service's peak resident set
         over its resident set before them (goal < 300 MB)
  puts   32 concurrent PUTs of 2 MB, each of its own key: the same growth (goal < 1 GB)
  range  a 1 KB ranged GET of a 200 MB object once a reader has decoded it: the median of
         10, as a client sees it (goal < 100 ms); the object is placed in the store as a
         RAW container (xz preset 0) with its sidecar, as an upload would leave it
  bigputs   6 concurrent PUTs of a 192 MB log: the service's peak resident set (goal: within
         the 1 GiB budget plus what the idle service holds)
  put200 one PUT of a 200 MB log, and one of a 100 MB log, a 100 MB CSV, a 40 MB and a 16 MB
         log, on a quiet machine: seconds until answered (goal < 60 s, what boto3 and the
         AWS CLI wait)
  putload  one PUT of a 100, 200 and 400 MB log through boto3's upload_file at its defaults
         (the multipart threshold raised to the service's limit; one attempt, so that a read
         timeout shows), on the machine as it is and then beside 16 busy processes: seconds
         until answered (goal < 60 s, what boto3 and the AWS CLI wait); under load the 400 MB
         object is read back right after the answer, the service killed (SIGKILL) and started
         again, and read back once more: mismatched bytes or ETags (goal 0)
  beside 20 small requests (10 PUTs of 1 KB, 10 cold GETs of 1 KB objects) while a 100 MB
         PUT compresses: the slowest latency (goal < 5 s)
  distinct 5,000 distinct small objects read one after another by a service limited to
         1,024 descriptors: errors (goal 0), and the descriptors it holds after
  listing a ListObjectsV2 over 1,000 objects stored before the MD5 was recorded: seconds
         (goal < 0.5 s) and decodes taken by it (goal 0)
  tinychunks one aws-chunked PUT of 15,000,000 one-byte chunks (unsigned, CRC32 trailer)
         and one of 1,000,000 signed one-byte chunks: the service's peak resident set
         against a PUT of the same bytes in one chunk (goal: within 16 MB of it)
  trickle 4 readers of 4 distinct 20 MB objects, each taking 8 KB every 20 s, under an
         80 MB bound of the decoded copies: cold GETs of other objects (1 KB to 5 MB) by
         boto3 at its defaults, one every 10 s over 3 minutes: each GET's time and status
         (goal < 5 s, 200 with its bytes)
  mixed  48 mixed clients (PUTs of the corpus files, whole and ranged GETs, listings,
         select, SQL) beside a 100 MB PUT, --rounds rounds: the small PUTs' p50 and p99
         (goal < 5 s) and the service's peak resident set (goal: within the 1 GiB budget
         plus what the idle service holds)
  ulimit 8 and 16 concurrent PUTs of 7.6 MB (a CSV of 3,000 columns, a log of 60 KB lines)
         by boto3 with its own retries, the service under ulimit -v 1500000 and 2000000:
         attempts answered 500 or cut, whether the service ended, uploads not stored once
         boto3 gave up (goal 0 each), and the 503 SlowDown answers meanwhile
  diskroom the store on a 110 MB file system (a tmpfs: run as root): four 20 MB logs stored
         and read once each, then a 20 MB PUT: its status (200 once the copies nobody
         reads give way); 100 readers paused on two of them, the other two read once, the
         rest of the file system filled, and 130 PUTs of 100 KB, 8 at a time: those
         answered 507 while copies that nobody held remained (goal 0)
  longline uploads of one 7.6 MB log line asking again as Retry-After says, for at most
         240 s: 8 at once to qz7_cloud.main in a program under ulimit -v 1500000, and a
         burst of 16 then one alone to qz7-cloud serve under ulimit -v 680000: uploads not
         stored or stored wrong (goal 0), the 503s answered, the seconds until the last
         was stored (goal < 60)
  pauses a GET of a 25 MiB object decoded straight into its reply (another reader holds
         the decoded copies' 1 MiB bound), its client taking 2 MiB and pausing 6 s, again
         and again: the service's CPU time (less what it spends idle for as long) against
         one plain GET's (goal < 2)
The functions ..._case return (what, figure, unit, goal) rows, so bench/memory_bench.py
can print them beside its other cases.
"""
import argparse
import hashlib
import json
import lzma
import os
import statistics
import subprocess
import sys
import tempfile
import urllib.request
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import boto3
import botocore
import botocore.config
import botocore.exceptions

from boto3.s3.transfer import TransferConfig

from common import start_cloud_service

MB = 1000 * 1000
READ_TIMEOUT = 600


def client(url):
    return boto3.client("s3", endpoint_url=url, region_name="us-east-1",
                        config=botocore.config.Config(signature_version=botocore.UNSIGNED,
                                                      s3={"addressing_style": "path"}, retries={"max_attempts": 1},
                                                      read_timeout=READ_TIMEOUT, max_pool_connections=64))


def log_line(i, salt):
    """Line i of a generated service log (as users keep them: times, levels, ids and
    durations that vary line to line)."""
    return (b"2024-05-%02d %02d:%02d:%02d.%03d %s worker-%02d req=%08x path=/api/v1/items/%d took %d ms salt %d\n"
            % (i // 86400 % 28 + 1, i // 3600 % 24, i // 60 % 60, i % 60, (i * 7919) % 1000,
               (b"INFO", b"WARN", b"DEBUG", b"INFO")[i % 4], i % 48, (i * 2654435761) % 2**32, i % 10007,
               (i * 37) % 5000, salt))


def log_bytes(size, salt=0):
    """A generated service log of about size bytes."""
    lines, n, i = [], 0, 0
    while n < size:
        line = log_line(i, salt)
        lines.append(line)
        n += len(line)
        i += 1
    return b"".join(lines)[:size]


def write_log(path, size, salt=0):
    """The generated log of size bytes written to path a few MB at a time; path."""
    left, i = size, 0
    with open(path, "wb") as f:
        while left > 0:
            lines = [log_line(n, salt) for n in range(i, i + 50000)]
            i += len(lines)
            piece = b"".join(lines)[:left]
            f.write(piece)
            left -= len(piece)
    return path


class Peak:
    """The peak resident set of a process from now on, in kB: its VmHWM reset (clear_refs),
    and VmRSS sampled meanwhile where that reset is not allowed."""

    def __init__(self, pid):
        self.pid, self.high, self.stop = pid, 0, threading.Event()
        try:
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")
            self.reset = True
        except OSError:
            self.reset = False
        self.base = self.field("VmRSS")
        self.thread = threading.Thread(target=self.sample, daemon=True)
        self.thread.start()

    def field(self, name):
        for line in open(f"/proc/{self.pid}/status"):
            if line.startswith(name + ":"):
                return int(line.split()[1])
        return 0

    def sample(self):
        while not self.stop.is_set():
            self.high = max(self.high, self.field("VmRSS"))
            time.sleep(0.005)

    def growth_mb(self):
        self.stop.set()
        self.thread.join()
        high = max(self.high, self.field("VmHWM") if self.reset else 0)
        return (high - self.base) * 1024 / MB


def run_all(calls):
    """Runs the calls on threads of their own, all starting at once; their results."""
    results, barrier = [None] * len(calls), threading.Barrier(len(calls))

    def one(i):
        barrier.wait()
        results[i] = calls[i]()

    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(calls))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def gets_case(clients=48, size=20 * MB):
    with tempfile.TemporaryDirectory() as tmp:
        proc, url = start_cloud_service(Path(tmp) / "store")
        try:
            s3, data = client(url), log_bytes(size)
            s3.put_object(Bucket="qz7", Key="app.log", Body=data)
            time.sleep(1)
            peak = Peak(proc.pid)
            bodies = run_all([lambda: s3.get_object(Bucket="qz7", Key="app.log")["Body"].read()] * clients)
            growth = peak.growth_mb()
            assert all(b == data for b in bodies)
        finally:
            proc.terminate()
            proc.wait()
    return (f"{clients} concurrent GETs of a {size // MB} MB object: RSS growth", growth, "MB", 300)


def puts_case(clients=32, size=2 * MB):
    with tempfile.TemporaryDirectory() as tmp:
        proc, url = start_cloud_service(Path(tmp) / "store")
        try:
            s3 = client(url)
            bodies = [log_bytes(size, salt=n) for n in range(clients)]
            s3.put_object(Bucket="qz7", Key="warm.log", Body=bodies[0][:1000])
            time.sleep(1)
            peak, t = Peak(proc.pid), time.monotonic()
            run_all([lambda n=n: s3.put_object(Bucket="qz7", Key=f"put/{n}.log", Body=bodies[n])
                     for n in range(clients)])
            growth, seconds = peak.growth_mb(), time.monotonic() - t
            assert all(s3.head_object(Bucket="qz7", Key=f"put/{n}.log")["ContentLength"] == size
                       for n in range(clients))
        finally:
            proc.terminate()
            proc.wait()
    return (f"{clients} concurrent PUTs of {size // MB} MB (all done in {seconds:.0f} s): RSS growth", growth, "MB", 1000)


def place_object(root, key, data, md5=True):
    """key stored as an upload leaves it: a RAW container (the bytes whole in one xz
    stream at preset 0, quick to make) with its integrity trailer, and its sidecar
    (md5=False: as the store wrote it before it recorded the MD5)."""
    root.mkdir(parents=True, exist_ok=True)
    digest = hashlib.sha256(data)
    # MAGIC, the RAW id (255), the backend byte (0: xz), the payload, then the SHA-256
    # of the original bytes and the trailer's magic.
    container = b"QZ7\x02\xff\x00" + lzma.compress(data, preset=0) + digest.digest() + b"\xa1\x53\x36\x01"
    (root / f"{key}.qz7").write_bytes(container)
    (root / f"{key}.qz7meta").write_text(json.dumps({
        "key": key, "content_type": "application/octet-stream", "orig_bytes": len(data),
        "compressed_bytes": len(container), "ratio": round(len(data) / max(len(container), 1), 3),
        "sha256": digest.hexdigest(), **({"md5": hashlib.md5(data).hexdigest()} if md5 else {}),
        "codec": "raw", "ts": int(time.time())}))


def range_case(size=200 * MB, tries=10):
    with tempfile.TemporaryDirectory() as tmp:
        place_object(Path(tmp) / "store", "big.log", log_bytes(size))
        proc, url = start_cloud_service(Path(tmp) / "store")
        try:
            s3 = client(url)
            s3.get_object(Bucket="qz7", Key="big.log", Range="bytes=0-1023")["Body"].read()  # the first reader
            times = []
            for n in range(tries):
                start = (n * 19_999_999) % (size - 1024)
                t = time.perf_counter()
                part = s3.get_object(Bucket="qz7", Key="big.log", Range=f"bytes={start}-{start + 1023}")["Body"].read()
                times.append((time.perf_counter() - t) * 1000)
                assert len(part) == 1024
        finally:
            proc.terminate()
            proc.wait()
    return (f"1 KB ranged GET of a {size // MB} MB object (median of {tries})", statistics.median(times), "ms", 100)


def csv_bytes(size):
    """A generated CSV table of about size bytes (ids, times, amounts, codes)."""
    rows, n, i = [b"id,ts,amount,code,region\n"], 0, 0
    while n < size:
        row = b"%d,2024-05-%02d %02d:%02d:%02d,%d.%02d,C%05d,%s\n" % (
            i, i // 86400 % 28 + 1, i // 3600 % 24, i // 60 % 60, i % 60, (i * 7919) % 100000, i % 100,
            (i * 31) % 99991, (b"eu", b"us", b"ap", b"sa")[i % 4])
        rows.append(row)
        n += len(row)
        i += 1
    return b"".join(rows)


def peak_rss_mb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024 / MB
    return 0.0


def bigputs_case(clients=6, size=192 * MB):
    with tempfile.TemporaryDirectory() as tmp:
        proc, url = start_cloud_service(Path(tmp) / "store")
        try:
            s3 = client(url)
            bodies = [log_bytes(size, salt=n) for n in range(clients)]

            def put(n):
                try:
                    s3.put_object(Bucket="qz7", Key=f"big/{n}.log", Body=bodies[n])
                    return True
                except botocore.exceptions.BotoCoreError:  # the client's read timeout
                    return False

            t = time.monotonic()
            answered = sum(run_all([lambda n=n: put(n) for n in range(clients)]))
            seconds, peak = time.monotonic() - t, peak_rss_mb(proc.pid)
        finally:
            proc.terminate()
            proc.wait()
    return (f"{clients} concurrent PUTs of {size // MB} MB ({answered} answered within the client's "
            f"{READ_TIMEOUT} s, {seconds:.0f} s): peak RSS", peak, "MB", 1024 + 100)


def put_time(body, key):
    with tempfile.TemporaryDirectory() as tmp:
        proc, url = start_cloud_service(Path(tmp) / "store")
        try:
            s3 = client(url)
            t = time.monotonic()
            s3.put_object(Bucket="qz7", Key=key, Body=body)
            return time.monotonic() - t
        finally:
            proc.terminate()
            proc.wait()


def put200_case():
    rows = []
    for what, body, key in [("200 MB log", log_bytes(200 * MB), "big.log"),
                            ("100 MB log", log_bytes(100 * MB), "mid.log"),
                            ("100 MB CSV", csv_bytes(100 * MB), "mid.csv"),
                            ("40 MB log", log_bytes(40 * MB), "forty.log"),
                            ("16 MB log", log_bytes(16 * MB), "sixteen.log")]:
        rows.append((f"one PUT of a {what}: answered after", put_time(body, key), "s", 60))
    return rows


def busy_processes(n):
    """n processes that keep a core busy each, until killed."""
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(n)]


def whole_upload_client(url):
    """boto3 at its defaults but for one attempt (a read timeout is reported, not retried)."""
    return boto3.client("s3", endpoint_url=url, region_name="us-east-1",
                        config=botocore.config.Config(signature_version=botocore.UNSIGNED,
                                                      s3={"addressing_style": "path"},
                                                      retries={"total_max_attempts": 1}))


def readback_errors(url, key, expected_md5):
    """0 when a GET of key answers bytes and an ETag of that MD5, else 1."""
    got = client(url).get_object(Bucket="qz7", Key=key)
    digest = hashlib.md5()
    for piece in iter(lambda: got["Body"].read(1 << 20), b""):
        digest.update(piece)
    return int(digest.hexdigest() != expected_md5 or got["ETag"] != f'"{expected_md5}"')


def putload_case(sizes=(100, 200, 400), busy=16):
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        logs = {mb: write_log(Path(tmp) / f"{mb}.log", mb * MB, salt=mb) for mb in sizes}
        md5s = {mb: hashlib.md5(logs[mb].read_bytes()).hexdigest() for mb in sizes}
        for loaded in (False, True):
            hogs = busy_processes(busy) if loaded else []
            where = f"beside {busy} busy processes" if loaded else "on the machine as it is"
            try:
                for mb in sizes:
                    store = Path(tmp) / f"store-{mb}-{int(loaded)}"
                    proc, url = start_cloud_service(store)
                    try:
                        t = time.monotonic()
                        try:
                            whole_upload_client(url).upload_file(
                                str(logs[mb]), "qz7", f"{mb}.log",
                                Config=TransferConfig(multipart_threshold=512 * 1024 * 1024))
                            answered = "answered"
                        except (botocore.exceptions.BotoCoreError, boto3.exceptions.S3UploadFailedError):
                            answered = "no answer (read timeout)"
                        seconds = time.monotonic() - t
                        load = os.getloadavg()[0]
                        rows.append((f"PUT of a {mb} MB log {where} (load {load:.0f}): {answered} after", seconds,
                                     "s", 60))
                        if loaded and mb == max(sizes) and answered == "answered":
                            before = readback_errors(url, f"{mb}.log", md5s[mb])
                            proc.kill()
                            proc.wait()
                            proc, url = start_cloud_service(store)
                            after = readback_errors(url, f"{mb}.log", md5s[mb])
                            rows.append((f"{mb} MB log read back right after the answer: mismatches", before, "", 1))
                            rows.append((f"{mb} MB log read back after a SIGKILL and a restart: mismatches", after,
                                         "", 1))
                    finally:
                        proc.terminate()
                        proc.wait()
            finally:
                for hog in hogs:
                    hog.kill()
                    hog.wait()
    return rows


def beside_case(size=100 * MB, small=10):
    with tempfile.TemporaryDirectory() as tmp:
        for n in range(small):
            place_object(Path(tmp) / "store" / "cold", f"c{n}.txt", b"cold %d\n" % n * 128)
        proc, url = start_cloud_service(Path(tmp) / "store")
        try:
            s3 = client(url)
            big = log_bytes(size)
            large = threading.Thread(target=lambda: s3.put_object(Bucket="qz7", Key="large.log", Body=big))
            large.start()
            while json.load(urllib.request.urlopen(url + "/_qz7/stats"))["work_admitted"] < 1:
                time.sleep(0.05)
            latencies = []
            for n in range(small):
                t = time.monotonic()
                s3.put_object(Bucket="qz7", Key=f"small/{n}.txt", Body=b"small %d\n" % n * 128)
                latencies.append(time.monotonic() - t)
                t = time.monotonic()
                s3.get_object(Bucket="qz7", Key=f"cold/c{n}.txt")["Body"].read()
                latencies.append(time.monotonic() - t)
            large.join()
        finally:
            proc.terminate()
            proc.wait()
    return [(f"{2 * small} small requests beside a {size // MB} MB PUT: slowest", max(latencies), "s", 5),
            (f"{2 * small} small requests beside a {size // MB} MB PUT: median", statistics.median(latencies), "s", 5)]


def distinct_case(objects=5000, nofile=1024):
    import http.client
    import resource
    with tempfile.TemporaryDirectory() as tmp:
        for n in range(objects):
            place_object(Path(tmp) / "store" / f"d{n // 1000}", f"o{n}", b"object %d\n" % n * 8)
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, hard))  # inherited by the service
        try:
            proc, url = start_cloud_service(Path(tmp) / "store")
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        try:
            host, port = url.rsplit("/", 1)[1].rsplit(":", 1)
            conn, errors = http.client.HTTPConnection(host, int(port), timeout=60), 0
            for n in range(objects):
                conn.request("GET", f"/qz7/d{n // 1000}/o{n}")
                r = conn.getresponse()
                if r.read() != b"object %d\n" % n * 8 or r.status != 200:
                    errors += 1
            descriptors = len(os.listdir(f"/proc/{proc.pid}/fd"))
        finally:
            proc.terminate()
            proc.wait()
    return [(f"{objects} distinct reads under {nofile} descriptors: errors", errors, "", 1),
            (f"{objects} distinct reads: descriptors the service holds after", descriptors, "", 100)]


def listing_case(objects=1000, size=256 * 1024):
    with tempfile.TemporaryDirectory() as tmp:
        base = log_bytes(size)
        for n in range(objects):
            place_object(Path(tmp) / "store" / "old", f"{n:04d}.log", b"%d\n" % n + base, md5=False)
        proc, url = start_cloud_service(Path(tmp) / "store")
        try:
            s3 = client(url)
            t = time.monotonic()
            listed = s3.list_objects_v2(Bucket="qz7", Prefix="old/")["KeyCount"]
            seconds = time.monotonic() - t
            assert listed == objects
            doc = json.load(urllib.request.urlopen(url + "/_qz7/stats"))
        finally:
            proc.terminate()
            proc.wait()
    # The decodes the listing took itself: those of the background learner are counted
    # in etags_learnt as they finish.
    return [(f"ListObjectsV2 over {objects} objects stored before the MD5 was kept", seconds, "s", 0.5)]


def chunked_put(url, data, chunk, signed):
    """One PUT of data in aws-chunked chunks of chunk bytes (signed with the key pair
    AK/SK, else unsigned with a CRC32 trailer), sent on a raw connection; the status."""
    import base64
    import hmac
    import socket
    import zlib

    date = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime())
    scope = f"{date[:8]}/us-east-1/s3/aws4_request"
    h = {"host": url.split("//")[1], "x-amz-date": date, "content-encoding": "aws-chunked",
         "x-amz-decoded-content-length": str(len(data)),
         "x-amz-content-sha256": "STREAMING-AWS4-HMAC-SHA256-PAYLOAD" if signed else "STREAMING-UNSIGNED-PAYLOAD-TRAILER"}
    pieces = [data[at:at + chunk] for at in range(0, len(data), chunk)] + [b""]
    if signed:
        def mac(k, m):
            return hmac.new(k, m.encode(), hashlib.sha256)
        key = ("AWS4" + SK).encode()
        for part in scope.split("/"):
            key = mac(key, part).digest()
        names = sorted(h)
        creq = "\n".join(["PUT", "/qz7/tiny", "", "".join(f"{n}:{h[n]}\n" for n in names), ";".join(names),
                          h["x-amz-content-sha256"]])
        prev = mac(key, "\n".join(["AWS4-HMAC-SHA256", date, scope, hashlib.sha256(creq.encode()).hexdigest()])).hexdigest()
        h["authorization"] = f"AWS4-HMAC-SHA256 Credential={AK}/{scope}, SignedHeaders={';'.join(names)}, Signature={prev}"
        digests, out = {}, []
        for p in pieces:
            d = digests.get(p) or digests.setdefault(p, hashlib.sha256(p).hexdigest())
            prev = mac(key, f"AWS4-HMAC-SHA256-PAYLOAD\n{date}\n{scope}\n{prev}\n{hashlib.sha256(b'').hexdigest()}\n{d}"
                       ).hexdigest()
            out.append(b"%x;chunk-signature=%s\r\n%s\r\n" % (len(p), prev.encode(), p))
        body = b"".join(out)
    else:
        h["x-amz-trailer"] = "x-amz-checksum-crc32"
        crc = base64.b64encode(zlib.crc32(data).to_bytes(4, "big"))
        body = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces[:-1])
        body += b"0\r\nx-amz-checksum-crc32:" + crc + b"\r\n\r\n"
    h["content-length"] = str(len(body))
    head = "PUT /qz7/tiny HTTP/1.1\r\n" + "".join(f"{n}: {v}\r\n" for n, v in h.items()) + "Connection: close\r\n\r\n"
    host, port = url.split("//")[1].split(":")
    with socket.create_connection((host, int(port)), timeout=READ_TIMEOUT) as s:
        s.sendall(head.encode() + body)
        answer = s.recv(4096)
    return int(answer.split(b" ", 2)[1])


AK, SK = "AKIDBENCH", "bench-secret"


def tinychunks_case():
    rows = []
    for what, count, signed in [("15,000,000 unsigned", 15_000_000, False), ("1,000,000 signed", 1_000_000, True)]:
        data = (b"0123456789abcdef\n" * (count // 17 + 1))[:count]
        peaks = {}
        for chunk in (count, 1):
            with tempfile.TemporaryDirectory() as tmp:
                keys = ("--access-key", AK, "--secret-key", SK) if signed else ()
                proc, url = start_cloud_service(Path(tmp) / "store", *keys)
                try:
                    status = chunked_put(url, data, chunk, signed)
                    peaks[chunk] = peak_rss_mb(proc.pid) if status == 200 else float("inf")
                finally:
                    proc.terminate()
                    proc.wait()
        rows.append((f"PUT of {what} one-byte chunks: peak RSS {peaks[1]:.0f} MB, "
                     f"{peaks[count]:.0f} MB in one chunk; above it", peaks[1] - peaks[count], "MB", 16))
    return rows


def trickling_reader(url, key, stop, every=20.0, take=8 * 1024):
    """A GET of key that takes take bytes every every seconds until stop is set (the least
    receive buffer the system gives, so that the service cannot push more into it, and
    what it takes leaves the service's send queue as it would from a slow phone)."""
    import socket
    host, port = url.rsplit("/", 1)[1].rsplit(":", 1)
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
    s.connect((host, int(port)))
    s.sendall(f"GET /qz7/{key} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
    while not stop.is_set():
        got = 0
        while got < take:
            got += len(s.recv(take - got))
        stop.wait(every)
    s.close()


def trickle_case(readers=4, size=20 * MB, minutes=3.0, every=10.0):
    import os
    sizes = [1000, 100 * 1000, MB, 5 * MB]
    with tempfile.TemporaryDirectory() as tmp:
        store = Path(tmp) / "store"
        for n in range(readers):
            place_object(store / "big", f"b{n}.log", log_bytes(size, salt=n))
        cold = {}
        for n in range(int(minutes * 60 / every)):
            cold[f"cold/c{n}.log"] = log_bytes(sizes[n % len(sizes)], salt=100 + n)
            place_object(store / "cold", f"c{n}.log", cold[f"cold/c{n}.log"])
        os.environ["QZ7_CLOUD_CACHE_BYTES"] = f"{readers * size}"
        try:
            proc, url = start_cloud_service(store)
        finally:
            del os.environ["QZ7_CLOUD_CACHE_BYTES"]
        stop, rows = threading.Event(), []
        try:
            trickles = [threading.Thread(target=trickling_reader, args=(url, f"big/b{n}.log", stop), daemon=True)
                        for n in range(readers)]
            for t in trickles:
                t.start()
            while json.load(urllib.request.urlopen(url + "/_qz7/stats"))["decoded_copies"] < readers:
                time.sleep(0.1)
            s3 = boto3.client("s3", endpoint_url=url, region_name="us-east-1",
                              config=botocore.config.Config(signature_version=botocore.UNSIGNED,
                                                            s3={"addressing_style": "path"}))
            began = time.monotonic()
            for n, (key, data) in enumerate(cold.items()):
                time.sleep(max(0.0, began + n * every - time.monotonic()))
                t = time.monotonic()
                try:
                    got = s3.get_object(Bucket="qz7", Key=key)["Body"].read()
                    status = "200" if got == data else "200, wrong bytes"
                except (botocore.exceptions.ClientError, botocore.exceptions.BotoCoreError) as e:
                    status = getattr(e, "response", {}).get("Error", {}).get("Code", type(e).__name__)
                seconds = time.monotonic() - t
                rows.append((f"cold GET {n + 1} ({len(data) // 1000} KB) at {t - began:4.0f} s beside {readers} "
                             f"trickling readers: {status}" + ("" if status == "200" else f" after {seconds:.0f} s"),
                             seconds if status == "200" else float("inf"), "s", 5))
            doc = json.load(urllib.request.urlopen(url + "/_qz7/stats"))
            rows.append(("reads served without a copy (decoded straight into the reply)", doc["decoded_copy_busy"],
                         "", float("inf")))
            rows.append(("trickling readers' holds taken back", doc.get("decoded_copy_taken_back", 0), "",
                         float("inf")))
        finally:
            stop.set()
            proc.terminate()
            proc.wait()
    return rows


def mixed_case(rounds=3, clients=48, size=100 * MB):
    """48 clients of bench/cloud_memory_bench.py beside a 100 MB PUT in each round: the
    small PUTs' latencies while the large one is stored, and the peak resident set."""
    from cloud_memory_bench import OTHERS, TABLES, Client, s3_client, start_with_corpus
    from common import CORPUS
    sizes = {k: (CORPUS / k).stat().st_size for k in TABLES + OTHERS}
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        proc, url = start_with_corpus(tmp)
        try:
            time.sleep(2)
            peak = Peak(proc.pid)
            idle = peak.base * 1024 / MB
            big = log_bytes(size)
            for r in range(rounds):
                stop, counts, errors, put_times = threading.Event(), {}, [], []
                workers = [Client(url, n, stop, counts) for n in range(clients)]
                for w in workers:
                    timed, put = w.s3, w.s3.put_object

                    def put_timed(put=put, **kw):
                        t = time.monotonic()
                        answer = put(**kw)
                        put_times.append(time.monotonic() - t)
                        return answer

                    timed.put_object = put_timed
                threads = [threading.Thread(target=w.run, args=(sizes, errors), daemon=True) for w in workers]
                t = time.monotonic()
                for th in threads:
                    th.start()
                s3_client(url).put_object(Bucket="qz7", Key=f"large/{r}.log", Body=big)
                large = time.monotonic() - t
                stop.set()
                for th in threads:
                    th.join()
                put_times.sort()
                p50 = statistics.median(put_times) if put_times else float("nan")
                p99 = put_times[min(len(put_times) - 1, int(len(put_times) * 0.99))] if put_times else float("nan")
                what = f"round {r + 1}: {len(put_times)} small PUTs beside a {size // MB} MB PUT ({large:.0f} s, " \
                       f"{len(errors)} failed)"
                rows += [(f"{what}: p50", p50, "s", 5), (f"{what}: p99", p99, "s", 5)]
            high = idle + peak.growth_mb()
        finally:
            proc.terminate()
            proc.wait()
    rows.append((f"peak RSS over {rounds} rounds (idle {idle:.0f} MB)", high, "MB", 1024 * 1024 * 1024 / MB + idle))
    return rows


def wide_table(size=7_600_000, columns=3000):
    """A CSV of about size bytes: a header and rows of 3,000 columns of small numbers."""
    rows = [",".join("c%d" % i for i in range(columns)).encode() + b"\n"]
    n, r = len(rows[0]), 0
    while n < size:
        rows.append(",".join(str((r * 7919 + i * 104729) % 1000) for i in range(columns)).encode() + b"\n")
        n += len(rows[-1])
        r += 1
    return b"".join(rows)[:size]


def long_lines(size=7_600_000, fields=8000):
    """A log of about size bytes whose lines hold 8,000 fields each (about 60 KB a line)."""
    lines, n, i = [], 0, 0
    while n < size:
        lines.append(b"2024-05-01 12:00:%02d INFO request %d " % (i % 60, i) +
                     b" ".join(b"k%d=%d" % (j, (i * 131 + j * 7) % 1000) for j in range(fields)) + b"\n")
        n += len(lines[-1])
        i += 1
    return b"".join(lines)[:size]


def ulimit_case(runs=((1_500_000, 8, "table"), (1_500_000, 16, "log"), (2_000_000, 8, "log"),
                      (2_000_000, 16, "table"))):
    """Concurrent PUTs of 7.6 MB sent at once to a service under ulimit -v, by boto3 with
    its own retries: the attempts answered 500, whether the service ended, and the uploads
    not stored once boto3 gave up (goal 0 each); the 503s it answered meanwhile."""
    shapes = {"table": ("CSV of 3,000 columns", wide_table()), "log": ("log of 60 KB lines", long_lines())}
    rows = []
    for limit_kb, uploads, shape in runs:
        what, body = shapes[shape]
        with tempfile.TemporaryDirectory() as tmp:
            proc, url = start_cloud_service(Path(tmp) / "store", address_space=limit_kb * 1024)
            try:
                s3 = boto3.client("s3", endpoint_url=url, region_name="us-east-1",
                                  config=botocore.config.Config(signature_version=botocore.UNSIGNED,
                                                                s3={"addressing_style": "path"},
                                                                max_pool_connections=uploads))
                attempts = []
                s3.meta.events.register("needs-retry.s3.PutObject", lambda response=None, caught_exception=None, **_:
                                        attempts.append(response[0].status_code if response
                                                        else type(caught_exception).__name__))

                def put(n):
                    try:
                        s3.put_object(Bucket="qz7", Key=f"up{n}", Body=body.replace(b"c0,", b"u%d," % n, 1))
                        return True
                    except (botocore.exceptions.ClientError, botocore.exceptions.BotoCoreError):
                        return False

                t = time.monotonic()
                stored = sum(run_all([lambda n=n: put(n) for n in range(uploads)]))
                seconds, ended = time.monotonic() - t, proc.poll() is not None
            finally:
                proc.terminate()
                proc.wait()
        run = f"{uploads} PUTs of a {len(body) / MB:.1f} MB {what} under ulimit -v {limit_kb} ({seconds:.0f} s)"
        rows += [(f"{run}: attempts answered 500", attempts.count(500), "", 1),
                 (f"{run}: attempts cut or refused", sum(isinstance(a, str) for a in attempts), "", 1),
                 (f"{run}: service ended", int(ended), "", 1),
                 (f"{run}: uploads not stored", uploads - stored, "", 1),
                 (f"{run}: attempts answered 503 SlowDown", attempts.count(503), "", float("inf"))]
    return rows


def stats_of(url):
    with urllib.request.urlopen(url + "/_qz7/stats") as r:
        return json.loads(r.read())


def status_of(call):
    try:
        call()
        return 200
    except botocore.exceptions.ClientError as e:
        return e.response["ResponseMetadata"]["HTTPStatusCode"]


def diskroom_case(disk_mb=110, size=20 * MB, readers=100, small=130, small_size=100 * 1000):
    """The store on a file system of its own (a tmpfs of 110 MB, so run as root): four logs
    of 20 MB stored and read once each by plain GETs, then a PUT of a fifth: its status
    (goal 200); then 100 readers paused on two of them, holding their decoded copies,
    the other two read once, the rest of the file system filled, and 130 PUTs of 100 KB, 8
    at a time: those answered 507 while decoded copies that nobody held remained (goal 0)."""
    import socket

    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        disk = Path(tmp) / "disk"
        disk.mkdir()
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={disk_mb}m", "tmpfs", str(disk)], check=True)
        proc, url = start_cloud_service(disk / "store")
        held = []
        try:
            s3 = client(url)
            logs = {f"l{n}.log": log_bytes(size, salt=n) for n in range(5)}

            def settle():
                while stats_of(url)["staged_waiting"]:
                    time.sleep(0.2)

            for key in list(logs)[:4]:
                s3.put_object(Bucket="qz7", Key=key, Body=logs[key])
                settle()
            for key in list(logs)[:4]:
                s3.get_object(Bucket="qz7", Key=key)["Body"].read()
            put = status_of(lambda: s3.put_object(Bucket="qz7", Key="l4.log", Body=logs["l4.log"]))
            settle()
            rows.append((f"a {size / MB:.0f} MB PUT on {disk_mb} MB beside 4 copies read once: status",
                         put, "", float("inf")))
            host, port = url.rsplit("/", 1)[1].rsplit(":", 1)
            for n in range(readers):
                r = socket.socket()
                r.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * 1024)
                r.connect((host, int(port)))
                r.sendall(f"GET /qz7/l{n % 2}.log HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
                r.recv(65536)
                held.append(r)
            for key in ("l2.log", "l3.log"):
                s3.get_object(Bucket="qz7", Key=key)["Body"].read()
            filler = disk / "filler"
            with open(filler, "ab", buffering=0) as f:
                try:
                    while True:
                        f.write(bytes(1 << 16))
                except OSError:
                    pass
            body = log_bytes(small_size, salt=9)
            refused, refused_beside_unheld = 0, 0
            lock = threading.Lock()

            def small_put(n):
                nonlocal refused, refused_beside_unheld
                if status_of(lambda: s3.put_object(Bucket="qz7", Key=f"s{n}.log", Body=body)) == 507:
                    with lock:
                        refused += 1
                        # Unheld copies left: the copies on disk beyond the two the readers hold.
                        refused_beside_unheld += stats_of(url)["decoded_copies"] > 2
            with ThreadPoolExecutor(8) as pool:
                list(pool.map(small_put, range(small)))
            run = f"{small} PUTs of {small_size / 1000:.0f} KB beside {readers} paused readers"
            rows += [(f"{run}: answered 507", refused, "", float("inf")),
                     (f"{run}: 507 while unheld copies remained", refused_beside_unheld, "", 1)]
        finally:
            for r in held:
                r.close()
            proc.terminate()
            proc.wait()
            subprocess.run(["umount", "--lazy", str(disk)], check=True)
    return rows


def one_long_line(size=7_600_000, tag=0):
    """A log of size bytes that is one line of fields."""
    head = b"2024-05-01 12:00:00 INFO upload%04d request " % tag
    return (head + b" ".join(b"k%d=%d" % (j, (j * 7919) % 1000) for j in range(size // 7)))[:size - 1] + b"\n"


def put_as_told(s3, key, body, within):
    """PUTs body under key, asking again as each 503's Retry-After says, for at most
    within seconds: (stored, 503 answers, seconds)."""
    began, slowed = time.monotonic(), 0
    while True:
        try:
            s3.put_object(Bucket="qz7", Key=key, Body=body)
            return True, slowed, time.monotonic() - began
        except botocore.exceptions.ClientError as e:
            meta = e.response["ResponseMetadata"]
            if meta["HTTPStatusCode"] != 503 or time.monotonic() - began > within:
                return False, slowed, time.monotonic() - began
            slowed += 1
            time.sleep(float(meta["HTTPHeaders"].get("retry-after", "1")))


def longline_case(within=240.0):
    """Uploads of one 7.6 MB log line, each asking again as Retry-After says for at most
    240 s: 8 at once to qz7_cloud.main in a program of its own (its allocator as it was)
    under ulimit -v 1500000, and to qz7-cloud serve under ulimit -v 680000 a burst of 16,
    then one alone: those not stored (goal 0), the 503s answered, the seconds until the
    last was stored (goal < 60)."""
    rows = []
    for embedded, limit_kb, burst in ((True, 1_500_000, 8), (False, 680_000, 16)):
        with tempfile.TemporaryDirectory() as tmp:
            proc, url = start_cloud_service(Path(tmp) / "store", address_space=limit_kb * 1024, embedded=embedded)
            try:
                s3 = boto3.client("s3", endpoint_url=url, region_name="us-east-1",
                                  config=botocore.config.Config(signature_version=botocore.UNSIGNED,
                                                                s3={"addressing_style": "path"},
                                                                retries={"max_attempts": 1},
                                                                max_pool_connections=burst))
                bodies = [one_long_line(tag=n) for n in range(burst + 1)]
                answers = run_all([lambda n=n: put_as_told(s3, f"up{n}", bodies[n], within)
                                   for n in range(burst)])
                answers.append(put_as_told(s3, f"up{burst}", bodies[burst], within))
                wrong = sum(s3.get_object(Bucket="qz7", Key=f"up{n}")["Body"].read() != bodies[n]
                            for n, a in enumerate(answers) if a[0])
            finally:
                proc.terminate()
                proc.wait()
        run = (f"qz7_cloud.main" if embedded else "qz7-cloud serve") + \
            f" under ulimit -v {limit_kb}, {burst} at once then 1"
        rows += [(f"{run}: uploads not stored within {within:.0f} s", sum(not a[0] for a in answers), "", 1),
                 (f"{run}: stored with wrong bytes", wrong, "", 1),
                 (f"{run}: 503 SlowDown answered", sum(a[1] for a in answers), "", float("inf")),
                 (f"{run}: seconds until the last was stored (or given up)", max(a[2] for a in answers), "s", 60)]
    return rows


def pauses_case(size=25 * 1024 * 1024, take=2 * 1024 * 1024, pause=6.0):
    """A GET of a 25 MiB object while another reader holds the decoded copies' 1 MiB bound
    (so that it is decoded straight into its reply), its client taking 2 MiB and pausing
    6 s, again and again: the service's CPU time against that of one plain GET of the
    object (goal < 2)."""
    import socket
    from common import cpu_seconds

    data = log_bytes(size)
    with tempfile.TemporaryDirectory() as tmp:
        store = Path(tmp) / "store"
        place_object(store, "big.log", data)
        place_object(store, "held.log", log_bytes(8 * MB, salt=1))
        proc, url = start_cloud_service(store, env={"QZ7_CLOUD_CACHE_BYTES": "1M"})
        host, port = url.rsplit("/", 1)[1].rsplit(":", 1)

        def get(key, buffer=64 * 1024):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, buffer)
            s.connect((host, int(port)))
            s.sendall(f"GET /qz7/{key} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
            got = b""
            while b"\r\n\r\n" not in got:
                got += s.recv(65536)
            return s, got.split(b"\r\n\r\n", 1)[1]

        def read_to(s, got, n):
            while len(got) < n:
                chunk = s.recv(min(1 << 20, n - len(got)))
                if not chunk:
                    break
                got += chunk
            return got

        try:
            holder, _ = get("held.log")
            t = cpu_seconds(proc.pid)
            s, got = get("big.log", 4 << 20)
            assert read_to(s, got, size) == data
            s.close()
            plain = cpu_seconds(proc.pid) - t
            t, began = cpu_seconds(proc.pid), time.monotonic()
            s, got = get("big.log")
            stalls = 0
            while len(got) < size:
                got = read_to(s, got, len(got) + take)
                if len(got) < size:
                    stalls += 1
                    time.sleep(pause)
            assert got == data
            s.close()
            paused, seconds = cpu_seconds(proc.pid) - t, time.monotonic() - began
            # What the service spends idle for as long (its accept loop's wake-ups) is no
            # work of the read.
            t = cpu_seconds(proc.pid)
            time.sleep(seconds)
            idle = cpu_seconds(proc.pid) - t
            holder.close()
        finally:
            proc.terminate()
            proc.wait()
    return (f"GET of {size >> 20} MiB decoded straight, {stalls} pauses of {pause:g} s: service CPU "
            f"{paused:.2f} s ({idle:.2f} s of it idle) against {plain:.2f} s for one GET, ratio",
            (paused - idle) / plain, "", 2)


CASES = {"gets": gets_case, "puts": puts_case, "range": range_case, "bigputs": bigputs_case, "put200": put200_case,
         "putload": putload_case, "beside": beside_case, "distinct": distinct_case, "listing": listing_case,
         "tinychunks": tinychunks_case, "trickle": trickle_case, "mixed": mixed_case, "ulimit": ulimit_case,
         "pauses": pauses_case, "diskroom": diskroom_case, "longline": longline_case}


def rows_of(result):
    return result if isinstance(result, list) else [result]


def cloud_cases(names=tuple(CASES)):
    return [row for name in names for row in rows_of(CASES[name]())]


def print_rows(rows):
    for what, figure, unit, goal in rows:
        if goal == float("inf"):
            print(f"  {what:62s} {figure:9.1f} {unit:2s}", flush=True)
            continue
        verdict = "met" if figure < goal else "MISSED"
        print(f"  {what:62s} {figure:9.1f} {unit:2s}  (goal < {goal:g} {unit}: {verdict})", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cases", default=",".join(CASES), help="comma-separated: " + ", ".join(CASES))
    ap.add_argument("--get-clients", type=int, default=48)
    ap.add_argument("--put-clients", type=int, default=32)
    ap.add_argument("--rounds", type=int, default=3, help="rounds of the mixed case")
    args = ap.parse_args()
    import qz7_cloud

    print(f"cloud service from {Path(qz7_cloud.__file__).parent}")
    options = {"gets": {"clients": args.get_clients}, "puts": {"clients": args.put_clients},
               "mixed": {"rounds": args.rounds}}
    for name in args.cases.split(","):
        print_rows(rows_of(CASES[name.strip()](**options.get(name.strip(), {}))))


if __name__ == "__main__":
    main()
