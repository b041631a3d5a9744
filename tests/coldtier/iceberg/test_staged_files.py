"""The files a gateway stages in its disk cache while it writes a table's Parquet file:
a gateway stopped (SIGTERM, SIGHUP, Ctrl-C) removes its own before it ends, and one
starting on the folder removes those whose maker was killed outright (SIGKILL), never
a live gateway's nor any file the system did not name; while they grow, their bytes
count towards --max-cache-mb, so that the folder stays within its bound plus the
files being made."""
import io
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import pyarrow.parquet as pq
import pytest
from coldtier_helpers import queryable_csv_archives

# Rows of the table whose Parquet file is being made when a gateway is stopped: about
# 4 MB of Parquet, written a run of row groups at a time under BUDGET, so that its
# staged file grows for a few tenths of a second.
ROWS = 200_000
BUDGET = "48M"


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    """A folder holding big.csv.qz7 (ROWS rows) and small.csv.qz7 (2,000 rows), queryable."""
    root, sources = tmp_path_factory.mktemp("root"), tmp_path_factory.mktemp("csv")
    queryable_csv_archives(root, sources, {"big": ROWS, "small": 2000})
    shutil.rmtree(sources)
    yield root
    shutil.rmtree(root)


class Gateway:
    """One gateway program serving root with the disk cache folder cache."""

    def __init__(self, modules, program, root, cache, max_cache_mb):
        self.prefix = "/" if program == "iceberg_front" else "/qz7/"
        self.p = subprocess.Popen([sys.executable, str(modules / "qz7-tool"), program, "serve", str(root), "--port",
                                   "0", "--cache", str(cache), "--max-cache-mb", str(max_cache_mb)],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  env={**os.environ, "QZ7_MEMORY_BUDGET": BUDGET})
        banner = self.p.stdout.readline()
        assert "http://127.0.0.1:" in banner, banner + self.p.stderr.read()
        self.url = "http://127.0.0.1:" + banner.split("http://127.0.0.1:")[1].split()[0].rstrip("/")

    def get(self, key):
        """(status, body)."""
        try:
            with urllib.request.urlopen(self.url + self.prefix + key, timeout=300) as r:
                return r.status, r.read()
        except (urllib.error.URLError, ConnectionError) as e:
            return getattr(e, "code", None), b""

    def paused_mid_write(self, cache, at_least):
        """Asks for the big table and pauses the gateway and the process that writes the
        table for it (SIGSTOP) once its staged file holds at least that many bytes; the
        name of that file."""
        threading.Thread(target=self.get, args=("big.csv",), daemon=True).start()
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            grown = [n for n, size in staged(cache).items() if size >= at_least]
            if grown:
                self.paused = [self.p.pid, *children(self.p.pid)]
                for pid in self.paused:
                    os.kill(pid, signal.SIGSTOP)
                while not all(map(stopped, self.paused)):
                    time.sleep(0.002)
                return grown[0]
            time.sleep(0.002)
        pytest.fail(f"no staged file appeared: {os.listdir(cache)}")

    def resume(self):
        for pid in getattr(self, "paused", ()):
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass

    def end(self, sig):
        """Lets the paused gateway go on and sends it sig (in this order: a stopped process
        leaves a signal to whichever thread runs first, not to the one that waits for
        it); its exit status and output."""
        self.resume()
        self.p.send_signal(sig)
        out, _ = self.p.communicate(timeout=60)
        return self.p.returncode, out

    def kill(self):
        """Kills the gateway outright; the process writing for it, let go on, ends as it
        finds its gateway gone."""
        if self.p.poll() is None:
            self.p.kill()
        self.p.communicate()
        self.resume()


def children(pid):
    """The processes whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except (FileNotFoundError, ProcessLookupError):
                pass
    return found


def stopped(pid):
    """Whether every thread of the process has stopped (SIGSTOP taken), or it has ended."""
    states = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
    except FileNotFoundError:
        return True
    return all(state in ("T", "Z") for state in states)


def staged(cache, besides=()):
    """name -> size of the files in the cache folder other than published ones
    ("*.parquet") and those named in besides."""
    sizes = {}
    for name in os.listdir(cache):
        if name.endswith(".parquet") or name in besides:
            continue
        try:
            sizes[name] = os.path.getsize(cache / name)
        except FileNotFoundError:
            pass
    return sizes


def folder_bytes(cache):
    return sum(os.path.getsize(cache / n) for n in os.listdir(cache))


@pytest.mark.parametrize("program, stops", [
    ("iceberg_front", [signal.SIGKILL, signal.SIGKILL, signal.SIGKILL, signal.SIGTERM]),
    ("s3_front", [signal.SIGKILL, signal.SIGKILL, signal.SIGKILL, signal.SIGHUP, signal.SIGINT]),
])
def test_no_staged_file_outlives_its_gateway(root, modules, tmp_path, program, stops):
    cache = tmp_path / "cache"
    bound = 6  # MB: more than the big table's Parquet file
    for sig in stops:
        g = Gateway(modules, program, root, cache, bound)
        try:
            g.paused_mid_write(cache, 1)
            if sig == signal.SIGKILL:
                continue
            code, out = g.end(sig)
            # Ended through its stop: what it was writing is gone, and so is what the
            # gateways killed before it left (swept as it started).
            assert (staged(cache), code, out.endswith("stopped\n")) == \
                ({}, {signal.SIGTERM: 143, signal.SIGHUP: 129}.get(sig, 0), sig == signal.SIGINT)
            # Should the file have been finished before the stop took it, the next
            # gateway makes it again.
            for name in os.listdir(cache):
                os.remove(cache / name)
        finally:
            g.kill()
    g = Gateway(modules, program, root, cache, bound)
    try:
        status, body = g.get("big.csv")
        assert status == 200 and pq.read_metadata(io.BytesIO(body)).num_rows == ROWS
        assert staged(cache) == {}
        assert folder_bytes(cache) <= (bound << 20) + len(body)
    finally:
        g.kill()


def test_a_live_gateways_staged_file_is_kept_and_counted(root, modules, tmp_path):
    cache = tmp_path / "cache"
    cache.mkdir(mode=0o700)
    # Files of another program, and the name earlier versions gave a staged file:
    # nothing tells whose they are.
    foreign = {".notes.ab12CD.tmp": b"notes", "0" * 40 + ".parquet.4242.AbC123.tmp": b"PAR1"}
    for name, data in foreign.items():
        (cache / name).write_bytes(data)
    bound = 1  # MB
    maker = Gateway(modules, "iceberg_front", root, cache, bound)
    other = None
    try:
        being_made = maker.paused_mid_write(cache, (bound << 20) + 1)
        size = staged(cache, foreign)[being_made]
        # Another gateway on the same folder keeps the file of a live one, and counts
        # it: the small table it publishes is given up at once, the folder being full.
        other = Gateway(modules, "s3_front", root, cache, bound)
        status, body = other.get("small.csv")
        assert status == 200 and body.startswith(b"PAR1")
        assert sorted(os.listdir(cache)) == sorted([being_made, *foreign])
        assert folder_bytes(cache) == size + sum(map(len, foreign.values()))
        other.kill()
        # Once its maker is killed, the next gateway to start takes it; the foreign
        # files stay.
        maker.kill()
        other = Gateway(modules, "s3_front", root, cache, bound)
        assert sorted(os.listdir(cache)) == sorted(foreign)
    finally:
        maker.kill()
        if other:
            other.kill()
