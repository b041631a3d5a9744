"""The memory budget of compress and decompress: an input whose in-memory encode fits
keeps today's bytes; a larger one takes the bounded path and the report says which and
why; one that not even that fits is refused before any work; memory that runs out anyway
is said against the budget, never as a bare MemoryError."""
import hashlib
import os
import re
import subprocess
import sys

import pytest

import qz7
from memory_inputs import program, run_limited, run_measured, sha256_of, write_generated, write_short_text_table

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
    """An 8 MB log: its in-memory encode (about ten times that) is over a 64 MiB budget."""
    path = tmp_path_factory.mktemp("big") / "in.log"
    write_generated(path, "log", 6 * MB, blocks=1)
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
    r = qz7_cli(modules, *args, "--memory-budget", "64M") if how == "option" else \
        qz7_cli(modules, *args, budget="64M")
    assert r.returncode == 0, r.stderr
    first = r.stdout.splitlines()[0]
    assert first.startswith(f"[memory] in.log ({shown(big_log)}) would take about ") and \
        " MiB in memory, over the 64 MiB budget (counting 32 MiB for the program itself): " + path_words in first, first
    assert out.read_bytes()[:len(magic)] == magic
    r = qz7_cli(modules, "decompress", out, back, budget="64M")
    assert r.returncode == 0, r.stderr
    assert sha256_of(back) == sha256_of(big_log)


def test_the_bounded_raw_container_holds_what_one_xz_compression_of_the_input_makes(modules, big_log, tmp_path):
    out = tmp_path / "o.qz7"
    r = qz7_cli(modules, "compress", "osm", big_log, out, "--preset", "1", budget="64M")
    assert r.returncode == 0 and "a RAW container written as it is read" in r.stdout
    assert out.read_bytes()[6:-36] == qz7._backend_compress(big_log.read_bytes(), qz7.B_XZ, 1)


def test_nothing_fits_refused_before_any_work(modules, big_log, tmp_path):
    r = qz7_cli(modules, "compress", "log", big_log, tmp_path / "o.qz7", "--preset", "0", budget="1M")
    assert r.returncode == 4 and r.stdout == ""
    assert r.stderr.startswith(f"error: not enough memory to compress in.log ({shown(big_log)}) within the 1 MiB "
                               "budget: ")
    assert r.stderr.count("\n") == 1
    assert list(tmp_path.iterdir()) == []


# The archives of corpus files below the budget, held to their digests: any change of
# an archive's bytes shows here, and is made on purpose or not at all. (The xz encoders
# fit their dictionary to the input, as the xz program does.)
ARCHIVES = [
    ("logs/OpenSSH_2k.log", ["auto"],
     "5b2ac63ffb2e53efb024551bd0362b8aa59db041aa62b1b321ded8b6c5baf3cd"),
    ("logs/HDFS_2k.log", ["log", "--preset", "6"],
     "4f1be16a5ea300479defa527a27ad28212207ad3f2bfbedceafb3ec31e8452b6"),
    ("logs/Linux_2k.log", ["log", "--backend", "zstd"],
     "c2be9aec36be21d986876988ace8e3ada76d823d098b0296b24ca8195dbcdb52"),
    ("csv/airports.csv", ["auto", "--preset", "0"],
     "55aa3781168f7d65f5c0a6f37ee0926b9521e65ec3f91595cfa1217dd0325785"),
    ("csv/sp500-2000.csv", ["qcolumnar"],
     "799f98779676f3f24585cdf4a5bfc26fb29bdb3669ec5ded37e08b967ab7bdd4"),
    ("json/earthquakes.ndjson", ["auto"],
     "f604e1adefd433126f2c43879c576a04bcbf7b96d4b3a54ad194b76d41f2e89f"),
]


@pytest.mark.parametrize("name,args,digest", ARCHIVES, ids=[a[0] for a in ARCHIVES])
def test_below_the_budget_the_archive_bytes_are_the_stored_ones(modules, corpus, tmp_path, name, args, digest):
    out = tmp_path / "o.qz7"
    r = qz7_cli(modules, "compress", args[0], corpus / name, out, *args[1:])
    assert r.returncode == 0 and not r.stdout.startswith("[memory]"), r.stdout + r.stderr
    assert hashlib.sha256(out.read_bytes()).hexdigest() == digest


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


def test_budget_sizes_are_read_as_written(modules, big_log, tmp_path):
    """1.5G is 1,610,612,736 bytes: an 8 MB input fits it, and the same input is over
    64MiB (the bounded path)."""
    for budget, bounded in [("1.5G", False), ("64MiB", True)]:
        r = qz7_cli(modules, "compress", "log", big_log, tmp_path / "o.qz7", "--preset", "0", budget=budget)
        assert r.returncode == 0 and r.stdout.startswith("[memory]") == bounded, (budget, r.stdout)


