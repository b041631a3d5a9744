"""The removal of an original: a writer that opens the file while it is removed keeps
every line it writes, and a removal that a stop interrupts is finished by the next pass,
decided by what the archive holds."""
import ctypes
import hashlib
import json
import os
import select
import struct
import subprocess
import sys
import threading
import time

import pytest

import qz7_watch
from privileges import require
from watch_helpers import LOG, hold_open, ledger, put, restored, settled, warnings, watcher_child

NOBODY = 65534
LINES = [b"appended line %d\n" % i for i in range(8)]

# A logger: once a line arrives on standard input, opens the file argv[1] by its name
# for appending and writes its lines, one write each.
LOGGER = """\
import os, sys
sys.stdin.readline()
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND | os.O_CREAT)
for i in range(8):
    os.write(fd, b"appended line %d\\n" % i)
os.close(fd)
"""

# A watcher in delete mode over argv[1]: one pass that sees the files, then, once a line
# arrives on standard input, the pass that tiers them.
ON_CUE = """\
import sys, qz7_watch
w = qz7_watch.Watcher(sys.argv[1], 3600, delete_original=True)
w.scan_once()
print("settled", flush=True)
sys.stdin.readline()
w.scan_once()
"""


class OpenGate:
    """An on-access check of every open of one file, as a virus scanner makes it
    (fanotify's open permission events): the kernel has counted an open for writing as
    a writer before it asks, and the open reaches the file's lease only once answered.
    Opens of the process held_pid wait until release(); all others are let through."""

    FAN_CLOEXEC, FAN_CLASS_CONTENT, FAN_MARK_ADD, FAN_OPEN_PERM, FAN_ALLOW = 0x1, 0x4, 0x1, 0x10000, 0x1
    EVENT = struct.Struct("IBBHQii")  # event_len, vers, reserved, metadata_len, mask, fd, pid

    def __init__(self, path, held_pid):
        libc = ctypes.CDLL(None, use_errno=True)
        libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]
        self.fd = libc.fanotify_init(self.FAN_CLOEXEC | self.FAN_CLASS_CONTENT, os.O_RDONLY)
        assert self.fd >= 0, os.strerror(ctypes.get_errno())
        assert libc.fanotify_mark(self.fd, self.FAN_MARK_ADD, self.FAN_OPEN_PERM, -100, os.fsencode(path)) == 0
        self.held_pid, self.held, self.holding, self.done = held_pid, [], threading.Event(), False
        # poll, not select: the suite's workers may hold more than 1,024 descriptors.
        self.poll = select.poll()
        self.poll.register(self.fd, select.POLLIN)
        self.thread = threading.Thread(target=self._answer, daemon=True)
        self.thread.start()

    def _allow(self, fd):
        os.write(self.fd, struct.pack("iI", fd, self.FAN_ALLOW))
        os.close(fd)

    def _answer(self):
        while not self.done:
            if not self.poll.poll(50):
                continue
            buf = os.read(self.fd, 4096)
            while buf:
                length, _, _, _, _, fd, pid = self.EVENT.unpack_from(buf)
                if pid == self.held_pid:
                    self.held.append(fd)
                    self.holding.set()
                else:
                    self._allow(fd)
                buf = buf[length:]

    def close(self):
        self.done = True
        self.thread.join()
        for fd in self.held:
            self._allow(fd)
        os.close(self.fd)


def wait_for(condition, what):
    deadline = time.monotonic() + 60
    while not condition():
        assert time.monotonic() < deadline, f"no {what} within a minute"
        time.sleep(0.001)


def traced(pid):
    with open(f"/proc/{pid}/status") as f:
        return any(line.startswith("TracerPid:") and line.split()[1] != "0" for line in f)


def lease_on(path):
    """A test of whether a process holds a lease on the file at path now (whatever its
    name is then)."""
    st = os.stat(path)
    file = " %02x:%02x:%d " % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)

    def leased():
        with open("/proc/locks") as f:
            return any(" LEASE " in line and file in line for line in f)

    return leased


