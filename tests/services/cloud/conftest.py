"""Fixtures of the cloud store suites.

Every test runs with tempfile's folder pointed at a fresh empty folder and fails if
anything is left in it afterwards: the store's work folders must never outlive a call.
"""
import os
import re
import resource
import subprocess
import sys
import time
from pathlib import Path

import pytest

import qz7_cloud


@pytest.fixture(autouse=True)
def every_test_has_a_private_tmp(private_tmp):
    return private_tmp


@pytest.fixture
def store(tmp_path):
    return qz7_cloud.CloudStore(str(tmp_path / "root"))


# The request helpers of the S3 gateway suites (raw requests, SigV4 signing).
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "s3"))


@pytest.fixture
def service(tmp_path):
    """service(**options): a started CloudService on 127.0.0.1, port 0, over a store
    folder of its own; (service, base URL); every one is stopped after the test."""
    made = []

    def make(**options):
        svc = qz7_cloud.CloudService(str(tmp_path / f"store{len(made)}"), **options)
        made.append(svc)
        return svc, svc.start()

    yield make
    for svc in made:
        svc.stop()


@pytest.fixture
def server(modules, tmp_path):
    """server(env=..., nofile=None, address_space=None, embedded=False, niceness=0): the
    qz7-cloud command line in a process of its own over tmp_path/"root" (objects may be
    placed there first), with at most nofile descriptors and address_space bytes mapped
    (ulimit -n, ulimit -v) when given, started that much nicer than this process; embedded, a program that calls
    qz7_cloud.main([...]) instead, which keeps the program's allocator as it is;
    (process, base URL)."""
    started = []

    def start(env=(), nofile=None, address_space=None, embedded=False, niceness=0):
        environment = {k: v for k, v in os.environ.items() if not k.startswith(("QZ7_CLOUD_", "QZ7_MEMORY"))}
        environment.update(env)

        def limit():
            if niceness:
                os.nice(niceness)
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
            if address_space:
                resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

        out = open(tmp_path / f"out{len(started)}", "w+")
        program = [sys.executable, "-c", "import sys; sys.path.insert(0, sys.argv.pop(1)); import qz7_cloud; "
                   "qz7_cloud.main(sys.argv[1:])", str(modules)] if embedded else \
            [sys.executable, str(modules / "qz7-cloud")]
        p = subprocess.Popen(program + ["serve", str(tmp_path / "root"), "--port", "0"], stdout=out,
                             stderr=subprocess.STDOUT, env=environment, preexec_fn=limit)
        started.append((p, out))
        deadline = time.monotonic() + 60
        while not (found := re.search(r" at (http://127\.0\.0\.1:\d+) ", (tmp_path / out.name).read_text())):
            assert p.poll() is None and time.monotonic() < deadline
            time.sleep(0.05)
        return p, found[1]

    yield start
    for p, out in started:
        p.terminate()
        p.wait(timeout=60)
        out.close()
