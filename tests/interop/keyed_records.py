"""NDJSON files whose records do not all hold the same keys, and what DuckDB's read_json
reads from them: the reference of the suites that compare the archives' answers."""
import json

import duckdb


def every_other_key():
    """200 records; every other one holds a key the others lack."""
    return "".join(json.dumps({"id": i, "name": f"n{i}", "distance": i % 37, **({"extra": i * 2} if i % 2 else {})})
                   + "\n" for i in range(200)).encode()


def nested_optional_key():
    """200 records; one in three holds a key inside the nested object that the others
    lack, the first record among them; one in five says "bob"."""
    return "".join(json.dumps({"id": i, "o": {"code": i * 3, **({"note": f"x{i}"} if i % 3 == 0 else {})},
                               "tail": "bob" if i % 5 == 0 else "al"}) + "\n" for i in range(200)).encode()


def movies_like():
    """80 film records whose null keys are left out, as exporters of such data write
    them: hardly two hold the same keys, and the first lacks keys that later ones hold;
    keys with spaces."""
    lines = []
    for i in range(80):
        film = {"Title": f"Film {i}", "US Gross": i * 104729 % 10**8, "Worldwide Gross": i * 130363 % 10**9,
                "US DVD Sales": i * 7919 % 10**7 if i % 8 == 3 else None,
                "Production Budget": (i % 9) * 10**6 or None, "Release Date": f"Jun {i % 28 + 1} 1998",
                "MPAA Rating": ("R", "PG", None, "PG-13")[i % 4], "Running Time min": (None, 90, 120)[i % 3],
                "Distributor": (None, "Gramercy", "Strand")[i % 3 and i % 5 % 3],
                "IMDB Rating": (6.1, None, 7.5, None, 8.2)[i % 5]}
        lines.append(json.dumps({k: v for k, v in film.items() if v is not None}))
    return ("\n".join(lines) + "\n").encode()


def cut_record():
    """200 records and a last one cut before its closing brace, which JSON cannot read."""
    return "".join(json.dumps({"id": i, "distance": i % 11}) + "\n" for i in range(200)).encode() + \
        b'{"id":9999,"distance":25\n'


FILES = {"every_other_key": every_other_key, "nested_optional_key": nested_optional_key,
         "movies_like": movies_like}


def quoted(path):
    """A path of nested keys as DuckDB's SQL names the field ("o"."code")."""
    return ".".join('"' + part.replace('"', '""') + '"' for part in path.split("."))


def leaf_paths(name, duck_type):
    if duck_type.id == "struct":
        return [p for child, t in duck_type.children for p in leaf_paths(f"{name}.{child}", t)]
    return [name]


def read_json(src):
    """(the column paths, the rows) of DuckDB's read_json of src, nested objects by their
    paths (o.code), in the order DuckDB gives the union of the records' keys."""
    rel = duckdb.sql(f"SELECT * FROM read_json('{src}')")
    paths = [p for name, t in zip(rel.columns, rel.types) for p in leaf_paths(name, t)]
    rows = duckdb.sql(f"SELECT {', '.join(quoted(p) for p in paths)} FROM read_json('{src}')").fetchall()
    return paths, rows
