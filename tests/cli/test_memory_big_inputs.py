"""Inputs four times the memory budget, far beyond what the process may take: compress
and decompress run under an address-space limit (`ulimit -v`) with the budget below it,
and rebuild the input byte for byte; nothing is killed. The inputs are generated a block at a time and compared by a
digest read in pieces, and each file goes as soon as it is done with."""
import pytest

from memory_inputs import program, run_limited, sha256_of, write_generated

MB = 1 << 20
# The budget, the address-space limit around it (room for the address space that the
# automatic selection's threads leave reserved), and inputs four times the budget.
BUDGET, LIMIT = "256M", 512 * MB
SIZE = 1024 * MB


@pytest.mark.parametrize("kind", ["log", "csv"])
def test_four_times_the_limit_compresses_and_decompresses(modules, tmp_path, kind):
    src, out, back = tmp_path / f"in.{kind}", tmp_path / "o.qz7", tmp_path / "back"
    digest = write_generated(src, kind, SIZE, blocks=1)
    env = {"QZ7_MEMORY_BUDGET": BUDGET}
    r = run_limited(program(modules, "qz7", "compress", "auto", src, out, "--backend", "zstd", "--preset", "1"),
                    LIMIT, env)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "over the 256 MiB budget: the framed stream container" in r.stdout
    src.unlink()
    r = run_limited(program(modules, "qz7", "decompress", out, back), LIMIT, env)
    assert r.returncode == 0, r.stdout + r.stderr
    out.unlink()
    assert sha256_of(back) == digest
