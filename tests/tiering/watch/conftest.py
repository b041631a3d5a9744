import pytest

import qz7
from gate_codecs import WrongLogCodec


@pytest.fixture(autouse=True)
def every_test_has_a_private_tmp(private_tmp):
    return private_tmp


@pytest.fixture
def refusing_gate(monkeypatch):
    monkeypatch.setattr(qz7, "LosslessLog", WrongLogCodec)
