"""Helpers of the appendable-table suites: the chain rule written out, and tables
built through appends."""
import hashlib
import json
from pathlib import Path


def link(prev, op, detail, at):
    """The chain of an event, as the history's rule states it."""
    return hashlib.sha256(f"{prev}|{op}|{detail}|{at}".encode("utf-8")).hexdigest()


def rechain(events):
    """events with every prev and chain recomputed from genesis, as a writer who
    rewrites a whole history would."""
    prev = "genesis"
    for ev in events:
        ev["prev"] = prev
        ev["chain"] = link(prev, ev["op"], ev["detail"], ev["at"])
        prev = ev["chain"]
    return events


def rows_of(start, n, cols=3):
    """n rows of ints: (start + i, (start + i) * 10, ...)."""
    return [tuple((start + i) * 10 ** c for c in range(cols)) for i in range(n)]


def write_manifest(table_dir, manifest):
    Path(table_dir).mkdir(parents=True, exist_ok=True)
    Path(table_dir, "_manifest.json").write_text(json.dumps(manifest, indent=2))


def sha256_file(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def wait_for(path, seconds=60):
    """Waits until a file exists."""
    import time

    end = time.monotonic() + seconds
    while not Path(path).exists():
        assert time.monotonic() < end, f"{path} never appeared"
        time.sleep(0.02)


def wait_gone(pid, seconds=60):
    """Waits until a process that is not our child has ended (a zombie nobody reaps
    counts as ended)."""
    import time

    end = time.monotonic() + seconds
    while True:
        try:
            state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except (FileNotFoundError, ProcessLookupError):
            return
        if state in ("Z", "X"):
            return
        assert time.monotonic() < end, f"process {pid} still runs"
        time.sleep(0.05)
