"""The conversion processes of both gateways as the system and a busy host treat them:
a conversion process killed in the middle of a table (as the out-of-memory killer ends
one) is replaced and the table served, or, when every attempt is killed, answered 503
with Retry-After, never refused for good; a table that does not fit the gateway's room
is refused for good with the need that serves it; eight large tables asked at once are
each served whole while the gateway and its conversion processes together stay within
the gateway's limit; and no conversion process stays a zombie once it has ended."""
import concurrent.futures
import hashlib
import os
import re
import shutil
import signal
import threading
import time

import pytest

from coldtier_helpers import conversions, get, queryable_csv_archives, serve

MB = 1 << 20
# A CSV of this many rows gives about 20 MB of Parquet.
ROWS = 900_000
TABLES = 8
# The limit the eight tables are asked under: ulimit -v 1000000, or a budget as large.
LIMIT = 1_000_000 << 10


@pytest.fixture(scope="module")
def tables(tmp_path_factory):
    """A folder holding t0..t7.csv.qz7, each a table of its own to the gateway (links of
    one archive under eight names), and small.csv.qz7."""
    root, sources = tmp_path_factory.mktemp("root"), tmp_path_factory.mktemp("csv")
    queryable_csv_archives(root, sources, {"t0": ROWS, "small": 2000})
    for i in range(1, TABLES):
        os.link(root / "t0.csv.qz7", root / f"t{i}.csv.qz7")
    shutil.rmtree(sources)
    yield root
    shutil.rmtree(root)