@pytest.mark.parametrize("command", ["compress", "migrate"])
def test_a_budget_the_system_does_not_grant_gives_way_to_what_it_grants(modules, tmp_path, command):
    """A budget over what the system gives (64 GiB under a 420 MiB address-space limit):
    the work is sized to what the system gives, its encoder's tables counted whole, and
    the input, which fits that, is compressed, not refused."""
    src = tmp_path / "src"
    src.mkdir()
    write_generated(src / "in.log", "log", 4 * MB, blocks=1)
    base = program(modules, "qz7")
    out = tmp_path / "o.qz7" if command == "compress" else tmp_path / "dst" / "in.log.qz7"
    args = ["compress", "log", src / "in.log", out] if command == "compress" else \
        ["migrate", src, tmp_path / "dst", "--workers", "1"]
    r = run_limited(base + list(map(str, args)), 420 * MB, env={"QZ7_MEMORY_BUDGET": "64G", "QZ7_THREADS": "1"})
    assert r.returncode == 0, r.stdout + r.stderr
    assert "not enough memory" not in r.stdout + r.stderr
    assert qz7_cli(modules, "decompress", out, tmp_path / "back").returncode == 0
    assert sha256_of(tmp_path / "back") == sha256_of(src / "in.log")


# Small corpus files under an address-space limit (as batch systems set), no budget set.
LIMITED = [("logs/OpenSSH_2k.log", "auto"), ("csv/sp500-2000.csv", "qcolumnar"), ("json/earthquakes.ndjson", "auto")]


@pytest.mark.parametrize("name,domain", LIMITED, ids=[n for n, _ in LIMITED])
def test_under_an_address_space_limit_without_a_budget_small_files_round_trip(modules, corpus, tmp_path, name,
                                                                               domain):
    src, out, back = corpus / name, tmp_path / "o.qz7", tmp_path / "back"
    env = {k: v for k, v in os.environ.items() if k != "QZ7_MEMORY_BUDGET"}
    limited = ["bash", "-c", f'ulimit -v {1536 * 1024} && exec "$@"', "bash"]
    for args in (["compress", domain, src, out], ["decompress", out, back]):
        r = subprocess.run(limited + program(modules, "qz7", *args), capture_output=True, text=True, env=env)
        assert r.returncode == 0, r.stdout + r.stderr
    assert back.read_bytes() == src.read_bytes()


def test_a_small_budget_that_the_input_fits_is_kept(modules, tmp_path):
    """96 MiB holds the compression of a 2 MB log (the program itself included): it is
    compressed within it, not refused by a rounding of the estimate."""
    src = tmp_path / "in.log"
    write_generated(src, "log", 2 * MB, blocks=1)
    r, peak = run_measured(program(modules, "qz7", "compress", "log", src, tmp_path / "o.qz7",
                                   "--memory-budget", "96M"))
    assert r.returncode == 0, r.stdout + r.stderr
    assert peak <= 96 * MB, peak
    assert qz7_cli(modules, "decompress", tmp_path / "o.qz7", tmp_path / "back").returncode == 0
    assert (tmp_path / "back").read_bytes() == src.read_bytes()


