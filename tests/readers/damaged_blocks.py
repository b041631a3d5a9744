"""Column blocks inside queryable archives, and one-bit changes to them.

`blocks_of` finds every block of an archive by walking its stream directory and the
blocks payload (each block is a tag byte, then one xz stream or zstd frame). A zstd
frame without its content checksum (the form blocks had before they carried it)
decodes most changed bits to other bytes without an error: `silent_flip` finds such a
bit, so a test can show that the same change in a checksummed block is refused.
"""
from __future__ import annotations

import lzma

import zstandard

import qz7
from codec_ssh import decode_varint

XZ, ZSTD = 0, 1
_FHD_CHECKSUM = 0x04  # content-checksum flag of a zstd frame header descriptor


def stream_spans(data: bytes) -> dict[str, tuple[int, int, int]]:
    """name -> (backend byte, offset in the file, length) of each stream of a container."""
    count, pos = decode_varint(data, 5)
    out = {}
    for _ in range(count):
        n, pos = decode_varint(data, pos)
        name = data[pos:pos + n].decode()
        backend = data[pos + n]
        length, pos = decode_varint(data, pos + n + 1)
        out[name] = (backend, pos, length)
        pos += length
    return out


def directory_offsets(data: bytes) -> list[int]:
    """Offsets of the directory's bytes that are no payload (count, names, backends,
    lengths) of a container."""
    spans = [(pos, pos + length) for _, pos, length in stream_spans(data).values()]
    end = max((e for _, e in spans), default=6)
    return [i for i in range(5, end) if not any(a <= i < e for a, e in spans)]


def _payload_length(tag: int, payload: bytes) -> int:
    if tag == XZ:
        d = lzma.LZMADecompressor()
        d.decompress(payload)
    else:
        d = zstandard.ZstdDecompressor().decompressobj()
        d.decompress(payload)
    return len(payload) - len(d.unused_data)


def blocks_of(data: bytes) -> list[tuple[int, int, int]]:
    """(tag, offset in the file, length) of every column block, in stream order."""
    _, start, length = stream_spans(data)["blocks"]
    out, pos, end = [], start, start + length
    while pos < end:
        tag = data[pos]
        size = 1 + _payload_length(tag, data[pos + 1:end])
        out.append((tag, pos, size))
        pos += size
    return out


def without_checksum(frame: bytes) -> bytes:
    """The zstd frame as it was written before blocks carried the content checksum."""
    if not zstandard.get_frame_parameters(frame).has_checksum:
        return frame
    return frame[:4] + bytes([frame[4] & ~_FHD_CHECKSUM]) + frame[5:-4]


def silent_flip(frame: bytes) -> tuple[int, int]:
    """(byte position in frame, bit mask) of a change that the frame without its checksum
    decodes, without an error, to other bytes than the frame holds, with as many cell
    separators (line feeds): other cells, as many as before."""
    old = without_checksum(frame)
    raw = zstandard.ZstdDecompressor().decompress(old)
    for pos in range(len(old) // 2, len(old)):
        for bit in range(8):
            bad = bytearray(old)
            bad[pos] ^= 1 << bit
            try:
                got = zstandard.ZstdDecompressor().decompress(bytes(bad))
            except zstandard.ZstdError:
                continue
            if got != raw and got.count(b"\n") == raw.count(b"\n"):
                return pos, 1 << bit
    raise AssertionError("no change of this frame decodes silently")


def damaged(data: bytes, tag: int, where: str = "inside") -> bytes:
    """The archive with one bit changed in its first block of that tag: "inside" a zstd
    frame where the frame without its checksum would decode silently, or in the middle of
    an xz stream; "checksum" in the last byte of the block (a zstd frame's checksum)."""
    found = [(o, n) for t, o, n in blocks_of(data) if t == tag]
    assert found, f"the archive has no block with tag {tag}"
    offset, length = found[0]
    out = bytearray(data)
    if where == "checksum":
        out[offset + length - 1] ^= 0x10
    elif tag == ZSTD:
        pos, mask = silent_flip(bytes(data[offset + 1:offset + length]))
        out[offset + 1 + pos] ^= mask
    else:
        out[offset + length // 2] ^= 0x01
    return bytes(out)


# The codec's errors for a block that does not decode.
CORRUPT_BLOCK = {XZ: "corrupt qcolumnar block (LZMAError)", ZSTD: "corrupt zstd block"}


def compress_table(src, out, **options) -> bytes:
    """A queryable archive of the table at src, written as the pipeline writes it."""
    qz7.compress("qcolumnar", str(src), str(out), preset=0, quiet=True, keep_queryable=True, **options)
    return out.read_bytes()
