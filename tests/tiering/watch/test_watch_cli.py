"""qz7_watch as a program: the age parser, the three modes, exit statuses, usage
errors, and where the module finds qz7."""
import json
import os
import subprocess
import sys

import pytest

import qz7
import qz7_watch
from watch_helpers import put


@pytest.mark.parametrize("text,seconds", [
    ("30m", 1800.0), ("12h", 43200.0), ("7d", 604800.0), ("2w", 1209600.0), ("1.5h", 5400.0), ("90", 90.0),
    (" 2 ", 2.0), ("1e1_0m", 6e11), ("-1d", -86400.0), ("infm", float("inf")),
])
def test_parse_age(text, seconds):
    assert qz7_watch.parse_age(text) == seconds


@pytest.mark.parametrize("text,kind,message", [
    ("7x", ValueError, "not an age: '7x' (such as 90, 30m, 12h, 7d, 2w)"),
    ("10s", ValueError, "not an age: '10s' (such as 90, 30m, 12h, 7d, 2w)"),
    ("7D", ValueError, "not an age: '7D' (such as 90, 30m, 12h, 7d, 2w)"),
    ("m", ValueError, "not an age: 'm' (such as 90, 30m, 12h, 7d, 2w)"),
    ("", IndexError, "not an age: '' (such as 90, 30m, 12h, 7d, 2w)"),
])
def test_parse_age_errors(text, kind, message):
    with pytest.raises(kind) as e:
        qz7_watch.parse_age(text)
    assert str(e.value) == message


def tool(modules, *args):
    return subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_watch", *map(str, args)],
                          capture_output=True, text=True)


def test_once_tiers_settled_files_and_leaves_growing_ones(modules, tmp_path):
    put(tmp_path / "a.log")
    put(tmp_path / "sub" / "b.csv", b"x,y\n" * 500)
    put(tmp_path / "young.log", age=30)
    r = tool(modules, tmp_path, "--once", "--older-than", "90", "--include", "*.log, *.csv", "--delete-original")
    assert r.returncode == 0, r.stderr
    assert "  tiered a.log: " in r.stdout and "  tiered sub/b.csv: " in r.stdout and "scan:" not in r.stdout
    assert sorted(p.name for p in tmp_path.rglob("*") if p.is_file()) == [
        ".qz7_watch_ledger.jsonl", "a.log.qz7", "b.csv.qz7", "young.log"]
    r = tool(modules, tmp_path, "--verify-ledger", "--once")
    assert (r.returncode, r.stdout) == (0, "ledger: VERIFIED (chain intact)\n")


def test_verify_ledger_statuses(modules, tmp_path):
    (tmp_path / "none").mkdir()
    r = tool(modules, tmp_path / "none", "--verify-ledger")
    assert (r.returncode, r.stdout) == (0, "ledger: VERIFIED (chain intact)\n")
    w = qz7_watch.Watcher(str(tmp_path), 0)
    w._log("tier", "a")
    w._log("tier", "b")
    lines = (tmp_path / qz7_watch.LEDGER).read_text().splitlines()
    e = json.loads(lines[0])
    e["detail"] = "z"
    (tmp_path / qz7_watch.LEDGER).write_text("\n".join([json.dumps(e)] + lines[1:]) + "\n")
    r = tool(modules, tmp_path, "--verify-ledger", "--once")
    assert (r.returncode, r.stdout) == (1, "ledger: TAMPERED (chain broken)\n")


def test_gate_refusals_do_not_change_the_status(modules, tmp_path):
    put(tmp_path / "a.log")
    script = ("import sys, qz7, qz7_watch\n"
              "qz7.compress = lambda *a, **k: sys.exit(2)\n"
              f"sys.exit(qz7_watch.main([{str(tmp_path)!r}, '--once', '--older-than', '0']))\n")
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout == f"  !! gate refused {tmp_path / 'a.log'} (left untouched)\n"


@pytest.mark.parametrize("failing,status,err", [
    ({"a.log", "b.log"}, 1, "error: 2 files could not be tiered: {root}\n"),
    ({"b.log"}, 1, "error: 1 file could not be tiered: {root}\n"),
    (set(), 0, ""),
], ids=["every file fails", "one file fails", "none fails"])
def test_once_ends_with_an_error_when_files_could_not_be_tiered(tmp_path, monkeypatch, capsys, failing, status, err):
    for name in ("a.log", "b.log"):
        put(tmp_path / name)
    real = qz7.compress

    def compress(domain, src, out, **kw):
        if os.path.basename(src) in failing:
            raise OSError(28, "No space left on device", out)
        return real(domain, src, out, **kw)

    monkeypatch.setattr(qz7, "compress", compress)
    assert qz7_watch.main([str(tmp_path), "--once", "--older-than", "0"]) == status
    out, got = capsys.readouterr()
    assert got == err.format(root=tmp_path)
    assert sorted(p.name for p in tmp_path.glob("*.qz7")) == sorted(f"{n}.qz7" for n in {"a.log", "b.log"} - failing)
    assert out.count("  !! error tiering ") == len(failing)


