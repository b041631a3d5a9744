import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent.parent / "framework" / "pipeline"))

import fake_codecs  # noqa: E402
import qz7  # noqa: E402


@pytest.fixture
def line_codec(monkeypatch):
    monkeypatch.setattr(qz7, "LosslessLog", fake_codecs.LineCodec, raising=False)
