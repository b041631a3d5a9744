"""A generated table of web requests (times, addresses, methods, paths, statuses, sizes,
durations, clients), as a service's request log exported to CSV: varied enough that
its queryable compression takes processor seconds a few MB, most of them in the
table's own encode."""
import random

HEADER = b"ts,ip,method,path,status,bytes,ms,agent\n"
METHODS = [b"GET", b"GET", b"GET", b"POST", b"PUT", b"DELETE"]
RESOURCES = [b"users", b"orders", b"items", b"carts"]
STATUSES = [200, 200, 200, 201, 304, 404, 500]
AGENTS = [b"curl/8.4.0", b"Mozilla/5.0 (X11; Linux x86_64)", b"python-requests/2.31", b"Go-http-client/1.1"]


def write_requests_table(path, size, seed=5):
    """Writes a table of about size bytes (at least) to path."""
    rng = random.Random(seed)
    with open(path, "wb") as f:
        f.write(HEADER)
        written, i = len(HEADER), 0
        while written < size:
            rows = [b"2024-05-%02d %02d:%02d:%02d.%03d,10.%d.%d.%d,%s,/api/v1/%s/%x,%d,%d,%d.%03d,%s\n" % (
                1 + (i + k) // 400_000, (i + k) // 20_000 % 24, rng.randrange(60), rng.randrange(60),
                rng.randrange(1000), rng.randrange(256), rng.randrange(256), rng.randrange(256),
                rng.choice(METHODS), rng.choice(RESOURCES), rng.getrandbits(32), rng.choice(STATUSES),
                rng.randrange(10**6), rng.randrange(3000), rng.randrange(1000), rng.choice(AGENTS))
                for k in range(10_000)]
            block = b"".join(rows)
            f.write(block)
            written += len(block)
            i += len(rows)
