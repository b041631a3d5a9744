"""The memory budget of compress and decompress: an input whose in-memory encode fits
keeps today's bytes; a larger one takes the bounded path and the report says which and
why; one that not even that fits is refused before any work; memory that runs out anyway
is said against the budget, never as a bare MemoryError."""
import os
import re
import subprocess
import sys

import pytest

import qz7
from memory_inputs import program, run_limited, sha256_of, write_generated

MB = 1 << 20


def shown(path):
    """A file's size as the report and the error lines write it."""
    return f"{path.stat().st_size / 1e6:.1f} MB"


def qz7_cli(modules, *args, budget=None):
    env = {**os.environ}
    if budget is not None:
        env["QZ7_MEMORY_BUDGET"] = budget
    return subprocess.run(program(modules, "qz7", *args), capture_output=True, text=True, env=env)


@pytest.fixture(scope="module")
def big_log(tmp_path_factory):
    """A 24 MB log: its in-memory encode (about ten times that) is over a 200 MiB budget."""
    path = tmp_path_factory.mktemp("big") / "in.log"
    write_generated(path, "log", 24 * MB, blocks=1)
    return path


@pytest.mark.parametrize("domain,how,backend,magic,path_words", [
    ("log", "env", "xz", b"QZ7\x03", "the framed stream container, "),
    ("log", "option", "zstd", b"QZ7\x03", "the framed stream container, "),
    ("osm", "env", "xz", b"QZ7\x02\xff\x00", "a RAW container written as it is read"),
    ("osm", "option", "zstd", b"QZ7\x02\xff\x01", "a RAW container written as it is read"),
], ids=["streaming_domain", "streaming_domain_zstd_by_option", "other_domain_raw", "other_domain_raw_zstd"])
def test_over_the_budget_takes_the_bounded_path_and_says_why(modules, big_log, tmp_path, domain, how, backend, magic,
                                                             path_words):
    out, back = tmp_path / "o.qz7", tmp_path / "back.log"
    args = ["compress", domain, big_log, out, "--preset", "0", "--backend", backend]
    r = qz7_cli(modules, *args, "--memory-budget", "200M") if how == "option" else \
        qz7_cli(modules, *args, budget="200M")
    assert r.returncode == 0, r.stderr
    first = r.stdout.splitlines()[0]
    assert first.startswith(f"[memory] in.log ({shown(big_log)}) would take about ") and \
        " MiB in memory, over the 200 MiB budget: " + path_words in first, first
    assert out.read_bytes()[:len(magic)] == magic
    r = qz7_cli(modules, "decompress", out, back, budget="200M")
    assert r.returncode == 0, r.stderr
    assert sha256_of(back) == sha256_of(big_log)


def test_the_bounded_raw_container_holds_what_one_xz_compression_of_the_input_makes(modules, big_log, tmp_path):
    out = tmp_path / "o.qz7"
    r = qz7_cli(modules, "compress", "osm", big_log, out, "--preset", "1", budget="200M")
    assert r.returncode == 0 and "a RAW container written as it is read" in r.stdout
    assert out.read_bytes()[6:-36] == qz7._backend_compress(big_log.read_bytes(), qz7.B_XZ, 1)


def test_nothing_fits_refused_before_any_work(modules, big_log, tmp_path):
    r = qz7_cli(modules, "compress", "log", big_log, tmp_path / "o.qz7", "--preset", "0", budget="1M")
    assert r.returncode == 4 and r.stdout == ""
    assert r.stderr.startswith(f"error: not enough memory to compress in.log ({shown(big_log)}) within the 1 MiB "
                               "budget: ")
    assert r.stderr.count("\n") == 1
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("name", ["logs/OpenSSH_2k.log", "csv/airports.csv", "json/earthquakes.ndjson"])
def test_below_the_budget_the_archive_is_the_main_builds(modules, corpus, tmp_path, name):
    """The installed modules (the main build) and these write the same bytes."""
    src = corpus / name
    ours, theirs = tmp_path / "ours.qz7", tmp_path / "theirs.qz7"
    assert qz7_cli(modules, "compress", "auto", src, ours, "--preset", "0").returncode == 0
    installed = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "QZ7_MEMORY_BUDGET")}
    r = subprocess.run([sys.executable, "-c", "import sys, qz7; qz7.main(sys.argv[1:])", "compress", "auto",
                        str(src), str(theirs), "--preset", "0"], capture_output=True, text=True, env=installed)
    assert r.returncode == 0, r.stderr
    assert ours.read_bytes() == theirs.read_bytes()


