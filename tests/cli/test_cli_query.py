"""The query subcommand: region mode, query mode and the not-queryable guard."""
import csv
import io
import subprocess
import sys

import pytest

import qz7
import qz7reader


class Recorder:
    def __init__(self, result=None, error=None):
        self.calls, self.result, self.error = [], result, error

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error:
            raise self.error
        return self.result


@pytest.fixture
def lib(monkeypatch):
    recs = {"query": Recorder(("rows", "stats")), "extract_vcf_region": Recorder(0)}
    for name, rec in recs.items():
        monkeypatch.setattr(qz7, name, rec)
    return recs


def run(*argv):
    return qz7.main(["query", *argv])


@pytest.mark.parametrize("kept,shown", [(1234, "1,234"), (0, "0")])
def test_region_mode_extracts_and_prints_the_count(lib, capsys, kept, shown):
    lib["extract_vcf_region"].result = kept
    assert run("in.qz7", "--region", "chr1:100-200", "--extract", "sub.qz7", "--where", "a:1:2", "--limit", "3") is None
    assert lib["extract_vcf_region"].calls == [(("in.qz7", "chr1:100-200", "sub.qz7", qz7.B_XZ), {})]
    assert not lib["query"].calls
    assert capsys.readouterr().out == (f"extracted {shown} variants in chr1:100-200 -> sub.qz7  "
                                       "(a new verified sub-cohort .qz7)\n")


@pytest.mark.parametrize("extract", [[], ["--extract", ""]])
def test_region_mode_needs_an_extract_path(lib, capsys, extract):
    with pytest.raises(SystemExit) as e:
        run("missing.qz7", "--region", "chr1:1-2", *extract)
    assert e.value.code == 2 and capsys.readouterr().err == "error: --region requires --extract OUT.qz7\n"
    assert not lib["extract_vcf_region"].calls and not lib["query"].calls


@pytest.mark.parametrize("argv,extract", [
    (["--region", ""], None),
    (["--extract", "out.qz7"], "out.qz7"),
])
def test_query_mode_passes_the_parsed_texts(lib, argv, extract):
    assert run("in.qz7", "--where", "a:1:2", "--where", "b:3:4", "--eq", "c:5", "--select", "a,b", "--limit", "7",
               *argv) is None
    assert lib["query"].calls == [(("in.qz7", ["a:1:2", "b:3:4"], ["c:5"], "a,b", 7),
                                   {"extract": extract, "backend": qz7.B_XZ, "keep_rows": False})]
    assert not lib["extract_vcf_region"].calls


@pytest.mark.parametrize("mode", [["--eq", "a:1"], ["--region", "1:1-2", "--extract", "o.qz7"]])
def test_a_not_queryable_error_that_escapes_ends_with_status_3(lib, capsys, mode):
    error = qz7reader.NotQueryable("no")
    lib["query"].error = lib["extract_vcf_region"].error = error
    with pytest.raises(SystemExit) as e:
        run("in.qz7", *mode)
    assert e.value.code == 3
    assert capsys.readouterr().err == (
        "error: in.qz7 can't be searched - it isn't tabular data. Query works on CSV/JSON-style data stored as a "
        "queryable (qcolumnar/qjson) archive. This file holds documents or other files; use 'decompress' to restore "
        "the originals, or export a quorvane-database to full-text search documents.\n")


def test_the_guard_reads_its_kinds_when_it_catches(lib, monkeypatch, capsys):
    lib["query"].error = qz7reader.NotQueryable("no")
    monkeypatch.setattr(qz7, "_NotQueryableLike", ())
    with pytest.raises(SystemExit) as e:
        run("in.qz7")
    assert (e.value.code, capsys.readouterr().err) == (2, "error: no\n")


@pytest.fixture
def qz7_cli(modules, tmp_path):
    def cli(*args):
        return subprocess.run([sys.executable, str(modules / "qz7"), *args], cwd=tmp_path, capture_output=True,
                              text=True)

    return cli


def test_command_line_statuses(qz7_cli, tmp_path):
    (tmp_path / "t.csv").write_bytes(b"id,name\n1,a\n2,b\n3,c\n")
    (tmp_path / "v.vcf").write_bytes(b"#CHROM\tPOS\nchr1\t5\tx\nchr1\t9\ty\n")
    assert qz7_cli("compress", "qcolumnar", "t.csv", "t.qz7", "--preset", "0", "--keep-queryable").returncode == 0
    assert qz7_cli("compress", "vcf", "v.vcf", "v.qz7", "--preset", "0").returncode == 0

    r = qz7_cli("query", "t.qz7", "--eq", "name:b", "--select", "id")
    assert (r.returncode, r.stdout) == (0, "2\n") and r.stderr.startswith("# matched 1 rows | scanned 1/1")
    r = qz7_cli("query", "t.qz7", "--eq", "nope:b")
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr == "error: \"unknown column/field 'nope'; available: ['id', 'name']\"\n"
    r = qz7_cli("query", "v.qz7", "--eq", "a:1")
    assert r.returncode == 2 and r.stderr.startswith("error: 'v.qz7' is not a queryable QZ-7 file")
    r = qz7_cli("query", "v.qz7", "--region", "chr1:1-5", "--extract", "r.qz7")
    assert r.returncode == 0 and r.stdout.endswith("extracted 1 variants in chr1:1-5 -> r.qz7  "
                                                   "(a new verified sub-cohort .qz7)\n")
    r = qz7_cli("query", "v.qz7", "--region", "chr1:1-5x", "--extract", "r2.qz7")
    assert (r.returncode, r.stderr) == (2, "error: bad region 'chr1:1-5x', expected CHR:START-END\n")
    assert not (tmp_path / "r2.qz7").exists()


def test_rows_past_the_limit_leave_standard_output_to_the_rows(qz7_cli, tmp_path):
    (tmp_path / "t.csv").write_bytes(b'id,name\n1,"Oslo, NO"\n2,b\n3,c\n4,d\n')
    assert qz7_cli("compress", "qcolumnar", "t.csv", "t.qz7", "--preset", "0", "--keep-queryable").returncode == 0
    r = qz7_cli("query", "t.qz7", "--select", "name,id", "--limit", "3")
    assert r.returncode == 0
    assert list(csv.reader(io.StringIO(r.stdout))) == [["Oslo, NO", "1"], ["b", "2"], ["c", "3"]]
    assert r.stderr.startswith("... (4 rows total; showing 3)\n# matched 4 rows | scanned 1/1")
