"""Fixtures of the bundle suites.

Every test runs with tempfile's folder pointed at a fresh empty folder, and fails if
anything is left in it afterwards: no temporary file or scratch folder may stay,
whatever the outcome.
"""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

import qz7_bundle  # noqa: E402,F401  (loaded once, before any test changes the working folder)
from bundle_helpers import inner_container, record, write_bundle  # noqa: E402


@pytest.fixture(autouse=True)
def every_test_has_a_private_tmp(private_tmp):
    return private_tmp


@pytest.fixture
def hand_bundle(tmp_path):
    """hand_bundle([(name, data), ...], manifest=None, streams=None): a bundle made without create
    (manifest: the records create would write, unless given; streams: extra streams)."""
    count = [0]

    def make(members, manifest=None, streams=None, inners=None):
        count[0] += 1
        inners = inners if inners is not None else [inner_container(tmp_path, data) for _, data in members]
        if manifest is None:
            manifest = [record(name, data, inner) for (name, data), inner in zip(members, inners)]
        return write_bundle(tmp_path / f"hand{count[0]}.qz7", inners, manifest, streams)

    return make
