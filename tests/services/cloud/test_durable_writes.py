"""An acknowledged write of the cloud service is on disk, and a crash leaves one whole
version: every file and folder entry a PUT or DELETE changes is synced before the
answer (strace of the service), and a SIGKILL inside any step of a PUT (strace injects
it into the step's system call) leaves, after a restart, the old version or the new
one, each with its own content type and metadata, and none of the write's temporary
files."""
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from collections import Counter
from pathlib import Path

import boto3
import botocore
import botocore.config
import pytest
from botocore.exceptions import BotoCoreError, ClientError

from privileges import require

# The system calls that change or sync the store's files and folders.
CHANGES = ("rename", "renameat", "renameat2", "link", "linkat", "unlink", "unlinkat", "mkdir", "mkdirat")
SYNCS = ("fsync", "fdatasync")
SENDS = ("sendto", "sendmsg", "sendfile")
OLD = (b"id,v\n1,one\n2,two\n", "text/csv", {"v": "one"})
NEW = (b"the second version, plain text\n" * 40, "text/plain", {"v": "two"})
# Large enough to be answered staged, before its compression.
STAGED = ((bytes(127) + b"\n") * (9 << 13), "text/plain", {"v": "staged"})


def client(url):
    return boto3.client("s3", endpoint_url=url, region_name="us-east-1",
                        config=botocore.config.Config(signature_version=botocore.UNSIGNED,
                                                      s3={"addressing_style": "path"}, retries={"max_attempts": 1},
                                                      connect_timeout=10, read_timeout=60))


class Service:
    """qz7-cloud serve on root in a process of its own; url once it listens. Given
    strace's options, strace follows it from that moment on (all its threads, and the
    ones they start), so that counts of calls begin there, whatever its start did."""

    def __init__(self, modules, root, out, strace=()):
        cmd = [sys.executable, str(modules / "qz7-cloud"), "serve", str(root), "--port", "0"]
        with open(out, "w") as f:
            self.proc = subprocess.Popen(cmd, stdout=f, stderr=subprocess.STDOUT)
        self.tracer = None
        deadline = time.monotonic() + 60
        while not (found := re.search(r" at (http://127\.0\.0\.1:\d+) ", out.read_text())):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                pytest.fail("the service did not start: " + out.read_text())
            time.sleep(0.05)
        self.url = found[1]
        if strace:
            require("trace others")
            self.tracer = subprocess.Popen(["strace", "-f", "-qq", *strace, "-p", str(self.proc.pid)])
            while not self.traced():
                assert self.tracer.poll() is None and time.monotonic() < deadline, "strace did not attach"
                time.sleep(0.01)

    def traced(self):
        """Whether the tracer follows every thread of the service."""
        tracers = set()
        for task in Path(f"/proc/{self.proc.pid}/task").iterdir():
            try:
                status = (task / "status").read_text()
            except (FileNotFoundError, ProcessLookupError):
                continue  # ended meanwhile
            tracers.add(int(re.search(r"^TracerPid:\s*(\d+)", status, re.M)[1]))
        return tracers == {self.tracer.pid}

    def stop(self):
        """Ends the service as SIGTERM does, and its tracer with it."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)
        if self.tracer:
            self.tracer.wait(timeout=30)


def put(c, key, version, **conditions):
    body, ctype, meta = version
    return c.put_object(Bucket="qz7", Key=key, Body=body, ContentType=ctype, Metadata=meta, **conditions)


# ---- strace of every write ----------------------------------------------------------

START = re.compile(r"^(\d+)\s+(\w+)\((.*)$")
RESUMED = re.compile(r"^(\d+)\s+<\.\.\. (\w+) resumed>(.*)$")
RESULT = re.compile(r"\)\s+=\s+(-?\d+)")
STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')
FD_PATH = re.compile(r"<([^<>]*)>")


def calls(log):
    """(thread, name, paths, fd paths, succeeded) of every call in an strace -f -y log,
    in the order the calls began; a call another thread's line interrupted is joined."""
    out, pending = [], {}
    for line in log.read_text().splitlines():
        if m := START.match(line):
            thread, name, rest = int(m[1]), m[2], m[3]
            entry = [thread, name, rest]
            out.append(entry)
            if rest.endswith("<unfinished ...>"):
                pending[thread] = entry
        elif (m := RESUMED.match(line)) and int(m[1]) in pending:
            pending.pop(int(m[1]))[2] += m[3]
    for thread, name, rest in out:
        args = rest.replace("<unfinished ...>", "")
        result = RESULT.search(args)
        yield thread, name, STRING.findall(args), FD_PATH.findall(args), bool(result) and result[1] != "-1"


