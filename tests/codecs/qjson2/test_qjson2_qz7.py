"""The codec through qz7: loaded by the registry only when asked for, compress and
decompress of codec 11 by the library and the start script, and the real NDJSON files
(a single-shape file is codec 8's encoding under the t0: prefix)."""
import csv
import json
import random
import re
import subprocess
import sys

import pytest

import codec_qjson as q
import codec_qjson2 as q2
import qz7

MT = q2.MultiTemplateJSON
QJ = q.QueryableJSON
NUMBER = re.compile(r"-?(0|[1-9][0-9]*)(\.[0-9]+)?")


def streams_of(path):
    blob = open(path, "rb").read()
    assert blob[:5] == qz7.MAGIC + bytes([11])
    core, digest = qz7._split_integrity(blob)
    assert digest is not None
    return qz7.unpack(core, 5), blob


def test_the_registry_imports_the_codec_only_when_asked():
    code = ("import sys, qz7\n"
            "assert 'codec_qjson2' not in sys.modules and not hasattr(qz7, 'MultiTemplateJSON')\n"
            "c = qz7.make_codec('qjson2', row_group=100, block_backend='zstd')\n"
            "assert 'codec_qjson2' in sys.modules\n"
            "print(type(c).__module__, type(c).__name__, c.row_group, c.block_backend, c.stored_streams,"
            " qz7.CODEC_ID['qjson2'], qz7.make_codec('qjson2').row_group)")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["codec_qjson2", "MultiTemplateJSON", "100", "zstd", "()", "11", "None"]


def mixed_ndjson(corpus, path, per_source=120, seed=0):
    """Earthquake lines interleaved with airports and birdstrikes rows as compact JSON
    objects (numbers as numbers): three line shapes."""
    lines = corpus.joinpath("json", "earthquakes.ndjson").read_text("latin-1").splitlines()[:per_source]
    for name in ("airports.csv", "birdstrikes.csv"):
        with open(corpus / "csv" / name, newline="", encoding="latin-1") as f:
            for row in list(csv.DictReader(f))[:per_source]:
                lines.append("{" + ",".join(json.dumps(k) + ":" + (v if NUMBER.fullmatch(v) else json.dumps(v))
                                            for k, v in row.items()) + "}")
    random.Random(seed).shuffle(lines)
    path.write_bytes("\n".join(lines).encode("latin-1") + b"\n")
    return path


def test_compress_keeps_every_shape_queryable(corpus, tmp_path):
    src, out, back = mixed_ndjson(corpus, tmp_path / "mixed.ndjson"), tmp_path / "m.qz7", tmp_path / "back"
    qz7.compress("qjson2", str(src), str(out), 0, row_group=50, keep_queryable=True, block_backend="zstd",
                 quiet=True)
    streams, blob = streams_of(out)
    assert list(streams)[-3:] == ["meta", "line_map", "verbatim"]
    assert MT._split_meta(streams) == (360, 1, 3) and streams["verbatim"] == b""
    listing = MT().templates(streams)
    assert sorted(n for _, _, n in listing) == [120, 120, 120]
    for j in range(3):
        assert streams[f"t{j}:blocks"] in blob  # stored as they are
    airports = next(i for i, names, _ in listing if names[0] == "iata")
    state = MT().templates(streams)[airports][1].index("state")
    rows, stats = MT().query(streams, airports, {state: ("=", '"TX"')}, [0])
    assert rows and stats["matched"] == len(rows) == src.read_text("latin-1").count('"state":"TX"')
    qz7.decompress(str(out), str(back))
    assert back.read_bytes() == src.read_bytes()


def test_the_start_script_compresses_and_decompresses(corpus, tmp_path, modules):
    src = mixed_ndjson(corpus, tmp_path / "mixed.ndjson", per_source=40)
    run = lambda *args: subprocess.run([sys.executable, str(modules / "qz7"), *args], cwd=tmp_path,
                                       capture_output=True, text=True)
    r = run("compress", "qjson2", str(src), "m.qz7", "--keep-queryable", "--row-group", "16", "--preset", "0")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("[qjson2] mixed.ndjson\n")
    assert "'rows': 120, 'templates': 3, 'verbatim': 0, 'structured': 120, 'coverage': 1.0" in r.stdout
    assert QJ._parse_meta(streams_of(tmp_path / "m.qz7")[0]["t0:meta"])["rg"] == 16
    r = run("decompress", "m.qz7", "back")
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "back").read_bytes() == src.read_bytes()


@pytest.mark.parametrize("name", ["earthquakes.ndjson", "amazon_cellphones.ndjson"])
def test_a_single_shape_file_is_codec_8_under_one_prefix(corpus, name):
    path = corpus / "json" / name
    streams, stats, raw = MT(300).encode(path)
    assert raw == path.read_bytes() and stats["templates"] == 1 and stats["coverage"] == 1.0
    assert MT().decode(streams) == raw
    alone = QJ(300).encode(path)[0]
    # The one template's text has no final "\n": only the flag byte of its meta differs.
    meta = QJ._parse_meta(alone["meta"])
    assert QJ._parse_meta(streams["t0:meta"]) == dict(meta, trailing=0) and meta["trailing"] == 1
    assert {k[3:]: v for k, v in streams.items() if k.startswith("t0:") and k != "t0:meta"} == \
        {k: v for k, v in alone.items() if k != "meta"}
