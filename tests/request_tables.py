"""A generated table of web requests (times, addresses, methods, paths, statuses, sizes,
durations, clients), as a service's request log exported to CSV (or to NDJSON records):
varied enough that its queryable compression takes processor seconds a few MB, most of
them in the table's own encode."""
import random

HEADER = b"ts,ip,method,path,status,bytes,ms,agent\n"
METHODS = [b"GET", b"GET", b"GET", b"POST", b"PUT", b"DELETE"]
RESOURCES = [b"users", b"orders", b"items", b"carts"]
STATUSES = [200, 200, 200, 201, 304, 404, 500]
AGENTS = [b"curl/8.4.0", b"Mozilla/5.0 (X11; Linux x86_64)", b"python-requests/2.31", b"Go-http-client/1.1"]


def request_rows(rng, first, count):
    """count rows from row first: the cells of each as bytes, in HEADER's order."""
    for i in range(first, first + count):
        yield (b"2024-05-%02d %02d:%02d:%02d.%03d" % (1 + i // 400_000, i // 20_000 % 24, rng.randrange(60),
                                                     rng.randrange(60), rng.randrange(1000)),
               b"10.%d.%d.%d" % (rng.randrange(256), rng.randrange(256), rng.randrange(256)),
               rng.choice(METHODS), b"/api/v1/%s/%x" % (rng.choice(RESOURCES), rng.getrandbits(32)),
               b"%d" % rng.choice(STATUSES), b"%d" % rng.randrange(10**6),
               b"%d.%03d" % (rng.randrange(3000), rng.randrange(1000)), rng.choice(AGENTS))


def write_requests_table(path, size, seed=5):
    """Writes a table of about size bytes (at least) to path."""
    rng = random.Random(seed)
    with open(path, "wb") as f:
        f.write(HEADER)
        written, i = len(HEADER), 0
        while written < size:
            block = b"".join(b",".join(row) + b"\n" for row in request_rows(rng, i, 10_000))
            f.write(block)
            written += len(block)
            i += 10_000


def write_requests_records(path, size, seed=5):
    """Writes the rows of write_requests_table as NDJSON records of about size bytes (at
    least) to path: the status, the size and the duration as numbers."""
    rng = random.Random(seed)
    record = b'{"ts":"%s","ip":"%s","method":"%s","path":"%s","status":%s,"bytes":%s,"ms":%s,"agent":"%s"}\n'
    with open(path, "wb") as f:
        written, i = 0, 0
        while written < size:
            block = b"".join(record % row for row in request_rows(rng, i, 10_000))
            f.write(block)
            written += len(block)
            i += 10_000
