"""A line longer than the budget is no obstacle: a chunk that a line makes larger than
the frames' plan is cut at byte boundaries into raw frames, so that compress, the
migration and the watcher hold no more than the budget whatever the length of a line,
and the archive rebuilds the input byte for byte. The long line is a hole in a sparse
file: cheap on disk, and quick to compress."""
import os
import subprocess

import pytest

from memory_inputs import program, run_measured, sha256_of

MB = 1 << 20
BUDGET = "64M"
LINE = 256 * MB  # four times the budget


@pytest.fixture(scope="module")
def long_line_log(tmp_path_factory):
    """Short log lines, one line of 256 MiB, short lines again."""
    path = tmp_path_factory.mktemp("long") / "disk.img.log"
    short = b"".join(b"2024-01-01 10:00:%02d host%d app[%d]: ok id=%x\n" % (i % 60, i % 9, i % 977, i * 2654435761 % 2**32)
                     for i in range(20000))
    with open(path, "wb") as f:
        f.write(short + b"start of a long line ")
        f.seek(LINE, os.SEEK_CUR)
        f.write(b" end\n" + short)
    return path


@pytest.fixture(scope="module")
def long_line_digest(long_line_log):
    """The SHA-256 of that log, read once rather than once a tool."""
    return sha256_of(long_line_log)


def env_without_budget():
    return {k: v for k, v in os.environ.items() if k not in ("QZ7_MEMORY_BUDGET", "QZ7_THREADS")}


def rebuilt(modules, archive, tmp_path):
    back = tmp_path / "back"
    r = subprocess.run(program(modules, "qz7", "decompress", archive, back), capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    digest = sha256_of(back)
    back.unlink()
    return digest


@pytest.mark.parametrize("tool", ["compress-xz", "compress-zstd", "migrate", "watcher"])
def test_a_line_four_times_the_budget_stays_within_it(modules, long_line_log, long_line_digest, tmp_path, tool):
    src = tmp_path / "src"
    src.mkdir()
    os.link(long_line_log, src / long_line_log.name)
    argv = {
        "compress-xz": ["qz7", "compress", "auto", src / long_line_log.name, tmp_path / "o.qz7", "--preset", "0"],
        "compress-zstd": ["qz7", "compress", "auto", src / long_line_log.name, tmp_path / "o.qz7", "--backend",
                          "zstd"],
        "migrate": ["qz7", "migrate", src, tmp_path / "dst", "--workers", "1"],
        "watcher": ["qz7-tool", "qz7_watch", src, "--once", "--older-than", "0"],
    }[tool]
    archive = {"migrate": tmp_path / "dst" / (long_line_log.name + ".qz7"),
               "watcher": src / (long_line_log.name + ".qz7")}.get(tool, tmp_path / "o.qz7")
    r, peak = run_measured(program(modules, *argv, "--memory-budget", BUDGET), env_without_budget())
    assert r.returncode == 0, r.stdout + r.stderr
    assert peak <= 64 * MB, f"peak RSS {peak / MB:.0f} MiB over the {BUDGET} budget"
    with open(archive, "rb") as f:
        assert f.read(4) == b"QZ7\x03"
    assert rebuilt(modules, archive, tmp_path) == long_line_digest
