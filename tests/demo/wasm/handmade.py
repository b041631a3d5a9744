"""Queryable archives of the zstd profile made by hand, byte by byte.

The page's decoder must read what the queryable columnar codec writes; these helpers
write the same layout directly (container, stream directory, meta, index, blocks), so
the tests can also make archives the encoder never would: zone maps beyond int64,
inconsistent counts, xz streams, blocks with other tags.
"""
from __future__ import annotations

import math
import re
import struct

import qz7
from qz7_core import encode_signed_varint as signed_varint, encode_varint as varint

T_TEXT, T_INT, T_DEC = 0, 1, 2
_CANONICAL_INT = re.compile(r"-?0|-?[1-9][0-9]*")


def zstd(data: bytes, level: int = 19) -> bytes:
    return qz7._backend_compress(data, qz7.B_ZSTD, level)


def column_type(cells: list[str]) -> int:
    if cells and all(_CANONICAL_INT.fullmatch(c) and -2**63 <= int(c) < 2**63 for c in cells):
        return T_INT
    try:
        if cells:
            [float(c) for c in cells]
            return T_DEC
    except ValueError:
        pass
    return T_TEXT


def zone_map(coltype: int, cells: list[str]) -> bytes:
    if coltype == T_INT:
        values = [int(c) for c in cells]
        return signed_varint(min(values)) + signed_varint(max(values))
    if coltype == T_DEC:
        values = [float(c) for c in cells]
        lo = hi = values[0]
        for v in values[1:]:
            lo = v if v < lo else lo
            hi = v if v > hi else hi
        return struct.pack("<dd", lo, hi)
    return b""


def directory(streams: list[tuple[str, int, bytes]]) -> bytes:
    """A stream directory from (name, backend byte, payload) entries, as they are."""
    out = bytearray(varint(len(streams)))
    for name, backend, payload in streams:
        raw = name.encode()
        out += varint(len(raw)) + raw + bytes([backend]) + varint(len(payload)) + payload
    return bytes(out)


def container(streams: list[tuple[str, int, bytes]], *, codec: int = 7, trailer: bytes | None = b"") -> bytes:
    """A container: magic, codec id, directory, and a trailer over `trailer` (none: no trailer)."""
    core = qz7.MAGIC + bytes([codec]) + directory(streams)
    return core if trailer is None else qz7._append_integrity(core, trailer)


def streams_of(rows: list[list[str]], *, delim: str = ",", rg: int = 16384,
               coltypes: list[int] | None = None, zone=zone_map,
               block=lambda raw: b"\x01" + zstd(raw)) -> dict[str, bytes]:
    """The raw codec-7 streams of a table whose every line is a structured row."""
    ncols = len(rows[0]) if rows else 0
    columns = [[r[c] for r in rows] for c in range(ncols)]
    if coltypes is None:
        coltypes = [column_type(col) for col in columns]
    nrg = math.ceil(len(rows) / rg) if rows else 0
    index, blocks = bytearray(), bytearray()
    for g in range(nrg):
        for c in range(ncols):
            cells = columns[c][g * rg:(g + 1) * rg]
            blk = block("\n".join(cells).encode("latin-1"))
            index += varint(len(blk)) + zone(coltypes[c], cells)
            blocks += blk
    d = delim.encode("latin-1")
    meta = (varint(len(rows)) + b"\x01" + varint(len(d)) + d + varint(ncols) + varint(rg)
            + varint(len(rows)) + varint(nrg) + bytes(coltypes))
    return {"meta": meta, "row_modes": b"\x01" * len(rows), "verbatim": b"",
            "index": bytes(index), "blocks": bytes(blocks)}


def archive(rows: list[list[str]], *, backend: int = qz7.B_ZSTD, **kw) -> bytes:
    """A complete zstd-profile archive of the rows (streams zstd, blocks stored)."""
    streams = streams_of(rows, **kw)
    source = b"".join(kw.get("delim", ",").join(r).encode("latin-1") + b"\n" for r in rows)
    entries = [(name, qz7.B_STORED if name == "blocks" else backend,
                data if name == "blocks" or backend == qz7.B_STORED else qz7._backend_compress(data, backend, 3))
               for name, data in streams.items()]
    return container(entries, trailer=source)
