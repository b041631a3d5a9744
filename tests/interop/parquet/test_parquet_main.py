"""main: usage, the two commands and their summaries, the sort option, and the
command line started as a program."""
import subprocess
import sys

import pyarrow as pa
import pytest

import parquet_bridge as pb
from parquet_helpers import write_parquet


@pytest.fixture
def source(tmp_path, monkeypatch):
    """t.parquet of 1,234 rows in the working folder."""
    monkeypatch.chdir(tmp_path)
    write_parquet(tmp_path / "t.parquet", pa.table({"a": [i % 3 for i in range(1234)],
                                                     "b": [f"n{1233 - i}" for i in range(1234)]}))
    return "t.parquet"


def last_line(capsys):
    return capsys.readouterr().out.splitlines()[-1]


def test_the_usage_text_is_the_module_description():
    doc = pb.__doc__
    lines = doc.split("\n")
    # Seventeen lines, the first one empty, each ended by a line break.
    assert doc.startswith("\n") and doc.endswith("\n") and len(lines) == 18
    assert lines[1] == "Lakehouse adapter: re-encode a Parquet/ORC file into a QZ-7 qcolumnar container"
    assert lines[4] == "Honest contract -- VALUE-exact, not byte-exact-Parquet:"
    assert lines[12] == "  inference. Float columns round-trip through their exact text rendering."
    assert lines[14] == "CLI:"
    to, back = lines[15].split(), lines[16].split()
    assert to == ["qz7-tool", "parquet_bridge", "to", "table.parquet", "table.qz7"]
    assert back == ["qz7-tool", "parquet_bridge", "from", "table.qz7", "table.csv", "#", "value-exact", "CSV"]
    # Aligned in columns.
    assert lines[15].index("table.parquet") == lines[16].index("table.qz7")
    assert lines[15].index(" table.qz7") + 1 == lines[16].index("table.csv")


@pytest.mark.parametrize("argv", [[], ["parquet_bridge"], ["parquet_bridge", "to"],
                                  ["parquet_bridge", "convert", "x.parquet"],
                                  ["parquet_bridge", "TO", "x.parquet", "--cluster-by", "a"]])
def test_missing_arguments_or_another_command_print_the_usage(tmp_path, monkeypatch, capsys, argv):
    monkeypatch.chdir(tmp_path)
    assert pb.main(argv) == 2
    assert capsys.readouterr() == (pb.__doc__ + "\n", "")
    assert list(tmp_path.iterdir()) == [tmp_path / "_tmp"]


def test_to_writes_the_archive_and_prints_its_summary(source, tmp_path, capsys):
    assert pb.main(["parquet_bridge", "to", source]) == 0
    size, archive = (tmp_path / source).stat().st_size, (tmp_path / "t.qz7").stat().st_size
    assert (tmp_path / "t.qz7.schema.json").exists()
    assert last_line(capsys) == \
        f"t.parquet -> t.qz7: 1,234 rows x 2 cols  parquet {size:,} -> qz7 {archive:,}  ({size / archive:.2f}x)"


@pytest.mark.parametrize("tail", [["out.qz7", "--cluster-by", "b,a"], ["--cluster-by", "b,a", "out.qz7"]])
def test_the_sort_option_may_stand_before_or_after_the_output(source, tmp_path, capsys, tail):
    argv = ["parquet_bridge", "to", source, *tail]
    assert pb.main(argv) == 0
    assert argv == ["parquet_bridge", "to", source, "out.qz7"]  # taken out of the caller's list
    assert pb.load_schema("out.qz7")["cluster_by"] == ["b", "a"]
    assert last_line(capsys).startswith("t.parquet -> out.qz7: 1,234 rows x 2 cols  parquet ")
    assert pb.from_qz7("out.qz7", as_table=True)["b"].to_pylist()[:3] == ["n0", "n1", "n10"]