REFUSED_LOCK = ("  !! error tiering {p}: refused, as the file system refuses locks (No locks available) and the "
                "watcher writes archives only in a scratch folder it holds locked: {folder}")
LINKED = "the ledger is a symbolic link, which the watcher never follows (refused): {ledger}"


@pytest.mark.parametrize("cause", ["flock refused", "ledger linked"])
@pytest.mark.parametrize("delete", [False, True], ids=["keep", "delete"])
def test_a_refusal_says_what_was_refused_and_why_in_one_line(modules, tmp_path, no_flock, cause, delete):
    root = tmp_path / "w"
    files = {name: put(root / name).read_bytes() for name in ("a.log", "sub/b.log")}
    if cause == "flock refused":
        env = no_flock
        out = [REFUSED_LOCK.format(p=root / "a.log", folder=root),
               REFUSED_LOCK.format(p=root / "sub" / "b.log", folder=root / "sub")]
        err = [f"error: 2 files could not be tiered: {root}"]
    else:
        env = {}
        (tmp_path / "elsewhere.jsonl").write_text("")
        (root / qz7_watch.LEDGER).symlink_to(tmp_path / "elsewhere.jsonl")
        out, err = [], ["error: " + LINKED.format(ledger=root / qz7_watch.LEDGER)]
    mode = ["--delete-original"] if delete else []
    r = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_watch", str(root), "--once", "--older-than",
                        "7d", *mode], capture_output=True, text=True, env=dict(os.environ, **env))
    assert (r.returncode, r.stdout.splitlines(), r.stderr.splitlines()) == (1, out, err)
    assert "OSError" not in r.stdout + r.stderr and "Errno" not in r.stdout + r.stderr
    assert {name: (root / name).read_bytes() for name in files} == files
    assert sorted(p.relative_to(root).as_posix() for p in root.rglob("*") if p.name != qz7_watch.LEDGER) == [
        "a.log", "sub", "sub/b.log"]
    if cause == "ledger linked":
        # The check refuses it the same way, and never reads through the link.
        r = tool(modules, root, "--verify-ledger")
        assert (r.returncode, r.stdout, r.stderr) == (1, "", err[0] + "\n")
        assert (tmp_path / "elsewhere.jsonl").read_text() == ""


@pytest.mark.parametrize("args,status,err", [
    ([], 2, "error: the following arguments are required: dir"),
    (["d", "--interval", "x"], 2, "argument --interval: invalid int value: 'x'"),
    (["d", "--interval", "-5"], 2, "argument --interval: must not be negative: -5"),
    (["d", "--bogus"], 2, "unrecognized arguments: --bogus"),
    (["d", "--older-than", "7x", "--once"], 1,
     "error: argument --older-than: not an age: '7x' (such as 90, 30m, 12h, 7d, 2w)\n"),
    (["d", "--older-than", "10s", "--verify-ledger"], 1,
     "error: argument --older-than: not an age: '10s' (such as 90, 30m, 12h, 7d, 2w)\n"),
    (["d", "--older-than", ""], 1, "error: argument --older-than: not an age: '' (such as 90, 30m, 12h, 7d, 2w)\n"),
])
def test_command_line_errors(modules, tmp_path, args, status, err):
    r = tool(modules, *args)
    assert r.returncode == status and err in r.stderr and r.stdout == ""
    if status == 2:
        assert r.stderr.startswith("usage: qz7_watch ")
    else:  # the whole of standard error: one line
        assert r.stderr == err


def test_help_texts(modules):
    r = tool(modules, "--help")
    assert r.returncode == 0
    for text in ("age threshold: 30m, 12h, 7d, 2w", "comma-separated glob patterns (default: all)",
                 "single scan, then exit", "--delete-original", "--verify-ledger", "--dry-run"):
        assert text in " ".join(r.stdout.split())


def test_module_puts_its_folder_first_and_loads_the_qz7_beside_it(modules, tmp_path):
    (tmp_path / "qz7.py").write_text("raise SystemExit('a stray qz7 was loaded')\n")
    script = ("import sys; sys.path.insert(0, %r); import qz7_watch, qz7, os\n"
              "print(sys.path[0] == qz7_watch.HERE, os.path.dirname(qz7.__file__) == qz7_watch.HERE)" % str(tmp_path))
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                       env=dict(os.environ, PYTHONPATH=str(modules)))
    assert r.stdout == "True True\n", r.stderr
    assert qz7_watch.HERE == os.path.dirname(os.path.abspath(qz7_watch.__file__))
