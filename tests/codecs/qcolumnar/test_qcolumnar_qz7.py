"""The real codec through qz7: the registry, compress with the queryable options, the
bounded-memory compress, automatic selection for queries and the command line."""
import subprocess
import sys

import pytest

import codec_qcolumnar as q
import qz7

TABLE = b"".join(b"%d;user%04d;%d.%02d;%s\n" % (1_600_000_000 + i * 7, i % 900, i % 500, i % 100,
                                                  b"ok" if i % 3 else b'"late, paid"')
                 for i in range(4000)) + b"trailer line\n"


def streams_of(path):
    blob = open(path, "rb").read()
    assert blob[:5] == qz7.MAGIC + bytes([qz7.CODEC_ID["qcolumnar"]])
    core, digest = qz7._split_integrity(blob)
    assert digest is not None
    return qz7.unpack(core, 5)


def block_tags(streams):
    meta = q.QueryableColumnar._parse_meta(streams["meta"])
    return {streams["blocks"][off] for off, *_ in q.QueryableColumnar()._parse_index(streams["index"], meta)}


def test_qz7_binds_the_codec_when_it_loads():
    assert qz7.QueryableColumnar is q.QueryableColumnar
    codec = qz7.make_codec("qcolumnar", delimiter=";", row_group=100, bloom=True, quote_aware=True,
                           block_backend="zstd")
    assert (codec.delim, codec.row_group, codec.bloom, codec.quote_aware, codec.block_backend) == \
        (";", 100, True, True, "zstd")
    assert qz7.make_codec("qcolumnar").block_backend == "auto"


def test_compress_keeps_the_queryable_layout_with_its_options(tmp_path, capsys):
    src, out, back = tmp_path / "t.csv", tmp_path / "t.qz7", tmp_path / "back.csv"
    src.write_bytes(TABLE)
    qz7.compress("qcolumnar", str(src), str(out), 6, delimiter=";", quote_aware=True, row_group=500, bloom=True,
                 keep_queryable=True, block_backend="zstd", quiet=True)
    streams = streams_of(out)
    assert list(streams) == ["meta", "row_modes", "verbatim", "index", "blocks", "bloom"]
    meta = q.QueryableColumnar._parse_meta(streams["meta"])
    assert (meta["rg"], meta["nrg"], meta["delim"], meta["coltypes"]) == (500, 8, ";", [1, 0, 2, 0])
    assert block_tags(streams) == {1}
    rows, stats = q.QueryableColumnar().query(streams, {0: (1_600_000_000 + 7 * 1000, 1_600_000_000 + 7 * 1001),
                                                        1: ("=", "user0100")}, [2])
    assert rows == [("0.00",)] and stats["groups_scanned"] == 1
    qz7.decompress(str(out), str(back))
    assert back.read_bytes() == TABLE


def test_bounded_memory_compress_through_the_command_line(tmp_path, capsys):
    src, out, back = tmp_path / "t.csv", tmp_path / "t.qz7", tmp_path / "back.csv"
    src.write_bytes(TABLE)
    qz7.main(["compress", "qcolumnar", str(src), str(out), "--stream", "--delim", ";", "--row-group", "300",
              "--preset", "1"])
    printed = capsys.readouterr().out
    assert printed.startswith("[qcolumnar stream] t.csv\n") and "[bounded-memory]" in printed
    assert "'streaming': True" in printed and "'row_groups': 14" in printed
    streams = streams_of(out)
    assert list(streams) == ["meta", "row_modes", "verbatim", "index", "blocks"]
    codec = q.QueryableColumnar(";", 300)
    assert streams == {k: v for k, v in codec.encode(src)[0].items()}
    qz7.main(["decompress", str(out), str(back)])
    assert back.read_bytes() == TABLE


def test_optimize_query_picks_the_queryable_codec(tmp_path, capsys, corpus):
    src = corpus / "csv" / "sp500-2000.csv"
    assert qz7.auto_select(str(src), "query") == ("qcolumnar", ",")
    out, back = tmp_path / "s.qz7", tmp_path / "back.csv"
    qz7.main(["compress", "auto", str(src), str(out), "--optimize", "query", "--keep-queryable",
              "--block-backend", "zstd", "--bloom", "--preset", "1"])
    printed = capsys.readouterr().out
    assert printed.startswith("[auto] selected codec: qcolumnar  (delimiter=',')  [--optimize query]\n")
    assert block_tags(streams_of(out)) == {1}
    qz7.main(["decompress", str(out), str(back)])
    assert back.read_bytes() == src.read_bytes()


def test_size_selection_trials_the_real_codec(corpus):
    src = corpus / "csv" / "airports.csv"
    assert qz7._trial_size("qcolumnar", str(src), ",") > 0
    assert qz7.auto_select(str(src)) in (("columnar", ","), ("qcolumnar", ","))


def test_the_start_script_compresses_queryably(tmp_path, modules):
    src = tmp_path / "t.csv"
    src.write_bytes(TABLE)
    r = subprocess.run([sys.executable, str(modules / "qz7"), "compress", "qcolumnar", "t.csv", "t.qz7", "--delim",
                        ";", "--keep-queryable", "--preset", "0"], cwd=tmp_path, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("[qcolumnar] t.csv\n")
    assert streams_of(tmp_path / "t.qz7")["verbatim"] == b"trailer line"
