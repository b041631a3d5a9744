"""Files, ledgers and codecs shared by the watcher suites."""
import os
import subprocess
import sys
import time

import qz7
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


def restored(archive, tmp_path):
    """What an archive decodes to."""
    qz7.decompress(str(archive), str(tmp_path / "back"))
    return (tmp_path / "back").read_bytes()


def warnings(out):
    """The "  !! " lines of an output."""
    return [line for line in out.splitlines() if line.startswith("  !! ")]


def watcher_child(modules, tmp_path, code, *args, drop=("lease",), strace=None, status=0):
    """code run by a Python child without the capabilities drop (root otherwise); its
    output, once it ended with status (a negative one: killed by that signal)."""
    caps = ",".join("-" + c for c in drop)
    argv = [sys.executable, "-c", f"import sys; sys.path.insert(0, {str(modules)!r})\n" + code, *map(str, args)]
    if drop:
        argv = ["setpriv", "--bounding-set", caps, "--inh-caps", caps, *argv]
    if strace:
        argv = ["strace", "-f", "-qq", "-e", "trace=openat", "-e", "signal=none", "-o", str(strace), *argv]
    tmp = tmp_path / "_tmp"
    tmp.mkdir(parents=True, exist_ok=True)
    r = subprocess.run(argv, env=dict(os.environ, TMPDIR=str(tmp)), capture_output=True, text=True, timeout=300)
    assert r.returncode == status, r.stderr
    return r.stdout


# Holds the file $1 open for appending, as a shell's `exec 8>>file` does, until a line
# arrives on standard input; then writes one line through that descriptor and ends.
HOLDER = 'exec 8>>"$1"; echo open; read go; echo "written later" >&8'


def hold_open(path):
    holder = subprocess.Popen(["bash", "-c", HOLDER, "holder", str(path)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    assert holder.stdout.readline() == b"open\n"
    return holder
