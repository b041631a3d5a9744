"""The watcher tiers a file four times the memory its process may take (`ulimit -v`),
within the memory budget: the archive is verified before the original goes, and rebuilds
it byte for byte."""
import os
import time

from memory_inputs import program, run_limited, sha256_of, write_generated

MB = 1 << 20
# The watcher compresses at xz preset 9, whose encoder alone (674 MiB) is over this
# budget: it compresses at the highest preset whose coders fit (a fast one here, preset 2,
# so the test stays short).
BUDGET, LIMIT = "88M", 256 * MB


def test_a_file_four_times_the_limit_is_tiered(modules, tmp_path):
    src = tmp_path / "big.log"
    digest = write_generated(src, "log", 4 * LIMIT, blocks=1)
    old = time.time() - 3600
    os.utime(src, (old, old))
    r = run_limited(program(modules, "qz7-tool", "qz7_watch", tmp_path, "--once", "--older-than", "60",
                            "--delete-original"), LIMIT, env={"QZ7_MEMORY_BUDGET": BUDGET})
    assert r.returncode == 0, r.stdout + r.stderr
    assert "  tiered big.log: " in r.stdout and ", original deleted)" in r.stdout, r.stdout
    assert not src.exists()
    back = tmp_path / "back.log"
    r = run_limited(program(modules, "qz7", "decompress", tmp_path / "big.log.qz7", back), LIMIT)
    assert r.returncode == 0, r.stdout + r.stderr
    assert sha256_of(back) == digest
