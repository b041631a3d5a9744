"""Every failing command line ends in one line on standard error, "error: ...", with
the command's status and no traceback: the qz7 subcommands and the module command
lines, on missing files, statements and bounds they cannot take, and damaged archives."""
import json
import os
import subprocess
import sys

import pytest

import qz7

ROWS = b"".join(b"%d,name%d,%d.%02d\n" % (i, i % 13, i % 500, i % 100) for i in range(4000))


def launch(modules, cwd, program, *args):
    return subprocess.run([sys.executable, str(modules / program), *map(str, args)], cwd=cwd, capture_output=True,
                          text=True)


def bundle_with_manifest(path, out, edit):
    """A copy of bundle path whose manifest records went through edit."""
    data = path.read_bytes()
    streams = qz7.unpack(data[5:])
    manifest = json.loads(streams["manifest"])
    edit(manifest)
    streams["manifest"] = json.dumps(manifest).encode()
    out.write_bytes(data[:5] + qz7.pack(streams, 0, stored=[n for n in streams if n != "manifest"])[0])


@pytest.fixture(scope="module")
def work(tmp_path_factory, modules):
    """t.qz7 (queryable table), log.qz7 (a plain container), b.qz7 (a bundle of both
    sources), null_size.qz7 (that bundle with "size": null in its manifest), junk.bin."""
    folder = tmp_path_factory.mktemp("work")
    (folder / "t.csv").write_bytes(ROWS)
    (folder / "a.log").write_bytes(b"2024-05-01 10:00:00 host sshd[1]: Accepted for user from 10.0.0.1\n" * 200)
    qz7.compress("qcolumnar", str(folder / "t.csv"), str(folder / "t.qz7"), 0, row_group=500, quiet=True,
                 keep_queryable=True)
    qz7.compress("log", str(folder / "a.log"), str(folder / "log.qz7"), 0, quiet=True)
    r = launch(modules, folder, "qz7-tool", "qz7_bundle", "create", "b.qz7", "t.csv", "a.log")
    assert r.returncode == 0, r.stderr
    bundle_with_manifest(folder / "b.qz7", folder / "null_size.qz7", lambda m: m[0].update(size=None))
    (folder / "junk.bin").write_bytes(b"not a container of any kind")
    (folder / "folder").mkdir()
    return folder


NOT_TABULAR = ("log.qz7 can't be searched - it holds lines of text stored without the queryable layout (as a plain "
               "compressed copy). If they are a table (a table of one column too), decompress it and compress the "
               "table with 'qz7 compress qcolumnar TABLE OUT.qz7 --keep-queryable' to make a queryable archive.")
NULL_SIZE = "bundle manifest entry 0: 'size' is not a non-negative integer"
LIMIT_REFUSED = "error: unexpected 'LIMIT': expected ',', FROM, WHERE or the end of the statement"

COMMANDS = [
    ("qz7", ["info", "missing.qz7"], 2, "error: No such file or directory: missing.qz7"),
    ("qz7", ["integrity", "missing.qz7"], 2, "error: No such file or directory: missing.qz7"),
    ("qz7", ["query", "missing.qz7"], 2, "error: No such file or directory: missing.qz7"),
    ("qz7", ["arrow", "missing.qz7"], 2, "error: No such file or directory: missing.qz7"),
    ("qz7", ["sql", "t.qz7", "SELECT c0 LIMIT 1"], 2, LIMIT_REFUSED),
    ("qz7", ["sql", "t.qz7", "SELECT * WHERE c0 >"], 2, "error: incomplete condition after '>'"),
    ("qz7", ["sql", "t.qz7", "SELECT * WHERE c0 > x"], 2,
     "error: unexpected 'x': expected a number or a text in single quotes"),
    ("qz7", ["query", "t.qz7", "--where", "0:x:5"], 2,
     "error: bound 'x' of --where '0:x:5' is not a number (an integer or a decimal such as 2.5)"),
    ("qz7", ["arrow", "log.qz7"], 3, "error: " + NOT_TABULAR),
    ("qz7", ["media", "info", "junk.bin"], 2, "error: not a QZ-7 media container"),
    ("qz7", ["media", "get", "junk.bin", "0", "f.png"], 2, "error: not a QZ-7 media container"),
    ("qz7", ["decompress", "null_size.qz7", "folder"], 2,
     "error: damaged archive: bundle manifest entry 0: 'size' is not a non-negative integer"),
    ("qz7", ["decompress", "null_size.qz7", "new_folder"], 2,
     "error: damaged archive: bundle manifest entry 0: 'size' is not a non-negative integer"),
    ("qz7", ["compress", "columnar", "t.csv", "o.qz7", "--delim", "\\"], 2,
     "error: malformed escape in --delim '\\\\': \\ at end of string"),
    ("qz7-tool", ["qz7reader", "missing.qz7"], 1, "error: No such file or directory: missing.qz7"),
    ("qz7-tool", ["qz7_sql", "t.qz7", "SELECT c0 LIMIT 1"], 1, LIMIT_REFUSED),
    ("qz7-tool", ["qz7_bundle", "list", "null_size.qz7"], 1, f"error: {NULL_SIZE}"),
    ("qz7-tool", ["qz7_bundle", "extract", "null_size.qz7", "-C", "folder"], 1, f"error: {NULL_SIZE}"),
    ("qz7-tool", ["qz7_bundle", "verify", "junk.bin"], 1, "error: 'junk.bin' is not a QZ-7 bundle"),
]


