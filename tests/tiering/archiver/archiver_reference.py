"""What an archive run writes, worked out independently of the module: the text forms of
driver values, the export's CSV text, the stamp of a range, the cells the reader
gives back for a value, and the rows an archive holds."""
import csv
import hashlib
import io
from decimal import Decimal

import qz7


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


def export_texts(rows):
    """The export of rows given as the texts of their cells, as UTF-8 bytes."""
    out = []
    for row in rows:
        cells = [csv_field(text) for text in row]
        out.append('""' if cells == [""] else ",".join(cells))
    return "".join(line + "\n" for line in out).encode()


def export_csv(rows):
    """The export of rows (sequences of driver values) as UTF-8 bytes."""
    return export_texts([text_form(v) for v in row] for row in rows)


def archived_rows(path, scratch):
    """The rows the archive at path holds, each the list of its cells' texts (the CSV
    read back as RFC 4180 says); scratch is a file the decompression may write."""
    qz7.decompress(str(path), str(scratch))
    return list(csv.reader(io.StringIO(scratch.read_text(encoding="utf-8"), newline="")))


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
