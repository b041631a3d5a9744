"""The qz7_bundle command line, `qz7 bundle`, and module loading."""
import os
import subprocess
import sys

import pytest

import qz7
import qz7_bundle
from bundle_helpers import log_bytes

A, B = log_bytes(30, "a"), log_bytes(40, "b")


def run_tool(modules, *args, cwd, tmp):
    env = dict(os.environ, TMPDIR=str(tmp))
    return subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_bundle", *args], cwd=cwd, env=env,
                          capture_output=True, text=True)


@pytest.fixture
def work(tmp_path):
    w = tmp_path / "w"
    (w / "logs").mkdir(parents=True)
    (w / "logs" / "a.log").write_bytes(A)
    (w / "a-file-with-a-name-well-beyond-forty-characters.log").write_bytes(B)
    return w


@pytest.fixture
def tool(modules, work, private_tmp):
    return lambda *args, cwd=work: run_tool(modules, *args, cwd=cwd, tmp=private_tmp)


def test_create_list_extract_verify(tool, work, tmp_path):
    long = "a-file-with-a-name-well-beyond-forty-characters.log"
    r = tool("create", "b.qz7", "logs/a.log", long)
    assert r.returncode == 0 and r.stdout.splitlines()[-1].startswith("bundle: 2 entries, ")
    r = tool("list", "b.qz7")
    manifest = qz7_bundle.list_entries(work / "b.qz7")
    assert r.returncode == 0
    assert r.stdout == "".join(f"{m['name']:<40} {m['size']:>12,} -> {m['qz7_bytes']:>10,} B  {m['codec']}\n"
                               for m in manifest)
    assert r.stdout.splitlines()[1].startswith(long + " ")
    r = tool("extract", "-C", str(tmp_path / "x"), "b.qz7", "logs/a.log")
    assert r.returncode == 0 and (tmp_path / "x" / "logs" / "a.log").read_bytes() == A
    assert not (tmp_path / "x" / long).exists()
    r = tool("extract", "b.qz7", "--outdir", str(tmp_path / "y"))
    assert r.returncode == 0 and (tmp_path / "y" / long).read_bytes() == B
    assert r.stdout.count("sha256 verified") == 2
    r = tool("verify", "b.qz7")
    assert r.returncode == 0 and r.stdout.splitlines()[-1] == "OK: 2 entries byte-exact"


@pytest.mark.parametrize("where", ["before", "between", "after"])
def test_the_outdir_option_may_stand_anywhere_among_the_names(tool, work, tmp_path, where):
    assert tool("create", "b.qz7", "logs/a.log", "a-file-with-a-name-well-beyond-forty-characters.log").returncode == 0
    names, option = ["b.qz7", "logs/a.log"], ["-C", str(tmp_path / "x")]
    args = {"before": option + names, "between": names[:1] + option + names[1:], "after": names + option}[where]
    r = tool("extract", *args)
    assert (r.returncode, r.stderr) == (0, "")
    assert sorted(p.name for p in (tmp_path / "x").rglob("*") if p.is_file()) == ["a.log"]
    assert (tmp_path / "x" / "logs" / "a.log").read_bytes() == A


def test_extract_without_outdir_writes_into_the_working_folder(tool, work, tmp_path):
    assert tool("create", "b.qz7", "logs/a.log").returncode == 0
    there = tmp_path / "there"
    there.mkdir()
    assert tool("extract", str(work / "b.qz7"), cwd=there).returncode == 0
    assert (there / "logs" / "a.log").read_bytes() == A


@pytest.mark.parametrize("args,status,message", [
    ([], 2, "the following arguments are required: cmd"),
    (["create", "b.qz7"], 2, "the following arguments are required: inputs"),
    (["frob"], 2, "invalid choice: 'frob'"),
    (["list", "logs/a.log"], 1, "error: 'logs/a.log' is not a QZ-7 bundle\n"),
    (["verify", "logs/a.log"], 1, "error: 'logs/a.log' is not a QZ-7 bundle\n"),
    (["create", "b.qz7", "missing.log"], 1, "error: No such file or directory: missing.log\n"),
    (["extract", "e.qz7", "nope"], 1, "error: no entry named 'nope'\n"),
])
def test_errors_and_usage_give_their_statuses(tool, work, args, status, message):
    qz7_bundle.create(work / "e.qz7", [], quiet=True)
    r = tool(*args)
    assert r.returncode == status and message in r.stderr
    if status == 1:  # the whole of standard error: one line
        assert r.stderr == message
    assert "OK: " not in r.stdout and not (work / "b.qz7").exists()


