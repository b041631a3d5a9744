"""to_qz7 and _read_table: the readers chosen, the default output, clustering, the CSV
the archive holds, the sidecar, the result, and what a failure leaves behind."""
import datetime
import json
import os
import sys
from pathlib import Path

import pyarrow as pa
import pyarrow.orc as orc
import pyarrow.parquet as pq
import pytest

import codec_qcolumnar
import parquet_bridge as pb
import qz7
from parquet_helpers import csv_text, streams_of, write_parquet

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "framework" / "pipeline"))
import fake_codecs  # noqa: E402

CITIES = pa.table({"id": pa.array([1, 2, 3], pa.int64()), "city": ["Lyon", "Zürich", None]})


def decoded(archive, tmp_path):
    qz7.decompress(str(archive), str(tmp_path / "decoded.csv"))
    return (tmp_path / "decoded.csv").read_bytes()


def test_the_typed_sidecar_and_the_result(tmp_path, capsys):
    src = tmp_path / "cities.parquet"
    write_parquet(src, CITIES)
    out = tmp_path / "cities.qz7"
    r = pb.to_qz7(str(src))
    assert (tmp_path / "cities.qz7.schema.json").read_text() == \
        '{"columns": [{"name": "id", "type": "int64"}, {"name": "city", "type": "string"}], ' \
        '"rows": 3, "header": false, "cluster_by": null}'
    assert list(r) == ["rows", "cols", "source_bytes", "qz7", "ratio", "out", "schema_path"]
    assert r == {"rows": 3, "cols": 2, "source_bytes": src.stat().st_size, "qz7": out.stat().st_size,
                 "ratio": src.stat().st_size / out.stat().st_size, "out": str(out),
                 "schema_path": str(out) + ".schema.json"}
    assert type(r["ratio"]) is float
    assert decoded(out, tmp_path) == csv_text(CITIES) == '1,"Lyon"\n2,"Zürich"\n3,\n'.encode()
    # The compression report is printed.
    assert "[qcolumnar] " in capsys.readouterr().out


@pytest.mark.parametrize("name, fmt, default_out", [
    ("t.ORC", "orc", "t.qz7"),
    ("a..orc", "orc", "a..qz7"),
    ("t.orc.parquet", "parquet", "t.orc.qz7"),
    ("t.pq", "parquet", "t.qz7"),
    ("t", "parquet", "t.qz7"),
    (".orc", "parquet", ".orc.qz7"),
    ("t.", "parquet", "t.qz7"),
])
def test_the_extension_picks_the_reader_and_the_default_output(tmp_path, name, fmt, default_out):
    data = tmp_path / "data"
    data.mkdir()
    (orc.write_table if fmt == "orc" else pq.write_table)(CITIES, str(data / name))
    assert pb._read_table(str(data / name)).equals(CITIES)
    r = pb.to_qz7(str(data / name))
    assert r["out"] == str(data / default_out) and (data / (default_out + ".schema.json")).exists()


@pytest.mark.parametrize("name, content", [("t.parquet", "orc"), ("t.orc", "parquet"), ("t.parquet", "text")])
def test_a_file_the_reader_refuses_writes_nothing(tmp_path, name, content):
    src = tmp_path / name
    if content == "text":
        src.write_text("id,city\n1,Lyon\n")
    else:
        (orc.write_table if content == "orc" else pq.write_table)(CITIES, str(src))
    with pytest.raises((pa.ArrowInvalid, OSError)):  # Parquet: ArrowInvalid; ORC: OSError
        pb.to_qz7(str(src))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["_tmp", name]


def test_a_missing_source_or_a_folder_is_no_table(tmp_path):
    with pytest.raises(FileNotFoundError):
        pb.to_qz7(str(tmp_path / "none.parquet"))
    (tmp_path / "dir.parquet").mkdir()
    with pytest.raises(OSError):
        pb.to_qz7(str(tmp_path / "dir.parquet"))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["_tmp", "dir.parquet"]


def test_the_archive_is_never_written_over_its_source(tmp_path):
    src = tmp_path / "t.qz7"
    pq.write_table(CITIES, src)
    before = src.read_bytes()
    for out in (None, str(src), str(tmp_path / "t")):  # t's sidecar would be t.schema.json, not the source
        if out == str(tmp_path / "t"):
            os.rename(src, tmp_path / "t.schema.json")
            src = tmp_path / "t.schema.json"
        with pytest.raises(ValueError, match="refusing to write the archive over its own source"):
            pb.to_qz7(str(src), out)
        assert src.read_bytes() == before


def test_clustering_sorts_stably_with_nulls_last_and_is_recorded(tmp_path):
    a = [3, None, 1, 3, 1, None, 2, 1]
    b = ["x", "y", "y", "x", "x", None, None, "y"]
    table = pa.table({"a": a, "b": b, "seq": list(range(8))})
    write_parquet(tmp_path / "t.parquet", table)
    pb.to_qz7(str(tmp_path / "t.parquet"), cluster_by=["a", "b"])
    back = pb.from_qz7(str(tmp_path / "t.qz7"), as_table=True)
    want = sorted(range(8), key=lambda i: (a[i] is None, a[i] or 0, b[i] is None, b[i] or ""))
    assert back["seq"].to_pylist() == want
    assert json.loads((tmp_path / "t.qz7.schema.json").read_text())["cluster_by"] == ["a", "b"]


