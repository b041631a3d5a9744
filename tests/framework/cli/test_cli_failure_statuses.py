"""A command line that cannot do what it was asked says so: one line on standard error
with a non-zero status (2 for a usage error, found before any work), and nothing made
on disk. A folder that is not there is a mistyped path, never an empty folder."""
import os
import subprocess
import sys

import pytest

import qz7_migrate

MISSING = "error: No such file or directory: NOPE"
NO_INPUT = "error: no matching files under NOPE (extensions: " + ", ".join(qz7_migrate.DEFAULT_EXTS) + ")"

COMMANDS = [
    ("qz7-tool", ["qz7_watch", "NOPE", "--once"], 1, MISSING),
    ("qz7-tool", ["qz7_watch", "NOPE", "--verify-ledger"], 1, MISSING),
    ("qz7-tool", ["qz7_watch", "empty", "--once"], 1, "error: Not a directory: empty"),
    ("qz7-tool", ["qz7_table", "NOPE", "scan"], 1, MISSING),
    ("qz7-tool", ["sql_archiver", "status", "--out", "NOPE"], 1, MISSING),
    ("qz7-tool", ["iceberg_front", "tier", "NOPE"], 1, MISSING),
    ("qz7-tool", ["qz7_doctor", "scan", "NOPE"], 1, MISSING),
    ("qz7-tool", ["qz7_migrate", "NOPE", "out"], 1, NO_INPUT),
    ("qz7", ["migrate", "NOPE", "out"], 1, NO_INPUT),
    ("qz7", ["info", "empty"], 2, "error: not an QZ-7 file: empty"),
    # Usage errors: the parser's usage, then its one error line.
    ("qz7-tool", ["qz7_migrate", "logs", "out", "--workers", "0"], 2,
     "qz7_migrate: error: argument --workers: must be at least 1: 0"),
    ("qz7", ["migrate", "logs", "out", "--workers", "-2"], 2,
     "qz7_migrate: error: argument --workers: must be at least 1: -2"),
]


@pytest.fixture
def work(tmp_path):
    """logs/ with a file the migration would take, and an empty file."""
    (tmp_path / "logs").mkdir()
    (tmp_path / "logs" / "a.log").write_bytes(b"2024-05-01 10:00:00 worker 1 done\n" * 50)
    (tmp_path / "empty").write_bytes(b"")
    return tmp_path


def launch(modules, cwd, program, *args):
    return subprocess.run([sys.executable, str(modules / program), *map(str, args)], cwd=cwd, capture_output=True,
                          text=True, timeout=120)


def tree(folder):
    return sorted(os.path.relpath(os.path.join(d, n), folder) for d, ds, fs in os.walk(folder) for n in ds + fs)


@pytest.mark.parametrize("program,args,status,line", COMMANDS, ids=[" ".join(a) for _, a, _, _ in COMMANDS])
def test_a_failure_ends_in_one_error_line_and_its_status(modules, work, program, args, status, line):
    before = tree(work)
    r = launch(modules, work, program, *args)
    assert (r.returncode, r.stdout) == (status, "")
    if status == 2 and line.startswith("qz7_migrate: "):
        assert r.stderr.startswith("usage: qz7_migrate ") and r.stderr.endswith("\n" + line + "\n")
    else:
        assert r.stderr == line + "\n"
    assert tree(work) == before


@pytest.mark.parametrize("program,args,usage", [
    ("qz7-tool", ["qz7_duckdb", "--help"], "usage: qz7-tool qz7_duckdb <file.qz7> [SQL]"),
    ("qz7-tool", ["qz7_duckdb", "-h"], "usage: qz7-tool qz7_duckdb <file.qz7> [SQL]"),
])
def test_help_prints_the_usage(modules, work, program, args, usage):
    r = launch(modules, work, program, *args)
    assert (r.returncode, r.stdout, r.stderr) == (0, usage + "\n", "")