def status(pid):
    """{field: value} of /proc/pid/status ({} once the process is gone)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            return dict(line.split(":", 1) for line in f if ":" in line)
    except OSError:
        return {}


def kilobytes(pid, field):
    value = status(pid).get(field)
    return int(value.split()[0]) << 10 if value else 0


def converting(pid):
    """Whether the conversion process pid has a table's staged file open (it is making it)."""
    try:
        names = [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")]
    except OSError:
        return False
    return any(".qz7tmp." in name for name in names)


def kill_conversions(gateway, times, asked):
    """Kills (SIGKILL) the gateway's conversion process while it makes a table, times
    times, each time a process not killed before, as long as the request asked waits;
    returns how many it killed."""
    killed = set()
    while len(killed) < times and not asked.done():
        for pid in conversions(gateway.pid) - killed:
            if converting(pid):
                os.kill(pid, signal.SIGKILL)
                killed.add(pid)
                break
        time.sleep(0.005)
    return len(killed)


@pytest.mark.parametrize("program, prefix, kills", [
    ("iceberg_front", "/", 1),
    ("iceberg_front", "/", 2),
    ("s3_front", "/qz7/", 2),
    ("iceberg_front", "/", 3),
])
def test_a_killed_conversion_is_made_again_never_refused_for_good(tables, modules, tmp_path, program, prefix,
                                                                  kills):
    p, url = serve(modules, program, tables, tmp_path / "cache")
    try:
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            asked = pool.submit(get, url + prefix + "t0.csv")
            killed = kill_conversions(p, kills, asked)
            code, headers, body = asked.result()
        assert killed == kills, (killed, code, body[:300])
        if kills <= 2:
            # A new process makes it: the whole table.
            assert code == 200, (code, body[:300])
            assert body.startswith(b"PAR1") and len(body) == int(headers["Content-Length"])
            assert len(body) > 10 * MB
        else:
            # Every attempt killed: a shortage that may clear, asked again later.
            assert code == 503 and "Retry-After" in headers, (code, headers, body[:300])
        # The gateway lives on and serves the table.
        code, _, again = get(url + prefix + "t0.csv")
        assert code == 200 and p.poll() is None
        if kills <= 2:
            assert again == body
    finally:
        p.kill()
        p.wait()


def stated_need(body):
    """The need a 507 states ("needs about 412.5 MiB in all"), in bytes."""
    m = re.search(rb"needs about ([\d.]+) (KiB|MiB|GiB) in all", body)
    assert m, body
    return int(float(m.group(1)) * {b"KiB": 1 << 10, b"MiB": 1 << 20, b"GiB": 1 << 30}[m.group(2)])


def test_a_table_refused_for_room_states_the_need_that_serves_it(tables, modules, tmp_path):
    def answer_under(limit):
        p, url = serve(modules, "iceberg_front", tables, tmp_path / "cache", limit)
        try:
            return get(url + "/t0.csv")
        finally:
            p.kill()
            p.wait()
            shutil.rmtree(tmp_path / "cache", ignore_errors=True)

    # What an idle gateway maps, and the most its conversion process mapped as it
    # loaded its program.
    p, url = serve(modules, "iceberg_front", tables, tmp_path / "cache", LIMIT)
    try:
        idle = kilobytes(p.pid, "VmSize")
        assert get(url + "/small.csv")[0] == 200
        program = max(kilobytes(pid, "VmPeak") for pid in conversions(p.pid))
    finally:
        p.kill()
        p.wait()
        shutil.rmtree(tmp_path / "cache", ignore_errors=True)
    # Limits from about where the conversion process can load its program beside the
    # gateway up, until one where the table's need is known: each a refusal for good,
    # naming the address-space limit (and no control group, where there is none).
    start = idle + 32 * MB + program - 12 * MB
    for limit in range(start, start + 100 * MB, 4 * MB):
        code, headers, body = answer_under(limit)
        assert code == 507 and "Retry-After" not in headers, (limit >> 20, code, body[:300])
        assert b"address-space limit" in body and b"control group" not in body, body
        if b"needs about" in body:
            break
    need = stated_need(body)
    # Within a tenth of the least limit that serves it.
    code, _, body = answer_under(int(need * 0.9))
    assert code == 507, (need, code, body[:300])
    code, _, body = answer_under(int(need * 1.1))
    assert code == 200 and body.startswith(b"PAR1"), (need, code, body[:300])


class Sampler:
    """Samples, until stopped, what the gateway and its conversion processes map
    together (field VmSize) or keep resident (VmRSS), keeping the most; and when each
    conversion process was first seen a zombie."""

    def __init__(self, pid, field):
        self.pid, self.field, self.most, self.zombie_since = pid, field, 0, {}
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.stopped.is_set():
            kids = conversions(self.pid)
            self.most = max(self.most, sum(kilobytes(pid, self.field) for pid in {self.pid} | kids))
            for pid in kids:
                if status(pid).get("State", "").split()[:1] == ["Z"]:
                    self.zombie_since.setdefault(pid, time.monotonic())
            time.sleep(0.02)

    def stop(self):
        self.stopped.set()
        self.thread.join()


@pytest.mark.parametrize("limit, field", [("ulimit -v", "VmSize"), ("--memory-budget", "VmRSS")])
def test_tables_asked_at_once_wait_their_turn_within_the_gateways_room(tables, modules, tmp_path, limit, field):
    under, options = (LIMIT, ()) if limit == "ulimit -v" else (None, ("--memory-budget", str(LIMIT)))
    p, url = serve(modules, "iceberg_front", tables, tmp_path / "cache", under, options)
    sampler = Sampler(p.pid, field)
    try:
        with concurrent.futures.ThreadPoolExecutor(TABLES) as pool:
            answers = list(pool.map(lambda i: get(f"{url}/t{i}.csv"), range(TABLES)))
        assert [code for code, _, _ in answers] == [200] * TABLES, [(c, b[:200]) for c, _, b in answers]
        assert all(len(body) == int(headers["Content-Length"]) for _, headers, body in answers)
        assert len({hashlib.sha256(body).hexdigest() for _, _, body in answers}) == 1
        # Once idle, the conversion processes end; none stays a zombie.
        deadline = time.monotonic() + 12
        while conversions(p.pid) and time.monotonic() < deadline:
            time.sleep(0.2)
        now = time.monotonic()
        lingering = {pid: round(now - since, 1) for pid, since in sampler.zombie_since.items()
                     if pid in conversions(p.pid) and now - since > 2}
        assert not lingering, lingering
        assert sampler.most <= LIMIT, (limit, sampler.most >> 20, LIMIT >> 20)
        assert p.poll() is None
    finally:
        sampler.stop()
        p.kill()
        p.wait()
