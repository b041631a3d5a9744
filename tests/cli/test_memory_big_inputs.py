"""Inputs twice the memory the process may take: compress and decompress run under
an address-space limit (`ulimit -v`, as batch systems set) with no budget set, so that
the limit, not the budget, is the budget in force, and rebuild the input byte for byte;
nothing is killed. The inputs are generated a block at a time and compared by a digest
read in pieces, and each file goes as soon as it is done with."""
import pytest

from memory_inputs import program, run_limited, sha256_of, write_generated

MB = 1 << 20
# The address-space limit, below the default budget and three times what the program
# takes to start (about 40 MB), and inputs twice that.
LIMIT = 128 * MB
SIZE = 2 * LIMIT


@pytest.mark.parametrize("kind", ["log", "csv"])
def test_twice_the_limit_compresses_and_decompresses(modules, tmp_path, kind):
    src, out, back = tmp_path / f"in.{kind}", tmp_path / "o.qz7", tmp_path / "back"
    digest = write_generated(src, kind, SIZE, blocks=1)
    env = {"QZ7_MEMORY_BUDGET": ""}  # the default
    r = run_limited(program(modules, "qz7", "compress", "auto", src, out, "--backend", "zstd", "--preset", "1"),
                    LIMIT, env)
    assert r.returncode == 0, r.stdout + r.stderr
    assert " the system lets the process hold (its address-space limit; the budget is 1 GiB) (counting 32 MiB " \
        "for the program itself): the framed stream container" in r.stdout, r.stdout
    src.unlink()
    r = run_limited(program(modules, "qz7", "decompress", out, back), LIMIT, env)
    assert r.returncode == 0, r.stdout + r.stderr
    out.unlink()
    assert sha256_of(back) == digest
