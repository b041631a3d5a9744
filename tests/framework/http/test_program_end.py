"""A program that ends while a service of the system runs on one of its threads ends
cleanly: each service's main() and each server object started on a daemon thread, the
program ending at moments spread over the second after the banner (a service program's
main() wakes once a second, and the interpreter ends a thread that wakes while it
finalizes by unwinding its stack). Exit status 0, nothing on standard error, nothing
printed after the banner."""
from __future__ import annotations

import random
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

PROGRAM = r"""
import atexit, importlib, io, sys, threading, time
how, what, folder, moment = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
ARGS = {"qz7_cloud": ["serve", folder + "/store", "--port", "0"],
        "s3_front": ["serve", folder, "--port", "0", "--cache", folder + "/c"],
        "iceberg_front": ["serve", folder, "--port", "0", "--cache", folder + "/c"],
        "qz7_desktop": ["--port", "0", "--outdir", folder + "/out", "--no-browser"]}
started = threading.Event()

class Output(io.StringIO):
    def write(self, text):
        started.set()
        return super().write(text)

printed = Output()
# Registered first, so it runs last: what the service printed, up to the very end.
atexit.register(lambda: sys.__stdout__.write(printed.getvalue()))
module = importlib.import_module(what)
if how == "main":
    sys.stdout = printed
    target = lambda: module.main(ARGS[what])
else:
    def target():
        server = {"qz7_cloud": lambda: module.CloudService(folder + "/store"),
                  "s3_front": lambda: module.S3Gateway(folder, cache_dir=folder + "/c"),
                  "iceberg_front": lambda: module.ColdTierGateway(folder, cache_dir=folder + "/c")}[what]()
        printed.write(server.start() + "\n")
        time.sleep(3600)
threading.Thread(target=target, daemon=True).start()
assert started.wait(60)
time.sleep(moment)
"""

# (how, module, runs): the cold-tier gateway's main(), whose loop wakes once a second,
# ends in a crash in about one run in six at random moments; its runs are spread over
# that second finely enough to meet the wake every time.
CASES = [("main", "iceberg_front", 16), ("main", "qz7_cloud", 8), ("main", "s3_front", 8), ("main", "qz7_desktop", 8),
         ("objects", "qz7_cloud", 8), ("objects", "s3_front", 8), ("objects", "iceberg_front", 8)]


@pytest.mark.parametrize("how,what,runs", CASES, ids=[f"{w} {h}" for h, w, _ in CASES])
def test_a_program_ends_cleanly_while_a_service_serves_on_its_thread(tmp_path, how, what, runs):
    # One moment in each of runs equal parts of 0.5-1.5 s after the banner.
    moments = [0.5 + (i + random.random()) / runs for i in range(runs)]

    def run(i):
        folder = tmp_path / str(i)
        folder.mkdir()
        r = subprocess.run([sys.executable, "-c", PROGRAM, how, what, str(folder), str(moments[i])],
                           capture_output=True, text=True, timeout=120)
        return moments[i], r.returncode, r.stderr.strip().splitlines()[-1:], r.stdout

    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(run, range(runs)))
    assert [r[:3] for r in results if r[1] != 0 or r[2]] == []
    # The banner (or the object's URL), and nothing after it: no "stopped" at the program's end.
    for _, _, _, out in results:
        assert out.count("\n") == {"iceberg_front": 2, "qz7_cloud": 3, "s3_front": 2, "qz7_desktop": 1}[what] \
            if how == "main" else out.startswith("http://127.0.0.1:") and out.count("\n") == 1, out