def unsynced_at_each_answer(log, root):
    """For each answer the service sent, what it had changed in the store and not yet
    synced: files renamed into place unsynced, folders with an entry changed since
    their last sync."""
    root = str(root)
    work = os.path.join(root, ".qz7:work")
    synced_files, dirty, answers = set(), set(), []

    def in_store(path):  # the work folder holds scratch files only
        return path.startswith(root + "/") and not (path == work or path.startswith(work + "/"))

    for _, name, paths, fds, ok in calls(log):
        if not ok:
            continue
        if name in SYNCS and fds:
            synced_files.add(fds[0])
            dirty.discard(fds[0])
        elif name in CHANGES:
            *sources, target = paths
            # A rename changes both folders; a link only the one it is made in.
            for p in paths if name.startswith("rename") else [target]:
                if in_store(p):
                    dirty.add(os.path.dirname(p))
            final = not os.path.basename(target).startswith(".qz7put-")
            if name.startswith("rename") and in_store(target) and final and sources[0] not in synced_files:
                dirty.add("unsynced file " + os.path.basename(target))
        elif name in SENDS and fds and fds[0].startswith(("socket:", "TCP")):
            answers.append(sorted(dirty))
    return answers


def test_every_change_of_a_write_is_synced_before_its_answer(modules, tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    log = tmp_path / "strace.log"
    svc = Service(modules, root, tmp_path / "out",
                  strace=["-y", "-o", str(log), "-e", "trace=" + ",".join(CHANGES + SYNCS + SENDS)])
    c = client(svc.url)
    last = {}
    requests = [
        ("PUT into new folders", lambda: put(c, "n1/n2/k", OLD)),
        ("PUT over an object", lambda: put(c, "n1/n2/k", NEW)),
        ("PUT If-Match", lambda: put(c, "n1/n2/k", OLD, IfMatch=last["ETag"])),
        ("PUT If-None-Match", lambda: put(c, "n1/other", NEW, IfNoneMatch="*")),
        ("DELETE If-Match", lambda: c.delete_object(Bucket="qz7", Key="n1/n2/k",
                                                    IfMatch=c.head_object(Bucket="qz7", Key="n1/n2/k")["ETag"])),
        ("DELETE", lambda: c.delete_object(Bucket="qz7", Key="n1/other")),
        ("PUT answered staged", lambda: put(c, "n1/staged", STAGED)),
    ]
    try:
        for _, send in requests:
            last = send()
    finally:
        svc.stop()
    answers = unsynced_at_each_answer(log, root)
    assert len(answers) >= len(requests)
    assert [what for what in answers if what] == []


# ---- a kill inside each step of a PUT -------------------------------------------------


def steps_of_a_put(modules, tmp_path, root):
    """The calls of the thread that answers a PUT over an object, from its first change
    of the object's folder to its answer: (name, its count among that thread's calls of
    the name since strace follows the service), as strace's injection counts them."""
    log = tmp_path / "dry.log"
    svc = Service(modules, root, tmp_path / "dry.out",
                  strace=["-y", "-o", str(log), "-e", "trace=" + ",".join(CHANGES + SYNCS + SENDS)])
    try:
        put(client(svc.url), "d/k", NEW)
        put(client(svc.url), "d/k", OLD)
    finally:
        svc.stop()
    folder = str(root / "d")
    seen, steps, writer = Counter(), [], None
    for thread, name, paths, fds, _ in calls(log):
        seen[thread, name] += 1
        if writer is None and name in CHANGES and any(os.path.dirname(p) == folder for p in paths):
            writer = thread
        if thread != writer:
            continue
        if name in SENDS and fds and fds[0].startswith(("socket:", "TCP")):
            break
        steps.append((name, seen[thread, name]))
    return steps

def answers_one_whole_version(url):
    got = client(url).get_object(Bucket="qz7", Key="d/k")
    body = got["Body"].read()
    version = next((v for v in (OLD, NEW) if v[0] == body), None)
    assert version is not None, "neither version's bytes"
    assert (got["ContentType"], got["Metadata"]) == (version[1], version[2])
    return "old" if version is OLD else "new"


def left_over(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*")
                  if p.name.startswith(".qz7put-") or (p.parent.name == ".qz7:work"))


def test_a_kill_inside_any_step_of_a_put_leaves_one_whole_version(modules, tmp_path):
    root = tmp_path / "root"
    svc = Service(modules, root, tmp_path / "first.out")
    try:
        put(client(svc.url), "d/k", OLD)
    finally:
        svc.stop()
    steps = steps_of_a_put(modules, tmp_path, root)
    assert {"rename", "fsync"} <= {name for name, _ in steps}, steps
    outcomes = {}
    for name, count in steps:
        killed = Service(modules, root, tmp_path / "killed.out",
                         strace=["-o", "/dev/null", "-e", f"trace={name}",
                                 "-e", f"inject={name}:signal=SIGKILL:when={count}"])
        try:
            put(client(killed.url), "d/k", NEW)
            pytest.fail(f"answered, though killed at {name} #{count}")
        except (BotoCoreError, ClientError):
            pass
        finally:
            killed.stop()
        after = Service(modules, root, tmp_path / "after.out")
        try:
            # Nothing of the killed write is left once the service is up (the readers'
            # decoded copies that the GET below makes are the service's own).
            assert left_over(root) == [], (name, count)
            outcomes[name, count] = answers_one_whole_version(after.url)
            put(client(after.url), "d/k", OLD)  # the next step begins from the old version
        finally:
            after.stop()
        # Nor with the decoded copies of the GET: clearing them at start would take the
        # calls the next kill counts.
        shutil.rmtree(root / ".qz7:work", ignore_errors=True)
    # Killed before the object's rename the old version stays; after it, the new one.
    assert set(outcomes.values()) == {"old", "new"}, outcomes