@pytest.mark.parametrize("program,args,status,line", COMMANDS, ids=[" ".join(a) for _, a, _, _ in COMMANDS])
def test_a_failing_command_prints_one_error_line(modules, work, program, args, status, line):
    before = sorted(os.listdir(work))
    r = launch(modules, work, program, *args)
    assert (r.returncode, r.stderr, r.stdout) == (status, line + "\n", "")
    assert sorted(os.listdir(work)) == before


def test_the_tool_server_answers_a_statement_it_cannot_parse_with_the_error_line(work):
    import mcp_server.qz7_mcp as qz7_mcp

    assert qz7_mcp.qz7_query(str(work / "t.qz7"), "SELECT c0 LIMIT 1") == LIMIT_REFUSED


@pytest.mark.parametrize("where,rows", [
    ("0:0.5:2.5", ["1", "2"]),          # a fractional bound on an integer column rounds inward
    ("0:1e0:2", ["1", "2"]),
    ("0:-1.5:0.9", ["0"]),
    ("2:10.05:10.15", [str(i) for i in range(10, 4000, 500)]),  # a decimal column: cells 10.10
])
def test_query_accepts_decimal_bounds_as_the_sql_front_end_does(modules, work, where, rows):
    r = launch(modules, work, "qz7", "query", str(work / "t.qz7"), "--where", where, "--select", "0")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == rows


def damaged(data, how):
    if how == "cut_in_half":
        return data[:len(data) // 2]
    if how == "stream_count":  # the directory announces far more streams than there are
        return data[:5] + b"\x7f" + data[6:]
    if how == "zeroed_middle":
        mid = len(data) // 2
        return data[:mid] + bytes(64) + data[mid + 64:]
    if how == "zeroed_end":
        return data[:-40] + bytes(40)
    raise AssertionError(how)


# The commands that read every block of a table, and those that read its directory
# and footer alone (the schema), which a damaged block does not reach.
WHOLE = [
    ("qz7", ["query", "{f}"], 2), ("qz7", ["sql", "{f}", "SELECT *"], 2), ("qz7", ["arrow", "{f}", "o.arrow"], 2),
    ("qz7", ["decompress", "{f}", "out"], 2), ("qz7-tool", ["qz7_sql", "{f}", "SELECT *"], 1),
    ("qz7-tool", ["qz7_arrow", "{f}", "--out", "o.arrow"], 1), ("qz7-tool", ["parquet_bridge", "from", "{f}", "o.csv"], 1),
]
TRAILER = [("qz7", ["integrity", "{f}"], 2)]  # a cut file has none: "no integrity trailer", status 1
SCHEMA = [("qz7-tool", ["qz7reader", "{f}"], 1)]
BUNDLE = [
    ("qz7", ["decompress", "{f}", "out"], 2), ("qz7-tool", ["qz7_bundle", "list", "{f}"], 1),
    ("qz7-tool", ["qz7_bundle", "verify", "{f}"], 1), ("qz7-tool", ["qz7_bundle", "extract", "{f}", "-C", "out"], 1),
]
DAMAGED = ([("t.qz7", "cut_in_half", *c) for c in WHOLE + SCHEMA]
           + [("t.qz7", "stream_count", *c) for c in WHOLE + TRAILER + SCHEMA]
           + [("t.qz7", "zeroed_middle", *c) for c in WHOLE + TRAILER]
           + [("b.qz7", how, *c) for how in ("cut_in_half", "stream_count", "zeroed_end") for c in BUNDLE])


@pytest.mark.parametrize("source,how,program,args,status", DAMAGED,
                         ids=[f"{s}-{h}-{' '.join(a[:2] if p == 'qz7-tool' else a[:1])}" for s, h, p, a, _ in DAMAGED])
def test_a_damaged_archive_fails_every_command_in_one_line(modules, work, tmp_path, source, how, program, args,
                                                          status):
    damaged_file = tmp_path / "d.qz7"
    damaged_file.write_bytes(damaged((work / source).read_bytes(), how))
    r = launch(modules, tmp_path, program, *[a.format(f="d.qz7") for a in args])
    assert r.returncode == status and r.stdout.count("\n") <= 2, (r.stdout, r.stderr)
    assert r.stderr.count("\n") == 1 and "Traceback" not in r.stderr, r.stderr
    assert r.stderr.startswith("error: ") and r.stderr.endswith(": d.qz7\n" if args[0] == "integrity" else "\n")
    if args[0] == "integrity":  # the report names the same reason
        assert r.stdout.endswith("d.qz7: INTEGRITY FAIL \u2014 " + r.stderr[len("error: "):-len(": d.qz7\n")] + "\n")
    assert sorted(os.listdir(tmp_path)) == ["d.qz7"]
