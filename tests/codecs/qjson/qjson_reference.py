"""A plain-Python statement of the line splitter, the field-name and path rules and
the in-memory encoder's streams, for differential tests of the native codec, and two
helpers that take a stream set's blocks apart and put them back."""
import re
import struct
import sys
from collections import Counter
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "qcolumnar"))

import codec_qjson as q  # noqa: E402
import qcolumnar_reference as qref  # noqa: E402
from qz7_core import encode_varint  # noqa: E402

KEY_RE = re.compile(r'"((?:[^"\\]|\\.)*)"\s*:\s*$')
DIGITS = set("0123456789\xb2\xb3\xb9")
NUMBER_MORE = DIGITS | set("+-.eE")


def balanced_end(s, i):
    n, depth = len(s), 0
    while i < n:
        ch = s[i]
        if ch == '"':
            i += 1
            while i < n:
                if s[i] == "\\":
                    i += 2
                    continue
                if s[i] == '"':
                    break
                i += 1
            i += 1
            continue
        if ch in "[{":
            depth += 1
        elif ch in "]}":
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return n


def scan_value_spans(s):
    spans, i, n = [], 0, len(s)
    while i < n:
        c = s[i]
        if c == '"':
            j = i + 1
            while j < n:
                if s[j] == "\\":
                    j += 2
                    continue
                if s[j] == '"':
                    break
                j += 1
            end = k = j + 1
            while k < n and s[k] in " \t":
                k += 1
            if not (k < n and s[k] == ":"):
                spans.append((i, end))
            i = end
        elif c == "[":
            end = balanced_end(s, i)
            spans.append((i, end))
            i = end
        elif c == "-" or c in DIGITS:
            j = i + 1
            while j < n and s[j] in NUMBER_MORE:
                j += 1
            spans.append((i, j))
            i = j
        elif s[i:i + 4] in ("true", "null"):
            spans.append((i, i + 4))
            i += 4
        elif s[i:i + 5] == "false":
            spans.append((i, i + 5))
            i += 5
        else:
            i += 1
    return spans


def split_line(s):
    segments, values, prev = [], [], 0
    for a, b in scan_value_spans(s):
        segments.append(s[prev:a])
        values.append(s[a:b])
        prev = b
    segments.append(s[prev:])
    return segments, values


def field_name(segment, c):
    m = KEY_RE.search(segment)
    return m.group(1) if m else f"[{c}]"


def field_paths(segments, ncols):
    """The path of every value column: the keys of the objects around the value and its
    own key, joined by "."; its field name when it has no key; its key alone once the
    braces and keys of the segments do not nest."""
    paths, keys, nested = [], [], True
    for c in range(ncols):
        s = segments[c]
        i = 0
        while i < len(s) and nested:
            if s[i] == "{":
                keys.append(None)
            elif s[i] == "}":
                if keys:
                    keys.pop()
                else:
                    nested = False
            elif s[i] == '"':
                j = i + 1
                while j < len(s) and s[j] != '"':
                    j += 2 if s[j] == "\\" else 1
                if j >= len(s):
                    nested = False
                    break
                k = j + 1
                while k < len(s) and s[k].isspace():
                    k += 1
                if k < len(s) and s[k] == ":":
                    if keys:
                        keys[-1] = s[i + 1:j]
                    else:
                        nested = False
                i = j
            i += 1
        m = KEY_RE.search(s)
        if not m:
            paths.append(f"[{c}]")
        elif nested and keys and None not in keys:
            paths.append(".".join(keys))
        else:
            paths.append(m.group(1))
    return paths


def counted(texts):
    return encode_varint(len(texts)) + b"".join(encode_varint(len(t)) + t.encode("latin-1") for t in texts)


def tail_start(last):
    """Where the tail of a last segment starts: blanks, one "," or "]", blanks, one CR."""
    t = len(last)
    if t and last[t - 1] == "\r":
        t -= 1
    while t and last[t - 1] in " \t":
        t -= 1
    if t and last[t - 1] in ",]":
        t -= 1
    while t and last[t - 1] in " \t":
        t -= 1
    return t


def record_key(segments):
    """The segments with the last one cut before its tail (a line of values only)."""
    if len(segments) < 2:
        return tuple(segments)
    return tuple(segments[:-1]) + (segments[-1][:tail_start(segments[-1])],)


