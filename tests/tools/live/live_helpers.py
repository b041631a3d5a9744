"""Helpers of the live-ingestion suites: a table's segments read back, the progress
line parsed."""
import json
import os
import re
import tempfile
from pathlib import Path

import qz7

PROGRESS = re.compile(rb"\r  sealed seg (\d+): ([\d,]+) rows total, ([\d,]+) -> ([\d,]+) B \((\d+\.\d)x\), "
                      rb"([\d,]+) rows/s, queryable NOW\n")


def progress(stdout):
    """The progress lines of an output as tuples (id, rows, bytes in, bytes out, ratio
    text), and what is left once they are taken out."""
    found = [(int(m[1]), int(m[2].replace(b",", b"")), int(m[3].replace(b",", b"")), int(m[4].replace(b",", b"")),
              m[5].decode()) for m in PROGRESS.finditer(stdout)]
    return found, PROGRESS.sub(b"", stdout)


def summary(rows, segments, chain=True):
    return f"\nstream ended: {rows:,} rows in {segments} segment(s); chain verified: {chain}\n".encode()


def segment_files(table_dir):
    """The table's live segment files, in manifest order (none for a table whose
    manifest was never written: it has no segment)."""
    path = Path(table_dir, "_manifest.json")
    assert Path(table_dir).is_dir()
    manifest = json.loads(path.read_text()) if path.exists() else {"segments": []}
    return [Path(table_dir, s["file"]) for s in manifest["segments"]], manifest


def decoded(segment):
    """The bytes a segment decodes to (its integrity trailer checked)."""
    fd, out = tempfile.mkstemp(suffix=".out")
    os.close(fd)
    try:
        qz7.decompress(str(segment), out)
        return Path(out).read_bytes()
    finally:
        os.unlink(out)


def stored(table_dir):
    """(rows of each segment, the segments' decoded bytes joined)."""
    files, manifest = segment_files(table_dir)
    return [s["rows"] for s in manifest["segments"]], b"".join(decoded(f) for f in files)
