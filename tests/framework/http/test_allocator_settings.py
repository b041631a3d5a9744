"""The allocator settings of the HTTP services belong to their programs: the serve
command lines (and the desktop program) map blocks of 1 MiB and more on their own,
unless the user set the allocator's threshold; a program that imports the modules and
starts a server object keeps its allocator as it was."""
from __future__ import annotations

import subprocess
import sys

import pytest

# Starts what argv names in a process of its own (a server object, started and stopped,
# or a program's main on a thread, until its banner is out), then asks the allocator
# where it puts a block of 600 KiB and one of 2 MiB, after one of 4 MiB was freed (which
# raises the threshold the allocator adjusts by itself to 4 MiB): "mapped" or "heap".
PROBE = r"""
import ctypes, io, sys, threading
what, folder = sys.argv[1], sys.argv[2]
import iceberg_front, qz7_cloud, qz7_desktop, s3_front
if what == "server objects":
    for server in (qz7_cloud.CloudService(folder + "/store"), s3_front.S3Gateway(folder, cache_dir=folder + "/c1"),
                   iceberg_front.ColdTierGateway(folder, cache_dir=folder + "/c2")):
        server.start()
        server.stop()
else:
    started = threading.Event()
    class Banner(io.StringIO):
        def write(self, text):
            started.set()
            return len(text)
    sys.stdout = Banner()
    args = {"qz7_desktop": ["--port", "0", "--outdir", folder + "/out", "--no-browser"],
            "iceberg_front": ["serve", folder, "--port", "0", "--cache", folder + "/c"],
            "s3_front": ["serve", folder, "--port", "0", "--cache", folder + "/c"]}.get(what, ["serve", folder, "--port", "0"])
    threading.Thread(target=sys.modules[what].main, args=(args,), daemon=True).start()
    assert started.wait(30)
    sys.stdout = sys.__stdout__

class MallInfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]
libc = ctypes.CDLL(None)
libc.malloc.restype, libc.malloc.argtypes, libc.free.argtypes = ctypes.c_void_p, [ctypes.c_size_t], [ctypes.c_void_p]
libc.mallinfo2.restype = MallInfo2
def where(size):
    before = libc.mallinfo2().hblkhd
    block = libc.malloc(size)
    mapped = libc.mallinfo2().hblkhd - before >= size
    libc.free(block)
    return "mapped" if mapped else "heap"
libc.free(libc.malloc(4 << 20))
print(where(600 << 10), where(2 << 20))
"""

USER_THRESHOLD = {"MALLOC_MMAP_THRESHOLD_": "65536"}
USER_TUNABLE = {"GLIBC_TUNABLES": "glibc.malloc.mmap_threshold=65536"}
CASES = {
    # The allocator's own adjusting threshold, 4 MiB by now: both from the heap.
    "server objects in a program": ("server objects", {}, "heap heap"),
    # A threshold of 64 KiB that the user set: both mapped.
    "server objects, the user's threshold": ("server objects", USER_THRESHOLD, "mapped mapped"),
    # The programs' fixed 1 MiB.
    "qz7-cloud serve": ("qz7_cloud", {}, "heap mapped"),
    "s3_front serve": ("s3_front", {}, "heap mapped"),
    "iceberg_front serve": ("iceberg_front", {}, "heap mapped"),
    "desktop program": ("qz7_desktop", {}, "heap mapped"),
    "qz7-cloud serve, the user's threshold": ("qz7_cloud", USER_THRESHOLD, "mapped mapped"),
    "desktop program, the user's tunable": ("qz7_desktop", USER_TUNABLE, "mapped mapped"),
}


@pytest.mark.parametrize("what,env,placed", CASES.values(), ids=CASES.keys())
def test_only_the_service_programs_set_the_allocator(tmp_path, what, env, placed, monkeypatch):
    for name in ("MALLOC_MMAP_THRESHOLD_", "GLIBC_TUNABLES"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    done = subprocess.run([sys.executable, "-c", PROBE, what, str(tmp_path)], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == placed
