"""Plain-Python statements of the cell rules, the bloom filters and the predicate
rules, for differential tests of the native codec."""
import math
import re
import struct

from qz7_core import encode_signed_varint

T_TEXT, T_INT, T_DEC = 0, 1, 2
CANONICAL = re.compile(r"-?(0|[1-9][0-9]*)", re.ASCII)
FLOAT_SPACE = " \t\n\v\f\r\x85\xa0"


def split_quote_aware(line, delim):
    cells, i, s, inq, n, d = [], 0, 0, False, len(line), len(delim)
    while i < n:
        c = line[i]
        if inq:
            if c == '"' and i + 1 < n and line[i + 1] == '"':
                i += 2
            elif c == '"':
                inq = False
                i += 1
            else:
                i += 1
        elif c == '"' and i == s:
            inq = True
            i += 1
        elif line.startswith(delim, i):
            cells.append(line[s:i])
            i += d
            s = i
        else:
            i += 1
    cells.append(line[s:])
    return cells


def unquote(v):
    return v[1:-1] if len(v) >= 2 and v[0] == '"' and v[-1] == '"' else v


def as_float(v):
    """float() on the unquoted text, restricted to ASCII digits (the codec's grammar)."""
    u = unquote(v)
    if any(ch.isdigit() and not ("0" <= ch <= "9") for ch in u) or any(ord(ch) > 0xFF for ch in u):
        raise ValueError(u)
    return float(u)


def is_canonical_int(v):
    return bool(CANONICAL.fullmatch(v)) and -2**63 <= int(v) < 2**63


def col_type(vals):
    if not vals:
        return T_TEXT
    if all(is_canonical_int(v) for v in vals):
        return T_INT
    try:
        for v in vals:
            as_float(v)
    except ValueError:
        return T_TEXT
    return T_DEC


def extremes(values):
    lo = hi = values[0]
    for v in values[1:]:
        if v < lo:
            lo = v
        if v > hi:
            hi = v
    return lo, hi


def zonemap(coltype, vals):
    if coltype == T_INT:
        lo, hi = extremes([int(v) for v in vals])
        return encode_signed_varint(lo) + encode_signed_varint(hi)
    if coltype == T_DEC:
        return struct.pack("<dd", *extremes([as_float(v) for v in vals]))
    return b""


def fnv1a(data, seed):
    h = seed
    for b in data:
        h = ((h ^ b) * 1099511628211) & (2**64 - 1)
    return h


def bloom_positions(value, m):
    d = value.encode("latin-1", "replace")
    h1 = fnv1a(d, 14695981039346656037)
    h2 = fnv1a(d, 1099511628211) | 1
    return [((h1 + i * h2) & (2**64 - 1)) % m for i in range(8)]


def float_bits(x):
    return struct.pack("<d", x)


def is_nan(x):
    return isinstance(x, float) and math.isnan(x)


def accepts(matcher, cell):
    """The row test of one normalised predicate on one cell."""
    kind = matcher[0]
    if kind == "eq_text":
        return cell == matcher[1] or unquote(cell) == matcher[1]
    if kind == "range":
        try:
            v = int(cell.strip(FLOAT_SPACE)) if cell.strip(FLOAT_SPACE) == cell.strip(FLOAT_SPACE + "\x1c\x1d\x1e\x1f") \
                else None
            if v is None:
                raise ValueError
        except ValueError:
            try:
                v = as_float(cell)
            except ValueError:
                return False
    else:
        try:
            v = as_float(cell)
        except ValueError:
            return False
    return matcher[1] <= v <= matcher[2]


def structured_rows(data, delim, quote_aware=False):
    """The structured rows of a table: the lines with the modal cell count, split."""
    lines = data.decode("latin-1").split("\n")
    if data.endswith(b"\n"):
        lines.pop()
    split = [split_quote_aware(line, delim) if quote_aware else line.split(delim) for line in lines]
    tally = {}
    for s in split:
        tally[len(s)] = tally.get(len(s), 0) + 1
    ncols = max(tally, key=tally.get) if tally else 0  # dicts keep first-seen order: ties go to the first
    return [s for s in split if len(s) == ncols]


def brute_force(rows, matchers, projection):
    """The rows a query must return."""
    return [tuple(r[c] for c in projection) for r in rows
            if all(accepts(m, r[c]) for c, m in matchers.items())]
