"""Tables the desktop suites upload and query."""
from pathlib import Path

import qz7


def table_csv(rows: int, header=True) -> bytes:
    """id,name,price,note: ids 0..rows-1, names n<i mod 7>, prices i*0.5, notes with
    non-ASCII text and markup."""
    notes = ["plain", "caf\u00e9", "<b>bold</b>", "a;b", "\u2713 done"]
    lines = ["id,name,price,note"] if header else []
    lines += [f"{i},n{i % 7},{i * 0.5},{notes[i % 5]}" for i in range(rows)]
    return ("\n".join(lines) + "\n").encode("utf-8")


def make_table(folder: Path, name="table.csv.qz7", rows=1500, row_group=200, data=None) -> Path:
    """A queryable table container (qcolumnar, xz preset 0, kept queryable)."""
    src = folder / (name + ".src")
    src.write_bytes(data if data is not None else table_csv(rows))
    out = folder / name
    qz7.compress("qcolumnar", str(src), str(out), 0, quiet=True, keep_queryable=True, row_group=row_group)
    return out