def test_a_wide_table_is_counted_by_its_cells_and_stays_within_the_budget(modules, tmp_path):
    """A 40 MB table of 300 one-digit columns holds far more than its bytes say (a cell
    in every two bytes): it takes the bounded path, and the whole process, interpreter
    included, stays within the default budget."""
    src = tmp_path / "wide.csv"
    rows = [(",".join(str((r * 7 + c * 13 + r * c) % 10) for c in range(300)) + "\n").encode() for r in range(97)]
    with open(src, "wb") as f:
        f.write((",".join(f"c{c}" for c in range(300)) + "\n").encode())
        for k in range(40 * MB // len(rows[0]) + 1):
            f.write(rows[k % len(rows)])
    env = {k: v for k, v in os.environ.items() if k != "QZ7_MEMORY_BUDGET"}
    r, peak = run_measured(program(modules, "qz7", "compress", "auto", src, tmp_path / "o.qz7", "--preset", "0"),
                           env)
    assert r.returncode == 0, r.stdout + r.stderr
    assert peak <= 1024 * MB, peak
    first = r.stdout.splitlines()[1]
    assert first.startswith("[memory] wide.csv (") and "over the 1 GiB budget" in first, r.stdout
    assert qz7_cli(modules, "decompress", tmp_path / "o.qz7", tmp_path / "back").returncode == 0
    assert sha256_of(tmp_path / "back") == sha256_of(src)


def test_what_the_encoders_free_goes_back_to_the_system(modules, corpus, tmp_path):
    """compress auto of a 1.2 MB table on one thread runs its encoders one after another:
    what each frees goes back to the system, so the process holds, beyond what it holds
    at rest, no more than twice what `xz -9e -T1` holds (the allocator kept the freed
    tables of every encoder resident: about 2.3 times)."""
    src = corpus / "csv" / "birdstrikes.csv"
    env = {**os.environ, "QZ7_THREADS": "1"}
    env.pop("QZ7_MEMORY_BUDGET", None)
    _, rest = run_measured(program(modules, "qz7", "--help"), env)
    r, peak = run_measured(program(modules, "qz7", "compress", "auto", src, tmp_path / "o.qz7"), env)
    assert r.returncode == 0, r.stdout + r.stderr
    copy = tmp_path / src.name
    copy.write_bytes(src.read_bytes())
    _, xz = run_measured(["xz", "-9e", "-T1", copy], env)
    assert peak - rest <= 2 * xz, (peak, rest, xz)


@pytest.mark.parametrize("threads", ["1", "8"])
def test_a_small_table_of_short_text_columns_takes_at_most_twice_what_xz_takes(modules, tmp_path, threads):
    """compress auto of a 1 MB table of short text columns (species records): the trial
    of the queryable codec encodes it on as few threads as its size calls for, each with
    encoders of its own, and on no more than QZ7_THREADS; the process holds, beyond what it
    holds at rest, no more than twice what `xz -9e -T1` holds for it."""
    src = tmp_path / "species.csv"
    write_short_text_table(src, 1_000_000, 4)
    env = {**os.environ, "QZ7_THREADS": threads}
    env.pop("QZ7_MEMORY_BUDGET", None)
    _, rest = run_measured(program(modules, "qz7", "--help"), env)
    r, peak = run_measured(program(modules, "qz7", "compress", "auto", src, tmp_path / "o.qz7"), env)
    assert r.returncode == 0, r.stdout + r.stderr
    _, xz = run_measured(["xz", "-9e", "-T1", "-k", src], env)
    assert peak - rest <= 2 * xz, f"{(peak - rest) / xz:.1f} times what xz holds"


@pytest.fixture(scope="module")
def species_table(tmp_path_factory, modules):
    """A 6 MB table of twelve short text columns (over a 64 MiB budget its selection's
    trials hold more than the framed compression that follows them), and its archive by
    the columnar codec at that budget."""
    folder = tmp_path_factory.mktemp("species")
    path, archive = folder / "species.csv", folder / "columnar.qz7"
    write_short_text_table(path, 6 * MB, 12)
    r = qz7_cli(modules, "compress", "columnar", path, archive, "--preset", "0", "--memory-budget", "64M")
    assert r.returncode == 0, r.stderr
    return path, archive.read_bytes()


@pytest.mark.parametrize("threads", ["1", "8"])
def test_the_automatic_choice_keeps_the_budget(modules, species_table, tmp_path, threads):
    """compress auto at a 64 MiB budget counts the selection's trials (their slice, their
    encoders and the threads of their encodes) within the budget: the process holds,
    beyond what it holds at rest, no more than the budget on one thread and on eight (the
    trials of the queryable candidate took eight threads of encoders beyond it), and the
    archive is the one the chosen codec writes on its own."""
    src, columnar = species_table
    env = {**os.environ, "QZ7_THREADS": threads}
    env.pop("QZ7_MEMORY_BUDGET", None)
    _, rest = run_measured(program(modules, "qz7", "--help"), env)
    auto = tmp_path / "auto.qz7"
    r, peak = run_measured(program(modules, "qz7", "compress", "auto", src, auto, "--preset", "0",
                                   "--memory-budget", "64M"), env)
    assert r.returncode == 0, r.stdout + r.stderr
    assert peak - rest <= 64 * MB, f"{(peak - rest) / MB:.0f} MiB beyond the program at rest"
    assert r.stdout.startswith("[auto] selected codec: columnar  (delimiter=',')"), r.stdout
    assert auto.read_bytes() == columnar


def test_a_line_far_longer_than_the_rest_stays_within_the_budget(modules, tmp_path):
    """An 18 MB log that is one 16 MB line between short ones, over an 80 MiB budget: the
    frames are planned for the short lines, and the chunk that holds the long one is given
    only its raw form (the codec held such a line about five times over the budget)."""
    import random

    r = random.Random(3)
    short = b"".join(b"2024-01-01 host%d ok id=%x\n" % (i % 9, r.getrandbits(32)) for i in range(40000))
    src = tmp_path / "long.log"
    letters = bytes(b % 26 + 97 for b in range(256))
    src.write_bytes(short + r.randbytes(16 * MB).translate(letters) + b"\n" + short)
    env = {**os.environ, "QZ7_MEMORY_BUDGET": "80M"}
    r, peak = run_measured(program(modules, "qz7", "compress", "log", src, tmp_path / "o.qz7", "--preset", "0"), env)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "the framed stream container" in r.stdout
    assert peak <= 80 * MB, peak
    assert qz7_cli(modules, "decompress", tmp_path / "o.qz7", tmp_path / "back").returncode == 0
    assert sha256_of(tmp_path / "back") == sha256_of(src)


@pytest.mark.parametrize("argv,archive", [
    (["qz7", "migrate", "{src}", "{dst}", "--memory-budget", "64M"], "{dst}/in.log.qz7"),
    (["qz7-tool", "qz7_migrate", "{src}", "{dst}", "--codec", "log", "--memory-budget", "64M"], "{dst}/in.log.qz7"),
    (["qz7-tool", "qz7_watch", "{src}", "--once", "--older-than", "0", "--memory-budget", "64M"],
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
