"""Where the allocator of a process puts large blocks once a program of the system has
started in it, the way a user's program starts it or the way its start script does.

placement(how, what, *args, env=...) starts, in a process of its own:
  - "objects": the server objects of the HTTP services, each started and stopped;
  - "call": what's main(args), from a user's program;
  - "serve": what's main(args) on a thread of a user's program, until it prints its
    banner (a service then serves on);
  - "script": the start script named what (qz7, qz7-tool, qz7-cloud) with args, as
    the shell runs it;
  - "serve script": that start script on a thread, until it prints its banner;
then asks the allocator where it puts a block of 600 KiB and one of 2 MiB, after one of
4 MiB was freed (which raises the threshold the allocator adjusts by itself to 4 MiB):
"heap heap" for an allocator left as it was, "mapped mapped" with a threshold of
128 KiB, "heap mapped" with one of 1 MiB."""
from __future__ import annotations

import os
import subprocess
import sys

PROBE = r"""
import ctypes, importlib, io, os, runpy, sys, threading
how, what, args = sys.argv[1], sys.argv[2], sys.argv[3:]
import qz7_core
modules = os.path.dirname(os.path.realpath(qz7_core.__file__))

def script():
    sys.argv = [os.path.join(modules, what), *args]
    runpy.run_path(sys.argv[0], run_name="__main__")

def until_banner(target):
    started = threading.Event()
    class Banner(io.StringIO):
        def write(self, text):
            started.set()
            return len(text)
    sys.stdout = Banner()  # for good: what the program prints later never comes after the answer
    threading.Thread(target=target, daemon=True).start()
    assert started.wait(30)

if how == "objects":
    import iceberg_front, qz7_cloud, s3_front
    folder = args[0]
    for server in (qz7_cloud.CloudService(folder + "/store"), s3_front.S3Gateway(folder, cache_dir=folder + "/c1"),
                   iceberg_front.ColdTierGateway(folder, cache_dir=folder + "/c2")):
        server.start()
        server.stop()
elif how in ("call", "script"):
    try:
        script() if how == "script" else importlib.import_module(what).main(args)
    except SystemExit as e:
        assert e.code in (0, None), e.code
else:
    until_banner(script if how == "serve script" else lambda: importlib.import_module(what).main(args))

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
print(where(600 << 10), where(2 << 20), file=sys.__stdout__)
"""

ALLOCATOR_SETTINGS = ("MALLOC_MMAP_THRESHOLD_", "GLIBC_TUNABLES")


def placement(how, what, *args, env=None):
    """The allocator's answer, "heap heap" and so on (above), with the allocator
    settings of this process's environment replaced by env."""
    environment = {k: v for k, v in os.environ.items() if k not in ALLOCATOR_SETTINGS}
    done = subprocess.run([sys.executable, "-c", PROBE, how, what, *map(str, args)], capture_output=True, text=True,
                          timeout=60, env={**environment, **(env or {})})
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()[-1]
