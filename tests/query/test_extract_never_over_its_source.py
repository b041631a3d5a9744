"""An extract never replaces the archive it reads: `qz7 query --extract`, `qz7 sql
--extract` and the region extract refuse an output that is their input, whatever path
names it (the same name, `./`, `../folder/`, an absolute path, a symbolic link, a hard
link), with one error line and a non-zero status, before anything is written: the
archive keeps its bytes and nothing new appears beside it. The library's query refuses
it the same way."""
import os
import subprocess

import pytest

import qz7
from memory_inputs import program

TABLE = b"day,kind,mm\n" + b"".join(b"2024-01-%02d,%s,%d\n" % (d, b"snow" if d % 3 == 0 else b"rain", d)
                                    for d in range(1, 29))
VCF = (b"##fileformat=VCFv4.1\n#CHROM\tPOS\tID\n"
       + b"".join(b"chr1\t%d\tv%d\n" % (p, p) for p in range(90, 230, 7)))

COMMANDS = {
    "query": ("w.qz7", ["query", "{src}", "--eq", "kind:snow", "--extract", "{out}"]),
    "query_select": ("w.qz7", ["query", "{src}", "--eq", "kind:snow", "--select", "day", "--extract", "{out}"]),
    "sql": ("w.qz7", ["sql", "{src}", "SELECT * WHERE kind = 'snow'", "--extract", "{out}"]),
    "sql_select": ("w.qz7", ["sql", "{src}", "SELECT day WHERE kind = 'snow'", "--extract", "{out}"]),
    "region": ("v.qz7", ["query", "{src}", "--region", "chr1:100-200", "--extract", "{out}"]),
}
# How the output names the source: (the output's path as written, made by).
SPELLINGS = {
    "same": lambda d, src: src,
    "dot": lambda d, src: f"./{src}",
    "parent": lambda d, src: f"../{d.name}/{src}",
    "absolute": lambda d, src: str(d / src),
    "symlink": lambda d, src: (os.symlink(src, d / "link.qz7"), "link.qz7")[1],
    "hardlink": lambda d, src: (os.link(d / src, d / "hard.qz7"), "hard.qz7")[1],
}


@pytest.fixture
def folder(tmp_path):
    """A folder holding w.qz7 (a queryable table) and v.qz7 (a VCF archive)."""
    d = tmp_path / "d"
    d.mkdir()
    (tmp_path / "days.csv").write_bytes(TABLE)
    (tmp_path / "v.vcf").write_bytes(VCF)
    qz7.compress("qcolumnar", str(tmp_path / "days.csv"), str(d / "w.qz7"), preset=0, keep_queryable=True, quiet=True)
    qz7.compress("vcf", str(tmp_path / "v.vcf"), str(d / "v.qz7"), preset=0, quiet=True)
    return d


def listing(d):
    return sorted((p.name, p.is_symlink()) for p in d.iterdir())


@pytest.mark.parametrize("spelling", list(SPELLINGS))
@pytest.mark.parametrize("command", list(COMMANDS))
def test_an_extract_over_its_own_archive_is_refused(modules, folder, command, spelling):
    src, words = COMMANDS[command]
    out = SPELLINGS[spelling](folder, src)
    before_bytes, before_names = (folder / src).read_bytes(), listing(folder)
    argv = [w.format(src=src, out=out) for w in words]
    r = subprocess.run(program(modules, "qz7", *argv), cwd=folder, capture_output=True, text=True)
    assert r.returncode != 0, r.stdout
    assert r.stderr.splitlines()[-1] == f"error: refusing to write the output over its own input: {out}"
    assert "extracted" not in r.stdout
    assert (folder / src).read_bytes() == before_bytes
    assert listing(folder) == before_names


@pytest.mark.parametrize("spelling", ["same", "symlink", "hardlink"])
def test_the_library_refuses_an_extract_over_its_source(folder, spelling, monkeypatch, capsys):
    monkeypatch.chdir(folder)
    out = SPELLINGS[spelling](folder, "w.qz7")
    before = (folder / "w.qz7").read_bytes()
    with pytest.raises(ValueError, match=f"^refusing to write the output over its own input: {out}$"):
        qz7.query("w.qz7", None, ["kind:snow"], None, 50, extract=out)
    assert capsys.readouterr().out == ""
    assert (folder / "w.qz7").read_bytes() == before


@pytest.mark.parametrize("words", [
    ["query", "A.qz7", "--eq", "1:Oslo", "--extract", "A.qz7.schema.json"],
    ["sql", "A.qz7", "SELECT * WHERE city = 'Oslo'", "--extract", "./A.qz7.schema.json"],
], ids=["query", "sql"])
def test_an_extract_over_the_schema_sidecar_it_reads_is_refused(modules, tmp_path, words):
    """A table brought in by the Parquet bridge keeps its names in the sidecar beside it,
    which an extract reads as well."""
    (tmp_path / "t.csv").write_bytes(b"1,Oslo\n2,Lima\n")
    import pyarrow.csv
    import pyarrow.parquet

    pyarrow.parquet.write_table(pyarrow.csv.read_csv(tmp_path / "t.csv", pyarrow.csv.ReadOptions(
        column_names=["id", "city"])), tmp_path / "t.parquet")
    r = subprocess.run(program(modules, "qz7-tool", "parquet_bridge", "to", "t.parquet", "A.qz7"), cwd=tmp_path,
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    r = subprocess.run(program(modules, "qz7", *words), cwd=tmp_path, capture_output=True, text=True)
    assert r.returncode != 0
    assert r.stderr.splitlines()[-1] == f"error: refusing to write the output over its own input: {words[-1]}"
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before
