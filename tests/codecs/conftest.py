"""Fixtures shared by the codec suites: the real OSM extracts, unpacked once.

This folder is on sys.path while the suites run, so osm_reference (the plain-Python
model of the OSM encoders' decisions) is importable from every sub-folder.
"""
import bz2

import pytest


def _unpack(corpus, tmp_path_factory, name):
    src = corpus / "osm" / f"{name}.bz2"
    if not src.is_file():
        pytest.fail(f"{src} not found: the real-data corpus is incomplete")
    out = tmp_path_factory.mktemp("osm") / name
    out.write_bytes(bz2.decompress(src.read_bytes()))
    return out


@pytest.fixture(scope="session")
def liechtenstein_public(corpus, tmp_path_factory):
    """The public-form extract (version and timestamp only): every element canonical."""
    return _unpack(corpus, tmp_path_factory, "liechtenstein-2013-08-03-public.osm")


@pytest.fixture(scope="session")
def liechtenstein_full(corpus, tmp_path_factory):
    """The full-metadata extract (uid, user, changeset): no element canonical."""
    return _unpack(corpus, tmp_path_factory, "liechtenstein-2013-08-03.osm")
