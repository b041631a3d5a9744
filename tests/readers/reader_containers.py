"""Queryable containers for the reader suites, built from generated tables and NDJSON.

A container is the codec's stream set packed at xz preset 0 (blocks stored), behind
MAGIC and the codec id, then its directory's checksum record, with the SHA-256
trailer unless asked otherwise.
"""
import hashlib
import sys
from pathlib import Path

import codec_qcolumnar
import codec_qjson
import qz7

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "framework" / "container"))
from directory_record import record  # noqa: E402

CODEC = {"qcolumnar": codec_qcolumnar.QueryableColumnar, "qjson": codec_qjson.QueryableJSON}


def container_bytes(streams, codec_id, original=b"", trailer=True):
    body = qz7.MAGIC + bytes([codec_id]) + qz7.pack(streams, preset=0, stored=("blocks",))[0]
    body += record(body)
    return body + hashlib.sha256(original).digest() + qz7.INTEG_MAGIC if trailer else body


def encode(tmp_path, kind, data, **kw):
    """(streams, input path) of data encoded by the codec of kind."""
    src = tmp_path / ("t.csv" if kind == "qcolumnar" else "t.ndjson")
    src.write_bytes(data)
    backend = kw.pop("block_backend", "auto")
    codec = CODEC[kind](**kw)
    codec.block_backend = backend
    return codec.encode(str(src))[0], src


# id,ts,price over 30 rows in groups of 10: an integer, a decimal and a text column.
TABLE = b"".join(b"%d,%d.25,t%d\n" % (i, 1000 + i, i % 7) for i in range(30))
HEADERED = b"id,ts,price\n" + TABLE
NDJSON = b"".join(b'{"id": %d, "name": "n%d", "score": %d.5}\n' % (i, i, i) for i in range(25))


def qcolumnar_meta(ncols, nrg, coltypes=None, nlines=0, n_struct=0, rg=10):
    """A codec-7 meta stream: nlines, trailing, delimiter ",", ncols, rg, n_struct, nrg, types."""
    v = qz7.encode_varint
    types = bytes(coltypes if coltypes is not None else [0] * ncols)
    return v(nlines) + b"\x01" + v(1) + b"," + v(ncols) + v(rg) + v(n_struct) + v(nrg) + types


def bare_table(ncols, nrg, coltypes=None):
    """Streams of a codec-7 file with the given grid and no blocks (row groups only when ncols is 0)."""
    return {"meta": qcolumnar_meta(ncols, nrg, coltypes), "row_modes": b"", "verbatim": b"", "index": b"",
            "blocks": b""}
