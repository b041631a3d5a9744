"""The qz7_arrow command line and the `qz7 arrow` subcommand."""
import re
import subprocess
import sys

import pyarrow as pa
import pyarrow.feather as feather
import pytest

import qz7
import qz7_arrow

TABLE = b"".join(b"%d,%d.5,t%d\n" % (i, i, i % 3) for i in range(20))


@pytest.fixture
def data(archive, tmp_path, monkeypatch):
    """data.qz7 in the working folder, given by its relative name."""
    monkeypatch.chdir(tmp_path)
    archive(TABLE, name="data")
    return "data.qz7"


def files(folder):
    return sorted(p.name for p in folder.iterdir())


def test_without_options_it_prints_the_pandas_dataframe(data, capsys):
    assert qz7_arrow.main([data]) == 0
    assert capsys.readouterr() == (str(qz7_arrow.to_pandas(data)) + "\n", "")


def test_polars_and_a_projection(data, capsys, tmp_path):
    assert qz7_arrow.main([data, "--to", "polars", "--columns", "c2", "c0", "--out", "ignored.arrow"]) == 0
    out = capsys.readouterr().out
    assert out == str(qz7_arrow.to_polars(data, columns=["c2", "c0"])) + "\n"
    assert out.index("c2") < out.index("c0") and files(tmp_path) == ["data.qz7"]


@pytest.mark.parametrize("argv,written", [
    (["--to", "ipc"], "data.qz7.arrow"),
    (["--to", "ipc", "--out", ""], "data.qz7.arrow"),
    (["--to", "feather"], "data.qz7.feather"),
    (["--to", "ipc", "--out", "x.bin"], "x.bin"),
])
def test_files_take_the_default_name_and_report_their_size(data, capsys, tmp_path, argv, written):
    assert qz7_arrow.main([data, *argv]) == 0
    size = (tmp_path / written).stat().st_size
    assert capsys.readouterr().out == f"wrote {size} bytes -> {written}\n"


def test_columns_without_values_is_an_empty_projection(data, tmp_path, capsys):
    assert qz7_arrow.main([data, "--to", "feather", "--columns"]) == 0
    got = feather.read_table(str(tmp_path / "data.qz7.feather"))
    assert (got.num_columns, got.num_rows) == (0, 0)


@pytest.mark.parametrize("columns", [["0", "2"], ["c0", "c2"], ["c0", "2"]])
def test_columns_are_numbers_in_either_form(data, tmp_path, capsys, columns):
    assert qz7_arrow.main([data, "--to", "feather", "--columns", *columns]) == 0
    got = feather.read_table(str(tmp_path / "data.qz7.feather"))
    assert got.column_names == ["c0", "c2"] and got.column("c2").to_pylist()[:4] == ["t0", "t1", "t2", "t0"]


def test_an_unknown_column_names_the_columns_there_are(data, capsys):
    with pytest.raises(SystemExit) as e:
        qz7_arrow.main([data, "--columns", "c0", "price"])
    assert (e.value.code, *capsys.readouterr()) == (
        1, "", "error: unknown column/field 'price'; available: ['c0', 'c1', 'c2']\n")


@pytest.mark.parametrize("argv,message", [([], "the following arguments are required: qz7"),
                                          (["d.qz7", "--to", "parquet"], "invalid choice: 'parquet'")])
def test_argument_errors_exit_2_with_the_usage(capsys, argv, message, monkeypatch):
    monkeypatch.setattr(sys, "argv", ["qz7_arrow"])
    with pytest.raises(SystemExit) as e:
        qz7_arrow.main(argv)
    err = capsys.readouterr().err
    assert e.value.code == 2 and err.startswith("usage: qz7_arrow [-h] [--to {ipc,feather,pandas,polars}]")
    assert message in err


def test_the_description(capsys, monkeypatch):
    monkeypatch.setattr(sys, "argv", ["qz7_arrow"])
    with pytest.raises(SystemExit):
        qz7_arrow.main(["-h"])
    assert "Bridge a QZ-7 queryable archive to the Arrow ecosystem." in capsys.readouterr().out


def test_the_help_says_what_each_argument_does(capsys, monkeypatch):
    monkeypatch.setattr(sys, "argv", ["qz7_arrow"])
    monkeypatch.setenv("COLUMNS", "1000")  # each argument and its text on one line
    with pytest.raises(SystemExit):
        qz7_arrow.main(["-h"])
    listed = capsys.readouterr().out.split("\n\n", 2)[2]
    # An argument's line, then its text on that line or indented under it.
    entries = re.findall(r"^  (\S+)(.*(?:\n   +.*)*)", listed, re.M)
    assert {name for name, _ in entries} == {"qz7", "-h,", "--to", "--out", "--columns"}
    bare = [name for name, text in entries if not re.search(r"\s{2,}\w", text)]
    assert bare == []


