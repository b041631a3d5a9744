"""Slow uploads under an address-space limit (ulimit -v), where the room of the address
space, not the bounds on workers, decides how many workers there are (a few, in a
program that runs the service under ulimit -v 1500000): trickling uploads give way to
the requests waiting for a worker once they have been served their time, as when the
bounds on workers are full, so that a few slow clients never shut the others out.

QZ7_HTTP_GIVE_WAY_AFTER (how long a request is served before it may have to give way)
is 3 s instead of 10, so that the test is short; the room's wait for a worker
(QZ7_HTTP_ROOM_WAIT) keeps its 20 s."""
import socket
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from http.client import HTTPConnection

import boto3
import botocore
import botocore.config

LIMIT = 1_500_000 * 1024
UPLOAD = 4_000_000  # bytes each slow upload declares
PIECE = 2048        # sent every 0.1 s: 20 KB/s


def host_port(url):
    host, port = url.rsplit("/", 1)[-1].rsplit(":", 1)
    return host, int(port)


def trickle(addr, key, stop):
    """Keeps an upload of UPLOAD bytes moving at 20 KB/s until stop, on a new connection
    whenever the service ends the one before (its request gave way)."""
    head = (f"PUT /qz7/{key} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {UPLOAD}\r\n\r\n").encode()
    while not stop.is_set():
        try:
            with socket.create_connection(addr, timeout=5) as s:
                s.sendall(head)
                for _ in range(UPLOAD // PIECE):
                    if stop.wait(0.1):
                        return
                    s.sendall(b"x" * PIECE)
        except OSError:
            stop.wait(0.2)


def small_get(addr, key):
    """GET of key from another loopback address: (status, seconds), or the error's name
    when no answer came within 30 s."""
    t = time.monotonic()
    c = HTTPConnection(*addr, timeout=30, source_address=("127.0.0.2", 0))
    try:
        c.request("GET", f"/qz7/{key}")
        r = c.getresponse()
        r.read()
        return r.status, time.monotonic() - t
    except OSError as e:
        return type(e).__name__, time.monotonic() - t
    finally:
        c.close()


def test_slow_uploads_give_way_when_the_room_bounds_the_workers(server):
    """4 uploads trickling at 20 KB/s beside 30 small GETs from another address, one a
    second, and a boto3 client at its defaults: at least 25 of the GETs are answered 200
    within 30 s each, and boto3's PUT and GET succeed."""
    p, url = server(env={"QZ7_HTTP_GIVE_WAY_AFTER": "3"}, address_space=LIMIT, embedded=True)
    addr = host_port(url)
    s3 = boto3.client("s3", endpoint_url=url, region_name="us-east-1",
                      config=botocore.config.Config(signature_version=botocore.UNSIGNED,
                                                    s3={"addressing_style": "path"}))
    small = b"a small object of sixty bytes, read while uploads trickle\n\n\n"
    s3.put_object(Bucket="qz7", Key="small.txt", Body=small)
    stop = threading.Event()
    uploads = [threading.Thread(target=trickle, args=(addr, f"slow{n}.bin", stop)) for n in range(4)]
    for t in uploads:
        t.start()
    try:
        time.sleep(1)  # the uploads hold the workers
        with ThreadPoolExecutor(31) as pool:
            def boto3_calls():
                s3.put_object(Bucket="qz7", Key="beside.txt", Body=b"stored beside slow uploads\n")
                return s3.get_object(Bucket="qz7", Key="beside.txt")["Body"].read()

            beside = pool.submit(boto3_calls)
            gets = []
            for _ in range(30):
                gets.append(pool.submit(small_get, addr, "small.txt"))
                time.sleep(1)
            answers = [g.result() for g in gets]
            assert beside.result() == b"stored beside slow uploads\n"
    finally:
        stop.set()
        for t in uploads:
            t.join()
    assert p.poll() is None
    served = [a for a in answers if a[0] == 200 and a[1] < 30]
    assert len(served) >= 25, answers
