"""The README's two first commands work in any checkout: every path they name is a
file of the repository, the first runs from a clean tree and writes only into its own
new temporary folder, and the continuous-integration script is the second."""
import os
import re
import shlex
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent


def first_commands():
    text = (REPO / "README.md").read_text(encoding="utf-8")
    block = re.search(r"```sh\n(.*?)```", text, re.S).group(1)
    lines = block.splitlines()
    assert len(lines) == 2
    return lines


def tracked_files():
    out = subprocess.run(["git", "ls-files", "-z"], cwd=REPO, capture_output=True, check=True).stdout
    return set(out.decode().split("\0")) - {""}


def named_paths(command):
    """The words of a command that name a path inside the checkout."""
    return [w for w in shlex.split(command) if "/" in w and not w.startswith(("$", "/", "-")) and "$(" not in w]


@pytest.mark.parametrize("line", [0, 1])
def test_every_path_the_commands_name_is_in_the_repository(line):
    paths = named_paths(first_commands()[line])
    assert paths and set(paths) <= tracked_files()


def test_the_scripts_the_commands_run_are_executable():
    for path in {p for line in first_commands() for p in named_paths(line) if p.startswith("scripts/")}:
        assert os.access(REPO / path, os.X_OK), path


def test_continuous_integration_runs_the_test_command():
    run = (REPO / ".ci" / "run").read_text().strip().splitlines()
    assert run[-1] == first_commands()[1]


def test_the_first_command_runs_in_a_clean_tree(modules, tmp_path):
    command = first_commands()[0]
    setup = "scripts/setup.sh && "
    assert command.startswith(setup)
    # A checkout of the tracked files alone, run with the modules under test on PATH.
    tree = tmp_path / "tree"
    tree.mkdir()
    files = subprocess.run(["git", "ls-files", "-z"], cwd=REPO, capture_output=True, check=True).stdout
    subprocess.run(["tar", "-c", "--null", "-T", "-", "-f", "-"], cwd=REPO, input=files, check=True,
                   stdout=open(tmp_path / "tree.tar", "wb"))
    subprocess.run(["tar", "-x", "-f", str(tmp_path / "tree.tar")], cwd=tree, check=True)
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    env = dict(os.environ, PATH=f"{modules}{os.pathsep}{os.environ['PATH']}", TMPDIR=str(scratch))
    before = sorted(p.relative_to(tree) for p in tree.rglob("*"))
    r = subprocess.run(["bash", "-c", command[len(setup):]], cwd=tree, env=env, capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0, r.stderr
    assert sorted(p.relative_to(tree) for p in tree.rglob("*")) == before
    made = [p for p in scratch.rglob("*") if p.is_file()]
    assert len(made) == 2 and {p.parent for p in made} != {scratch}
    sizes = r.stdout.splitlines()[-3:]
    assert [s.split()[1] for s in sizes] == ["samples/CT_small.dcm", str(made[0].parent / "CT_small.dcm.qz7"), "total"]
