import os

import pytest

import qz7
from gate_codecs import WrongLogCodec

# The tool sets QZ7_ENCODE_WORKERS when it loads; the rest of the suite keeps the
# environment it started with.
_before = os.environ.get("QZ7_ENCODE_WORKERS")
import qz7_migrate  # noqa: E402,F401

if _before is None:
    os.environ.pop("QZ7_ENCODE_WORKERS", None)
else:
    os.environ["QZ7_ENCODE_WORKERS"] = _before


@pytest.fixture
def refusing_log_codec(monkeypatch):
    monkeypatch.setattr(qz7, "LosslessLog", WrongLogCodec)


