"""Realistic generated inputs for the bounded-path benchmarks: a service log and a table
whose values are random (seeded, so every run writes the same bytes), written a block
at a time, and the corpus's real logs repeated, as days of one service are."""
import random

from common import CORPUS

CORPUS_LOGS = CORPUS / "logs"
BLOCK_LINES = 20000

USERS = [f"user{n}" for n in range(400)] + ["root", "admin", "backup", "deploy", "git", "postgres"]
PATHS = ["/", "/index.html", "/api/v1/items", "/api/v1/orders", "/login", "/static/app.js", "/static/site.css",
         "/img/logo.png", "/search", "/cart", "/checkout", "/health", "/api/v2/users", "/feed.xml"]
AGENTS = ["Mozilla/5.0 (X11; Linux x86_64)", "curl/7.88.1", "Go-http-client/1.1", "python-requests/2.31.0",
          "Mozilla/5.0 (Windows NT 10.0; Win64; x64)"]
CITIES = ["Berlin", "Lagos", "Lima", "Osaka", "Perth", "Quito", "Oslo", "Pune", "Accra", "Denver", "Porto", "Hanoi"]


def _ip(r):
    return f"{r.randrange(1, 224)}.{r.randrange(256)}.{r.randrange(256)}.{r.randrange(1, 255)}"


def log_lines(r, t, n):
    """n lines of a service log from second t on; returns (lines, t after them)."""
    out = []
    for _ in range(n):
        t += r.random() * 0.05
        day, sec = divmod(int(t), 86400)
        stamp = f"2024-{1 + day // 28 % 12:02d}-{1 + day % 28:02d} {sec // 3600:02d}:{sec // 60 % 60:02d}:{sec % 60:02d}"
        host = f"web{r.randrange(12):02d}"
        k = r.random()
        if k < 0.45:
            line = (f'{stamp} {host} nginx[{r.randrange(1000, 9000)}]: {_ip(r)} "GET {r.choice(PATHS)}'
                    f'?id={r.randrange(10 ** 6)} HTTP/1.1" {r.choice((200, 200, 200, 304, 404, 500))} '
                    f'{r.randrange(50, 90000)} {r.random() * 2:.3f} "{r.choice(AGENTS)}"')
        elif k < 0.65:
            line = (f"{stamp} {host} sshd[{r.randrange(1000, 60000)}]: Accepted publickey for {r.choice(USERS)} "
                    f"from {_ip(r)} port {r.randrange(1024, 65536)} ssh2")
        elif k < 0.78:
            line = (f"{stamp} {host} sshd[{r.randrange(1000, 60000)}]: Failed password for invalid user "
                    f"{r.choice(USERS)} from {_ip(r)} port {r.randrange(1024, 65536)} ssh2")
        elif k < 0.9:
            line = (f"{stamp} {host} app[{r.randrange(100, 999)}]: order {r.randrange(10 ** 9)} paid "
                    f"amount={r.randrange(100, 10 ** 6) / 100:.2f} currency=EUR latency_ms={r.randrange(1, 3000)}")
        else:
            line = (f"{stamp} {host} kernel: [{t:.6f}] eth0: rx {r.randrange(10 ** 7)} tx {r.randrange(10 ** 7)} "
                    f"drop {r.randrange(20)}")
        out.append(line + "\n")
    return out, t


def csv_lines(r, first, n):
    out = []
    for i in range(first, first + n):
        out.append(f"{i},2024-{1 + r.randrange(12):02d}-{1 + r.randrange(28):02d}T{r.randrange(24):02d}:"
                   f"{r.randrange(60):02d}:{r.randrange(60):02d},{r.choice(USERS)},{r.choice(CITIES)},"
                   f"{r.randrange(1, 100)},{r.randrange(100, 10 ** 6) / 100:.2f},{r.random():.6f},"
                   f"{r.choice(('ok', 'ok', 'ok', 'refunded', 'failed'))},{r.randrange(10 ** 12):x}\n")
    return out


def write_realistic(path, kind, size, seed=7):
    """A log ("log") or a table ("csv") of random values, at least size bytes."""
    r = random.Random(seed)
    written, t, row = 0, 0.0, 0
    with open(path, "w", encoding="ascii", newline="") as f:
        if kind == "csv":
            head = "id,time,user,city,qty,price,score,status,ref\n"
            f.write(head)
            written += len(head)
        while written < size:
            if kind == "log":
                lines, t = log_lines(r, t, BLOCK_LINES)
            else:
                lines = csv_lines(r, row, BLOCK_LINES)
                row += BLOCK_LINES
            block = "".join(lines)
            f.write(block)
            written += len(block)
    return written


def write_repeated_logs(path, size):
    """The corpus's real logs concatenated as many times as it takes to reach size bytes."""
    one = b"".join(p.read_bytes() for p in sorted(CORPUS_LOGS.glob("*.log")))
    times = max(1, -(-size // len(one)))
    with open(path, "wb") as f:
        for _ in range(times):
            f.write(one)
    return times
