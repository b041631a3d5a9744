"""Every corpus file through its codec and back, once its codec module is built."""
import bz2

import pytest

import qz7

FILES = [
    ("csv/airports.csv", "columnar"), ("csv/birdstrikes.csv", "columnar"), ("csv/sp500-2000.csv", "columnar"),
    ("csv/zipcodes.csv", "columnar"), ("json/amazon_cellphones.ndjson", "json"),
    ("json/earthquakes.ndjson", "json"), ("json/citm_catalog.json", "jsondoc"), ("json/twitter.json", "jsondoc"),
    ("json/earthquakes.json", "jsondoc"), ("logs/Apache_2k.log", "log"), ("logs/HDFS_2k.log", "log"),
    ("logs/Linux_2k.log", "log"), ("logs/OpenSSH_2k.log", "ssh"),
    ("osm/liechtenstein-2013-08-03.osm.bz2", "osm"),
]


def require(domain):
    qz7.make_codec(domain)  # an ImportError here is a broken build


def source(corpus, tmp_path, name):
    path = corpus / name
    if name.endswith(".bz2"):
        plain = tmp_path / path.stem
        plain.write_bytes(bz2.decompress(path.read_bytes()))
        return plain
    return path


@pytest.mark.parametrize("name,domain", FILES, ids=[f[0] for f in FILES])
def test_compress_and_decompress(corpus, tmp_path, name, domain):
    require(domain)
    src = source(corpus, tmp_path, name)
    out, back = tmp_path / "out.qz7", tmp_path / "back"
    size = qz7.compress(domain, str(src), str(out), 0, quiet=True)
    assert size == out.stat().st_size
    qz7.decompress(str(out), str(back))
    assert back.read_bytes() == src.read_bytes()


@pytest.mark.parametrize("name,domain", [f for f in FILES if f[0].startswith("logs/")], ids=lambda v: str(v))
def test_streaming_round_trip_of_logs(corpus, tmp_path, name, domain):
    require(domain)
    src = corpus / name
    out, back = tmp_path / "out.qz7", tmp_path / "back"
    qz7.compress_stream(domain, str(src), str(out), 0, 500)
    qz7.decompress(str(out), str(back))
    assert back.read_bytes() == src.read_bytes()
