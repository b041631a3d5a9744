"""The media container layout written out field by field with struct.

Used to make hand-made and damaged containers, and to read back what the writers
produced independently of the module's own reader.
"""
import hashlib
import struct

MAGIC = b"QZ7VID01"
REC = struct.Struct("<QIfHHB")
HEADER = struct.Struct("<IBf")
SUM_TAG = b"QZ7VSUM1"
SUM_SIZE = 40


def record(off, ln, t, h, w, c, sha=b"\0" * 32, feat=b"\0" * 128):
    return REC.pack(off, ln, t, h, w, c) + sha + feat


def container(payloads, fps=30.0, shapes=None, feats=None, dim=64, times=None, checked=False):
    """A well-formed container of the given payloads (bytes), as every writer lays it out:
    with the index checksum when checked, else as written before containers carried one."""
    recs, off = [], 0
    for i, p in enumerate(payloads):
        h, w, c = shapes[i] if shapes else (0, 0, 1)
        t = times[i] if times else i / fps
        feat = feats[i] if feats else b"\0" * (2 * dim)
        recs.append(record(off, len(p), t, h, w, c, hashlib.sha256(p).digest(), feat))
        off += len(p)
    area = b"".join(payloads)
    front = MAGIC + HEADER.pack(len(payloads), dim, fps) + b"".join(recs) + hashlib.sha256(area).digest()
    return front + area + (index_checksum(front) if checked else b"")


def index_checksum(front, note=b""):
    """The 40 bytes that end a container: the SHA-256 of its front (magic to global digest)
    and source note, then the tag."""
    return hashlib.sha256(front + note).digest() + SUM_TAG


def parse(data):
    """(n, dim, fps, records, gh, ps) of well-formed container bytes; records as dicts."""
    assert data[:8] == MAGIC
    n, dim, fps = HEADER.unpack_from(data, 8)
    pos, recs = 17, []
    for _ in range(n):
        off, ln, t, h, w, c = REC.unpack_from(data, pos)
        sha = data[pos + 21:pos + 53]
        feat = data[pos + 53:pos + 53 + 2 * dim]
        recs.append(dict(off=off, ln=ln, t=t, H=h, W=w, C=c, sha=sha, feat=feat))
        pos += 53 + 2 * dim
    return n, dim, fps, recs, data[pos:pos + 32], pos + 32


def record_offset(i, dim=64):
    return 17 + i * (53 + 2 * dim)
