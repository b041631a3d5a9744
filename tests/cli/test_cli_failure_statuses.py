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
    ("qz7-tool", ["sql_archiver", "query", "--out", "NOPE", "--table", "t"], 1, MISSING),
    ("qz7-tool", ["iceberg_front", "tier", "NOPE"], 1, MISSING),
    ("qz7-tool", ["iceberg_front", "serve", "NOPE", "--port", "0"], 1, MISSING),
    ("qz7-tool", ["iceberg_front", "serve", "empty", "--port", "0"], 1, "error: Not a directory: empty"),
    ("qz7-tool", ["s3_front", "serve", "NOPE", "--port", "0"], 1, MISSING),
    ("qz7-tool", ["qz7_doctor", "scan", "NOPE"], 1, MISSING),
    ("qz7-tool", ["qz7_migrate", "NOPE", "out"], 1, NO_INPUT),
    ("qz7", ["migrate", "NOPE", "out"], 1, NO_INPUT),
    ("qz7", ["info", "empty"], 2, "error: not a QZ-7 file: empty"),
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
                          text=True, timeout=120, stdin=subprocess.DEVNULL)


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


HELP = [
    ("qz7-tool", ["--help"], "usage: qz7-tool MODULE [ARG ...]"),
    ("qz7-tool", ["qz7_duckdb", "--help"], "usage: qz7-tool qz7_duckdb <file.qz7> [SQL]"),
    ("qz7-tool", ["qz7_duckdb", "-h"], "usage: qz7-tool qz7_duckdb <file.qz7> [SQL]"),
    # Command lines that take their arguments apart by hand: none reads the flag as a file.
    ("qz7-tool", ["qz7reader", "--help"], "usage: qz7-tool qz7reader FILE"),
    ("qz7-tool", ["qz7reader", "-h"], "usage: qz7-tool qz7reader FILE"),
    ("qz7-tool", ["qz7remote", "--help"], "usage: qz7-tool qz7remote URL [PREDICATES]"),
    ("qz7-tool", ["qz7_media", "--help"], "usage: qz7 media build|info|query|get|clip|export|redact|verify ..."),
    ("qz7-tool", ["qz7_table", "--help"],
     "usage: qz7_table <dir> append <csv> | <dir> scan [col:lo:hi] | <dir> compact"),
    ("qz7-tool", ["qz7_page", "--help"],
     '    qz7-tool qz7_page data.csv archive.html  [--title "My data"] [--subtitle "..."]'),
    # These two read the program name first.
    ("qz7-tool", ["qz7_sql", "--help"], "    SELECT * | col[, col...]"),
    ("qz7-tool", ["qz7_sql", "-h"], "    SELECT * | col[, col...]"),
    ("qz7-tool", ["parquet_bridge", "--help"], "    qz7-tool parquet_bridge to   table.parquet table.qz7"),
    ("qz7-tool", ["mcp_server.qz7_mcp", "--help"], "usage: qz7-tool mcp_server.qz7_mcp"),
    ("qz7-tool", ["codec_log", "--help"], "usage: qz7-tool codec_log LOG [PRESET [MAX_LINES]]"),
    ("qz7-tool", ["codec_ssh", "--help"], "usage: qz7-tool codec_ssh [LOG [TEMPLATE_CSV [PRESET]]]"),
    ("qz7-tool", ["codec_osm", "--help"], "usage: qz7-tool codec_osm [INPUT [PRESET [MAX_LINES [PBF_SIZE]]]]"),
    ("qz7-tool", ["codec_osm_v2", "--help"], "usage: qz7-tool codec_osm_v2 [INPUT [PRESET [MAX_LINES [PBF_SIZE]]]]"),
    ("qz7-tool", ["codec_json_v2", "--help"], "usage: qz7-tool codec_json_v2 [INPUT [PRESET [MAX_LINES]]]"),
    ("qz7-tool", ["codec_json_v3", "--help"], "usage: qz7-tool codec_json_v3 [INPUT [PRESET [MAX_LINES]]]"),
]


@pytest.mark.parametrize("program,args,usage", HELP, ids=[" ".join(a) for _, a, _ in HELP])
def test_help_prints_the_usage(modules, work, program, args, usage):
    """The usage on standard output, status 0, and nothing run: no file read or made."""
    before = tree(work)
    r = launch(modules, work, program, *args)
    assert (r.returncode, r.stderr) == (0, "") and usage in r.stdout.splitlines()
    assert tree(work) == before
