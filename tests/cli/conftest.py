import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent.parent / "framework" / "pipeline"))

import fake_codecs  # noqa: E402
import qz7  # noqa: E402


@pytest.fixture
def line_codec(monkeypatch):
    monkeypatch.setattr(qz7, "LosslessLog", fake_codecs.LineCodec, raising=False)


@pytest.fixture
def qz7_cli(modules, tmp_path):
    """qz7_cli(*args) runs the qz7 command line in tmp_path, its output as text."""
    def cli(*args):
        return subprocess.run([sys.executable, str(modules / "qz7"), *args], cwd=tmp_path, capture_output=True,
                              text=True)

    return cli
