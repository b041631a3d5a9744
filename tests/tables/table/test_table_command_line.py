"""The qz7_table command line (through the start script) and module loading."""
import ast
import json
import os
import subprocess
import sys

import pytest

import qz7_table
from table_helpers import rows_of

USAGE = "usage: qz7_table <dir> append <csv> | <dir> scan [col:lo:hi] | <dir> compact\n"


@pytest.fixture
def tool(modules, tmp_path, private_tmp):
    def run(*args):
        env = dict(os.environ, TMPDIR=str(private_tmp))
        return subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_table", *args], cwd=tmp_path, env=env,
                              capture_output=True, text=True)

    return run


@pytest.mark.parametrize("args", [(), ("t",)])
def test_usage(tool, tmp_path, args):
    r = tool(*args)
    assert (r.returncode, r.stdout, r.stderr) == (2, USAGE, "")
    assert not (tmp_path / "t").exists()


def test_append_then_scan(tool, batch, tmp_path):
    path = batch(rows_of(10, 20, 2))
    r = tool("t", "append", path)
    assert r.returncode == 0, r.stderr
    record_line, stats_line = r.stdout.splitlines()
    record = ast.literal_eval(record_line)
    assert record == qz7_table.AppendableTable(str(tmp_path / "t")).manifest["segments"][0]
    assert record_line.startswith("{'id': 0, 'file': 'seg_000000.qz7', 'rows': 20, 'bytes': ")
    assert ast.literal_eval(stats_line) == {"segments": 1, "rows": 20, "bytes": record["bytes"]}

    r = tool("t", "scan", "0:12:14")
    assert r.returncode == 0, r.stderr
    count, stats = r.stdout.splitlines()[0].split(" rows; ")
    assert count == "3" and list(json.loads(stats))[-3:] == ["segments_total", "segments_skipped", "segments_scanned"]
    assert r.stdout.splitlines()[1] == stats_line
    r = tool("t", "scan")
    assert r.stdout.startswith("20 rows; {") and r.returncode == 0


@pytest.mark.parametrize("arg,error_line", [
    ("amount::20", "error: the lower bound of the predicate 'amount::20' is not a whole number: ''"),
    ("amount:1:2.5", "error: the upper bound of the predicate 'amount:1:2.5' is not a whole number: '2.5'"),
    ("amount:1", "error: the predicate 'amount:1' is not col:lo:hi (a column, then its lowest and highest value)"),
    ("a:1:2:3", "error: the predicate 'a:1:2:3' is not col:lo:hi (a column, then its lowest and highest value)"),
    ("0:x:3", "error: the lower bound of the predicate '0:x:3' is not a whole number: 'x'"),
])
def test_a_bad_predicate_fails_before_the_scan_in_one_line(tool, tmp_path, arg, error_line):
    (tmp_path / "t").mkdir()
    r = tool("t", "scan", arg)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", error_line + "\n")


def test_append_without_a_path(tool, tmp_path):
    r = tool("t", "append")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"error: missing the CSV file to append ({USAGE.strip()})\n")
    assert (tmp_path / "t").is_dir()


def test_a_failed_append_names_the_childs_error_in_one_line(tool, tmp_path):
    r = tool("t", "append", "missing.csv")
    assert (r.returncode, r.stderr) == (1, "error: segment compress failed: error: No such file or directory: "
                                           "missing.csv\n")


def test_another_command_word_prints_the_statistics(tool, tmp_path):
    (tmp_path / "t").mkdir()
    r = tool("t", "list")
    assert (r.returncode, r.stdout) == (0, "{'segments': 0, 'rows': 0, 'bytes': 0}\n")


def test_main_in_process(tmp_path, capsys):
    (tmp_path / "t").mkdir()
    assert qz7_table.main([str(tmp_path / "t"), "scan"]) == 0
    assert capsys.readouterr().out.startswith("0 rows; {")
    assert qz7_table.main([]) == 2


def test_loading_puts_the_module_folder_first_and_imports_nothing_of_the_system(modules):
    code = (
        "import sys, json; before = set(sys.modules); import qz7_table; "
        "print(json.dumps([sys.path[0], qz7_table.HERE, sorted(set(sys.modules) - before)]))"
    )
    env = dict(os.environ, PYTHONPATH=str(modules))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout
    first, here, loaded = json.loads(out)
    assert first == here == str(modules)
    system = {"qz7", "qz7reader", "qz7_catalog", "qz7_rangereader", "codec_qcolumnar", "qz7_core"}
    assert "qz7_table" in loaded and not system & set(loaded)


@pytest.mark.parametrize("key, change, held", [("rows", 400, "10 rows"), ("bytes", 1, None)])
def test_statistics_report_what_the_segments_hold_or_the_mismatch(tool, three, key, change, held):
    """A record's count edited by hand is not taken on its word: the statistics are read
    from the segments, and a record that says otherwise is named."""
    assert three.stats() == {"segments": 3, "rows": 30, "bytes": sum(
        os.path.getsize(p) for p in three.segment_paths())}
    m = json.load(open(three.mpath))
    record = m["segments"][1]
    held = held or f"{record['bytes']} bytes"
    record[key] += change
    with open(three.mpath, "w") as f:
        json.dump(m, f, indent=2)
    message = f"segment seg_000001.qz7 holds {held}; its record says {record[key]}"
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        qz7_table.AppendableTable(three.dir).stats()
    r = tool(three.dir, "scan")
    assert (r.returncode, r.stdout.splitlines()[0].split(";")[0], r.stderr) == (1, "30 rows", f"error: {message}\n")
