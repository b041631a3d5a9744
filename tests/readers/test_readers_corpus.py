"""Both readers on the real tables and NDJSON of the corpus: the same names and rows,
and the rows are the file's structured lines."""
import csv

import pytest

import codec_qjson
import qz7
from reader_containers import container_bytes, encode
from qz7_rangereader import RangeReader
from qz7reader import QZ7Reader


def structured_lines(data, streams):
    lines = data.decode("latin-1").split("\n")
    if data.endswith(b"\n"):
        lines.pop()
    return [line for line, mode in zip(lines, streams["row_modes"]) if mode == 1]


def readers_of(tmp_path, kind, src, **kw):
    data = src.read_bytes()
    streams, _ = encode(tmp_path, kind, data, block_backend="zstd", **kw)
    path = tmp_path / "c.qz7"
    path.write_bytes(container_bytes(streams, qz7.CODEC_ID[kind], data))
    return data, streams, QZ7Reader(str(path)), RangeReader(str(path))


def same_answers(memory, seek, where):
    rows, stats = memory.scan()
    assert seek.column_names() == memory.column_names() and seek.scan()[0] == rows
    got, seek_stats = seek.scan(where, [2, 0])
    indexed = {memory.resolve(k): v for k, v in where.items()}
    assert got == memory.scan(indexed, [2, 0])[0] and seek_stats["matched"] == len(got) > 0
    assert seek_stats["block_bytes_read"] == seek_stats["bytes_read"] <= stats["bytes_read"]
    return rows


@pytest.mark.parametrize("name", ["airports.csv", "birdstrikes.csv", "sp500-2000.csv", "zipcodes.csv"])
def test_tables(corpus, tmp_path, name):
    data, streams, memory, seek = readers_of(tmp_path, "qcolumnar", corpus / "csv" / name, row_group=2000)
    # Every line is structured; the rows are the lines' CSV values (quotes removed, no
    # CR of a CR LF line end), the header line giving the names only.
    lines = structured_lines(data, streams)
    assert len(lines) == data.count(b"\n") + (not data.endswith(b"\n"))
    values = [tuple(row) for row in csv.reader(line.removesuffix("\r") for line in lines)]
    value = values[7][0]
    rows = same_answers(memory, seek, {0: ("=", value)})
    assert rows == values[1:]
    assert memory.column_names() == list(values[0])


def test_ndjson(corpus, tmp_path):
    data, streams, memory, seek = readers_of(tmp_path, "qjson", corpus / "json" / "earthquakes.ndjson",
                                             row_group=500)
    segments = codec_qjson.QueryableJSON._parse_template(streams["template"])
    rows = same_answers(memory, seek, {"properties.mag": (4.5, None)})
    rebuilt = ["".join(s + c for s, c in zip(segments, row)) + segments[-1] for row in rows]
    assert rebuilt == structured_lines(data, streams)
    assert memory.fields() == seek.fields() == memory.schema["fields"]
