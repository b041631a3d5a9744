"""compress --stream keeps its memory budget: a file's chunks are sized to the budget in
force (fewer lines a chunk than --chunk-lines asks by default when those would not fit),
the archive rebuilds the input byte for byte, a count of lines given that does not fit is
refused naming it, and under an address-space limit the run is done or refused naming
that limit."""
import os
import subprocess

import pytest

from memory_inputs import program, run_limited, run_measured, sha256_of, write_generated, write_quoted_table

MB = 1 << 20

# (codec, options): a log, and a table read quote-aware.
COMMANDS = {"log": ("log", []), "quoted_table": ("columnar", ["--quoted"])}


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """A 16 MB log and a 36 MB quoted table: their 500,000-line chunks are the whole
    files, which the plain frames held with about 80 MiB and 280 MiB beyond the program
    at rest (over a 64 MiB budget, and, the table, over 256 MiB)."""
    folder = tmp_path_factory.mktemp("stream_inputs")
    write_generated(folder / "in.log", "log", 16 * MB, blocks=1)
    write_quoted_table(folder / "in.csv", 36 * MB)
    return {"log": folder / "in.log", "quoted_table": folder / "in.csv"}


@pytest.fixture(scope="module")
def at_rest(modules):
    """What the program holds at rest (its interpreter and modules)."""
    env = {k: v for k, v in os.environ.items() if k != "QZ7_MEMORY_BUDGET"}
    return run_measured(program(modules, "qz7", "--help"), env)[1]


def shown(path):
    """A file's size as the report and the error lines write it."""
    return f"{path.stat().st_size / 1e6:.1f} MB"


def rebuilds(modules, archive, src, tmp_path):
    back = tmp_path / "back"
    r = subprocess.run(program(modules, "qz7", "decompress", archive, back), capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    return sha256_of(back) == sha256_of(src)


@pytest.mark.parametrize("budget", [64, 256])
@pytest.mark.parametrize("kind", COMMANDS)
def test_stream_keeps_the_budget_and_rebuilds_the_input(modules, inputs, at_rest, tmp_path, kind, budget):
    codec, options = COMMANDS[kind]
    src, out = inputs[kind], tmp_path / "o.qz7"
    r, peak = run_measured(program(modules, "qz7", "compress", codec, src, out, "--stream", *options, "--preset", "0",
                                   "--memory-budget", f"{budget}M"))
    assert r.returncode == 0, r.stdout + r.stderr
    assert peak - at_rest <= budget * MB, f"{(peak - at_rest) / MB:.0f} MiB beyond the program at rest"
    with open(out, "rb") as f:
        assert f.read(4) == b"QZ7\x03"
    assert rebuilds(modules, out, src, tmp_path)


def test_chunks_that_would_not_fit_are_made_smaller_and_the_report_says_so(modules, inputs, tmp_path):
    out = tmp_path / "o.qz7"
    r = subprocess.run(program(modules, "qz7", "compress", "log", inputs["log"], out, "--stream", "--preset", "0",
                               "--memory-budget", "64M"), capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    first, name = r.stdout.splitlines()[:2]
    assert first.startswith(f"[memory] in.log ({shown(inputs['log'])}) in chunks of 500,000 lines would take about ") and \
        ", over the 64 MiB budget (counting 32 MiB for the program itself): the framed stream container, " in first
    lines = int(first.split("container, ")[1].split(" lines a chunk")[0].replace(",", ""))
    assert 0 < lines < 500_000 and name == "[log/stream] in.log"
    assert f" frames x {lines:,} lines, " in r.stdout.splitlines()[2]


def test_a_chunk_count_given_that_does_not_fit_is_refused_naming_it(modules, inputs, tmp_path):
    out = tmp_path / "o.qz7"
    argv = ["compress", "log", inputs["log"], out, "--stream", "--preset", "0", "--memory-budget", "64M"]
    r = subprocess.run(program(modules, "qz7", *argv, "--chunk-lines", "500000"), capture_output=True, text=True)
    assert r.returncode == 4 and r.stdout == "" and r.stderr.count("\n") == 1, r.stdout + r.stderr
    assert r.stderr.startswith(f"error: not enough memory to compress in.log ({shown(inputs['log'])}) within the 64 MiB budget: "
                               "chunks of 500,000 lines (--chunk-lines) would take about "), r.stderr
    most = int(r.stderr.split("at most ")[1].split(" lines a chunk fit")[0].replace(",", ""))
    assert not out.exists()
    # The count it names fits, and is taken as given.
    r, peak = run_measured(program(modules, "qz7", *argv, "--chunk-lines", most))
    assert r.returncode == 0 and f" frames x {most:,} lines, " in r.stdout, r.stdout + r.stderr
    assert rebuilds(modules, out, inputs["log"], tmp_path)


@pytest.mark.parametrize("kind", COMMANDS)
def test_under_an_address_space_limit_done_or_refused_naming_the_limit(modules, inputs, tmp_path, kind):
    """A 200 MiB address-space limit, three times the budget: the plain frames of whole
    files ran out of memory there, and the refusal said the system gave less than the
    64 MiB budget."""
    codec, options = COMMANDS[kind]
    src, out = inputs[kind], tmp_path / "o.qz7"
    r = run_limited(program(modules, "qz7", "compress", codec, src, out, "--stream", *options, "--preset", "0",
                            "--memory-budget", "64M"), 200 * MB)
    if r.returncode == 0:
        assert rebuilds(modules, out, src, tmp_path)
    else:
        assert "address-space limit" in r.stderr and "less memory than" not in r.stderr, \
            r.stderr
        assert not out.exists()
