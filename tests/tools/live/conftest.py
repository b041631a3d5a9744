"""Fixtures of the live-ingestion suites: the command line run on given standard
input, and a Python child that calls the module."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))


@pytest.fixture(autouse=True)
def every_test_has_a_private_tmp(private_tmp):
    return private_tmp


@pytest.fixture
def child_env(private_tmp):
    """The environment of a child run: batch files go to the private temporary folder."""
    return dict(os.environ, TMPDIR=str(private_tmp))


@pytest.fixture
def live(modules, tmp_path, child_env):
    """live(data, *args): `qz7-tool qz7_live` run to its end with data on standard input."""

    def run(data, *args, timeout=120):
        return subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_live", *args], input=data,
                              cwd=tmp_path, env=child_env, capture_output=True, timeout=timeout)

    return run


@pytest.fixture
def live_process(modules, tmp_path, child_env):
    """live_process(*args): `qz7-tool qz7_live` started with pipes, for a test that feeds
    its standard input over time."""

    def start(*args):
        return subprocess.Popen([sys.executable, str(modules / "qz7-tool"), "qz7_live", *args], cwd=tmp_path,
                                env=child_env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    return start


@pytest.fixture
def script(modules, tmp_path, child_env):
    """script(code, *args, **popen): a Python child with the modules' folder first on its
    search path, its standard input and output as pipes."""

    def start(code, *args, **popen):
        prelude = f"import sys; sys.path.insert(0, {str(modules)!r})\n"
        return subprocess.Popen([sys.executable, "-c", prelude + code, *args], cwd=tmp_path, env=child_env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **popen)

    return start
