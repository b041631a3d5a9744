"""Programs that end while a service of the system runs on one of their threads.

    python3 bench/program_end_bench.py [--runs 50] [--busy 8] [--parallel 4]

For each service (the cold-tier gateway, the S3 gateway, the cloud service, the desktop
program) started through its main() on a daemon thread, and for each server object
started on one: a program that waits for the banner, ends at a random moment 0.5-1.5 s
after it, and is run --runs times, --parallel at a time, beside --busy processes that
keep a core busy each. Prints the runs that did not end with status 0 and how they
ended (a signal, the last line of standard error). Goal: none.
"""
import argparse
import os
import random
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

PROGRAM = r"""
import importlib, io, sys, threading, time
how, what, folder, moment = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
ARGS = {"qz7_cloud": ["serve", folder + "/store", "--port", "0"],
        "s3_front": ["serve", folder, "--port", "0", "--cache", folder + "/c"],
        "iceberg_front": ["serve", folder, "--port", "0", "--cache", folder + "/c"],
        "qz7_desktop": ["--port", "0", "--outdir", folder + "/out", "--no-browser"]}
started = threading.Event()
module = importlib.import_module(what)
if how == "main":
    class Banner(io.StringIO):
        def write(self, text):
            started.set()
            return len(text)
    sys.stdout = Banner()
    target = lambda: module.main(ARGS[what])
else:
    def target():
        {"qz7_cloud": lambda: module.CloudService(folder + "/store"),
         "s3_front": lambda: module.S3Gateway(folder, cache_dir=folder + "/c"),
         "iceberg_front": lambda: module.ColdTierGateway(folder, cache_dir=folder + "/c")}[what]().start()
        started.set()
        time.sleep(3600)
threading.Thread(target=target, daemon=True).start()
assert started.wait(60)
time.sleep(moment)
"""

CASES = [("main", "iceberg_front"), ("main", "s3_front"), ("main", "qz7_cloud"), ("main", "qz7_desktop"),
         ("objects", "iceberg_front"), ("objects", "s3_front"), ("objects", "qz7_cloud")]


def one(how, what):
    with tempfile.TemporaryDirectory() as folder:
        r = subprocess.run([sys.executable, "-c", PROGRAM, how, what, folder, str(random.uniform(0.5, 1.5))],
                           capture_output=True, text=True, timeout=120)
    return r.returncode, (r.stderr.strip().splitlines() or [""])[-1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--busy", type=int, default=8)
    parser.add_argument("--parallel", type=int, default=4)
    args = parser.parse_args()
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(args.busy)]
    failed = 0
    try:
        for how, what in CASES:
            with ThreadPoolExecutor(args.parallel) as pool:
                ends = list(pool.map(lambda _: one(how, what), range(args.runs)))
            bad = [e for e in ends if e[0] != 0]
            failed += len(bad)
            kinds = sorted({f"status {code}: {line}" if line else f"status {code}" for code, line in bad})
            print(f"{what + ' ' + how:22s} {len(bad):3d} of {args.runs} runs did not end cleanly  {'; '.join(kinds)}")
    finally:
        for p in busy:
            p.kill()
    print("goal met: every run ended with status 0" if failed == 0 else f"goal missed: {failed} runs")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
