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
    if delim and '"' not in line:  # no quotes: every delimiter splits
        return line.split(delim)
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
    # (ASCII text holds neither: the characters are looked at only when there is other text.)
    if not u.isascii() and (any(ch.isdigit() and not ("0" <= ch <= "9") for ch in u)
                            or any(ord(ch) > 0xFF for ch in u)):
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


def at_most(a, b):
    """a <= b in the order a SQL engine gives numbers: NaN above every number, equal to NaN."""
    return is_nan(b) if is_nan(a) else is_nan(b) or a <= b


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
    return at_most(matcher[1], v) and at_most(v, matcher[2])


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


def brute_force(rows, matchers, projection, values=False):
    """The rows a query must return (rows of values when values is true)."""
    test = accepts_value if values else accepts
    # A row test depends on the cell alone: each distinct cell of a column is tested once,
    # and the rows are kept, in order, whose cells pass the test of every matcher.
    picked = rows
    for c, m in matchers.items():
        passing = {cell for cell in {r[c] for r in picked} if test(m, cell)}
        picked = [r for r in picked if r[c] in passing]
    return [tuple(r[c] for c in projection) for r in picked]


def csv_value(cell, last):
    """A cell's value as a SQL engine reads the CSV: no CR of a CR LF line end in the
    line's last cell, and a cell in double quotes without them, doubled quotes undone."""
    if last and cell.endswith("\r"):
        cell = cell[:-1]
    if len(cell) >= 2 and cell[0] == '"' and cell[-1] == '"':
        return cell[1:-1].replace('""', '"')
    return cell


HEADER_SPACE = " \t\n\v\f\r\x1c\x1d\x1e\x1f"


def looks_like_header(values):
    """The header rule of the searchable page on a line's values."""
    if len(values) < 2:
        return False
    for v in values:
        v = v.strip(HEADER_SPACE)
        if not v:
            return False
        try:
            as_float(v)
            return False
        except ValueError:
            pass
    return True


def value_rows(data, delim, header=True):
    """The data rows of a table read as CSV fields: the structured rows of the quote-aware
    split as values, without the first line when it is the header row."""
    lines = data.decode("latin-1").split("\n")
    if data.endswith(b"\n"):
        lines.pop()
    rows = structured_rows(data, delim, quote_aware=True)
    values = [tuple(csv_value(c, i == len(r) - 1) for i, c in enumerate(r)) for r in rows]
    first = split_quote_aware(lines[0], delim) if lines else []
    if (header and values and len(lines) > 1 and len(first) == len(rows[0])
            and looks_like_header([csv_value(c, i == len(first) - 1) for i, c in enumerate(first)])):
        values = values[1:]
    return values


def accepts_value(matcher, value):
    """The row test of one normalised predicate on one cell's value."""
    if matcher[0] == "eq_text":
        return value == matcher[1]
    return accepts(matcher, value)
