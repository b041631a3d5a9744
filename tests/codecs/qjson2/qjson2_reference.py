"""A plain-Python statement of the multi-template encode (each template's lines
written to a temporary file and encoded from it by QueryableJSON) and of the decode,
for differential tests of the native codec."""
import os
import tempfile
from collections import Counter

import codec_qjson as q
from codec_ssh import decode_varint
from qz7_core import encode_varint


def encode(path, max_lines=None, row_group=None, block_backend="auto"):
    raw = open(path, "rb").read()
    text = raw.decode("latin-1")
    pieces = text.split("\n")
    trailing = text.endswith("\n")
    if trailing:
        pieces.pop()
    lines = pieces
    if max_lines is not None:
        lines = lines[:max_lines]
        raw = ("\n".join(lines) + ("\n" if trailing else "")).encode("latin-1")
    keys = [tuple(q.split_line(line)[0]) for line in lines]
    ranked = Counter(keys).most_common(32)  # ties: first seen first
    kept = [key for key, n in ranked if n >= 8]
    number = {key: j for j, key in enumerate(kept)}
    line_map, verbatim, groups = bytearray(), [], [[] for _ in kept]
    for line, key in zip(lines, keys):
        j = number.get(key)
        line_map += encode_varint(0 if j is None else j + 1)
        (verbatim if j is None else groups[j]).append(line)
    codec = q.QueryableJSON(row_group)
    codec.block_backend = block_backend
    streams, structured = {}, 0
    for j, group in enumerate(groups):
        fd, tmp = tempfile.mkstemp(suffix=".qj2")
        os.close(fd)
        try:
            with open(tmp, "w", encoding="latin-1", newline="") as f:
                f.write("\n".join(group))
            sub, stats, _ = codec.encode(tmp)
        finally:
            os.unlink(tmp)
        streams.update((f"t{j}:{name}", data) for name, data in sub.items())
        structured += stats["structured"]
    streams["meta"] = encode_varint(len(lines)) + bytes([trailing]) + encode_varint(len(kept))
    streams["line_map"] = bytes(line_map)
    streams["verbatim"] = "\n".join(verbatim).encode("latin-1")
    stats = {"rows": len(lines), "templates": len(kept), "verbatim": line_map.count(0), "structured": structured,
             "coverage": round(structured / len(lines), 3) if lines else 1.0}
    return streams, stats, raw


def decode(streams):
    nlines, p = decode_varint(streams["meta"], 0)
    trailing = streams["meta"][p]
    nt, _ = decode_varint(streams["meta"], p + 1)
    shards = []
    for i in range(nt):
        pre = f"t{i}:"
        sub = {k[len(pre):]: v for k, v in streams.items() if k.startswith(pre)}
        shards.append(q.QueryableJSON().decode(sub).decode("latin-1").split("\n"))
    verbatim = streams["verbatim"].decode("latin-1").split("\n")
    line_map = streams["line_map"]
    cursors, vi, p, out = [0] * nt, 0, 0, []
    for _ in range(nlines):
        k, p = decode_varint(line_map, p)
        if k == 0:
            out.append(verbatim[vi])
            vi += 1
        else:
            out.append(shards[k - 1][cursors[k - 1]])
            cursors[k - 1] += 1
    return ("\n".join(out) + ("\n" if trailing else "")).encode("latin-1")
