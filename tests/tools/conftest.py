"""Shared by the tool suites: running a tool's command line through the start script."""
import subprocess
import sys

import pytest


@pytest.fixture
def tool(modules, private_tmp):
    """Runs `qz7-tool MODULE ARG...` in a child process (cwd given by the caller), with the
    child's temporary files in the test's private folder; returns the CompletedProcess."""

    def run(*args, cwd, env=None):
        import os

        child_env = dict(os.environ if env is None else env)
        child_env["TMPDIR"] = str(private_tmp)
        return subprocess.run([sys.executable, str(modules / "qz7-tool"), *map(str, args)], cwd=cwd,
                              capture_output=True, text=True, env=child_env)

    return run
