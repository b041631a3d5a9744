"""The watcher tiers a file four times the memory its process may take (`ulimit -v`),
with no budget set: the budget in force is what the limit leaves; the archive is
verified before the original goes, and rebuilds it byte for byte."""
import os
import time

from memory_inputs import program, run_limited, sha256_of

MB = 1 << 20
# No budget set: the budget in force is what the address-space limit leaves the process,
# well above the 40 MB the program takes to start.
LIMIT = 96 * MB


def write_log(path, size):
    """A log of at least size bytes: 2,000 long lines repeated (quick to compress at
    preset 9, which the watcher asks for: its frames hold few lines, each mostly the same
    options)."""
    lines = b"".join(b"2024-05-01 10:00:%02d host app[%d]: started job %d with %s\n"
                     % (i % 60, 1000 + i % 7, i, b"--retry=3 --quiet " * 600) for i in range(2000))
    with open(path, "wb") as f:
        for _ in range(size // len(lines) + 1):
            f.write(lines)
    return sha256_of(path)


def test_a_file_four_times_the_limit_is_tiered(modules, tmp_path):
    src = tmp_path / "big.log"
    digest = write_log(src, 4 * LIMIT)
    old = time.time() - 3600
    os.utime(src, (old, old))
    r = run_limited(program(modules, "qz7-tool", "qz7_watch", tmp_path, "--once", "--older-than", "60",
                            "--delete-original"), LIMIT)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "  tiered big.log: " in r.stdout and ", original deleted)" in r.stdout, r.stdout
    assert not src.exists()
    back = tmp_path / "back.log"
    r = run_limited(program(modules, "qz7", "decompress", tmp_path / "big.log.qz7", back), LIMIT)
    assert r.returncode == 0, r.stdout + r.stderr
    assert sha256_of(back) == digest
