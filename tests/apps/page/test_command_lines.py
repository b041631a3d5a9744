"""The page builder's command line (qz7-tool qz7_page) and the `qz7 page` subcommand."""
from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

import qz7
import qz7_bundle
import qz7_page
from documents import pdf
from test_build import page_values, table_bytes

USAGE = """qz7_page -- emit ONE self-contained "QZ-7 Quorvane Database" .html.

    qz7-tool qz7_page data.csv archive.html  [--title "My data"] [--subtitle "..."]
    qz7-tool qz7_page data.qz7 archive.html    # wrap an existing zstd-profile .qz7

The output is a single HTML file that IS a searchable database: it embeds the
~84 KB WASM decoder and the compressed archive (base64). Email it, put it on a USB
stick, host it anywhere -- the recipient double-clicks and gets a branded, friendly
search UI (named columns, full-text search, typed filters, a sortable/paginated
results table, CSV export) running entirely in their browser. No install, no server,
nothing uploaded. The same bytes remain a normal .qz7 (byte-for-byte recoverable).


(the WASM build carries no lzma); a non-.qz7 input is compressed here with the
queryable zstd profile through the verification gate.

"""


@pytest.fixture
def work(tmp_path):
    w = tmp_path / "w"
    w.mkdir()
    (w / "in.csv").write_bytes(table_bytes())
    (w / "bare.csv").write_bytes(table_bytes(header=None))
    return w


@pytest.fixture
def run(modules, work, private_tmp):
    def run(program, *args):
        cmd = [sys.executable, str(modules / program)] + (["qz7_page"] if program == "qz7-tool" else [])
        return subprocess.run(cmd + list(args), cwd=work, capture_output=True, text=True,
                              env=dict(os.environ, TMPDIR=str(private_tmp)))
    return run


def summary(out: str, path: Path, ncols: str) -> str:
    v = page_values(path)
    return (f"{out}: {path.stat().st_size:,} B self-contained (archive {len(v['DATA']):,} B + decoder); "
            f"{ncols} named cols; open it in any browser\n")


@pytest.mark.parametrize("args,out,ncols,title,subtitle", [
    (["in.csv", "o.html"], "o.html", "3", "in", ""),
    (["bare.csv", "./o.html"], "./o.html", "?", "bare", ""),
    (["--title", "My", "in.csv", "o.html", "--subtitle", "Sub"], "o.html", "3", "My", "Sub"),
    (["in.csv", "--title", "", "o.html"], "o.html", "3", "", ""),
])
def test_tool_builds_and_prints_its_summary(run, work, args, out, ncols, title, subtitle):
    r = run("qz7-tool", *args)
    assert r.returncode == 0, r.stderr
    assert r.stdout == summary(out, work / out, ncols) and r.stderr == ""
    v = page_values(work / out)
    assert (v["TITLE"], v["SUBTITLE"]) == (title, subtitle)


def test_tool_groups_a_large_page_size(run, work):
    # Random digits: an archive of the page's profile over 100 KB, a page over 1 MB.
    (work / "big.csv").write_bytes(b"".join(b"%d,%s\n" % (i, os.urandom(32).hex().encode()) for i in range(24000)))
    qz7.compress("qcolumnar", str(work / "big.csv"), str(work / "big.qz7"), preset=0, quiet=True,
                 keep_queryable=True, backend=qz7.B_ZSTD, block_backend="zstd", header=False)
    archive = (work / "big.qz7").stat().st_size
    r = run("qz7-tool", "big.qz7", "big.html")
    size = (work / "big.html").stat().st_size
    assert r.returncode == 0 and size > 1_000_000 and 100_000 < archive < 1_000_000
    assert r.stdout == (f"big.html: {size:,} B self-contained (archive {archive:,} B + decoder); ? named cols; "
                        "open it in any browser\n")
    assert r.stdout.count(",") == 3


@pytest.mark.parametrize("args", [[], ["in.csv"], ["in.csv", "o.html", "extra"], ["--title", "X", "--title", "Y",
                                                                                    "in.csv", "o.html"]])
def test_tool_usage(run, work, args):
    r = run("qz7-tool", *args)
    assert (r.returncode, r.stdout, r.stderr) == (2, USAGE, "")
    assert not (work / "o.html").exists()


@pytest.mark.parametrize("args,error_line", [
    (["in.csv", "o.html", "--title"], "error: --title needs a value after it"),
    (["in.csv", "o.html", "--subtitle"], "error: --subtitle needs a value after it"),
    (["gone.csv", "o.html"], "error: No such file or directory: gone.csv"),
])
def test_tool_errors_end_in_one_line_and_status_1(run, work, args, error_line):
    r = run("qz7-tool", *args)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", error_line + "\n")
    assert not (work / "o.html").exists()


def test_tool_main_passes_the_gates_refusal(monkeypatch, work, capsys):
    def refuse(*a, **k):
        print("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch")
        raise SystemExit(2)

    monkeypatch.setattr(qz7, "compress", refuse)
    monkeypatch.chdir(work)
    argv = ["in.csv", "o.html"]
    with pytest.raises(SystemExit) as e:
        qz7_page.main(argv)
    assert e.value.code == 2 and argv == ["in.csv", "o.html"] and not (work / "o.html").exists()
    assert capsys.readouterr().out == "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n"


def test_tool_reads_sys_argv_without_argv(monkeypatch, work, capsys):
    monkeypatch.chdir(work)
    monkeypatch.setattr(sys, "argv", ["qz7_page", "in.csv", "o.html", "--title", "T"])
    assert qz7_page.main() is None
    assert capsys.readouterr().out.startswith("o.html: ") and page_values(work / "o.html")["TITLE"] == "T"


