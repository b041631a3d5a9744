import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

import fake_codecs  # noqa: E402
import qz7  # noqa: E402


@pytest.fixture
def use_codec(monkeypatch):
    """Serves a domain with a test codec class: use_codec("log", fake_codecs.LineCodec)."""
    classes = {"ssh": "LosslessSSH", "json": "ShredDeriveJSON", "log": "LosslessLog", "columnar": "ColumnarDelimited",
               "qcolumnar": "QueryableColumnar", "jsondoc": "JSONDoc", "osm": "ColumnarOSM"}

    def install(domain, cls):
        monkeypatch.setattr(qz7, classes[domain], cls, raising=False)

    return install


@pytest.fixture
def line_codec(use_codec):
    use_codec("log", fake_codecs.LineCodec)