@pytest.mark.parametrize("held", [False, True], ids=["open waits on the lease", "open held before the lease"])
def test_a_writer_that_opens_the_file_while_it_is_removed_keeps_every_line(modules, tmp_path, held):
    """The watcher holds a lease (its own file, as root) and its steps on the lease are
    slowed down; a logger opens the file by its name after the lease is taken, before
    the watcher's last look at it. Its open either waits on the lease, or is held before
    it reaches the lease by an on-access check of the kind a virus scanner makes."""
    require("trace others")
    if held:
        require("fanotify")
    src = put(tmp_path / "app.log")
    archive = tmp_path / "app.log.qz7"
    leased = lease_on(src)
    logger = subprocess.Popen([sys.executable, "-c", LOGGER, str(src)], stdin=subprocess.PIPE)
    gate = OpenGate(src, logger.pid) if held else None
    watcher = subprocess.Popen([sys.executable, "-c", f"import sys; sys.path.insert(0, {str(modules)!r})\n" + ON_CUE,
                                str(tmp_path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                               env=dict(os.environ, TMPDIR=str(tmp_path / "_tmp")))
    tracer = None
    try:
        assert watcher.stdout.readline() == "settled\n"
        # From the tiering pass on, every fcntl call of the watcher waits 0.3 s first.
        tracer = subprocess.Popen(["strace", "-qq", "-f", "-o", os.devnull, "-e", "trace=fcntl", "-e",
                                   "inject=fcntl:delay_enter=300000", "-p", str(watcher.pid)])
        wait_for(lambda: traced(watcher.pid), "tracer")
        watcher.stdin.write("\n")
        watcher.stdin.flush()
        # The removal's lease: the first one on the file once its archive is there.
        wait_for(lambda: archive.exists() and leased(), "lease of the removal")
        logger.stdin.write(b"\n")
        logger.stdin.flush()
        if gate:
            assert gate.holding.wait(60)
        out = watcher.communicate(timeout=120)[0]
        assert watcher.returncode == 0
    finally:
        # The gate lets held opens go first: a tracer cannot leave a process that waits
        # on one.
        if gate:
            gate.close()
        if tracer:
            tracer.terminate()
            tracer.wait()
        watcher.kill()
        watcher.wait()
        logger.stdin.close()
        logger.wait(timeout=60)
    assert logger.returncode == 0
    # Every line is in the file or in its archive: the original stayed under its name
    # for the logger, and its archive was withdrawn.
    held = [src.read_bytes() if src.exists() else b"", restored(archive, tmp_path) if archive.exists() else b""]
    assert [line for line in LINES if not any(line in h for h in held)] == []
    assert held == [LOG + b"".join(LINES), b""]
    assert warnings(out) == [f"  !! {src} in use (open for writing); original KEPT"]
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == [qz7_watch.LEDGER]
    # The original is staged once its bytes are hashed again under the lease: a writer
    # held before the lease shows up only after that.
    assert [op for op, _ in ledger(tmp_path)] == ["tier"] + (["stage-original"] if gate else []) + ["delete-refused"]
    assert qz7_watch.main([str(tmp_path), "--verify-ledger", "--deep"]) == 0


# A watcher in delete mode over argv[1] stopped (killed) at a step of a removal, argv[2]:
# right after the re-check of the archive, before the removal is recorded in the
# ledger (the original under its staged name, found unused), or right after that.
STOPPED = """\
import os, signal, sys
import qz7, qz7_watch
root, stop = sys.argv[1], sys.argv[2]
w = qz7_watch.Watcher(root, 3600, delete_original=True)
w.scan_once()
def stopped():
    os.kill(os.getpid(), signal.SIGKILL)
if stop == "after the re-check":
    real = qz7.decompress
    def decompress(*a, **kw):
        real(*a, **kw)
        stopped()
    qz7.decompress = decompress
else:
    real_log = w._log
    def log(op, detail):
        if op == "delete-original" and stop == "before its record":
            stopped()
        real_log(op, detail)
        if op == "delete-original":
            stopped()
    w._log = log
w.scan_once()
"""

# Two passes of a watcher in delete mode over argv[1].
NEXT = """\
import sys, qz7_watch
w = qz7_watch.Watcher(sys.argv[1], 3600, delete_original=True)
w.scan_once()
w.scan_once()
"""

NEW = b"a new file\n"


@pytest.mark.parametrize("lease", [True, False], ids=["lease", "no lease"])
@pytest.mark.parametrize("stop, recreated", [
    ("after the re-check", False),
    ("before its record", False), ("before its record", True),
    ("after its record", False), ("after its record", True),
])
def test_a_stopped_removal_is_finished_by_the_next_pass(modules, tmp_path, lease, stop, recreated):
    """Without the lease the file belongs to another user and the watcher lacks
    CAP_LEASE: the open descriptors tell. With recreated, a logger makes a new file
    under the original's name before the next pass."""
    root = tmp_path / "w"
    src = put(root / "app.log")
    staged = root / ".app.log.qz7-removing"
    archive = root / "app.log.qz7"
    if not lease:
        require("chown")
        os.chown(src, NOBODY, NOBODY)
    drop = () if lease else ("lease",)
    # (A temporary file of the stopped watcher stays in a folder of its own.)
    watcher_child(modules, tmp_path / "stopped", STOPPED, root, stop, drop=drop, status=-9)
    aside = staged.exists()
    assert aside == (stop != "after the re-check") and restored(archive, tmp_path) == LOG
    if recreated:
        put(src, NEW)
    out = watcher_child(modules, tmp_path, NEXT, root, drop=drop)
    # The original left aside (or kept beside its archive) went, as its archive holds
    # it, with one line; a new file under its name is named for the archive that holds
    # the original.
    removed = [f"  removed {staged}: an original left on its way out; its archive {archive} holds it" if aside else
               f"  removed {src}: its archive {archive} holds it"]
    taken = [f"  !! {src}: its archive's name is taken by {archive}, an archive of what the file held before; left "
             "as it is (move that archive away to tier it)"] if recreated else []
    assert out.splitlines() == removed + taken
    assert [p.name for p in root.iterdir() if p.name.startswith(".")] == [qz7_watch.LEDGER]
    assert restored(archive, tmp_path) == LOG
    assert src.read_bytes() == NEW if recreated else not src.exists()
    assert [op for op, _ in ledger(root)] == ["tier", "stage-original", "delete-original"]
    assert qz7_watch.main([str(root), "--verify-ledger", "--deep"]) == 0


def test_a_removal_an_earlier_version_was_stopped_in_is_finished(tmp_path, capsys):
    """Earlier versions wrote no "stage-original" entry: one stopped after its
    "delete-original" entry left the original under its staged name. A staged file
    with the bytes of that entry goes, as its archive holds them; one with other bytes,
    and one no entry names, stay the user's."""
    for name in ("app.log", "other.log"):
        put(tmp_path / name, LOG[: 9000 if name == "app.log" else 7000])
    w = settled(tmp_path)
    assert len(w.scan_once()) == 2
    for name in ("app.log", "other.log"):
        digest = hashlib.sha256((tmp_path / name).read_bytes()).hexdigest()
        w._log("delete-original", f"{name}:{digest}")
        (tmp_path / name).rename(tmp_path / f".{name}.qz7-removing")
    (tmp_path / ".other.log.qz7-removing").write_bytes(b"what the user wrote since\n")
    user = put(tmp_path / ".notes.txt.qz7-removing", b"the user's own notes\n")
    entries = ledger(tmp_path)
    capsys.readouterr()
    w = qz7_watch.Watcher(str(tmp_path), 3600, delete_original=True)
    staged, archive = tmp_path / ".app.log.qz7-removing", tmp_path / "app.log.qz7"
    assert w.scan_once() == []
    assert capsys.readouterr().out == (f"  removed {staged}: an original left on its way out; its archive {archive} "
                                       "holds it\n")
    assert w.scan_once() == [] and capsys.readouterr().out == ""
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.endswith("-removing")) == [
        ".notes.txt.qz7-removing", ".other.log.qz7-removing"]
    assert user.read_bytes() == b"the user's own notes\n"
    assert (tmp_path / ".other.log.qz7-removing").read_bytes() == b"what the user wrote since\n"
    assert ledger(tmp_path) == entries and restored(archive, tmp_path) == LOG[:9000]
    assert qz7_watch.main([str(tmp_path), "--verify-ledger", "--deep"]) == 0


@pytest.mark.parametrize("recreated", [False, True], ids=["name free", "name taken"])
@pytest.mark.parametrize("writer", ["holds it open", "wrote to it"])
def test_an_original_left_on_its_way_out_that_a_writer_has_goes_back(tmp_path, capsys, writer, recreated):
    """A writer had the original open when a stopped removal left it under its staged
    name (its open waited on the lease, which went with the watcher): the next pass
    keeps it, under its own name with the archive withdrawn when that name is free."""
    src = put(tmp_path / "app.log")
    staged = tmp_path / ".app.log.qz7-removing"
    archive = tmp_path / "app.log.qz7"
    w = settled(tmp_path)
    digest = w.scan_once()[0]["sha256"]
    holder = hold_open(src)
    try:
        # As a removal stopped after its move leaves it: its staging recorded, then moved.
        w._log("stage-original", json.dumps({"file": "app.log", "inode": src.stat().st_ino, "sha256": digest},
                                            sort_keys=True))
        os.rename(src, staged)
        if writer == "wrote to it":
            holder.communicate(b"go\n", timeout=30)
        if recreated:
            put(src, NEW)
        capsys.readouterr()
        w = qz7_watch.Watcher(str(tmp_path), 3600, delete_original=True)
        w.scan_once()
        w.scan_once()
        if writer == "holds it open":
            holder.communicate(b"go\n", timeout=30)
    finally:
        holder.kill()
        holder.wait()
    held = LOG + b"written later\n"
    if recreated:
        why = "it is in use (open for writing)" if writer == "holds it open" else "it holds what its archive does not"
        # Named once; kept as it is beside the new file, and the archive stays.
        assert warnings(capsys.readouterr().out) == [
            f"  !! {staged} is an original whose name was taken while it was removed, and {why}; left as it is",
            f"  !! {src}: its archive's name is taken by {archive}, an archive of what the file held before; left as it "
            "is (move that archive away to tier it)"]
        assert staged.read_bytes() == held and src.read_bytes() == NEW and restored(archive, tmp_path) == LOG
        assert [op for op, _ in ledger(tmp_path)] == ["tier", "stage-original"]
    else:
        said = "in use (open for writing)" if writer == "holds it open" else "changed while it was removed"
        # Back under its name with every line, to be tiered again once it settles.
        assert warnings(capsys.readouterr().out) == [f"  !! {src} {said}; original KEPT"]
        assert src.read_bytes() == held and not staged.exists() and not archive.exists()
        assert ledger(tmp_path)[2:] == [("delete-refused", "app.log:" + ("in-use" if writer == "holds it open" else
                                                                         "changed"))]
    assert qz7_watch.main([str(tmp_path), "--verify-ledger", "--deep"]) == 0


# A watcher in delete mode over argv[1], without a lease: in the pass that stages both
# originals, once the second one is tiered, the first one's staged file is argv[2]:
# removed by another watcher's pass, removed by hand, or written to through a
# descriptor opened before the pass (closed before the pass looks for writers).
AMID = """\
import glob, os, subprocess, sys, qz7_watch
root, what = sys.argv[1], sys.argv[2]
w = qz7_watch.Watcher(root, 3600, delete_original=True)
w.scan_once()
fds = {n: os.open(os.path.join(root, n), os.O_WRONLY | os.O_APPEND) for n in ("a.log", "b.log")}
real_log = w._log
def log(op, detail):
    real_log(op, detail)
    aside = glob.glob(os.path.join(root, ".*.qz7-removing"))
    if op != "tier" or not aside or not fds:
        return
    name = os.path.basename(aside[0])[1:-len(".qz7-removing")]
    if what == "written to":
        os.write(fds[name], b"appended line\\n")
    for fd in fds.values():
        os.close(fd)
    fds.clear()
    if what == "another watcher":
        subprocess.run([sys.executable, "-c", "import sys, qz7_watch\\n"
                        "qz7_watch.Watcher(sys.argv[1], 3600, delete_original=True).scan_once()", root], check=True)
    elif what == "by hand":
        os.remove(aside[0])
w._log = log
w.scan_once()
"""


@pytest.mark.parametrize("what", ["another watcher", "by hand", "written to"])
def test_an_original_that_leaves_its_staged_name_keeps_every_line(modules, tmp_path, what):
    """Two watchers may share a tree: one stages an original, and before its pass ends
    another finishes that removal (or someone removes the file, or a writer that had it
    open before the move appends to it). Every line stays in the original or in its
    archive, and the ledger holds what happened."""
    require("chown")
    root = tmp_path / "w"
    for name in ("a.log", "b.log"):
        os.chown(put(root / name), NOBODY, NOBODY)
    watcher_child(modules, tmp_path, AMID, root, what)
    grew = []
    for name in ("a.log", "b.log"):
        src, archive = root / name, root / (name + ".qz7")
        held = src.read_bytes() if src.exists() else None
        kept = restored(archive, tmp_path) if archive.exists() else None
        if what == "written to" and held and held.endswith(b"appended line\n"):
            grew.append(name)
            assert held == LOG + b"appended line\n" and kept is None
        else:
            assert held is None and kept == LOG
    assert len(grew) == (what == "written to")
    assert [p.name for p in root.iterdir() if p.name.startswith(".")] == [qz7_watch.LEDGER]
    assert qz7_watch.main([str(root), "--verify-ledger", "--deep"]) == 0