def archive_of(work, name, domain="log"):
    (work / "src.txt").write_bytes(b"plain log line number one\n" * 20)
    qz7.compress(domain, str(work / "src.txt"), str(work / name), preset=0, quiet=True)


def test_qz7_page_writes_beside_the_input(run, work):
    r = run("qz7", "page", "in.csv")
    out = work / "in.quorvane.html"
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"quorvane-database HTML written: in.quorvane.html ({out.stat().st_size:,} B self-contained; 3 named cols)\n"
    r = run("qz7", "page", "bare.csv", "", "--title", "B")
    assert r.stdout.startswith("quorvane-database HTML written: bare.quorvane.html (")
    assert r.stdout.endswith(" B self-contained; ? named cols)\n")
    assert page_values(work / "bare.quorvane.html")["TITLE"] == "B"


def test_qz7_page_refuses_an_archive_that_is_not_searchable(run, work):
    archive_of(work, "logs.qz7")
    r = run("qz7", "page", "logs.qz7", "o.html")
    assert r.returncode == 3 and r.stdout == ""
    assert r.stderr == ("error: logs.qz7 can't be searched - it holds lines of text stored without the queryable "
                        "layout (as a plain compressed copy). If they are a table (a table of one column too), "
                        "decompress it and compress the table with 'qz7 compress qcolumnar TABLE OUT.qz7 "
                        "--keep-queryable' to make a queryable archive.\n")
    assert not (work / "o.html").exists()
    archive_of(work, "logs.QZ7")                    # the suffix test is case-sensitive: a source, no table
    r = run("qz7", "page", "logs.QZ7")
    assert (r.returncode, r.stdout) == (3, "") and r.stderr.startswith("error: logs.QZ7 is not a table (")
    assert not (work / "logs.quorvane.html").exists()


def test_qz7_page_takes_bundles_and_queryable_archives(run, work, monkeypatch):
    monkeypatch.chdir(work)
    (work / "a.pdf").write_bytes(pdf([["alpha"]]))
    qz7_bundle.create("docs.qz7", ["a.pdf"], quiet=True)
    r = run("qz7", "page", "docs.qz7")
    assert r.returncode == 0 and r.stdout.endswith(" B self-contained; 3 named cols)\n")
    assert "] decompressed -> " in r.stdout.splitlines()[0] and (work / "docs.quorvane.html").exists()
    qz7.compress("qcolumnar", "bare.csv", "q.qz7", quiet=True, keep_queryable=True, backend=qz7.B_ZSTD,
                 block_backend="zstd")
    r = run("qz7", "page", "q.qz7", "q.html")
    assert r.returncode == 0 and r.stdout.endswith("; ? named cols)\n")


def test_qz7_page_reports_runtime_errors_with_status_3(run, work, corpus):
    (work / "scan.pdf").write_bytes((corpus / "docs" / "imagemagick-CCITTFaxDecode.pdf").read_bytes())
    r = run("qz7", "page", "scan.pdf")
    assert r.returncode == 3 and r.stderr.startswith("error: no searchable text in scan.pdf \u2014 it looks")
    assert not (work / "scan.quorvane.html").exists()


def test_qz7_page_guards_in_order(monkeypatch, work, capsys):
    class NotQueryable(ValueError):
        pass

    def failing(error):
        def build(*args, **kwargs):
            raise error
        return build

    monkeypatch.chdir(work)
    monkeypatch.setattr(qz7, "_NotQueryableLike", NotQueryable, raising=False)
    for error, err in [(NotQueryable("x"), "error: in.csv can't be searched - it isn't tabular data. Query works on "
                                           "CSV/JSON-style data stored as a queryable (qcolumnar/qjson) archive. This "
                                           "file holds documents or other files; use 'decompress' to restore the "
                                           "originals, or export a quorvane-database to full-text search documents.\n"),
                       (RuntimeError("went wrong"), "error: went wrong\n")]:
        monkeypatch.setattr(qz7_page, "build", failing(error))
        with pytest.raises(SystemExit) as e:
            qz7.main(["page", "in.csv"])
        assert e.value.code == 3 and capsys.readouterr().err == err
    monkeypatch.setattr(qz7_page, "build", failing(OSError("disk")))
    with pytest.raises(SystemExit) as e:
        qz7.main(["page", "in.csv"])
    assert e.value.code == 3 and capsys.readouterr().err == "error: disk\n"


@pytest.mark.parametrize("name,text", [
    ("flights.json", "[" + ", ".join('{"carrier": "AA", "delay": %d}' % i for i in range(50)) + "]\n"),
    ("movies.json", "[\n" + ",\n".join('  {\n    "Title": "T%d",\n    "Year": %d\n  }' % (i, 1990 + i)
                                        for i in range(20)) + "\n]\n"),
    ("notes.json", '{"note": "' + "lorem ipsum " * 6000 + '",\n "items": [1, 2]}\n'),
], ids=["array_on_one_line", "pretty_printed_array", "object_with_a_long_first_line"])
def test_qz7_page_refuses_a_json_document_with_the_reason(run, work, name, text):
    (work / name).write_text(text)
    r = run("qz7", "page", name, "o.html")
    assert (r.returncode, r.stdout) == (3, "")
    assert r.stderr == f"error: {name} is a JSON document, not a table or NDJSON (one JSON record a line): the page " \
                       "has no rows to search\n"
    assert not (work / "o.html").exists()
