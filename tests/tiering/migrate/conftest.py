import pytest

import qz7
from gate_codecs import WrongLogCodec


@pytest.fixture
def refusing_log_codec(monkeypatch):
    monkeypatch.setattr(qz7, "LosslessLog", WrongLogCodec)


