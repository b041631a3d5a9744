"""Build-level properties of the delivered modules and the launchers."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest


def module_files(modules):
    """Our extension modules: those of the installed distribution, or every module of a build folder."""
    if os.environ.get("QZ7_MODULE_DIR"):
        return sorted(modules.rglob("*.so"))
    from importlib import metadata

    return sorted(Path(f.locate()).resolve() for f in metadata.files("qz7") if f.name.endswith(".so"))


def test_every_module_exports_only_its_init_function(modules):
    assert shutil.which("nm"), "nm is not installed (scripts/setup.sh installs binutils)"
    files = module_files(modules)
    assert files, "no extension modules found"
    for path in files:
        name = path.name.split(".")[0]
        out = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True, check=True)
        symbols = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
        assert symbols == [f"PyInit_{name}"], f"{path.name} exports {symbols}"


def run_tool(modules, *args, cwd):
    return subprocess.run([sys.executable, str(modules / "qz7-tool"), *args], cwd=cwd,
                          capture_output=True, text=True)


def test_tool_without_arguments_prints_usage(modules, tmp_path):
    r = run_tool(modules, cwd=tmp_path)
    assert r.returncode == 2 and "usage: qz7-tool MODULE" in r.stderr


def test_tool_never_runs_a_file_from_the_current_directory(modules, tmp_path):
    (tmp_path / "stray.py").write_text("open('ran', 'w').close()\ndef main(): return 0\n")
    r = run_tool(modules, "stray", cwd=tmp_path)
    assert r.returncode == 1 and "module stray is not installed" in r.stderr
    assert not (tmp_path / "ran").exists()


def test_modules_import_from_any_folder(tmp_path):
    env = dict(os.environ)
    r = subprocess.run([sys.executable, "-c", "import qz7_core, codec_ssh; print(codec_ssh.encode_varint is qz7_core.encode_varint)"],
                       cwd=tmp_path, capture_output=True, text=True, env=env)
    assert r.returncode == 0 and r.stdout.strip() == "True", r.stderr


def test_start_script_names_a_missing_module(modules, tmp_path):
    r = run_tool(modules, "no_such_module_here", cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr == "error: module no_such_module_here is not installed (run scripts/setup.sh)\n"
