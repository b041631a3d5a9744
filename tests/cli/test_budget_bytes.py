"""The path and the bytes of an archive depend only on the input, the options, the
budget and the hard limits (an address-space limit, a control group's limit less what
the kernel can reclaim): the memory other programs use decides how much runs at once,
never the bytes, and neither do the threads. The system files the budget reads are given
through QZ7_SYSTEM_FILES."""
import os
import subprocess
import sys

import pytest

from memory_inputs import fake_system, program, write_generated

MB = 1 << 20
GiB = 1 << 30


def qz7_cli(modules, *args, env=()):
    environment = {k: v for k, v in os.environ.items() if k not in ("QZ7_MEMORY_BUDGET", "QZ7_THREADS")}
    environment.update(env)
    return subprocess.run(program(modules, "qz7", *args), capture_output=True, text=True, env=environment)


def compressed(modules, src, out, *args, env=()):
    r = qz7_cli(modules, "compress", *args[:1], src, out, *args[1:], env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout, out.read_bytes()


@pytest.fixture(scope="module")
def log_8mb(tmp_path_factory):
    path = tmp_path_factory.mktemp("log") / "app.log"
    write_generated(path, "log", 8 * MB, blocks=2)
    return path


def test_the_page_cache_of_a_control_group_is_not_counted_as_held(modules, log_8mb, tmp_path):
    """A 2 GiB group that counts all but 64 MiB of its limit as used: when nearly all of
    that is page cache (which the kernel gives back on demand) an 8 MB log fits and keeps
    the bytes of an unlimited run; when it is memory held, the same log takes the bounded
    path and the report names the group."""
    _, unlimited = compressed(modules, log_8mb, tmp_path / "free.qz7", "log", "--preset", "0")
    usage = 2 * GiB - 64 * MB
    cache = fake_system(tmp_path / "cache", group=(2 * GiB, usage, usage - 40 * MB))
    said, archive = compressed(modules, log_8mb, tmp_path / "cache.qz7", "log", "--preset", "0",
                               env={"QZ7_SYSTEM_FILES": str(cache)})
    assert "[memory]" not in said
    assert archive == unlimited
    held = fake_system(tmp_path / "held", group=(2 * GiB, usage, 0))
    said, archive = compressed(modules, log_8mb, tmp_path / "held.qz7", "log", "--preset", "0",
                               env={"QZ7_SYSTEM_FILES": str(held)})
    assert said.startswith("[memory] app.log (") and \
        " the system lets the process hold (its control group's memory limit; the budget is 1 GiB)" in said, said
    assert archive[:4] == b"QZ7\x03"


def headroom_seen(env):
    """The room the process sees under env, as the budget's own code reads it."""
    r = subprocess.run([sys.executable, "-c", "import _qz7_support; print(_qz7_support.memory_headroom())"],
                       capture_output=True, text=True, env={**os.environ, **env})
    assert r.returncode == 0, r.stderr
    return int(r.stdout)


def test_the_memory_available_never_changes_the_bytes(modules, log_8mb, tmp_path):
    """The 8 MB log while 75 MB are available (another program busy) and while 64 GB are:
    the process sees the 75 MB, and writes the same archive as with plenty, in memory."""
    archives = []
    for available in (75 * 10**6, 64 * 10**9):
        env = {"QZ7_SYSTEM_FILES": str(fake_system(tmp_path / f"sys{available}", available=available))}
        if available < GiB:
            assert headroom_seen(env) <= available
        said, archive = compressed(modules, log_8mb, tmp_path / f"{available}.qz7", "log", "--preset", "0",
                                   env=env)
        assert "[memory]" not in said, said
        archives.append(archive)
    assert archives[0] == archives[1]
    assert archives[0][:4] == b"QZ7\x02"


@pytest.fixture(scope="module")
def inputs(tmp_path_factory, corpus):
    """Inputs of each domain over budgets of 64 to 100 MiB: corpus files repeated to a few MB."""
    folder = tmp_path_factory.mktemp("inputs")
    write_generated(folder / "app.log", "log", 6 * MB, blocks=2)
    sources = {"ssh.log": ("logs/OpenSSH_2k.log", 25), "quakes.ndjson": ("json/earthquakes.ndjson", 5),
               "zip.csv": ("csv/zipcodes.csv", 3), "genomes.vcf": ("vcf/1KG_phase3_subset_chr22.vcf", 1)}
    for name, (source, times) in sources.items():
        data = (corpus / source).read_bytes()
        head, _, rows = data.partition(b"\n")
        (folder / name).write_bytes(data + rows * (times - 1) if name.endswith(".csv") else data * times)
    return folder


THREADED = [
    ("log", "app.log", backend, "64M") for backend in ("xz", "zstd")
] + [
    ("log", "app.log", "zstd", "100M"),
    ("ssh", "ssh.log", "zstd", "64M"),
    ("json", "quakes.ndjson", "zstd", "64M"),
    ("json", "quakes.ndjson", "xz", "100M"),
    ("columnar", "zip.csv", "zstd", "64M"),
    ("columnar", "zip.csv", "xz", "64M"),
    ("vcf", "genomes.vcf", "zstd", "64M"),
    ("osm", "app.log", "xz", "64M"),
    ("qcolumnar", "zip.csv", "xz", "100M"),
    ("qjson", "quakes.ndjson", "zstd", "100M"),
]


@pytest.mark.parametrize("domain,name,backend,budget", THREADED, ids=["-".join(t) for t in THREADED])
def test_one_thread_and_eight_write_the_same_archive(modules, inputs, tmp_path, domain, name, backend, budget):
    archives = []
    for threads in ("1", "8"):
        said, archive = compressed(modules, inputs / name, tmp_path / f"{threads}.qz7", domain, "--backend",
                                   backend, "--memory-budget", budget, "--preset", "0",
                                   env={"QZ7_THREADS": threads})
        assert said.startswith("[memory] "), said
        archives.append(archive)
    assert archives[0] == archives[1]
