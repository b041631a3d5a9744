"""What the cloud service maps under an address-space limit before a burst of every
operation, right after it and once it has been idle, grouped by kind (allocator arenas,
thread stacks, the main heap, other anonymous mappings, and the libraries mapped from
files), with what an idle service then answers: a GET of a stored compressed table, the
staged backlog, and POST /sql on that table.

    python3 bench/room_after_burst_bench.py                       # embedded, ulimit -v 1500000, 16 clients, 40 s
    python3 bench/room_after_burst_bench.py --serve --limit 700000 --clients 8
    python3 bench/room_after_burst_bench.py --start-only          # the mappings of a started service, no burst

The burst is the one of tests/services/cloud/test_room_after_a_burst.py (real boto3
clients)."""
import argparse
import json
import os
import re
import resource
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from collections import defaultdict
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "services" / "cloud"))

MIB = 1 << 20
ARENA = 64 * MIB  # the address space one allocator arena reserves (glibc, 64-bit)


def library_kind(path):
    name = os.path.basename(path)
    if "arrow" in path or "parquet" in name:
        return "file: Arrow"
    if "numpy" in path or "openblas" in name or "gfortran" in name or "quadmath" in name:
        return "file: NumPy"
    if name.startswith("qz7") or "/modules/" in path:
        return "file: qz7 modules"
    return "file: Python and other libraries"


def mappings(pid):
    """[(start, end, perms, path)] of /proc/PID/smaps, with each one's Rss."""
    out, current = [], None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = re.match(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$", line)
            if head:
                current = [int(head[1], 16), int(head[2], 16), head[3], head[4].strip(), 0]
                out.append(current)
            elif line.startswith("Rss:"):
                current[4] = int(line.split()[1]) * 1024
    return out


def breakdown(pid):
    """{kind: [mapped bytes, resident bytes, count]} of the process's mappings."""
    maps = mappings(pid)
    kinds = defaultdict(lambda: [0, 0, 0])
    i = 0
    while i < len(maps):
        start, end, perms, path, rss = maps[i]
        size = end - start
        if path:
            kind = {"[heap]": "main heap", "[stack]": "main thread stack"}.get(path) or \
                ("kernel" if path.startswith("[") else library_kind(path))
        elif start % ARENA == 0 and size <= ARENA:
            # A thread arena: its used part, then what it reserves, together 64 MiB.
            kind = "allocator arenas"
            while i + 1 < len(maps) and not maps[i + 1][3] and maps[i + 1][0] == end and \
                    maps[i + 1][1] - start <= ARENA:
                i += 1
                end, rss = maps[i][1], rss + maps[i][4]
            size = end - start
        elif perms.startswith("---") and size <= 64 * 1024 and i + 1 < len(maps) and not maps[i + 1][3] and \
                maps[i + 1][0] == end and maps[i + 1][2].startswith("rw"):
            # A thread's stack: its guard page, then the stack.
            kind = "thread stacks"
            i += 1
            size, rss = maps[i][1] - start, rss + maps[i][4]
        elif perms.startswith("---"):
            kind = "anonymous, reserved only (---p)"
        else:
            kind = "anonymous, other (mapped blocks, Python's arenas)"
        kinds[kind][0] += size
        kinds[kind][1] += rss
        kinds[kind][2] += 1
        i += 1
    return kinds


def status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmSize", "VmRSS", "Threads"):
                fields[key] = int(value.split()[0])
    return fields


def show(title, pid):
    s = status(pid)
    print(f"\n{title}: VmSize {s['VmSize'] / 1024:,.0f} MB, VmRSS {s['VmRSS'] / 1024:,.0f} MB, "
          f"{s['Threads']} threads")
    kinds = breakdown(pid)
    print(f"  {'kind':52} {'mapped MB':>10} {'resident MB':>12} {'count':>6}")
    for kind, (size, rss, n) in sorted(kinds.items(), key=lambda kv: -kv[1][0]):
        print(f"  {kind:52} {size / MIB:10,.1f} {rss / MIB:12,.1f} {n:6}")


def answers(url, c, key):
    """(GET status, staged_waiting, /sql status) of an idle service."""
    from botocore.exceptions import ClientError
    from test_room_after_a_burst import post, stats

    try:
        c.get_object(Bucket="qz7", Key=key)["Body"].read()
        get = 200
    except ClientError as e:
        get = e.response["ResponseMetadata"]["HTTPStatusCode"]
    sql = post(url, "/sql", {"sql": f"SELECT name FROM {key} WHERE code = '003' LIMIT 3"})[0]
    return get, stats(url).get("staged_waiting"), sql


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--serve", action="store_true", help="run `qz7-cloud serve` instead of a program calling main()")
    ap.add_argument("--limit", type=int, default=1_500_000, help="ulimit -v, in KiB (0: none)")
    ap.add_argument("--clients", type=int, default=16)
    ap.add_argument("--seconds", type=float, default=40)
    ap.add_argument("--idle", type=float, default=60, help="how long the idle service is watched")
    ap.add_argument("--start-only", action="store_true")
    ap.add_argument("--modules", default=os.environ.get("QZ7_MODULE_DIR", str(REPO / "build" / "dev" / "modules")))
    args = ap.parse_args()

    from test_room_after_a_burst import Burst, client, table

    work = tempfile.mkdtemp(prefix="room-bench-")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QZ7_CLOUD_", "QZ7_MEMORY"))}
    program = [sys.executable, str(Path(args.modules) / "qz7-cloud")] if args.serve else \
        [sys.executable, "-c", "import sys; sys.path.insert(0, sys.argv.pop(1)); import qz7_cloud; "
         "qz7_cloud.main(sys.argv[1:])", args.modules]

    def limit():
        if args.limit:
            resource.setrlimit(resource.RLIMIT_AS, (args.limit * 1024, args.limit * 1024))

    out = open(os.path.join(work, "out"), "w+")
    p = subprocess.Popen(program + ["serve", os.path.join(work, "root"), "--port", "0"], stdout=out,
                         stderr=subprocess.STDOUT, env=env, preexec_fn=limit)
    try:
        while not (found := re.search(r" at (http://127\.0\.0\.1:\d+) ", open(out.name).read())):
            assert p.poll() is None, open(out.name).read()
            time.sleep(0.05)
        url = found[1]
        print(f"{'qz7-cloud serve' if args.serve else 'embedded qz7_cloud.main'} under ulimit -v {args.limit}, "
              f"{args.clients} clients for {args.seconds:g} s")
        show("started", p.pid)
        if args.start_only:
            return
        c = client(url, args.clients + 2)
        c.put_object(Bucket="qz7", Key="seed.csv", Body=table(60000))
        show("seed stored", p.pid)
        burst = Burst(url, c, "seed.csv")
        burst.run(args.clients, args.seconds)
        count = defaultdict(int)
        for op, st, _, _ in burst.answers:
            count[(op, st)] += 1
        print("\nburst answers:", dict(sorted(count.items(), key=str)))
        show("right after the burst", p.pid)
        t0, seen = time.monotonic(), None
        while time.monotonic() - t0 < args.idle:
            now = answers(url, c, "seed.csv")
            if now != seen:
                print(f"  idle {time.monotonic() - t0:5.1f} s: GET {now[0]}, staged_waiting {now[1]}, /sql {now[2]}")
                seen = now
            time.sleep(2)
        show(f"idle {args.idle:g} s", p.pid)
    finally:
        p.terminate()
        p.wait(timeout=60)
        out.close()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
