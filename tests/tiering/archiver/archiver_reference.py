"""What an archive run writes, worked out independently of the module: the text forms of
driver values, the export's CSV text, the stamp of a range, and the cells the reader
gives back for a value."""
import hashlib
from decimal import Decimal


def text_form(v):
    if v is None:
        return ""
    if isinstance(v, (bytes, bytearray, memoryview)):
        return "\\x" + bytes(v).hex()
    return str(v)


def csv_field(text):
    if any(c in text for c in ',"\r\n'):
        return '"' + text.replace('"', '""') + '"'
    return text


def export_csv(rows):
    """The export of rows (sequences of driver values) as UTF-8 bytes."""
    out = []
    for row in rows:
        cells = [csv_field(text_form(v)) for v in row]
        out.append('""' if cells == [""] else ",".join(cells))
    return "".join(line + "\n" for line in out).encode()


def stamp(table, lo, hi):
    return hashlib.sha1(f"{table}:{text_form(lo)}:{text_form(hi)}".encode()).hexdigest()[:12]


def wm_key(v):
    """Sort key of watermark values of one kind: numbers as numbers, others by text."""
    if isinstance(v, (int, float, Decimal)) and not isinstance(v, bool):
        return (0, v, "")
    return (1, 0, text_form(v))


def cells(row):
    """The cells the reader gives for an exported row: the values of its CSV fields."""
    return [text_form(v) for v in row]
