"""A service program whose threads the system refuses, under an address-space limit just
above the least it starts in: every request is answered within seconds, 200 or 503 with
Retry-After, and the server backs off from the threads it cannot start rather than
asking again at once, so that idle it takes next to no CPU."""
import http.client
import os
import re
import resource
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
import qz7_cloud

PAYLOAD = os.urandom(100 * 1024)
# (start script and its arguments, the target of the object)
PROGRAMS = {
    "cold-tier gateway": (["qz7-tool", "iceberg_front", "serve"], "/f.bin"),
    "S3 gateway": (["qz7-tool", "s3_front", "serve"], "/qz7/f.bin"),
    "cloud service": (["qz7-cloud", "serve"], "/qz7/f.bin"),
}
# The limits (KiB) the least one a service starts in is looked for between, and how
# finely; the band above it that is tried.
LOWEST, HIGHEST, STEP = 100_000, 1_600_000, 256
BAND = (0, 1024, 2048)
ANSWER_WITHIN = 10
# CPU-seconds the server may take for the requests (its waits for threads included),
# and a second while idle.
BUSY_CPU, IDLE_CPU = 0.5, 0.2


def place(kind, root):
    """What the service serves: PAYLOAD as f.bin (the cloud service's put through it)."""
    root.mkdir()
    if kind == "cloud service":
        svc = qz7_cloud.CloudService(str(root))
        url = svc.start()
        try:
            status, _, _ = ask(int(url.rsplit(":", 1)[1]), PROGRAMS[kind][1], "PUT", PAYLOAD)
            assert status == 200
        finally:
            svc.stop()
    else:
        (root / "f.bin").write_bytes(PAYLOAD)


def start(modules, kind, root, limit_kb):
    """The service's program under ulimit -v limit_kb and its port, once it has printed
    its address; None when it did not start."""
    script, *args = PROGRAMS[kind][0]
    command = [sys.executable, str(modules / script), *args, str(root), "--port", "0"]
    if kind != "cloud service":
        command += ["--cache", str(root.parent / "cache")]
    p = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                         preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit_kb << 10, limit_kb << 10)))
    found = re.search(r"http://127\.0\.0\.1:(\d+)", p.stdout.readline())
    if not found:
        end(p)
        return None
    return p, int(found[1])


def end(p):
    p.kill()
    p.wait()
    p.stdout.close()


def least_start(modules, kind, root):
    """The least address-space limit (KiB, within STEP) the program starts in."""
    low, high = LOWEST, HIGHEST
    while high - low > STEP:
        middle = (low + high) // 2
        started = start(modules, kind, root, middle)
        if started:
            end(started[0])
            high = middle
        else:
            low = middle
    return high


def ask(port, target, method="GET", body=None):
    """(status, headers, body) of one request on a connection of its own; the client
    gives up after ANSWER_WITHIN seconds."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=ANSWER_WITHIN)
    try:
        conn.request(method, target, body=body)
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.parametrize("kind", list(PROGRAMS))
def test_a_service_short_of_threads_answers_every_request_and_rests(modules, tmp_path, kind):
    store = tmp_path / "root"
    place(kind, store)
    least = least_start(modules, kind, store)
    target = PROGRAMS[kind][1]
    tried = []
    for limit in (least + extra for extra in BAND):
        started = start(modules, kind, store, limit)
        if not started:
            continue
        p, port = started
        try:
            time.sleep(0.5)
            cpu = cpu_seconds(p.pid)
            answers = [ask(port, target) for _ in range(2)]
            with ThreadPoolExecutor(4) as pool:
                answers += list(pool.map(lambda _: ask(port, target), range(4)))
            busy = cpu_seconds(p.pid) - cpu
            time.sleep(0.5)
            cpu = cpu_seconds(p.pid)
            time.sleep(2)
            idle = (cpu_seconds(p.pid) - cpu) / 2
        finally:
            end(p)
        tried.append(limit)
        assert all(status == 200 and body == PAYLOAD or status == 503 and "retry-after" in headers
                   for status, headers, body in answers), (limit, [a[0] for a in answers])
        # No thread is asked for again at once, while requests wait nor after.
        assert (busy < BUSY_CPU, idle < IDLE_CPU) == (True, True), (limit, busy, idle)
    # The band is where the program starts (a start may fail by chance at its lowest).
    assert len(tried) >= len(BAND) - 1, (least, tried)