def test_only_the_first_sort_option_with_a_value_counts(source, tmp_path):
    # The second one is the output path, as is a last "--cluster-by" without a value.
    argv = ["parquet_bridge", "to", source, "--cluster-by", "a", "--cluster-by", "b"]
    assert pb.main(argv) == 0
    assert argv == ["parquet_bridge", "to", source, "--cluster-by", "b"]
    assert pb.load_schema("--cluster-by")["cluster_by"] == ["a"]
    assert pb.main(["parquet_bridge", "to", source, "--cluster-by"]) == 0
    assert pb.load_schema("--cluster-by")["cluster_by"] is None


def test_the_option_is_looked_for_after_the_source_was_taken(source, capsys):
    with pytest.raises(SystemExit) as e:
        pb.main(["parquet_bridge", "to", "--cluster-by", "a", source])
    err = capsys.readouterr().err
    assert e.value.code == 1 and err.startswith("error: ") and "'--cluster-by'" in err and err.count("\n") == 1


def test_a_blank_after_a_comma_names_a_missing_column(source, tmp_path, capsys):
    with pytest.raises(SystemExit) as e:
        pb.main(["parquet_bridge", "to", source, "--cluster-by", "a, b"])
    assert (e.value.code, capsys.readouterr().err) == (1, "error: cluster_by columns not in table: [' b']\n")
    assert not (tmp_path / "t.qz7").exists()


def test_from_writes_the_csv_and_ignores_the_sort_option(source, tmp_path, capsys):
    pb.to_qz7(source)
    assert pb.main(["parquet_bridge", "from", "t.qz7", "--cluster-by", "a"]) == 0
    assert last_line(capsys) == "t.qz7 -> t.qz7.csv (value-exact table CSV)"
    assert pb.main(["parquet_bridge", "from", "t.qz7", "out.csv", "extra"]) == 0
    assert last_line(capsys) == "t.qz7 -> out.csv (value-exact table CSV)"
    assert (tmp_path / "out.csv").read_bytes() == (tmp_path / "t.qz7.csv").read_bytes()


def test_without_argv_main_takes_sys_argv_itself(source, monkeypatch, capsys):
    pb.to_qz7(source)
    monkeypatch.setattr(sys, "argv", ["parquet_bridge", "from", "t.qz7", "--cluster-by", "a"])
    assert pb.main() == 0
    assert sys.argv == ["parquet_bridge", "from", "t.qz7"]


def tool(modules, *args):
    return subprocess.run([sys.executable, str(modules / "qz7-tool"), "parquet_bridge", *args],
                          capture_output=True, text=True)


def test_started_as_a_program_the_status_is_mains(source, modules):
    ok = tool(modules, "to", source)
    assert ok.returncode == 0 and ok.stdout.splitlines()[-1].startswith("t.parquet -> t.qz7: 1,234 rows")
    ok = tool(modules, "from", "t.qz7")
    assert ok.returncode == 0 and ok.stdout.splitlines()[-1] == "t.qz7 -> t.qz7.csv (value-exact table CSV)"
    usage = tool(modules, "to")
    assert (usage.returncode, usage.stdout) == (2, pb.__doc__ + "\n")
    failed = tool(modules, "to", "missing.parquet")
    assert (failed.returncode, failed.stdout) == (1, "")
    assert failed.stderr.startswith("error: ") and "missing.parquet" in failed.stderr and failed.stderr.count("\n") == 1


@pytest.mark.parametrize("out", ["t.qz7", "./t.qz7.schema.json", "link.json"])
def test_from_never_writes_over_the_archive_or_its_sidecar(source, modules, tmp_path, out):
    """Both are read: whatever names one of them as the output is refused, nothing
    written."""
    assert pb.main(["parquet_bridge", "to", source, "t.qz7"]) == 0
    (tmp_path / "link.json").symlink_to("t.qz7.schema.json")
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()}
    r = tool(modules, "from", "t.qz7", out)
    assert r.returncode != 0
    assert r.stderr.splitlines()[-1] == f"error: refusing to write the output over its own input: {out}"
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()} == before