@pytest.mark.parametrize("argv,written,fmt", [
    (["arrow", "data.qz7"], "data.qz7.arrow", "ipc"),
    (["arrow", "data.qz7", "", "--format", "feather"], "data.qz7.feather", "feather"),
    (["arrow", "data.qz7", "out.f", "--format", "feather"], "out.f", "feather"),
])
def test_the_arrow_subcommand(data, capsys, tmp_path, argv, written, fmt):
    assert qz7.main(argv) is None
    size = (tmp_path / written).stat().st_size
    assert capsys.readouterr().out == f"wrote {size:,} bytes -> {written}  ({fmt})\n"
    read = pa.ipc.open_stream if fmt == "ipc" else feather.read_table
    got = read(written)
    assert (got.read_all() if fmt == "ipc" else got).equals(qz7_arrow.to_arrow(data))


def test_the_arrow_subcommand_refuses_a_file_it_cannot_query_in_one_line(data, capsys, tmp_path):
    (tmp_path / "plain.txt").write_bytes(b"hello")
    with pytest.raises(SystemExit) as e:
        qz7.main(["arrow", "plain.txt", "o.arrow"])
    out, err = capsys.readouterr()
    assert (e.value.code, out, err) == (3, "", "error: plain.txt can't be searched - it isn't tabular data. Query "
                                        "works on CSV/JSON-style data stored as a queryable (qcolumnar/qjson) archive. "
                                        "This file holds documents or other files; use 'decompress' to restore the "
                                        "originals, or export a quorvane-database to full-text search documents.\n")
    assert not (tmp_path / "o.arrow").exists()


def test_started_as_programs(modules, data, tmp_path):
    def run(*argv):
        return subprocess.run([sys.executable, str(modules / argv[0]), *argv[1:]], capture_output=True, text=True)

    r = run("qz7-tool", "qz7_arrow", data, "--to", "ipc")
    assert r.returncode == 0 and r.stdout.startswith("wrote ") and r.stdout.endswith(" bytes -> data.qz7.arrow\n")
    r = run("qz7-tool", "qz7_arrow", "missing.qz7")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "error: No such file or directory: missing.qz7\n")
    r = run("qz7-tool", "qz7_arrow", data, "--to", "parquet")
    assert r.returncode == 2 and r.stderr.startswith("usage: qz7_arrow ")
    big = b"".join(b"%d,x\n" % i for i in range(100_000))
    (tmp_path / "big.csv").write_bytes(big)
    qz7.compress("qcolumnar", "big.csv", "big.qz7", preset=0, keep_queryable=True, quiet=True, block_backend="zstd")
    r = run("qz7", "arrow", "big.qz7", "--format", "feather")
    size = (tmp_path / "big.qz7.feather").stat().st_size
    assert r.returncode == 0 and r.stdout == f"wrote {size:,} bytes -> big.qz7.feather  (feather)\n"


RAGGED = TABLE + b"20,1.5\n21,2.5,t0,extra\n\n22,3.5,t1\n"   # two lines stored verbatim, one blank


@pytest.mark.parametrize("argv", [["--to", "ipc"], ["--to", "feather"], ["--to", "pandas"], ["--to", "polars"]])
def test_exports_give_every_row_or_fail_naming_the_records_they_cannot(archive, tmp_path, monkeypatch, capsys, argv):
    monkeypatch.chdir(tmp_path)
    archive(TABLE, name="t")
    assert qz7_arrow.main(["t.qz7", *argv]) == 0
    assert capsys.readouterr().err == ""
    # Two records of another width, which no row of the table can hold: never fewer
    # rows in silence.
    archive(RAGGED, name="r")
    with pytest.raises(SystemExit) as stop:
        qz7_arrow.main(["r.qz7", *argv])
    assert stop.value.code != 0
    assert capsys.readouterr().err == "error: 2 records stored verbatim could not be read as rows of the table\n"
    if argv[1] == "ipc":
        assert qz7.main(["arrow", "t.qz7", "t.arrow"]) is None
        assert pa.ipc.open_stream(pa.OSFile("t.arrow")).read_all().num_rows == TABLE.count(b"\n")
        with pytest.raises(SystemExit):
            qz7.main(["arrow", "r.qz7", "r.arrow"])
        assert not (tmp_path / "r.arrow").exists()