def encode_streams(data, row_group, block_compress, max_lines=None):
    """The streams of an in-memory encode of data (bytes)."""
    text = data.decode("latin-1")
    pieces = text.split("\n")
    trailing = text.endswith("\n")
    if trailing:
        pieces.pop()
    lines = pieces if max_lines is None else pieces[:max_lines]
    split = [split_line(ln) for ln in lines]
    keys = [record_key(s) for s, _ in split]
    modal = Counter(keys).most_common(1)[0][0] if keys else ("",)
    ncols = len(modal) - 1
    # The lines of the modal shape: the tail of each, its most frequent one the
    # template's own (row mode 1), the others variants (row modes 2 to 255).
    shaped = [i for i, k in enumerate(keys) if k == modal and ncols > 0]
    tails = [split[i][0][-1][tail_start(split[i][0][-1]):] for i in shaped]
    own = Counter(tails).most_common(1)[0][0] if tails else ""
    variants = [t for t in dict.fromkeys(tails) if t != own][:254]
    mode_of = {own: 1, **{t: 2 + k for k, t in enumerate(variants)}}
    coltypes = [qref.col_type([split[i][1][c] for i in shaped]) for c in range(ncols)]
    modes = dict(zip(shaped, (mode_of.get(t, 0) for t in tails)))
    row_modes, verbatim, cols = bytearray(), [], [[] for _ in range(ncols)]
    for i, ln in enumerate(lines):
        if modes.get(i, 0):
            row_modes.append(modes[i])
            for c in range(ncols):
                cols[c].append(split[i][1][c])
        else:
            row_modes.append(0)
            verbatim.append(ln)
    n_struct = sum(1 for m in row_modes if m)
    nrg = 0 if n_struct == 0 else (n_struct + row_group - 1) // row_group
    index, blocks = bytearray(), bytearray()
    for g in range(nrg):
        lo, hi = g * row_group, min((g + 1) * row_group, n_struct)
        for c in range(ncols):
            cells = cols[c][lo:hi]
            blk = block_compress("\n".join(cells).encode("latin-1"))
            index += encode_varint(len(blk)) + qref.zonemap(coltypes[c], cells)
            blocks += blk
    template = list(modal[:-1]) + [modal[-1] + own]
    meta = (encode_varint(len(lines)) + bytes([trailing]) + encode_varint(ncols) + encode_varint(row_group)
            + encode_varint(n_struct) + encode_varint(nrg) + bytes(coltypes)
            + b"paths" + counted(field_paths(template, ncols)))
    names = [field_name(modal[c], c) for c in range(ncols)]
    streams = {
        "meta": meta, "template": counted(template), "paths": counted(names), "row_modes": bytes(row_modes),
        "verbatim": "\n".join(verbatim).encode("latin-1"), "index": bytes(index), "blocks": bytes(blocks),
    }
    if variants:
        streams["tails"] = counted([modal[-1] + t for t in variants])
    return streams


def rebuilt(streams, payloads):
    """streams with the blocks replaced by zstd blocks of payloads (same zone maps)."""
    meta = q.QueryableJSON._parse_meta(streams["meta"])
    entries = q.QueryableJSON()._parse_index(streams["index"], meta)
    index, blocks = bytearray(), bytearray()
    for i, ((_, _, zmin, zmax), payload) in enumerate(zip(entries, payloads)):
        blk = q._block_compress(payload, 0, "zstd")
        index += q.encode_varint(len(blk))
        t = meta["coltypes"][i % meta["ncols"]]
        if t == qref.T_INT:
            index += q.encode_signed_varint(zmin) + q.encode_signed_varint(zmax)
        elif t == qref.T_DEC:
            index += struct.pack("<dd", zmin, zmax)
        blocks += blk
    return dict(streams, index=bytes(index), blocks=bytes(blocks))


def payloads_of(streams):
    """The decoded payload of every block, in index order."""
    meta = q.QueryableJSON._parse_meta(streams["meta"])
    return [q._block_decompress(streams["blocks"][off:off + clen])
            for off, clen, _, _ in q.QueryableJSON()._parse_index(streams["index"], meta)]
