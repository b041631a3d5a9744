"""Busy processes beside a test, for what must hold however the machine shares its time:
each spins on the processor until the test is over, so that the program under test
waits for its turn as it does on a loaded machine."""
import contextlib
import os
import subprocess
import sys


@contextlib.contextmanager
def busy_machine(per_core=1):
    """per_core busy processes for each core (two at least) while the block runs; they are
    ended and reaped when it ends, whatever ended it."""
    spinners = []
    try:
        for _ in range(max(2, (os.cpu_count() or 1) * per_core)):
            spinners.append(subprocess.Popen([sys.executable, "-c", "while True: pass"], stdin=subprocess.DEVNULL))
        yield
    finally:
        for p in spinners:
            p.kill()
        for p in spinners:
            p.wait()
