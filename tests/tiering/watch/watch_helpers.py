"""Files, ledgers and codecs shared by the watcher suites."""
import os
import time

import qz7_watch

DAY = 86400
LOG = b"".join(b"2024-01-%02d 10:%02d:07 INFO worker %d finished job %d in %d ms\n" % (d % 28 + 1, d % 60, d % 7, d, d * 3)
               for d in range(300))
TABLE = b"id,name,score\n" + b"".join(b"%d,name%d,%d.%d\n" % (i, i % 13, i * 7, i % 10) for i in range(300))


def put(path, data=LOG, age=10 * DAY):
    """Writes a file whose modification time lies age seconds in the past."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    t = time.time() - age
    os.utime(path, (t, t))
    return path


def ledger(root):
    """The ledger's entries as (op, detail) pairs."""
    import json
    path = root / qz7_watch.LEDGER
    if not path.exists():
        return []
    return [(e["op"], e["detail"]) for e in map(json.loads, path.read_text().splitlines())]


def settled(root, **options):
    """A watcher over root that has seen every file once (the next pass tiers)."""
    w = qz7_watch.Watcher(str(root), 3600, **options)
    assert w.scan_once() == []
    return w
