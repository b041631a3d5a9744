"""The sql subcommand: rows printed through qz7_sql.main, rows extracted into a new
queryable container with the statement's header, and the not-queryable guard."""
import subprocess
import sys

import pytest

import qz7
import qz7_bundle
import qz7_sql
from qz7_rangereader import RangeReader

HEADERED = "pr\u00e9nom,ville,n\n\u00c9lodie,Z\u00fcrich,1\nJos\u00e9,Gen\u00e8ve,2\nAnn,Bern,3\n".encode()


@pytest.fixture
def archive(tmp_path):
    def build(data, name="t"):
        src, out = tmp_path / f"{name}.csv", tmp_path / f"{name}.qz7"
        src.write_bytes(data)
        qz7.compress("qcolumnar", str(src), str(out), preset=0, quiet=True, keep_queryable=True)
        return str(out)

    return build


def extracted(path):
    """The CSV text an extract holds (its bytes as UTF-8), a list of records: the
    picked columns' values end in CR LF, whole records in the file's own line ends."""
    out = path + ".csv"
    qz7.decompress(path, out)
    with open(out, "rb") as f:
        return [line.split(",") for line in f.read().decode().splitlines()]


@pytest.mark.parametrize("extract", [[], ["--extract", ""]])
def test_without_extract_the_rows_are_printed_by_qz7_sql_main(archive, capsys, extract):
    path = archive(HEADERED)
    statement = "SELECT ville, c0 WHERE n >= 2"
    assert qz7_sql.main(["qz7_sql", path, statement]) == 0
    printed = capsys.readouterr()
    assert printed.out == "Gen\u00e8ve,Jos\u00e9\nBern,Ann\n"
    assert qz7.main(["sql", path, statement, *extract]) is None
    assert capsys.readouterr() == printed


@pytest.mark.parametrize("statement, header, rows", [
    # The select list as written, as UTF-8.
    ("SELECT ville, pr\u00e9nom WHERE n >= 2", ["ville", "pr\u00e9nom"], [("Gen\u00e8ve", "Jos\u00e9"),
                                                                         ("Bern", "Ann")]),
    ("select  n ,c1 where ville = 'Z\u00fcrich'", ["n", "c1"], [("1", "Z\u00fcrich")]),
    # "*": the file's names.
    ("SELECT * WHERE n = 3", ["pr\u00e9nom", "ville", "n"], [("Ann", "Bern", "3")]),
])
def test_extract_writes_the_matching_rows_under_the_statements_header(archive, tmp_path, capsys, statement,
                                                                      header, rows):
    path, out = archive(HEADERED), str(tmp_path / "out.qz7")
    assert qz7.main(["sql", path, statement, "--extract", out]) is None
    assert capsys.readouterr().out.splitlines()[-1] == \
        f"extracted {len(rows)} matching rows -> {out}  (a new verified, queryable .qz7)"
    assert extracted(out) == [header, *map(list, rows)]
    RangeReader(out).close()  # a queryable container


def test_extract_without_names_has_no_names_line_and_counts_with_separators(archive, tmp_path, capsys):
    path, out = archive(b"".join(b"%d,%d\n" % (i, -i) for i in range(1, 1235))), str(tmp_path / "out.qz7")
    qz7.main(["sql", path, "SELECT 1 WHERE 0 > 0", "--extract", out])
    assert capsys.readouterr().out.splitlines()[-1] == \
        f"extracted 1,234 matching rows -> {out}  (a new verified, queryable .qz7)"
    # The table has no header line (its first line is data), nor has its extract.
    assert extracted(out)[:3] == [["-1"], ["-2"], ["-3"]]

    qz7.main(["sql", path, "SELECT * WHERE 0 < 3", "--extract", out])
    assert extracted(out) == [["1", "-1"], ["2", "-2"]]


@pytest.mark.parametrize("extract", [[], ["--extract", "out.qz7"]])
def test_files_that_cannot_be_searched_end_with_status_3(archive, tmp_path, monkeypatch, capsys, extract):
    monkeypatch.chdir(tmp_path)
    plain = tmp_path / "plain.csv"
    plain.write_bytes(b"a,b\n")
    bundle = str(tmp_path / "b.qz7")
    qz7_bundle.create(bundle, [str(plain)], quiet=True)
    for path, expected in [
        (str(plain), "plain.csv can't be searched - it isn't tabular data. Query works on CSV/JSON-style data stored "
                     "as a queryable (qcolumnar/qjson) archive. This file holds documents or other files; use "
                     "'decompress' to restore the originals, or export a quorvane-database to full-text search "
                     "documents."),
        (bundle, "b.qz7 is a bundle of files. To search the PDFs/Word docs inside it, export a quorvane-database "
                 "(.html) from it (Quorvane DB tab / 'qz7 page'). To get the original files back, use 'decompress'."),
    ]:
        with pytest.raises(qz7._NotQueryableLike):
            RangeReader(path)
        with pytest.raises(SystemExit) as e:
            qz7.main(["sql", path, "SELECT *", *extract])
        assert e.value.code == 3 and capsys.readouterr() == ("", "error: " + expected + "\n")
    assert not (tmp_path / "out.qz7").exists()


def test_the_not_queryable_kinds_are_read_when_the_error_is_caught(tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(qz7, "_NotQueryableLike", FileNotFoundError)
    missing = str(tmp_path / "missing.qz7")
    with pytest.raises(SystemExit) as e:
        qz7.main(["sql", missing, "SELECT *"])
    assert e.value.code == 3
    assert capsys.readouterr().err.startswith("error: ")


@pytest.mark.parametrize("statement, error_line", [
    ("SELECT * WHERE n != 1", "error: unsupported operator '!='"),
    ("SELECT * WHERE nope = 1", "error: unknown column/field 'nope'; available: ['pr\u00e9nom', 'ville', 'n']"),
    ("SELECT * WHERE 0 BETWEEN 1", "error: incomplete condition after '1'"),
    ("SELECT c0 LIMIT 1", "error: unexpected 'LIMIT': expected ',', FROM, WHERE or the end of the "
                          "statement"),
])
@pytest.mark.parametrize("extract", [[], ["--extract", "out.qz7"]])
def test_bad_statements_and_missing_columns_end_in_one_line(archive, tmp_path, monkeypatch, capsys, statement,
                                                            error_line, extract):
    monkeypatch.chdir(tmp_path)
    path = archive(HEADERED)
    with pytest.raises(SystemExit) as e:
        qz7.main(["sql", path, statement, *extract])
    assert (e.value.code, *capsys.readouterr()) == (2, "", error_line + "\n")
    assert not (tmp_path / "out.qz7").exists()


def test_the_command_exits_2_with_one_line_for_a_bad_statement_and_3_when_not_queryable(modules, archive,
                                                                                        tmp_path):
    def qz7_command(*args):
        return subprocess.run([sys.executable, str(modules / "qz7"), "sql", *args], capture_output=True, text=True)

    done = qz7_command(archive(HEADERED), "SELECT * WHERE x LIKE 1")
    assert (done.returncode, done.stdout, done.stderr) == (2, "", "error: unsupported operator 'LIKE'\n")
    (tmp_path / "plain.txt").write_bytes(b"text\n")
    done = qz7_command(str(tmp_path / "plain.txt"), "SELECT *")
    assert done.returncode == 3 and done.stderr.startswith("error: ")
