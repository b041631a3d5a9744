"""The codec on the real NDJSON files and through qz7: the registry, compress with the
queryable options, the bounded-memory compress, automatic selection and a pruned
query on a real file."""
import subprocess
import sys

import pytest

import codec_qcolumnar as qc
import codec_qjson as q
import qjson_reference as ref
import qz7

QJ = q.QueryableJSON
NDJSON = ["earthquakes.ndjson", "amazon_cellphones.ndjson"]


def streams_of(path):
    blob = open(path, "rb").read()
    assert blob[:5] == qz7.MAGIC + bytes([qz7.CODEC_ID["qjson"]])
    core, digest = qz7._split_integrity(blob)
    assert digest is not None
    return qz7.unpack(core, 5)


def test_qz7_binds_the_codec_when_it_loads():
    assert qz7.QueryableJSON is QJ
    codec = qz7.make_codec("qjson", row_group=100, block_backend="zstd")
    assert (codec.row_group, codec.block_backend, codec.stored_streams) == (100, "zstd", ("blocks",))
    assert qz7.make_codec("qjson").row_group == 16384


@pytest.mark.parametrize("name", NDJSON)
def test_real_files_round_trip_through_both_encoders(corpus, monkeypatch, name):
    path = corpus / "json" / name
    data = path.read_bytes()
    for line in data.decode("latin-1").split("\n")[:200]:
        assert q.split_line(line) == tuple(ref.split_line(line))
    monkeypatch.setattr(qc, "ENCODE_WORKERS", 1)
    codec = QJ(300)
    streams, stats, raw = codec.encode(path)
    assert raw == data and stats["verbatim"] == 0 and QJ().decode(streams) == data
    assert codec.encode_streaming(path)[0] == streams
    monkeypatch.setattr(qc, "ENCODE_WORKERS", 4)
    assert codec.encode(path)[0] == streams


@pytest.mark.parametrize("name", NDJSON)
def test_compress_keeps_the_queryable_layout(corpus, tmp_path, name):
    src, out, back = corpus / "json" / name, tmp_path / "t.qz7", tmp_path / "back"
    qz7.compress("qjson", str(src), str(out), 0, row_group=200, keep_queryable=True, block_backend="zstd",
                 quiet=True)
    streams = streams_of(out)
    assert list(streams) == ["meta", "template", "paths", "row_modes", "verbatim", "index", "blocks"]
    meta = QJ._parse_meta(streams["meta"])
    assert meta["rg"] == 200
    assert {streams["blocks"][off] for off, *_ in QJ()._parse_index(streams["index"], meta)} == {1}
    qz7.decompress(str(out), str(back))
    assert back.read_bytes() == src.read_bytes()


def test_bounded_memory_compress_through_the_command_line(corpus, tmp_path, capsys):
    src, out, back = corpus / "json" / "earthquakes.ndjson", tmp_path / "e.qz7", tmp_path / "back"
    qz7.main(["compress", "qjson", str(src), str(out), "--stream", "--row-group", "100", "--preset", "0"])
    printed = capsys.readouterr().out
    assert printed.startswith("[qjson stream] earthquakes.ndjson\n") and "[bounded-memory]" in printed
    assert "'streaming': True" in printed and "'row_groups': 18" in printed
    assert streams_of(out) == QJ(100).encode(src)[0]
    qz7.main(["decompress", str(out), str(back)])
    assert back.read_bytes() == src.read_bytes()


def test_the_start_script_compresses_with_the_block_backend(corpus, tmp_path, modules):
    src = corpus / "json" / "amazon_cellphones.ndjson"
    r = subprocess.run([sys.executable, str(modules / "qz7"), "compress", "qjson", str(src), "a.qz7",
                        "--keep-queryable", "--block-backend", "zstd", "--row-group", "50", "--preset", "0"],
                       cwd=tmp_path, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("[qjson] amazon_cellphones.ndjson\n") and "'row_groups': 16" in r.stdout
    streams = streams_of(tmp_path / "a.qz7")
    assert QJ().decode(streams) == src.read_bytes()


def test_automatic_selection_picks_qjson_when_asked_for_queries(corpus):
    src = str(corpus / "json" / "earthquakes.ndjson")
    # For size, NDJSON trials json and jsondoc only.
    assert qz7.auto_select(src)[0] in ("json", "jsondoc")
    assert qz7.auto_select(src, "query") == ("qjson", None)


def test_a_time_window_reads_only_the_overlapping_groups(corpus, tmp_path):
    src = corpus / "json" / "earthquakes.ndjson"
    streams = QJ(100).encode(src)[0]
    names = QJ().field_names(streams)
    time, mag = names.index("properties.time"), names.index("properties.mag")
    meta = QJ._parse_meta(streams["meta"])
    entries = QJ()._parse_index(streams["index"], meta)
    ncols = meta["ncols"]
    assert meta["coltypes"][time] == qc.T_INT
    zones = [entries[g * ncols + time] for g in range(meta["nrg"])]
    lo = sorted(z[2] for z in zones)[len(zones) // 2]
    hi = lo + 17 * 3600 * 1000
    overlapping = [g for g, z in enumerate(zones) if z[3] >= lo and z[2] <= hi]
    calls = []

    def read_block(off, clen):
        calls.append((off, clen))
        return streams["blocks"][off:off + clen]

    rows, stats = QJ().query({k: v for k, v in streams.items() if k != "blocks"}, {time: (lo, hi)},
                             [time, mag], read_block)
    assert 0 < stats["groups_scanned"] == len(overlapping) < meta["nrg"]
    wanted = sorted((time, mag))
    assert calls == [entries[g * ncols + c][:2] for g in overlapping for c in wanted]
    lines = src.read_bytes().decode("latin-1").split("\n")[:-1]
    expected = [(v[time], v[mag]) for v in (q.split_line(ln)[1] for ln in lines) if lo <= int(v[time]) <= hi]
    assert rows == expected and len(rows) > 0