@pytest.mark.parametrize("cluster_by", [None, []])
def test_no_sort_keys_mean_no_sort(tmp_path, cluster_by):
    table = pa.table({"a": [3, 1, 2]})
    write_parquet(tmp_path / "t.parquet", table)
    pb.to_qz7(str(tmp_path / "t.parquet"), cluster_by=cluster_by)
    assert decoded(tmp_path / "t.qz7", tmp_path) == b"3\n1\n2\n"
    assert json.loads((tmp_path / "t.qz7.schema.json").read_text())["cluster_by"] is None


def test_unknown_sort_columns_fail_before_anything_is_written(tmp_path):
    write_parquet(tmp_path / "t.parquet", CITIES)
    with pytest.raises(ValueError) as e:
        pb.to_qz7(str(tmp_path / "t.parquet"), cluster_by=["id", "zz", " city", "zz"])
    assert str(e.value) == "cluster_by columns not in table: ['zz', ' city', 'zz']"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["_tmp", "t.parquet"]


def test_texts_with_delimiters_stay_one_queryable_cell(tmp_path):
    table = pa.table({"id": pa.array(range(6), pa.int64()),
                      "note": ["a,b", 'say "hi", ok', "plain", None, "", "x"]})
    write_parquet(tmp_path / "t.parquet", table)
    pb.to_qz7(str(tmp_path / "t.parquet"), row_group=4)
    streams = streams_of(tmp_path / "t.qz7")
    meta = codec_qcolumnar.QueryableColumnar._parse_meta(streams["meta"])
    assert (meta["rg"], meta["n_struct"], meta["coltypes"]) == (4, 6, [1, 0])
    # Queries compare and answer the cells' values.
    rows, _ = codec_qcolumnar.QueryableColumnar().query(streams, {1: ("=", "a,b")})
    assert rows == [("0", "a,b")]
    rows, _ = codec_qcolumnar.QueryableColumnar().query(streams, {1: ("=", 'say "hi", ok')})
    assert rows == [("1", 'say "hi", ok')]


def test_line_breaks_quotes_and_text_beyond_ascii_decode_to_the_written_csv(tmp_path):
    table = pa.table({"s": ['he said "x"\r\nthen left', "two\nlines", "naïve, café", "😀", None, ""],
                      "n": [1.5, None, -0.0, float("nan"), 1e300, 2.0]})
    write_parquet(tmp_path / "t.parquet", table)
    pb.to_qz7(str(tmp_path / "t.parquet"))
    first = decoded(tmp_path / "t.qz7", tmp_path)
    assert first == csv_text(table)
    sidecar = (tmp_path / "t.qz7.schema.json").read_bytes()
    pb.to_qz7(str(tmp_path / "t.parquet"), str(tmp_path / "again.qz7"))
    assert decoded(tmp_path / "again.qz7", tmp_path) == first
    assert (tmp_path / "again.qz7.schema.json").read_bytes() == sidecar


def test_zoned_timestamps_are_stored_in_utc_and_keep_their_zone(tmp_path):
    # 1880: Paris is 9 min 21 s ahead of UTC, which an offset in minutes cannot carry.
    ns = int((datetime.datetime(1880, 5, 1, 12, 0, 7) - datetime.datetime(1970, 1, 1)).total_seconds()) * 10**9 + 5
    table = pa.table({"t": pa.array([0, ns], pa.timestamp("ns", tz="Europe/Paris"))})
    write_parquet(tmp_path / "t.parquet", table)
    pb.to_qz7(str(tmp_path / "t.parquet"))
    assert decoded(tmp_path / "t.qz7", tmp_path) == \
        b"1970-01-01 00:00:00.000000000Z\n1880-05-01 12:00:07.000000005Z\n"
    assert json.loads((tmp_path / "t.qz7.schema.json").read_text())["columns"] == \
        [{"name": "t", "type": "timestamp[ns, tz=Europe/Paris]"}]


def test_non_ascii_names_are_escaped_in_the_sidecar(tmp_path):
    write_parquet(tmp_path / "t.parquet", pa.table({"été": [1], "😀": ["x"]}))
    pb.to_qz7(str(tmp_path / "t.parquet"))
    text = (tmp_path / "t.qz7.schema.json").read_text()
    assert text.isascii() and '"\\u00e9t\\u00e9"' in text and '"\\ud83d\\ude00"' in text
    assert [c["name"] for c in pb.load_schema(str(tmp_path / "t.qz7"))["columns"]] == ["été", "😀"]


def test_a_refusal_of_the_gate_ends_with_status_2_and_leaves_the_old_files(tmp_path, monkeypatch, capsys):
    write_parquet(tmp_path / "t.parquet", CITIES)
    (tmp_path / "t.qz7").write_bytes(b"old archive")
    (tmp_path / "t.qz7.schema.json").write_bytes(b"old sidecar")
    monkeypatch.setattr(qz7, "QueryableColumnar", fake_codecs.WrongCodec)
    with pytest.raises(SystemExit) as e:
        pb.to_qz7(str(tmp_path / "t.parquet"))
    assert e.value.code == 2
    assert capsys.readouterr().out.endswith("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n")
    assert (tmp_path / "t.qz7").read_bytes() == b"old archive"
    assert (tmp_path / "t.qz7.schema.json").read_bytes() == b"old sidecar"