def test_list_of_an_empty_bundle_prints_nothing(tool, work):
    qz7_bundle.create(work / "e.qz7", [], quiet=True)
    r = tool("list", "e.qz7")
    assert (r.returncode, r.stdout) == (0, "")


def test_main_runs_in_process_and_verify_ends_with_status_0(work, monkeypatch, capsys):
    monkeypatch.chdir(work)
    assert qz7_bundle.main(["create", "b.qz7", "logs/a.log"]) is None
    with pytest.raises(SystemExit) as e:
        qz7_bundle.main(["verify", "b.qz7"])
    assert e.value.code == 0 and capsys.readouterr().out.endswith("OK: 1 entries byte-exact\n")


def test_qz7_bundle_and_decompress_round_trip(modules, tmp_path, private_tmp):
    # Two inputs of one base name from different folders: two entries, two files.
    for folder, data in (("weather", A), ("species", B)):
        (tmp_path / "a" / folder).mkdir(parents=True)
        (tmp_path / "a" / folder / "part-0.parquet").write_bytes(data)
    work = tmp_path / "work"
    work.mkdir()
    env = dict(os.environ, TMPDIR=str(private_tmp))
    qz7_script = [sys.executable, str(modules / "qz7")]
    inputs = [str(tmp_path / "a" / f / "part-0.parquet") for f in ("weather", "species")]
    r = subprocess.run(qz7_script + ["bundle", "g.qz7", *inputs], cwd=work, env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == "bundle written: g.qz7 (2 entries)"
    assert [m["name"] for m in qz7_bundle.list_entries(work / "g.qz7")] == ["weather/part-0.parquet",
                                                                           "species/part-0.parquet"]
    r = subprocess.run(qz7_script + ["decompress", "g.qz7", "restored"], cwd=work, env=env, capture_output=True,
                       text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == "[bundle] extracted 2 entries -> restored"
    assert (work / "restored" / "weather" / "part-0.parquet").read_bytes() == A
    assert (work / "restored" / "species" / "part-0.parquet").read_bytes() == B


def test_qz7_bundle_refuses_one_file_given_twice(modules, work, private_tmp):
    r = subprocess.run([sys.executable, str(modules / "qz7"), "bundle", "all.qz7", "logs/a.log", "logs/a.log"],
                       cwd=work, env=dict(os.environ, TMPDIR=str(private_tmp)), capture_output=True, text=True)
    assert r.returncode != 0
    assert "inputs 'logs/a.log' and 'logs/a.log' would both be named 'logs/a.log' in the bundle" in r.stderr
    assert not (work / "all.qz7").exists()


@pytest.mark.parametrize("command", [["qz7", "decompress", "data.qz7", "."], ["qz7-tool", "qz7_bundle", "extract",
                                                                             "data.qz7"]])
def test_extracting_a_bundle_over_itself_is_refused(modules, tmp_path, private_tmp, command):
    folder = tmp_path / "folder"
    folder.mkdir()
    (tmp_path / "data.qz7").write_bytes(A)
    (tmp_path / "b.log").write_bytes(B)
    qz7_bundle.create(folder / "data.qz7", [str(tmp_path / "data.qz7"), str(tmp_path / "b.log")], quiet=True)
    before = (folder / "data.qz7").read_bytes()
    r = subprocess.run([sys.executable, str(modules / command[0]), *command[1:]], cwd=folder,
                       env=dict(os.environ, TMPDIR=str(private_tmp)), capture_output=True, text=True)
    assert r.returncode != 0 and "refusing to write the output over its own input: ./data.qz7" in r.stderr
    assert (folder / "data.qz7").read_bytes() == before and os.listdir(folder) == ["data.qz7"]


def test_qz7_decompress_reports_an_unsafe_bundle_as_invalid(hand_bundle, tmp_path, capsys):
    path = hand_bundle([("../up.log", A)])
    with pytest.raises(SystemExit) as e:
        qz7.main(["decompress", str(path), str(tmp_path / "out")])
    assert e.value.code == 2
    assert capsys.readouterr().err == "error: unsafe entry path '../up.log'\n"
    assert not (tmp_path / "up.log").exists()


def test_loading_puts_the_module_folder_first_and_binds_qz7(modules, tmp_path):
    code = ("import sys; sys.path.append('elsewhere'); import qz7_bundle, qz7; "
            "print(sys.path[0] == qz7_bundle.HERE, qz7_bundle.qz7 is qz7, qz7_bundle.BUNDLE_ID)")
    r = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True)
    assert r.stdout.split() == ["True", "True", "12"], r.stderr
    assert os.path.samefile(qz7_bundle.HERE, modules)