@pytest.mark.parametrize("args,budget,line", [
    (["--memory-budget", "lots"], None, "argument --memory-budget: not a size: 'lots' (such as 512M, 2G or 1.5GiB)"),
    (["--memory-budget", "0"], None, "argument --memory-budget: not a size: '0' (such as 512M, 2G or 1.5GiB)"),
    ([], "2 gigs", "error: QZ7_MEMORY_BUDGET is not a size: '2 gigs' (such as 512M, 2G or 1.5GiB)"),
])
def test_a_budget_that_is_no_size_is_refused(modules, tmp_path, args, budget, line):
    (tmp_path / "a.log").write_bytes(b"one line\n")
    r = qz7_cli(modules, "compress", "log", tmp_path / "a.log", tmp_path / "o.qz7", *args, budget=budget)
    assert r.returncode in (1, 2) and r.stderr.splitlines()[-1].endswith(line), r.stderr
    assert not (tmp_path / "o.qz7").exists()


def test_budget_sizes_are_read_as_written(modules, tmp_path):
    """1.5G is 1,610,612,736 bytes: a 24 MB input fits it, and the same input is over
    150M (the bounded path)."""
    src = tmp_path / "a.log"
    write_generated(src, "log", 24 * MB, blocks=1)
    for budget, bounded in [("1.5G", False), ("150MiB", True)]:
        r = qz7_cli(modules, "compress", "log", src, tmp_path / "o.qz7", "--preset", "0", budget=budget)
        assert r.returncode == 0 and r.stdout.startswith("[memory]") == bounded, (budget, r.stdout)


@pytest.mark.parametrize("command", ["compress", "migrate"])
def test_memory_running_out_is_said_against_the_budget(modules, tmp_path, command):
    """A budget the system does not grant: the in-memory encode (xz preset 9) runs out."""
    src = tmp_path / "src"
    src.mkdir()
    write_generated(src / "in.log", "log", 4 * MB, blocks=1)
    base = program(modules, "qz7")
    args = ["compress", "log", src / "in.log", tmp_path / "o.qz7"] if command == "compress" else \
        ["migrate", src, tmp_path / "dst", "--workers", "1"]
    r = run_limited(base + list(map(str, args)), 420 * MB, env={"QZ7_MEMORY_BUDGET": "64G", "QZ7_THREADS": "1"})
    assert r.returncode == 1
    said = f"not enough memory to compress in.log ({shown(src / 'in.log')}) within the 64 GiB budget: the system " \
        "gave the process less"
    assert said in (r.stderr if command == "compress" else r.stdout), (r.stdout, r.stderr)
    assert "std::bad_alloc" not in r.stdout + r.stderr and not re.search(r"MemoryError:\s*$", r.stdout, re.M)
    if command == "compress":
        assert r.stderr.count("\n") == 1 and not (tmp_path / "o.qz7").exists()


@pytest.mark.parametrize("argv,archive", [
    (["qz7", "migrate", "{src}", "{dst}", "--memory-budget", "200M"], "{dst}/in.log.qz7"),
    (["qz7-tool", "qz7_migrate", "{src}", "{dst}", "--codec", "log", "--memory-budget", "200M"], "{dst}/in.log.qz7"),
    (["qz7-tool", "qz7_watch", "{src}", "--once", "--older-than", "0", "--memory-budget", "200M"],
     "{src}/in.log.qz7"),
], ids=["qz7_migrate_command", "migration_tool", "watcher"])
def test_the_tools_take_the_budget_option(modules, big_log, tmp_path, argv, archive):
    """Their archives of an input over the budget are framed stream containers that
    rebuild it."""
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    os.link(big_log, src / "in.log")
    names = {"src": src, "dst": dst}
    r = subprocess.run(program(modules, *[a.format(**names) for a in argv]), capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    out = archive.format(**names)
    with open(out, "rb") as f:
        assert f.read(4) == b"QZ7\x03"
    assert qz7_cli(modules, "decompress", out, tmp_path / "back").returncode == 0
    assert sha256_of(tmp_path / "back") == sha256_of(big_log)
