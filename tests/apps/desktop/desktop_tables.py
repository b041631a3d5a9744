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


def weather_csv() -> bytes:
    """location,date,precipitation,temp_max,temp_min,wind,weather: two places, four
    years of days each (2,922 rows)."""
    import datetime

    words = ["rain", "sun", "drizzle", "fog", "snow"]
    lines = ["location,date,precipitation,temp_max,temp_min,wind,weather"]
    for p, place in enumerate(("Seattle", "New York")):
        for d in range(1461):
            day = datetime.date(2012, 1, 1) + datetime.timedelta(days=d)
            t = (d * 37 + p * 11) % 430 / 10 - 5
            lines.append(f"{place},{day},{(d * 13) % 300 / 10},{t:.1f},{t - (d % 9) - 2:.1f},{(d * 7) % 90 / 10},"
                         f"{words[(d + p) % 5]}")
    return ("\n".join(lines) + "\n").encode()
